/*
 * Reads simulated ECUs and their faults from JSON and answers UDS requests from the result.
 * Parsing throws at the first problem, and parseText turns that into a message and false.
 * Ecu::handle is the entry for requests: it ages the session, picks a matching fault, lets
 * answer() dispatch to one method per service, and turns the response into timed outputs. The
 * service methods share the session index, the unlocked level, the pending seed and the download
 * position. Times passed in and out are microseconds, while the configured ones are milliseconds.
 */
#include "ecu.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace velmora {

using nlohmann::json;

namespace {

// Thrown by fail and caught in parseText, so it does not leave the public parse functions. It is
// not derived from std::exception.
struct EcuError {
    std::string message;
};

// Being [[noreturn]], it lets callers go on as if the check had passed. `where` is the path to the
// value, giving texts such as "ecu.sessions[1].id: must be an integer 1..127".
[[noreturn]] void fail(const std::string& where, const std::string& what)
{
    throw EcuError{where + ": " + what};
}

// Call this before reading any key: it also establishes that `obj` is an object. Refusing unknown
// keys means a misspelt one is reported and does not silently leave a default in place.
void onlyKeys(const json& obj, const std::string& where, std::initializer_list<const char*> keys)
{
    if (!obj.is_object()) {
        fail(where, "must be an object");
    }
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        if (std::none_of(keys.begin(), keys.end(), [&](const char* k) { return it.key() == k; })) {
            fail(where, "unknown key \"" + it.key() + "\"");
        }
    }
}

// An integer, or a text holding one ("0x7E0", "2016").
uint64_t number(const json& obj, const char* key, const std::string& where, uint64_t lo, uint64_t hi, uint64_t def)
{
    // A missing key returns the default without a range check, so callers must pass a default that
    // fits.
    if (!obj.contains(key)) {
        return def;
    }
    const json& v = obj.at(key);
    const std::string range = "must be an integer " + std::to_string(lo) + ".." + std::to_string(hi);
    uint64_t n = 0;
    // JSON integers without a sign land here. Negative numbers and fractions, even 2.0, fall
    // through to the error.
    if (v.is_number_unsigned()) {
        n = v.get<uint64_t>();
    } else if (v.is_string()) {
        const std::string s = v.get<std::string>();
        size_t used = 0;
        try {
            // Base 0 follows the prefix: "0x7E0" and "2016" are the same number, while "010" is
            // octal and gives 8. Text without digits and values beyond 64 bits throw.
            n = std::stoull(s, &used, 0);
        } catch (const std::exception&) {
            fail(where + "." + key, range);
        }
        // stoull stops quietly at the first foreign character, so "12ab" would pass as 12 with
        // `used` at 2. It also accepts a leading minus and wraps the value around.
        if (used != s.size() || s.empty() || s[0] == '-') {
            fail(where + "." + key, range);
        }
    } else {
        fail(where + "." + key, range);
    }
    if (n < lo || n > hi) {
        fail(where + "." + key, range);
    }
    return n;
}

