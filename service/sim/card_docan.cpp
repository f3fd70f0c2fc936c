// Family 6: DoCAN. The card stores the logical channels' settings and returns
// them on the queries; Send hands the message to the transport engine, and
// every change of a logical channel or of DoCAN on a bus ends the transfers
// it concerns.

#include "card.h"

namespace velmora {

namespace {

// The CAN FD payload sizes from 8 bytes up. A length between two steps, such as 10, is refused.
bool validTxDl(uint8_t v)
{
    return v == 8 || v == 12 || v == 16 || v == 20 || v == 24 || v == 32 || v == 48 || v == 64;
}

// Raw STmin: 0..127 ms, or 0xF1..0xF9 for 100..900 us.
bool validStMin(uint8_t v)
{
    // Leaves out 0x80..0xF0 and 0xFA..0xFF, which stand for no separation time.
    return v <= 0x7F || (v >= 0xF1 && v <= 0xF9);
}

} // namespace

// Cases read their fields first, then check them and change the device last, so a refused request
// leaves the stored settings as they were. As in the other families, req[1] must exist.
Bytes CardHandler::handleDoCan(DeviceState& device, std::span<const uint8_t> req)
{
    using namespace DoCanCommand;
    const uint8_t cmd = req[1];
    Bytes payload;
    Writer w(payload);
    auto answer = [&](uint16_t status) {
        return encodeCardAnswer(Family::DoCan, cmd, status, status == Status::Ok ? payload : Bytes{});
    };
    Reader r(req, kCardHeaderSize);
    // Turns an index from the request into a pointer, or nullptr when it is out of range. The
    // pointer goes into the device's vector and stays good because no case resizes it.
    auto channel = [&](uint8_t index) -> LogicalChannel* {
        return index < device.logicalChannels.size() ? &device.logicalChannels[index] : nullptr;
    };

    switch (cmd) {
    case LogicalChannelCount:
        w.u8(static_cast<uint8_t>(device.logicalChannels.size()));
        return answer(Status::Ok);
    case ActivateBus:
    case DeactivateBus:
    case BusState: {
        const uint8_t bus = r.u8();
        if (bus >= device.docanActive.size()) {
            return answer(Status::InvalidParameter);
        }
        // One range check serves all three bus commands; the query answers 2 for active and 1 for
        // inactive.
        if (cmd == BusState) {
            w.u8(device.docanActive[bus] ? 2 : 1);
        } else {
            // Transfers are ended before the bus is marked inactive. Activating a bus that is
            // already active leaves its transfers running.
            if (cmd == DeactivateBus && m_isotp != nullptr) {
                m_isotp->abortBus(device.id, bus);
            }
            device.docanActive[bus] = cmd == ActivateBus ? 1 : 0;
        }
        return answer(Status::Ok);
    }
    case Send: {
        const uint8_t index = r.u8();
        r.u8();
        r.u16();
        const uint32_t count = r.u32();
        // The count comes from the request itself, so `message` may be used only after the r.ok()
        // check below has shown that so many bytes were there.
        auto message = r.take(count);
        if (channel(index) == nullptr || !r.ok()) {
            return answer(Status::InvalidParameter);
        }
        return answer(m_isotp != nullptr ? m_isotp->send(device.id, index, message) : Status::NotSupported);
    }
    case ConfigureLogicalChannel: {
        LogicalChannel* lc = channel(r.u8());
        const uint8_t bus = r.u8();
        const uint8_t flags = r.u8();
        r.u8();
        const uint32_t source = r.u32();
        const uint32_t destination = r.u32();
        const uint8_t sourceExt = r.u8();
        const uint8_t destinationExt = r.u8();
        // The bus matters only when bit 0 of the flags sets the channel up. A release with flags 0
        // and bus 9 is accepted on a two-bus device, and the 9 is stored.
        if (lc == nullptr || ((flags & 0x01) != 0 && bus >= device.docanActive.size())) {
            return answer(Status::InvalidParameter);
        }
        if (m_isotp != nullptr) {
            // Released or set up anew: what ran on the old settings ends.
            m_isotp->abort(device.id, static_cast<uint8_t>(lc - device.logicalChannels.data()));
        }
        // From here the old settings are overwritten field by field; the timing and the parameters
        // of the channel stay.
        lc->configured = (flags & 0x01) != 0;
        lc->bus = bus;
        lc->flags = flags;
        lc->sourceId = source;
        lc->destinationId = destination;
        lc->sourceExtension = sourceExt;
        lc->destinationExtension = destinationExt;
        return answer(Status::Ok);
    }
    case LogicalChannelState: {
        // The index byte names a logical channel.
        const uint8_t index = r.u8();
        const LogicalChannel* lc = channel(index);
        if (lc == nullptr) {
            return answer(Status::InvalidParameter);
        }
        w.u8(index);
        const bool busy = m_isotp != nullptr && m_isotp->busy(device.id, index);
        // Bit 0 is configured, bit 1 is copied from the stored flags and bit 2 means a transfer is
        // running. A configured, busy channel with flag bit 1 set answers 0x07.
        w.u8(static_cast<uint8_t>((lc->configured ? 0x01 : 0) | (lc->flags & 0x02) | (busy ? 0x04 : 0)));
        // Stored as one byte but sent as 16 bits, which places the source identifier at payload
        // offset 4.
        w.u16(lc->bus);
        w.u32(lc->sourceId);
        w.u32(lc->destinationId);
        w.u8(lc->sourceExtension);
        w.u8(lc->destinationExtension);
        return answer(Status::Ok);
    }
    case SetTiming: {
        LogicalChannel* lc = channel(r.u8());
        r.u8();
        r.u16();
        std::array<uint16_t, 4> t{};
        // All four values are collected in a local array, so the channel takes them over together
        // or not at all.
        for (auto& v : t) {
            v = r.u16();
        }
        if (lc == nullptr) {
            return answer(Status::InvalidParameter);
        }
        lc->timing = t;
        return answer(Status::Ok);
    }
    case Timing: {
        const LogicalChannel* lc = channel(r.u8());
        if (lc == nullptr) {
            return answer(Status::InvalidParameter);
        }
        for (uint16_t v : lc->timing) {
            w.u16(v);
        }
        return answer(Status::Ok);
    }
    case SetParameter: {
        LogicalChannel* lc = channel(r.u8());
        const uint8_t selector = r.u8();
        const uint8_t value = r.u8();
        // The selector is also the index into `parameters`, hence the limit of 3. Only TxDL (0)
        // and STmin (2) have forbidden values; padding (1) and block size (3) take any byte.
        if (lc == nullptr || selector > 3 || (selector == 0 && !validTxDl(value)) ||
            (selector == 2 && !validStMin(value))) {
            return answer(Status::InvalidParameter);
        }
        lc->parameters[selector] = value;
        return answer(Status::Ok);
    }
    case Parameter: {
        const LogicalChannel* lc = channel(r.u8());
        const uint8_t selector = r.u8();
        if (lc == nullptr || selector > 3) {
            return answer(Status::InvalidParameter);
        }
        w.u8(lc->parameters[selector]);
        return answer(Status::Ok);
    }
    case ClearChannels:
        if (m_isotp != nullptr) {
            // Aborted before the reset, so no transfer is left running on a channel whose settings
            // are gone. The buses keep their active state.
            m_isotp->abortAll(device.id);
        }
        for (auto& lc : device.logicalChannels) {
            lc = LogicalChannel{};
        }
        return answer(Status::Ok);
    default:
        return answer(Status::NotSupported);
    }
}

} // namespace velmora
