/*
 * Routes card requests to the handler of their family and renders requests, answers and events as
 * one-line trace text. Dispatch looks at the family in byte 0 and passes the whole request on with
 * the device state. The trace functions take no device state: they decode the raw bytes again,
 * check sizes before reading fixed offsets, and fall back to a hex dump for what they don't
 * decode. Requests and CAN events share one frame formatter.
 */
#include "card.h"

#include <cstdio>

namespace velmora {

// A request too short for its header gets an empty result, as there may be no family and command
// to echo; an unknown family gets a proper NotSupported answer.
Bytes CardHandler::handle(DeviceState& device, std::span<const uint8_t> request)
{
    if (request.size() < kCardHeaderSize) {
        return {};
    }
    switch (request[0]) {
    case Family::Can: return handleCan(device, request);
    case Family::DoCan: return handleDoCan(device, request);
    case Family::Ethernet: return handleEthernet(device, request);
    case Family::Prop: return handleProp(device, request);
    default: return encodeCardAnswer(request[0], request[1], Status::NotSupported);
    }
}

// Reads id, flags, length and then that many data bytes. The reader is checked once, after the
// last read, so on a truncated request `frame` stays untouched.
bool readRequestFrame(Reader& r, CanFrame& frame)
{
    const uint32_t id = r.u32();
    const uint16_t flags = r.u16();
    const uint16_t n = r.u16();
    auto data = r.take(n);
    if (!r.ok()) {
        return false;
    }
    frame.flags = static_cast<uint8_t>(flags & 0xFF);
    // The flags must be stored first, because they decide between 29 and 11 identifier bits.
    // Surplus bits are dropped: 0x801 without the extended flag becomes 0x001.
    frame.id = frame.extended() ? (id & 0x1FFFFFFF) : (id & 0x7FF);
    frame.data.assign(data.begin(), data.end());
    return true;
}

// ---------------------------------------------------------------- trace lines

namespace {

// Text beyond 255 characters is cut off. Arguments go through C varargs, so strings must be passed
// as `c_str()`.
std::string format(const char* fmt, auto... args)
{
    char buf[256];
    std::snprintf(buf, sizeof buf, fmt, args...);
    return buf;
}

const char* familyName(uint8_t family)
{
    switch (family) {
    case Family::Can: return "CAN";
    case Family::DoCan: return "DoCAN";
    case Family::Ethernet: return "ETH";
    case Family::Prop: return "PROP";
    case Family::EventGeneral: return "general";
    case Family::EventCan: return "CAN";
    case Family::EventDoCan: return "DoCAN";
    default: return "family?";
    }
}

std::string describeFrame(const CanFrame& f)
{
    return format("id=0x%X%s%s%s len=%zu data=[%s]", f.id, f.extended() ? " ext" : "", f.fd() ? " fd" : "",
                  (f.flags & FrameFlag::Brs) ? " brs" : "", f.data.size(), toHex(f.data, 64).c_str());
}

} // namespace

std::string CardHandler::describeRequest(std::span<const uint8_t> req)
{
    if (req.size() < kCardHeaderSize) {
        return "short request";
    }
    const uint8_t family = req[0];
    const uint8_t command = req[1];
    std::string line = format("%s %s", familyName(family), cardCommandName(family, command));
    if (req.size() > kCardHeaderSize) {
        line += format(" bus=%u", req[4]);
    }
    if (family == Family::Can && (command == CanCommand::SendFrame || command == CanCommand::SendPeriodic)) {
        // The frame of a periodic request starts four bytes later, behind the period in bytes 8 to
        // 11.
        Reader r(req, command == CanCommand::SendFrame ? 8 : 12);
        CanFrame f;
        if (command == CanCommand::SendPeriodic && req.size() >= 12) {
            line += format(" slot=%u action=%u period=%ums", req[5], req[6], loadU32(req.data() + 8));
        }
        if (readRequestFrame(r, f)) {
            line += " " + describeFrame(f);
        }
    } else if (req.size() > kCardHeaderSize + 1) {
        // Skips the bus byte, which the line already shows.
        line += " args=[" + toHex(req.subspan(kCardHeaderSize + 1), 32) + "]";
    }
    return line;
}

std::string CardHandler::describeAnswer(std::span<const uint8_t> ans)
{
    if (ans.size() < kCardHeaderSize) {
        return "short answer";
    }
    static const char* const statusNames[] = {"ok", "not activated", "invalid parameter", "not supported",
                                              "busy or off"};
    const uint16_t status = loadU16(ans.data() + 2);
    std::string line = format("%s %s status=%u (%s)", familyName(ans[0]), cardCommandName(ans[0], ans[1]), status,
                              status < 5 ? statusNames[status] : "?");
    if (ans.size() > kCardHeaderSize) {
        line += " payload=[" + toHex(ans.subspan(kCardHeaderSize), 48) + "]";
    }
    return line;
}

std::string CardHandler::describeEvent(std::span<const uint8_t> ev, uint8_t cardProtocol)
{
    const size_t hs = eventHeaderSize(cardProtocol);
    if (ev.size() < hs) {
        return "short event";
    }
    const uint8_t family = ev[2];
    const uint8_t code = ev[3];
    uint64_t ts = loadU32(ev.data() + 4);
    if (hs == 12) {
        // The longer header carries the upper half of the time stamp; the cast must precede the
        // shift, since shifting a 32-bit value by 32 is undefined.
        ts |= static_cast<uint64_t>(loadU32(ev.data() + 8)) << 32;
    }
    auto body = ev.subspan(hs);
    std::string line = format("%s event %u t=%llu", familyName(family), code, static_cast<unsigned long long>(ts));
    if (family == Family::EventCan) {
        static const char* const names[] = {"?", "confirm", "receive", "bus error", "chip state", "bus state"};
        line += format(" (%s)", code <= 5 ? names[code] : "?");
        if ((code == 1 || code == 2) && body.size() >= 8) {
            CanFrame f;
            f.flags = body[6];
            f.id = loadU32(body.data());
            // The length byte may announce more than arrived: 64 announced in a 20-byte body gives
            // 12 data bytes.
            const size_t n = std::min<size_t>(body[7], body.size() - 8);
            f.data.assign(body.begin() + 8, body.begin() + 8 + static_cast<std::ptrdiff_t>(n));
            line += format(" bus=%u ", body[4]) + describeFrame(f);
            return line;
        }
    }
    if (family == Family::EventDoCan) {
        static const char* const names[] = {"complete", "first", "control", "next", "error"};
        if (code >= 1 && code <= 10) {
            // Codes 1 to 5 are tx and 6 to 10 rx over the same five names, so code 7 gives index
            // 1, "rx first".
            line += format(" (%s %s)", code > 5 ? "rx" : "tx", names[(code - 1) % 5]);
        }
    }
    line += " body=[" + toHex(body, 32) + "]";
    return line;
}

} // namespace velmora
