// Family 10 (Ethernet diagnostic line) and family 14 (PROP buses).

#include "card.h"

namespace velmora {

// Knows command 0 only, which stores a 32-bit state for a port. The port is compared in its full
// 32 bits before it serves as an index, so a large value cannot be cut down to a valid one.
Bytes CardHandler::handleEthernet(DeviceState& device, std::span<const uint8_t> req)
{
    const uint8_t cmd = req[1];
    if (cmd != 0) {
        return encodeCardAnswer(Family::Ethernet, cmd, Status::NotSupported);
    }
    Reader r(req, kCardHeaderSize);
    const uint32_t port = r.u32();
    const uint32_t state = r.u32();
    if (port >= device.ethDiagLine.size()) {
        return encodeCardAnswer(Family::Ethernet, cmd, Status::InvalidParameter);
    }
    device.ethDiagLine[port] = state;
    return encodeCardAnswer(Family::Ethernet, cmd, Status::Ok);
}

// Command 0 counts the buses, 1 and 2 switch one on and off, 3 queries it and 4 sends a command to
// it.
Bytes CardHandler::handleProp(DeviceState& device, std::span<const uint8_t> req)
{
    const uint8_t cmd = req[1];
    Bytes payload;
    Writer w(payload);
    auto answer = [&](uint16_t status) {
        return encodeCardAnswer(Family::Prop, cmd, status, status == Status::Ok ? payload : Bytes{});
    };
    Reader r(req, kCardHeaderSize);
    switch (cmd) {
    case 0:
        w.u8(static_cast<uint8_t>(device.propActive.size()));
        return answer(Status::Ok);
    case 1:
    case 2:
    case 3: {
        const uint8_t bus = r.u8();
        if (bus >= device.propActive.size()) {
            return answer(Status::InvalidParameter);
        }
        if (cmd == 3) {
            // The same 2 and 1 coding as the CAN and DoCAN queries.
            w.u8(device.propActive[bus] ? 2 : 1);
        } else {
            device.propActive[bus] = cmd == 1 ? 1 : 0;
        }
        return answer(Status::Ok);
    }
    case 4: {
        // The bus answers every command with the command's bytes, the first
        // one raised by 0x40 (the way a peer acknowledges a request).
        const uint32_t bus = r.u32();
        const uint32_t n = r.u32();
        auto data = r.take(n);
        // Checks the length before `data` is used and the index before either vector is read.
        if (!r.ok() || bus >= device.propActive.size()) {
            return answer(Status::InvalidParameter);
        }
        if (!device.propActive[bus]) {
            return answer(Status::NotActivated);
        }
        // Counts accepted commands only; requests refused above leave it alone.
        ++device.propCommands[bus];
        w.u32(0);
        w.u32(n);
        w.bytes(data);
        // The two 32-bit words above fill payload bytes 0 to 7, so byte 8 is the first data byte:
        // 22 01 comes back as 62 01. Without data the payload ends at byte 7 and there is nothing
        // to raise.
        if (n > 0) {
            payload[8] = static_cast<uint8_t>(payload[8] + 0x40);
        }
        return answer(Status::Ok);
    }
    default:
        return answer(Status::NotSupported);
    }
}

} // namespace velmora
