// Family 4: CAN requests. The first payload byte of every request but
// BusCount is the bus index; an index beyond the device's buses answers
// InvalidParameter. The reserved filler fields of the setters are not checked.

#include "card.h"

namespace velmora {

namespace {

// The list goes out as a 32-bit count followed by the values, so three values take 4 + 12 = 16
// bytes and an empty list is a lone zero count.
void writeList(Writer& w, std::span<const uint32_t> values)
{
    w.u32(static_cast<uint32_t>(values.size()));
    for (uint32_t v : values) {
        w.u32(v);
    }
}

// The order of the writes is the wire layout: one 32-bit speed and eight 16-bit bounds, 20 bytes
// in all. SpeedLimit and SpeedDataLimit share it, so a change here alters both answers.
void writeLimits(Writer& w, const TimingLimits& l)
{
    w.u32(l.maxSpeed);
    w.u16(l.brpMin);
    w.u16(l.brpMax);
    w.u16(l.tseg1Min);
    w.u16(l.tseg1Max);
    w.u16(l.tseg2Min);
    w.u16(l.tseg2Max);
    w.u16(l.sjwMin);
    w.u16(l.sjwMax);
}

// Must keep the field order of readTiming, so that a timing read back has the layout in which it
// was set.
void writeTiming(Writer& w, const BitTiming& t)
{
    w.u16(t.brp);
    w.u16(t.tseg1);
    w.u16(t.tseg2);
    w.u16(t.sjw);
}

// Takes 8 bytes from where the reader stands, so the caller skips its filler first. Separate
// statements keep the reads in wire order.
BitTiming readTiming(Reader& r)
{
    BitTiming t;
    t.brp = r.u16();
    t.tseg1 = r.u16();
    t.tseg2 = r.u16();
    t.sjw = r.u16();
    return t;
}

} // namespace

// Needs at least the two leading bytes, since the command is read from req[1] before any length
// check. The cases write their results into `payload` and leave through the `answer` lambda, which
// wraps them under the family and command.
Bytes CardHandler::handleCan(DeviceState& device, std::span<const uint8_t> req)
{
    using namespace CanCommand;
    const uint8_t cmd = req[1];
    Bytes payload;
    Writer w(payload);
    // Captures by reference, so it sees what the case has written by the time it is called. With
    // any status but Ok the payload is dropped.
    auto answer = [&](uint16_t status) {
        return encodeCardAnswer(Family::Can, cmd, status, status == Status::Ok ? payload : Bytes{});
    };

    if (cmd == BusCount) {
        w.u8(static_cast<uint8_t>(m_wire.busCount(device.id)));
        return answer(Status::Ok);
    }
    Reader r(req, kCardHeaderSize);
    const uint8_t bus = r.u8();
    // The reader is checked before the lookup, so that a request without a bus byte is refused and
    // not taken for a request to some bus.
    CanController* cp = r.ok() ? m_wire.controller(device.id, bus) : nullptr;
    if (cp == nullptr) {
        return answer(Status::InvalidParameter);
    }
    CanController& c = *cp;

    switch (cmd) {
    case Activate: return answer(m_wire.activate(c));
    case Deactivate: return answer(m_wire.deactivate(c));
    case IsActivated:
        // On and off are coded 2 and 1 here, not 1 and 0; AckEnabled uses the same coding.
        w.u8(c.active ? 2 : 1);
        return answer(Status::Ok);
    case SetSpeed:
        // Steps over three filler bytes. With the bus byte before them the speed starts at payload
        // offset 4.
        r.u8();
        r.u16();
        return answer(m_wire.setSpeed(c, r.u32()));
    case Speed:
        w.u32(c.speed);
        w.u8(0);
        return answer(Status::Ok);
    case SetDataSpeed:
        r.u8();
        r.u16();
        return answer(m_wire.setDataSpeed(c, r.u32()));
    case DataSpeed:
        w.u32(c.dataSpeed);
        w.u8(0);
        return answer(Status::Ok);
    case SetSpeedExpert:
        // Only one filler byte here: the timing consists of 16-bit fields and starts at payload
        // offset 2.
        r.u8();
        return answer(m_wire.setSpeedExpert(c, readTiming(r)));
    case SpeedExpert:
        writeTiming(w, c.timing);
        return answer(Status::Ok);
    case SetDataSpeedExpert:
        r.u8();
        return answer(m_wire.setDataSpeedExpert(c, readTiming(r)));
    case DataSpeedExpert:
        writeTiming(w, c.dataTiming);
        return answer(Status::Ok);
    case SpeedLimit:
        writeLimits(w, kNominalLimits);
        return answer(Status::Ok);
    case SpeedDataLimit:
        writeLimits(w, kDataLimits);
        return answer(Status::Ok);
    case SupportedClock:
        writeList(w, kSupportedClocks);
        return answer(Status::Ok);
    case SetClock:
        r.u8();
        r.u16();
        return answer(m_wire.setClock(c, r.u32()));
    case CanCommand::Clock:
        w.u32(c.clock);
        return answer(Status::Ok);
    case SupportedFilters:
        // Filter word: one bit per filter type (0 code/mask, 1 range, 2 two
        // identifiers, 3 one identifier); entries: (identifier kind, slots).
        w.u16(2);
        // 0x000F sets bits 0 to 3, one for each of the four filter types. The kinds 0 and 1
        // written below are the indexes into kFilterSlots and the same values FiltersCount
        // accepts.
        w.u16(0x000F);
        w.u16(0);
        w.u16(static_cast<uint16_t>(kFilterSlots[0]));
        w.u16(1);
        w.u16(static_cast<uint16_t>(kFilterSlots[1]));
        return answer(Status::Ok);
    case SetFilterCount: {
        // Read in a statement of its own, because C++ leaves the order in which call arguments are
        // evaluated open. Two reads inside one call could swap the fields.
        const uint8_t kind = r.u8();
        return answer(m_wire.setFilterCount(c, kind, r.u16()));
    }
    case FiltersCount: {
        const uint8_t kind = r.u8();
        // The kind indexes filterCount directly, so it has to be checked first.
        if (kind > 1) {
            return answer(Status::InvalidParameter);
        }
        w.u16(c.filterCount[kind]);
        return answer(Status::Ok);
    }
    case SetFilter: {
        const uint8_t flags = r.u8();
        const uint16_t slot = r.u16();
        const uint32_t code = r.u32();
        return answer(m_wire.setFilter(c, flags, slot, code, r.u32()));
    }
    case Reject: return answer(m_wire.setReject(c, r.u8()));
    case SetAckEnabled: return answer(m_wire.setAck(c, r.u8()));
    case AckEnabled:
        w.u8(c.ackEnabled ? 2 : 1);
        return answer(Status::Ok);
    case SupportedModes:
        w.u8(CanMode::Supported);
        return answer(Status::Ok);
    case SetMode: return answer(m_wire.setMode(c, r.u8()));
    case Mode:
        w.u8(c.mode);
        return answer(Status::Ok);
    case SupportedTermination:
        writeList(w, kSupportedTerminations);
        return answer(Status::Ok);
    case SetTermination:
        r.u8();
        r.u16();
        return answer(m_wire.setTermination(c, r.u32()));
    case Termination:
        w.u32(c.termination);
        return answer(Status::Ok);
    case State:
        // The chip state is reported for an active controller only; otherwise the answer carries
        // just the status.
        if (!c.active) {
            return answer(Status::NotActivated);
        }
        w.u8(c.chipState);
        return answer(Status::Ok);
    case BusOn: return answer(m_wire.busOn(c));
    case SendFrame: {
        // A second reader starts at byte 8 of the whole request, whatever `r` has consumed so far.
        Reader fr(req, 8);
        CanFrame frame;
        if (!readRequestFrame(fr, frame)) {
            return answer(Status::InvalidParameter);
        }
        return answer(m_wire.send(c, frame));
    }
    case PeriodicCount:
        w.u8(m_wire.periodicCount(c));
        return answer(Status::Ok);
    case SendPeriodic: {
        // After the bus byte come slot, action and one filler byte, then the period at payload
        // offset 4 and the frame part at 8. The frame is read before the action is looked at, so
        // every action needs a complete one.
        const uint8_t slot = r.u8();
        const uint8_t action = r.u8();
        r.u8();
        const uint32_t period = r.u32();
        CanFrame frame;
        if (!readRequestFrame(r, frame)) {
            return answer(Status::InvalidParameter);
        }
        return answer(m_wire.setPeriodic(c, slot, action, period, frame));
    }
    // Reached only with a valid bus: an unknown command for a bus that does not exist has already
    // been answered with InvalidParameter.
    default: return answer(Status::NotSupported);
    }
}

} // namespace velmora