// Blanks and colons are dropped wherever they stand, so "12 34", "12:34" and "1 234" all give 12
// 34. Empty text gives no bytes; the limit of 8192 digits is 4096 bytes.
Bytes hexBytes(const std::string& text, const std::string& where)
{
    Bytes out;
    std::string digits;
    for (char c : text) {
        if (c == ' ' || c == ':') {
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            fail(where, "must be hex bytes");
        }
        digits += c;
    }
    if (digits.size() % 2 != 0 || digits.size() > 8192) {
        fail(where, "must be whole hex bytes (at most 4096)");
    }
    for (size_t i = 0; i < digits.size(); i += 2) {
        // Cannot throw: only pairs of hex digits are left by now.
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// A value given as "hex" or as "text" (its bytes).
Bytes valueOf(const json& obj, const std::string& where, const char* hexKey, const char* textKey)
{
    // Both keys at once are refused, as neither has precedence. With neither the result is empty,
    // and the caller decides whether that is acceptable.
    if (obj.contains(hexKey) && obj.contains(textKey)) {
        fail(where, std::string("give either ") + hexKey + " or " + textKey);
    }
    if (obj.contains(textKey)) {
        if (!obj.at(textKey).is_string() || obj.at(textKey).get<std::string>().size() > 4096) {
            fail(where + "." + textKey, "must be a text of at most 4096 bytes");
        }
        const std::string s = obj.at(textKey).get<std::string>();
        return Bytes(s.begin(), s.end());
    }
    if (obj.contains(hexKey)) {
        if (!obj.at(hexKey).is_string()) {
            fail(where + "." + hexKey, "must be a text of hex bytes");
        }
        return hexBytes(obj.at(hexKey).get<std::string>(), where + "." + hexKey);
    }
    return {};
}

// A missing key and an empty array both give an empty set, which the session and service checks
// take as no restriction. Duplicates collapse.
std::set<uint8_t> byteSet(const json& obj, const char* key, const std::string& where)
{
    std::set<uint8_t> out;
    if (!obj.contains(key)) {
        return out;
    }
    const json& list = obj.at(key);
    if (!list.is_array()) {
        fail(where + "." + key, "must be an array of integers 0..255");
    }
    for (size_t i = 0; i < list.size(); ++i) {
        // Each entry is wrapped in a small object so that number() can check it. Entries may
        // therefore be texts such as "0x22", and errors name their index.
        json one = json::object();
        one["v"] = list[i];
        out.insert(static_cast<uint8_t>(number(one, "v", where + "." + key + "[" + std::to_string(i) + "]", 0,
                                               255, 0)));
    }
    return out;
}

const json& array(const json& obj, const char* key, const std::string& where)
{
    // Static because the function returns a reference: a local empty array would be gone when the
    // caller loops over it. Otherwise the reference points into `obj`, which must outlive its use.
    static const json empty = json::array();
    if (!obj.contains(key)) {
        return empty;
    }
    if (!obj.at(key).is_array()) {
        fail(where + "." + key, "must be an array");
    }
    return obj.at(key);
}

EcuFault parseFault(const json& f, const std::string& where)
{
    onlyKeys(f, where, {"kind", "service", "count", "repeat", "delayMs"});
    EcuFault out;
    if (!f.contains("kind") || !f.at("kind").is_string()) {
        fail(where + ".kind", "must be pending, late, wrongSid, noAnswer or busy");
    }
    const std::string kind = f.at("kind").get<std::string>();
    if (kind == "pending") {
        out.kind = EcuFault::Kind::Pending;
    } else if (kind == "late") {
        out.kind = EcuFault::Kind::Late;
    } else if (kind == "wrongSid") {
        out.kind = EcuFault::Kind::WrongSid;
    } else if (kind == "noAnswer") {
        out.kind = EcuFault::Kind::NoAnswer;
    } else if (kind == "busy") {
        out.kind = EcuFault::Kind::Busy;
    } else {
        fail(where + ".kind", "must be pending, late, wrongSid, noAnswer or busy");
    }
    // Without the key `service` stays unset, and handle() then matches the fault to every request.
    if (f.contains("service")) {
        out.service = static_cast<uint8_t>(number(f, "service", where, 0, 255, 0));
    }
    // A count of 0 means the fault does not wear off; handle() counts down only other values.
    out.count = static_cast<uint32_t>(number(f, "count", where, 0, 0xFFFFFFFF, 0));
    out.repeat = static_cast<uint32_t>(number(f, "repeat", where, 1, 1000, 1));
    // The default depends on the kind, 200 ms for late and 20 ms for the rest, so the kind has to
    // be parsed before this line.
    out.delayMs = static_cast<uint32_t>(number(f, "delayMs", where, 0, 600000, out.kind == EcuFault::Kind::Late ? 200 : 20));
    return out;
}

// Builds the configuration in a local and returns it only when everything passed. Later code
// relies on rules kept here: at least one session, unique session ids, a mask that is not empty
// and a download area within 32 bits.
EcuConfig parseEcu(const json& j, const std::string& where)
{
    onlyKeys(j, where,
             {"name", "bus", "request", "response", "functional", "extended", "txdl", "padding", "blockSize", "stMin",
              "s3Ms", "dtcAvailabilityMask", "sessions", "dids", "dtcs", "security", "routines", "download",
              "faults"});
    EcuConfig c;
    if (j.contains("name")) {
        if (!j.at("name").is_string() || j.at("name").get<std::string>().empty() ||
            j.at("name").get<std::string>().size() > 40 ||
            j.at("name").get<std::string>().find_first_of(" \t\r\n") != std::string::npos) {
            fail(where + ".name", "must be 1..40 characters without blanks");
        }
        c.name = j.at("name").get<std::string>();
    }
    c.bus = static_cast<uint8_t>(number(j, "bus", where, 0, 254, 0));
    if (j.contains("extended")) {
        if (!j.at("extended").is_boolean()) {
            fail(where + ".extended", "must be true or false");
        }
        c.extendedIds = j.at("extended").get<bool>();
    }
    // Identifiers have 29 bits when extended and 11 otherwise, so "extended" must be read before
    // the three addresses.
    const uint64_t maxId = c.extendedIds ? 0x1FFFFFFF : 0x7FF;
    c.request = static_cast<uint32_t>(number(j, "request", where, 0, maxId, c.request));
    c.response = static_cast<uint32_t>(number(j, "response", where, 0, maxId, c.response));
    // An explicit null switches functional addressing off, while a missing key keeps the default.
    // The other branch dereferences that default, so a fresh EcuConfig must hold one.
    if (j.contains("functional") && j.at("functional").is_null()) {
        c.functional.reset();
    } else {
        c.functional = static_cast<uint32_t>(number(j, "functional", where, 0, maxId, *c.functional));
    }
    if (c.request == c.response || (c.functional && (*c.functional == c.response || *c.functional == c.request))) {
        fail(where, "request, response and functional addresses must differ");
    }
    c.txDl = static_cast<uint8_t>(number(j, "txdl", where, 8, 64, 8));
    static const std::set<uint8_t> txDls{8, 12, 16, 20, 24, 32, 48, 64};
    // The range above still lets through values such as 10, which are no CAN FD data length.
    if (txDls.count(c.txDl) == 0) {
        fail(where + ".txdl", "must be 8, 12, 16, 20, 24, 32, 48 or 64");
    }
    c.padding = static_cast<uint8_t>(number(j, "padding", where, 0, 255, 0xCC));
    c.blockSize = static_cast<uint8_t>(number(j, "blockSize", where, 0, 255, 0));
    c.stMin = static_cast<uint8_t>(number(j, "stMin", where, 0, 255, 0));
    c.s3Ms = static_cast<uint32_t>(number(j, "s3Ms", where, 1, 3600000, 5000));
    c.dtcAvailabilityMask = static_cast<uint8_t>(number(j, "dtcAvailabilityMask", where, 0, 255, 0xFF));

    const json& sessions = array(j, "sessions", where);
    for (size_t i = 0; i < sessions.size(); ++i) {
        const std::string w = where + ".sessions[" + std::to_string(i) + "]";
        onlyKeys(sessions[i], w, {"id", "p2", "p2star", "services"});
        EcuSession s;
        // At most 0x7F because bit 7 of the subfunction byte is the suppress bit and is masked off
        // before the lookup.
        s.id = static_cast<uint8_t>(number(sessions[i], "id", w, 1, 0x7F, 1));
        s.p2Ms = static_cast<uint16_t>(number(sessions[i], "p2", w, 0, 0xFFFF, 50));
        // The session answer carries this in units of 10 ms in 16 bits, and 65535 * 10 is 655350.
        s.p2StarMs = static_cast<uint32_t>(number(sessions[i], "p2star", w, 0, 655350, 5000));
        s.services = byteSet(sessions[i], "services", w);
        // sessionById returns the first match, so a second session with the same id could not be
        // reached.
        for (const EcuSession& other : c.sessions) {
            if (other.id == s.id) {
                fail(w + ".id", "names a session twice");
            }
        }
        c.sessions.push_back(std::move(s));
    }
    // current() indexes the list without a check, so it must not stay empty. Entry 0 is the
    // session the ECU falls back to, whatever its id.
    if (c.sessions.empty()) {
        c.sessions.push_back(EcuSession{});
    }

    const json& dids = array(j, "dids", where);
    for (size_t i = 0; i < dids.size(); ++i) {
        const std::string w = where + ".dids[" + std::to_string(i) + "]";
        onlyKeys(dids[i], w, {"id", "hex", "text", "writable", "sessions", "security"});
        EcuDid d;
        d.id = static_cast<uint16_t>(number(dids[i], "id", w, 0, 0xFFFF, 0));
        // May be empty; writeDid then takes a value of any length for it.
        d.value = valueOf(dids[i], w, "hex", "text");
        if (dids[i].contains("writable")) {
            if (!dids[i].at("writable").is_boolean()) {
                fail(w + ".writable", "must be true or false");
            }
            d.writable = dids[i].at("writable").get<bool>();
        }
        d.sessions = byteSet(dids[i], "sessions", w);
        d.security = static_cast<uint8_t>(number(dids[i], "security", w, 0, 0x7F, 0));
        c.dids.push_back(std::move(d));
    }

    const json& dtcs = array(j, "dtcs", where);
    for (size_t i = 0; i < dtcs.size(); ++i) {
        const std::string w = where + ".dtcs[" + std::to_string(i) + "]";
        onlyKeys(dtcs[i], w, {"code", "status"});
        // The limit of 0xFFFFFF is what put24 can carry.
        c.dtcs.push_back(EcuDtc{static_cast<uint32_t>(number(dtcs[i], "code", w, 0, 0xFFFFFF, 0)),
                                static_cast<uint8_t>(number(dtcs[i], "status", w, 0, 255, 0))});
    }

    const json& levels = array(j, "security", where);
    for (size_t i = 0; i < levels.size(); ++i) {
        const std::string w = where + ".security[" + std::to_string(i) + "]";
        onlyKeys(levels[i], w, {"level", "seed", "mask", "attempts", "delayMs"});
        EcuSecurity s;
        s.level = static_cast<uint8_t>(number(levels[i], "level", w, 1, 0x41, 1));
        // Odd subfunctions ask for a seed, and the next even one sends the key. Level 1 thus
        // covers subfunctions 1 and 2.
        if (s.level % 2 == 0) {
            fail(w + ".level", "must be odd (the requestSeed subfunction)");
        }
        s.seed = valueOf(levels[i], w, "seed", "seedText");
        s.mask = valueOf(levels[i], w, "mask", "maskText");
        // An empty mask would make securityAccess divide by zero when it takes the index modulo
        // the mask size.
        if (s.seed.empty() || s.mask.empty()) {
            fail(w, "needs a seed and a mask (hex)");
        }
        s.attempts = static_cast<uint8_t>(number(levels[i], "attempts", w, 1, 255, 3));
        s.delayMs = static_cast<uint32_t>(number(levels[i], "delayMs", w, 0, 3600000, 10000));
        c.security.push_back(std::move(s));
    }

    const json& routines = array(j, "routines", where);
    for (size_t i = 0; i < routines.size(); ++i) {
        const std::string w = where + ".routines[" + std::to_string(i) + "]";
        onlyKeys(routines[i], w, {"id", "result", "sessions", "security"});
        EcuRoutine r;
        r.id = static_cast<uint16_t>(number(routines[i], "id", w, 0, 0xFFFF, 0));
        r.result = valueOf(routines[i], w, "result", "resultText");
        r.sessions = byteSet(routines[i], "sessions", w);
        r.security = static_cast<uint8_t>(number(routines[i], "security", w, 0, 0x7F, 0));
        c.routines.push_back(std::move(r));
    }

    if (j.contains("download")) {
        const json& d = j.at("download");
        const std::string w = where + ".download";
        onlyKeys(d, w, {"address", "size", "maxBlockLength", "sessions", "security"});
        c.download.address = static_cast<uint32_t>(number(d, "address", w, 0, 0xFFFFFFFF, 0));
        // From 1 byte to 16 MiB, by default 1 MiB. Ecu allocates the whole area when it is
        // constructed.
        c.download.size = static_cast<uint32_t>(number(d, "size", w, 1, 16u << 20, 1u << 20));
        // Added in 64 bits so the sum cannot wrap. Address 0xFFFFFFFF with size 1 gives exactly
        // 0x100000000 and passes; size 2 is refused.
        if (static_cast<uint64_t>(c.download.address) + c.download.size > 0x100000000ull) {
            fail(w, "address and size pass the end of the 32-bit space");
        }
        // The length counts the service id and the block counter, so 3 leaves room for one data
        // byte, and the default 0x402 (1026) for 1024.
        c.download.maxBlockLength = static_cast<uint16_t>(number(d, "maxBlockLength", w, 3, 0xFFFF, 0x402));
        c.download.sessions = byteSet(d, "sessions", w);
        c.download.security = static_cast<uint8_t>(number(d, "security", w, 0, 0x7F, 0));
    }

    const json& faults = array(j, "faults", where);
    for (size_t i = 0; i < faults.size(); ++i) {
        c.faults.push_back(parseFault(faults[i], where + ".faults[" + std::to_string(i) + "]"));
    }
    return c;
}

template <class T, class Parse>
bool parseText(const std::string& text, T& out, std::string& error, Parse parse)
{
    try {
        // `out` is assigned only after the parser has returned, so a failure leaves the caller's
        // object as it was.
        out = parse(json::parse(text));
        return true;
    } catch (const EcuError& e) {
        error = e.message;
    } catch (const json::exception& e) {
        error = std::string("not valid JSON: ") + e.what();
    }
    return false;
}

// The first byte 0x7F marks a negative response. handle() and answer() rely on that to tell
// refusals from results.
Bytes negative(uint8_t sid, uint8_t nrc)
{
    return {0x7F, sid, nrc};
}

// High byte first. Bits above 16 are lost without notice, so callers limit the value beforehand.
void put16(Bytes& b, uint32_t v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

// High byte first as well: 0x123456 becomes 12 34 56.
void put24(Bytes& b, uint32_t v)
{
    b.push_back(static_cast<uint8_t>(v >> 16));
    put16(b, v);
}

// Services whose second byte is a subfunction with the suppress bit.
bool hasSubFunction(uint8_t sid)
{
    // answer() makes sure that these services have a second byte before it calls their method, and
    // honours the suppress bit for them alone.
    switch (sid) {
    case 0x10:
    case 0x11:
    case 0x27:
    case 0x28:
    case 0x31:
    case 0x3E:
    case 0x85: return true;
    default: return false;
    }
}

// Each id listed here has a case in answer(). A new service needs an entry in both places.
bool knownService(uint8_t sid)
{
    switch (sid) {
    case 0x10:
    case 0x11:
    case 0x14:
    case 0x19:
    case 0x22:
    case 0x27:
    case 0x28:
    case 0x2E:
    case 0x31:
    case 0x34:
    case 0x36:
    case 0x37:
    case 0x3E:
    case 0x85: return true;
    default: return false;
    }
}

} // namespace

bool parseEcuJson(const std::string& text, EcuConfig& out, std::string& error)
{
    // "ecu" is the root of the paths in error messages, as in "ecu.download.size".
    return parseText(text, out, error, [](const json& j) { return parseEcu(j, "ecu"); });
}

bool parseEcuFaultJson(const std::string& text, EcuFault& out, std::string& error)
{
    return parseText(text, out, error, [](const json& j) { return parseFault(j, "fault"); });
}

// The memory is sized from m_config, because `config` has been moved from by then; m_config
// therefore has to be initialised first. All bytes start as 0xFF.
Ecu::Ecu(EcuConfig config)
    : m_config(std::move(config)),
      m_memory(m_config.download.size, 0xFF)
{
}

// m_session is an index, not a session id. It is valid as long as the configuration has at least
// one session.
const EcuSession& Ecu::current() const
{
    return m_config.sessions[m_session];
}

// Returns a pointer into the configured list, from which sessionControl works out the index, or
// nullptr for an unknown id.
const EcuSession* Ecu::sessionById(uint8_t id) const
{
    for (const EcuSession& s : m_config.sessions) {
        if (s.id == id) {
            return &s;
        }
    }
    return nullptr;
}

// Puts back only what belongs to a session. Wrong-key counts, running delays, started routines,
// written values and the memory stay, so changing the session does not lift a security delay.
void Ecu::backToDefault()
{
    m_session = 0;
    m_unlocked = 0;
    m_seedLevel.reset();
    m_downloading = false;
    m_communication = true;
    m_dtcSetting = true;
}

// There is no timer: the time-out is noticed at the next call. With s3Ms 5000 a gap of exactly
// 5,000,000 us still keeps the session, and one more ends it. `now` must not run backwards, as the
// unsigned difference would wrap to a huge gap.
void Ecu::expireS3(uint64_t now)
{
    // Without a request for S3 a non-default session falls back.
    if (m_session != 0 && now - m_lastRequest > static_cast<uint64_t>(m_config.s3Ms) * 1000) {
        backToDefault();
    }
}

// Ages the session first, so the time-out shows even when no request came. Asking does not count
// as a request and does not prolong the session.
uint8_t Ecu::session(uint64_t now)
{
    expireS3(now);
    return current().id;
}

// Takes ECU addresses, not offsets. The sum is formed in 64 bits, so a range near the end of the
// 32-bit space cannot wrap into a valid one; a range not wholly inside the area gives nullopt.
std::optional<Bytes> Ecu::memory(uint32_t address, uint32_t length) const
{
    const uint64_t start = address;
    if (start < m_config.download.address || start + length > uint64_t{m_config.download.address} + m_memory.size()) {
        return std::nullopt;
    }
    const size_t at = address - m_config.download.address;
    return Bytes(m_memory.begin() + static_cast<std::ptrdiff_t>(at),
                 m_memory.begin() + static_cast<std::ptrdiff_t>(at + length));
}

// Writes `nrc` only when it returns false. The session is tested first, so a request wrong on both
// counts reports the session. The level must match exactly: unlocking 3 does not open what asks
// for 1.
bool Ecu::allowed(const std::set<uint8_t>& sessions, uint8_t securityLevel, uint8_t& nrc) const
{
    if (!sessions.empty() && sessions.count(current().id) == 0) {
        nrc = Nrc::RequestOutOfRange;
        return false;
    }
    if (securityLevel != 0 && m_unlocked != securityLevel) {
        nrc = Nrc::SecurityAccessDenied;
        return false;
    }
    return true;
}

// Returns the outputs in sending order, each with its time, or none when the ECU stays silent. An
// empty request changes nothing; any other keeps the session alive, even when a fault swallows it.
std::vector<Ecu::Output> Ecu::handle(const Bytes& request, bool functional, uint64_t now)
{
    std::vector<Output> out;
    if (request.empty()) {
        return out;
    }
    // Has to run before m_lastRequest is renewed, or the gap would be zero and the session would
    // not time out.
    expireS3(now);
    m_lastRequest = now;
    ++m_requests;
    const uint8_t sid = request[0];

    // The first fault that matches applies (and counts down).
    std::optional<EcuFault> fault;
    for (auto it = m_config.faults.begin(); it != m_config.faults.end(); ++it) {
        if (!it->service || *it->service == sid) {
            // Copied, because the entry may be erased on the next line.
            fault = *it;
            // A count of 2 applies to two matching requests and the entry goes with the second.
            // Erasing invalidates the iterator, so the loop must end right after it.
            if (it->count != 0 && --it->count == 0) {
                m_config.faults.erase(it);
            }
            break;
        }
    }
    // Silence and busy are settled before answer() runs, so the service is not carried out: a
    // write under these faults changes nothing.
    if (fault && fault->kind == EcuFault::Kind::NoAnswer) {
        return out;
    }
    if (fault && fault->kind == EcuFault::Kind::Busy) {
        out.push_back({now, negative(sid, Nrc::BusyRepeatRequest)});
        return out;
    }

    // For the remaining faults the service runs now, and its effects hold at once even if the
    // response is due later.
    Bytes response = answer(request, now);
    if (response.empty()) {
        // Nothing goes out, not even the outputs of a fault, though that fault has already been
        // counted down above.
        return out; // suppressed
    }
    if (functional && response[0] == 0x7F && response.size() >= 3) {
        // Functionally addressed requests get no "not supported" and no
        // "out of range" answers.
        const uint8_t nrc = response[2];
        if (nrc == Nrc::ServiceNotSupported || nrc == Nrc::SubFunctionNotSupported ||
            nrc == Nrc::RequestOutOfRange || nrc == Nrc::ServiceNotSupportedInSession ||
            nrc == Nrc::SubFunctionNotSupportedInSession) {
            return out;
        }
    }
    uint64_t at = now;
    if (fault) {
        switch (fault->kind) {
        case EcuFault::Kind::Pending:
            for (uint32_t i = 0; i < fault->repeat; ++i) {
                // With repeat 3 and delayMs 20 the pending answers go out at 0, 20 and 40 ms and
                // the real one at 60 ms.
                out.push_back({at, negative(sid, Nrc::ResponsePending)});
                at += static_cast<uint64_t>(fault->delayMs) * 1000;
            }
            break;
        case EcuFault::Kind::Late: at += static_cast<uint64_t>(fault->delayMs) * 1000; break;
        case EcuFault::Kind::WrongSid:
            // The answer of another service: the response SID (or the echoed
            // SID of a negative answer) moved by one.
            if (response[0] == 0x7F && response.size() >= 2) {
                // 7F 22 31 becomes 7F 23 31, and below a positive 62 becomes 63.
                ++response[1];
            } else {
                ++response[0];
            }
            break;
        default: break;
        }
    }
    out.push_back({at, std::move(response)});
    return out;
}

// The checks run from general to specific: unknown service, service not in this session, missing
// subfunction, then the service's own method. An empty result tells handle() to send nothing.
Bytes Ecu::answer(const Bytes& r, uint64_t now)
{
    const uint8_t sid = r[0];
    if (!knownService(sid)) {
        return negative(sid, Nrc::ServiceNotSupported);
    }
    // An empty list allows every service in that session.
    if (!current().services.empty() && current().services.count(sid) == 0) {
        return negative(sid, Nrc::ServiceNotSupportedInSession);
    }
    bool suppress = false;
    if (hasSubFunction(sid)) {
        // securityAccess reads r[1] and subtracts 2 from the size without checks that could fail,
        // so it depends on this one.
        if (r.size() < 2) {
            return negative(sid, Nrc::IncorrectLength);
        }
        suppress = (r[1] & 0x80) != 0;
    }
    Bytes response;
    switch (sid) {
    case 0x10: response = sessionControl(r); break;
    case 0x11: response = ecuReset(r); break;
    case 0x27: response = securityAccess(r, now); break;
    case 0x3E:
        // The request 3E 80 passes here as subfunction 0; the positive answer is then dropped
        // below because of bit 7.
        response = r.size() != 2 ? negative(sid, Nrc::IncorrectLength)
            : (r[1] & 0x7F) != 0 ? negative(sid, Nrc::SubFunctionNotSupported)
                                 : Bytes{0x7E, 0x00};
        break;
    case 0x22: response = readDids(r); break;
    case 0x2E: response = writeDid(r); break;
    case 0x19: response = readDtcs(r); break;
    case 0x14: response = clearDtcs(r); break;
    case 0x31: response = routineControl(r); break;
    case 0x28:
        if (r.size() != 3) {
            response = negative(sid, Nrc::IncorrectLength);
        } else if ((r[1] & 0x7F) > 3) {
            response = negative(sid, Nrc::SubFunctionNotSupported);
        } else {
            // Only subfunction 0 leaves communication on; 1 to 3 switch it off. The third byte
            // must be present, but its value is not looked at.
            m_communication = (r[1] & 0x7F) == 0;
            response = {0x68, static_cast<uint8_t>(r[1] & 0x7F)};
        }
        break;
    case 0x85:
        if (r.size() < 2) {
            response = negative(sid, Nrc::IncorrectLength);
        } else if ((r[1] & 0x7F) != 1 && (r[1] & 0x7F) != 2) {
            response = negative(sid, Nrc::SubFunctionNotSupported);
        } else {
            m_dtcSetting = (r[1] & 0x7F) == 1;
            response = {0xC5, static_cast<uint8_t>(r[1] & 0x7F)};
        }
        break;
    case 0x34: response = requestDownload(r); break;
    case 0x36: response = transferData(r); break;
    case 0x37: response = transferExit(r); break;
    default: response = negative(sid, Nrc::ServiceNotSupported); break;
    }
    // The suppress bit silences positive answers only; a refusal still goes back to the tester.
    if (suppress && !response.empty() && response[0] != 0x7F) {
        return {};
    }
    return response;
}

Bytes Ecu::sessionControl(const Bytes& r)
{
    if (r.size() != 2) {
        return negative(0x10, Nrc::IncorrectLength);
    }
    const uint8_t id = r[1] & 0x7F;
    const EcuSession* s = sessionById(id);
    if (s == nullptr) {
        return negative(0x10, Nrc::SubFunctionNotSupported);
    }
    // Every session change locks security again and ends a download.
    backToDefault();
    // Set after backToDefault, which puts the index to 0. The pointer is still good because that
    // call does not touch the configuration. Asking for the current session again also goes
    // through the reset.
    m_session = static_cast<size_t>(s - m_config.sessions.data());
    Bytes out{0x50, id};
    put16(out, s->p2Ms);
    // Sent in units of 10 ms: 5000 becomes 500, so session 1 with the default times answers 50 01
    // 00 32 01 F4.
    put16(out, s->p2StarMs / 10);
    return out;
}

Bytes Ecu::ecuReset(const Bytes& r)
{
    if (r.size() != 2) {
        return negative(0x11, Nrc::IncorrectLength);
    }
    const uint8_t type = r[1] & 0x7F;
    if (type < 1 || type > 5) {
        return negative(0x11, Nrc::SubFunctionNotSupported);
    }
    backToDefault();
    // Unlike a session change, a reset also forgets which routines were started. Values, trouble
    // codes, memory and security delays stay as they are.
    m_startedRoutines.clear();
    Bytes out{0x51, type};
    if (type == 4) {
        out.push_back(0); // powerDownTime
    }
    return out;
}

Bytes Ecu::securityAccess(const Bytes& r, uint64_t now)
{
    const uint8_t sub = r[1] & 0x7F;
    // Both subfunctions of a pair map to the odd one, so 1 and 2 give level 1. Subfunction 0 wraps
    // to 255 and is refused below.
    const uint8_t level = (sub % 2 == 1) ? sub : static_cast<uint8_t>(sub - 1);
    const EcuSecurity* s = nullptr;
    for (const EcuSecurity& candidate : m_config.security) {
        if (candidate.level == level) {
            s = &candidate;
        }
    }
    if (s == nullptr || sub == 0) {
        return negative(0x27, Nrc::SubFunctionNotSupported);
    }
    if (sub % 2 == 1) {
        if (r.size() < 2) {
            return negative(0x27, Nrc::IncorrectLength);
        }
        // The delay is tested only when a seed is asked for. That is enough, since a wrong key
        // also used up its seed and a new key needs a new one.
        auto delay = m_delayUntil.find(level);
        if (delay != m_delayUntil.end() && now < delay->second) {
            return negative(0x27, Nrc::TimeDelayNotExpired);
        }
        Bytes out{0x67, sub};
        if (m_unlocked == level) {
            out.insert(out.end(), s->seed.size(), 0); // already unlocked: a zero seed
        } else {
            out.insert(out.end(), s->seed.begin(), s->seed.end());
            // One seed is pending at a time: asking for another level's seed replaces it. The
            // branch for an unlocked level leaves it alone, as no key is expected.
            m_seedLevel = level;
        }
        return out;
    }
    if (!m_seedLevel || *m_seedLevel != level) {
        return negative(0x27, Nrc::RequestSequenceError);
    }
    // Used up before the key is compared, so each attempt needs a fresh seed request, whether it
    // succeeds or not.
    m_seedLevel.reset();
    Bytes key(s->seed.size());
    for (size_t i = 0; i < key.size(); ++i) {
        // The expected key is the seed XORed with the mask, which repeats when it is shorter. Seed
        // 12 34 56 with mask FF 0F gives ED 3B A9.
        key[i] = static_cast<uint8_t>(s->seed[i] ^ s->mask[i % s->mask.size()]);
    }
    // The size is compared first, as std::equal takes its length from `key` alone. A key of the
    // wrong length counts as a wrong key.
    if (r.size() - 2 != key.size() || !std::equal(key.begin(), key.end(), r.begin() + 2)) {
        // With 3 attempts the first two wrong keys answer InvalidKey; the third answers
        // ExceededAttempts, starts the delay and resets the count.
        if (++m_wrongKeys[level] >= s->attempts) {
            m_wrongKeys[level] = 0;
            m_delayUntil[level] = now + static_cast<uint64_t>(s->delayMs) * 1000;
            return negative(0x27, Nrc::ExceededAttempts);
        }
        return negative(0x27, Nrc::InvalidKey);
    }
    m_wrongKeys[level] = 0;
    // Holds a single level, so unlocking another one locks this one again.
    m_unlocked = level;
    return {0x67, sub};
}

// The identifiers follow the service id in pairs of bytes, so the size must be odd and at least 3.
// Each value follows its identifier without a length.
Bytes Ecu::readDids(const Bytes& r)
{
    if (r.size() < 3 || (r.size() - 1) % 2 != 0) {
        return negative(0x22, Nrc::IncorrectLength);
    }
    Bytes out{0x62};
    bool any = false;
    for (size_t i = 1; i + 1 < r.size(); i += 2) {
        const uint16_t id = static_cast<uint16_t>(r[i] << 8 | r[i + 1]);
        auto it = std::find_if(m_config.dids.begin(), m_config.dids.end(), [&](const EcuDid& d) { return d.id == id; });
        if (it == m_config.dids.end()) {
            // Unknown identifiers are skipped, and only a request without a single known one is
            // refused. A known one that is locked fails the whole request below.
            continue;
        }
        uint8_t nrc = 0;
        if (!allowed(it->sessions, it->security, nrc)) {
            return negative(0x22, nrc);
        }
        any = true;
        put16(out, id);
        out.insert(out.end(), it->value.begin(), it->value.end());
    }
    if (!any) {
        return negative(0x22, Nrc::RequestOutOfRange);
    }
    return out;
}

Bytes Ecu::writeDid(const Bytes& r)
{
    if (r.size() < 4) {
        return negative(0x2E, Nrc::IncorrectLength);
    }
    const uint16_t id = static_cast<uint16_t>(r[1] << 8 | r[2]);
    auto it = std::find_if(m_config.dids.begin(), m_config.dids.end(), [&](const EcuDid& d) { return d.id == id; });
    // A read-only identifier gets the same answer as an unknown one.
    if (it == m_config.dids.end() || !it->writable) {
        return negative(0x2E, Nrc::RequestOutOfRange);
    }
    uint8_t nrc = 0;
    if (!allowed(it->sessions, it->security, nrc)) {
        return negative(0x2E, nrc);
    }
    // A value keeps its length: one of 17 bytes needs a request of 3 + 17 = 20. An empty value
    // takes any length at its first write, which then fixes it.
    if (!it->value.empty() && r.size() - 3 != it->value.size()) {
        return negative(0x2E, Nrc::IncorrectLength);
    }
    // Written into the configuration itself, so it outlasts session changes and resets.
    it->value.assign(r.begin() + 3, r.end());
    return {0x6E, r[1], r[2]};
}

Bytes Ecu::readDtcs(const Bytes& r)
{
    if (r.size() < 2) {
        return negative(0x19, Nrc::IncorrectLength);
    }
    const uint8_t sub = r[1] & 0x7F;
    const uint8_t avail = m_config.dtcAvailabilityMask;
    switch (sub) {
    case 0x01:
    case 0x02: {
        if (r.size() != 3) {
            return negative(0x19, Nrc::IncorrectLength);
        }
        const uint8_t mask = r[2];
        Bytes out{0x59, sub, avail};
        uint32_t count = 0;
        Bytes records;
        for (const EcuDtc& d : m_config.dtcs) {
            // A code counts when a bit is set in its status, the requested mask and the
            // availability mask alike. Status 0x09 with mask 0x08 and availability 0xFF matches,
            // and the record then shows 0x09, not only the matching bit.
            if ((d.status & mask & avail) != 0) {
                ++count;
                put24(records, d.code);
                records.push_back(d.status & avail);
            }
        }
        if (sub == 0x01) {
            out.push_back(0x01); // DTC format: ISO 14229-1
            // Clamped, as put16 would turn 65536 into 0.
            put16(out, std::min<uint32_t>(count, 0xFFFF));
        } else {
            out.insert(out.end(), records.begin(), records.end());
        }
        return out;
    }
    case 0x0A: {
        if (r.size() != 2) {
            return negative(0x19, Nrc::IncorrectLength);
        }
        Bytes out{0x59, 0x0A, avail};
        // Lists every configured code, even with status 0; no request mask applies here.
        for (const EcuDtc& d : m_config.dtcs) {
            put24(out, d.code);
            out.push_back(d.status & avail);
        }
        return out;
    }
    default: return negative(0x19, Nrc::SubFunctionNotSupported);
    }
}

Bytes Ecu::clearDtcs(const Bytes& r)
{
    if (r.size() != 4) {
        return negative(0x14, Nrc::IncorrectLength);
    }
    const uint32_t group = static_cast<uint32_t>(r[1]) << 16 | static_cast<uint32_t>(r[2]) << 8 | r[3];
    // Clearing all groups succeeds even when no codes are configured; a single code must exist.
    bool any = group == 0xFFFFFF;
    for (EcuDtc& d : m_config.dtcs) {
        if (group == 0xFFFFFF || d.code == group) {
            // The entry stays in the list. With status 0 it no longer matches any mask, but
            // subfunction 0x0A still reports it.
            d.status = 0;
            any = true;
        }
    }
    if (!any) {
        return negative(0x14, Nrc::RequestOutOfRange);
    }
    return {0x54};
}

Bytes Ecu::routineControl(const Bytes& r)
{
    if (r.size() < 4) {
        return negative(0x31, Nrc::IncorrectLength);
    }
    const uint8_t sub = r[1] & 0x7F;
    const uint16_t id = static_cast<uint16_t>(r[2] << 8 | r[3]);
    if (sub < 1 || sub > 3) {
        return negative(0x31, Nrc::SubFunctionNotSupported);
    }
    auto it = std::find_if(m_config.routines.begin(), m_config.routines.end(),
                           [&](const EcuRoutine& x) { return x.id == id; });
    if (it == m_config.routines.end()) {
        return negative(0x31, Nrc::RequestOutOfRange);
    }
    uint8_t nrc = 0;
    if (!allowed(it->sessions, it->security, nrc)) {
        return negative(0x31, nrc);
    }
    Bytes out{0x71, sub, r[2], r[3]};
    if (sub == 1) {
        // Starting a routine again is allowed and answers its result again.
        m_startedRoutines.insert(id);
        out.insert(out.end(), it->result.begin(), it->result.end());
    } else if (m_startedRoutines.count(id) == 0) {
        // Stopping a routine and asking for its result both need an earlier start. Stopping
        // removes the mark, so asking for the result after that is refused here too.
        return negative(0x31, Nrc::RequestSequenceError);
    } else if (sub == 2) {
        m_startedRoutines.erase(id);
    } else {
        out.insert(out.end(), it->result.begin(), it->result.end());
    }
    return out;
}

Bytes Ecu::requestDownload(const Bytes& r)
{
    if (r.size() < 3) {
        return negative(0x34, Nrc::IncorrectLength);
    }
    const EcuDownload& d = m_config.download;
    // The high half of this byte gives the length of the size and the low half that of the
    // address. 0x44 means four bytes each, so the request is 3 + 4 + 4 = 11 bytes long.
    const size_t sizeLen = r[2] >> 4;
    const size_t addrLen = r[2] & 0x0F;
    if (sizeLen < 1 || sizeLen > 4 || addrLen < 1 || addrLen > 4) {
        return negative(0x34, Nrc::RequestOutOfRange);
    }
    if (r.size() != 3 + sizeLen + addrLen) {
        return negative(0x34, Nrc::IncorrectLength);
    }
    if (d.size == 0) {
        return negative(0x34, Nrc::RequestOutOfRange);
    }
    uint8_t nrc = 0;
    if (!allowed(d.sessions, d.security, nrc)) {
        // A refusal because of the session is reported as ConditionsNotCorrect, so that
        // RequestOutOfRange is left for bad addresses, sizes and formats. Security refusals pass
        // unchanged.
        return negative(0x34, nrc == Nrc::RequestOutOfRange ? Nrc::ConditionsNotCorrect : nrc);
    }
    if (m_downloading) {
        return negative(0x34, Nrc::ConditionsNotCorrect);
    }
    if (r[1] != 0x00) {
        return negative(0x34, Nrc::RequestOutOfRange); // no compression or encryption
    }
    uint64_t address = 0;
    uint64_t size = 0;
    // The address comes first in the request, although its length stands in the low half of the
    // format byte. Both numbers are sent high byte first.
    for (size_t i = 0; i < addrLen; ++i) {
        address = address << 8 | r[3 + i];
    }
    for (size_t i = 0; i < sizeLen; ++i) {
        size = size << 8 | r[3 + addrLen + i];
    }
    // 64-bit sums keep address plus size from wrapping. This check is also what later keeps
    // transferData inside m_memory.
    if (size == 0 || address < d.address || address + size > uint64_t{d.address} + d.size) {
        return negative(0x34, Nrc::RequestOutOfRange);
    }
    m_downloading = true;
    // Kept as an offset into m_memory: the first address of the area becomes 0.
    m_nextAddress = static_cast<uint32_t>(address - d.address);
    m_left = static_cast<uint32_t>(size);
    m_counter = 1;
    m_anyBlock = false;
    // The high half of 0x20 says that the block length takes two bytes. By default the answer is
    // 74 20 04 02.
    Bytes out{0x74, 0x20};
    put16(out, d.maxBlockLength);
    return out;
}

Bytes Ecu::transferData(const Bytes& r)
{
    if (r.size() < 2) {
        return negative(0x36, Nrc::IncorrectLength);
    }
    if (!m_downloading) {
        return negative(0x36, Nrc::RequestSequenceError);
    }
    const uint8_t counter = r[1];
    // m_anyBlock keeps counter 0 from passing as a repeat before the first block, when m_counter
    // is 1. The cast matters after the wrap: with m_counter 0 the previous block is 255, not -1.
    if (m_anyBlock && counter == static_cast<uint8_t>(m_counter - 1)) {
        return {0x76, counter}; // a repeated block: already written
    }
    if (counter != m_counter) {
        return negative(0x36, Nrc::WrongBlockSequenceCounter);
    }
    const size_t data = r.size() - 2;
    // A refused block changes nothing, so the same counter may be sent again with proper data. The
    // block length is compared with the whole request, service id and counter included.
    if (r.size() > m_config.download.maxBlockLength || data > m_left || data == 0) {
        return negative(0x36, Nrc::TransferDataSuspended);
    }
    // Stays within m_memory because requestDownload checked the whole range and `data` is at most
    // m_left.
    std::copy(r.begin() + 2, r.end(), m_memory.begin() + m_nextAddress);
    m_nextAddress += static_cast<uint32_t>(data);
    m_left -= static_cast<uint32_t>(data);
    ++m_counter; // 0xFF wraps to 0x00
    m_anyBlock = true;
    return {0x76, counter};
}

Bytes Ecu::transferExit(const Bytes& r)
{
    if (!m_downloading) {
        return negative(0x37, Nrc::RequestSequenceError);
    }
    // The download must be complete. Leaving early is refused and keeps it open, so the missing
    // blocks can still follow; a session change or a reset drops it.
    if (m_left != 0) {
        return negative(0x37, Nrc::RequestSequenceError);
    }
    (void)r;
    m_downloading = false;
    return {0x77};
}

} // namespace velmora
