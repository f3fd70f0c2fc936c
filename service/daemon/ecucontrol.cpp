// The `ecu` control command: simulated ECUs loaded, unloaded, shown, faulted
// and their download memory read back.

#include "control.h"

namespace velmora {

namespace {

// The text after the first `n` words of the line.
std::string restAfter(const std::string& line, size_t n)
{
    // Walks the raw line instead of joining the split words, so spaces inside a JSON argument
    // survive: for "ecu load P S {"a":  1}" with n = 4 the result is {"a":  1}, both inner spaces
    // kept. A line that ends at or before the nth word gives an empty string.
    size_t at = 0;
    for (size_t i = 0; i < n; ++i) {
        at = line.find_first_not_of(' ', at);
        at = at == std::string::npos ? line.size() : line.find(' ', at);
        if (at == std::string::npos) {
            return "";
        }
    }
    const size_t start = line.find_first_not_of(' ', at);
    return start == std::string::npos ? "" : line.substr(start);
}

// Base 0 lets the prefix choose the radix: "0x10" is 16 and "010" is octal 8. The whole word must
// be used, so "12k" fails. stoull would accept "-1" and wrap it to a huge value, hence the check
// on the first character. On false, `out` may already have been overwritten.
bool number(const std::string& s, uint64_t& out, uint64_t max)
{
    try {
        size_t used = 0;
        out = std::stoull(s, &used, 0);
        return used == s.size() && !s.empty() && s[0] != '-' && out <= max;
    } catch (const std::exception&) {
        return false;
    }
}

std::string hex(const Bytes& b)
{
    // Two lower-case digits per byte, high half first, so 0x0F becomes "0f" and the reply keeps
    // its leading zeros.
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(b.size() * 2);
    for (uint8_t v : b) {
        out += digits[v >> 4];
        out += digits[v & 15];
    }
    return out;
}

} // namespace

std::optional<std::string> Control::controlEcu(const ControlLine& l)
{
    const std::vector<std::string>& w = l.words;
    if (w.size() < 4) {
        return std::string("error usage: ecu load|unload|show|fault|memory <product> <serial> ...");
    }
    DeviceState* d = m_service.pluggedDevice(w[2], w[3]);
    if (d == nullptr) {
        return "error no plugged device " + w[2] + " " + w[3];
    }
    const uint32_t id = d->id;
    const std::string& op = w[1];
    if (op == "load") {
        // The ECU object inline, or an absolute path to a file holding it.
        std::string text = restAfter(l.line, 4);
        std::string error;
        if (text.empty()) {
            return std::string("error usage: ecu load <product> <serial> <file>|{json}");
        }
        if (text[0] != '{') {
            if (text[0] != '/') {
                return std::string("error the ECU file must be an absolute path");
            }
            // The path is copied because `text` is also passed to receive the contents; from here
            // on both forms are handled alike as JSON text.
            const std::string path = text;
            if (!readConfigFile(path, text, error)) {
                return "error " + error;
            }
        }
        EcuConfig ecu;
        // Both steps must succeed before the text is added to the device's config, so a refused
        // ECU is not kept for the next plug.
        if (!parseEcuJson(text, ecu, error) || !m_ecus.add(id, d->config, ecu, error)) {
            return "error " + error;
        }
        // The device keeps it, so that a later plug brings it back.
        d->config.ecus.push_back(text);
        return "ok ecu " + ecu.name;
    }
    if (op == "unload") {
        if (w.size() != 5 || !m_ecus.remove(id, w[4])) {
            return std::string("error no such ECU");
        }
        auto& list = d->config.ecus;
        // The config holds JSON texts, not names, so each is parsed again to find its name.
        // Without this the unloaded ECU would return at the next plug. Texts that do not parse are
        // kept.
        std::erase_if(list, [&](const std::string& text) {
            EcuConfig ecu;
            std::string error;
            return parseEcuJson(text, ecu, error) && ecu.name == w[4];
        });
        return std::string("ok");
    }
    if (op == "show") {
        std::string out = "ok";
        const uint64_t now = m_clock.nowMicros();
        for (const Ecu* e : m_ecus.ecus(id)) {
            // The name is optional here; one that matches nothing yields a plain "ok".
            if (w.size() == 5 && e->config().name != w[4]) {
                continue;
            }
            // The loop variable points to a const Ecu, so the ECU is looked up again by name to
            // get a mutable one.
            Ecu* ecu = m_ecus.find(id, e->config().name);
            out += " " + e->config().name + ":session=" + std::to_string(ecu->session(now)) +
                ",security=" + std::to_string(ecu->unlocked()) + ",requests=" + std::to_string(ecu->requests());
        }
        return out;
    }
    // What follows indexes w[4], which the check for four words at the top does not cover.
    if (w.size() < 5) {
        return std::string("error name the ECU");
    }
    Ecu* ecu = m_ecus.find(id, w[4]);
    if (ecu == nullptr) {
        return "error no ECU " + w[4];
    }
    if (op == "fault") {
        // ecu fault P S NAME {json} | clear
        const std::string text = restAfter(l.line, 5);
        if (text == "clear") {
            ecu->clearFaults();
            return std::string("ok");
        }
        EcuFault fault;
        std::string error;
        if (!parseEcuFaultJson(text, fault, error)) {
            return "error " + error;
        }
        ecu->addFault(fault);
        return std::string("ok");
    }
    if (op == "memory") {
        uint64_t address = 0, length = 0;
        // The bounds are inclusive and make the 32-bit casts below lossless. The largest read,
        // 65536 bytes, gives 131072 hex digits in the reply.
        if (w.size() != 7 || !number(w[5], address, 0xFFFFFFFF) || !number(w[6], length, 65536)) {
            return std::string("error usage: ecu memory <product> <serial> <name> <address> <length up to 65536>");
        }
        const std::optional<Bytes> bytes =
            ecu->memory(static_cast<uint32_t>(address), static_cast<uint32_t>(length));
        if (!bytes) {
            return std::string("error outside the download memory");
        }
        return "ok " + hex(*bytes);
    }
    return "error unknown ecu command " + op;
}

} // namespace velmora
