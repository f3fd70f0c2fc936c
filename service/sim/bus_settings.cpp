// The controller settings of a CAN bus and their checks: bit rates and bit
// timing of both phases, clock, termination, mode, acknowledge, filters and
// the reject setting. Each setter answers a card status word and changes
// nothing when it refuses.

#include "bus.h"

#include <algorithm>

namespace velmora {

const TimingLimits kNominalLimits{1'000'000, 1, 1024, 1, 256, 1, 128, 1, 128};
const TimingLimits kDataLimits{8'000'000, 1, 32, 1, 32, 1, 16, 1, 16};
const std::array<uint32_t, 3> kSupportedClocks{20'000'000, 40'000'000, 80'000'000};
const std::array<uint32_t, 2> kSupportedTerminations{0, 120};

namespace {

bool inRange(uint16_t v, uint16_t lo, uint16_t hi)
{
    return v >= lo && v <= hi;
}

bool timingValid(const BitTiming& t, const TimingLimits& l)
{
    return inRange(t.brp, l.brpMin, l.brpMax) && inRange(t.tseg1, l.tseg1Min, l.tseg1Max) &&
        inRange(t.tseg2, l.tseg2Min, l.tseg2Max) && inRange(t.sjw, l.sjwMin, l.sjwMax) && t.sjw <= t.tseg2;
}

uint32_t speedOf(uint32_t clock, const BitTiming& t)
{
    const uint64_t quanta = static_cast<uint64_t>(t.brp) * (1u + t.tseg1 + t.tseg2);
    return quanta == 0 ? 0 : static_cast<uint32_t>(clock / quanta);
}

// The four speed setters share one shape: the speed and bit timing of one
// phase, checked against that phase's limits, are stored once the interface
// behind the wire (if there is one) has taken the new bit rate.
enum class Phase { Nominal,
                   Data };

uint16_t storeSpeed(CanController& c, Phase phase, uint32_t speed, const BitTiming& t)
{
    const bool data = phase == Phase::Data;
    const TimingLimits& limits = data ? kDataLimits : kNominalLimits;
    if (!timingValid(t, limits) || speed == 0 || speed > limits.maxSpeed) {
        return Status::InvalidParameter;
    }
    uint32_t& current = data ? c.dataSpeed : c.speed;
    if (c.network->port != nullptr && speed != current) {
        const uint16_t s =
            data ? c.network->port->setBitrate(c.speed, speed) : c.network->port->setBitrate(speed, c.dataSpeed);
        if (s != Status::Ok) {
            return s;
        }
    }
    current = speed;
    (data ? c.dataTiming : c.timing) = t;
    return Status::Ok;
}

} // namespace

// Finds a bit timing for `speed`: the smallest prescaler that gives a whole
// number of time quanta within the limits (an exact one when there is one),
// sample point near 80 %.
bool computeTiming(uint32_t clock, uint32_t speed, const TimingLimits& l, BitTiming& out)
{
    if (speed == 0) {
        return false;
    }
    const uint32_t maxQuanta = 1u + l.tseg1Max + l.tseg2Max;
    std::optional<BitTiming> inexact;
    for (uint32_t brp = l.brpMin; brp <= l.brpMax; ++brp) {
        const uint64_t perBit = static_cast<uint64_t>(brp) * speed;
        const uint64_t quanta = clock / perBit;
        if (quanta < 4) {
            break; // larger prescalers only make fewer quanta
        }
        if (quanta > maxQuanta) {
            continue;
        }
        BitTiming t;
        t.brp = static_cast<uint16_t>(brp);
        uint32_t tseg1 = static_cast<uint32_t>(quanta * 8 / 10) - 1;
        tseg1 = std::clamp<uint32_t>(tseg1, l.tseg1Min, l.tseg1Max);
        uint32_t tseg2 = static_cast<uint32_t>(quanta) - 1 - tseg1;
        if (tseg2 > l.tseg2Max) {
            tseg2 = l.tseg2Max;
            tseg1 = static_cast<uint32_t>(quanta) - 1 - tseg2;
        }
        if (tseg2 < l.tseg2Min || tseg1 < l.tseg1Min || tseg1 > l.tseg1Max) {
            continue;
        }
        t.tseg1 = static_cast<uint16_t>(tseg1);
        t.tseg2 = static_cast<uint16_t>(tseg2);
        t.sjw = static_cast<uint16_t>(std::min<uint32_t>(tseg2, l.sjwMax));
        if (clock % perBit == 0) {
            out = t;
            return true;
        }
        if (!inexact) {
            inexact = t;
        }
    }
    if (inexact) {
        out = *inexact;
        return true;
    }
    return false;
}

uint16_t CanWire::setSpeed(CanController& c, uint32_t speed)
{
    BitTiming t;
    if (!computeTiming(c.clock, speed, kNominalLimits, t)) {
        return Status::InvalidParameter;
    }
    return storeSpeed(c, Phase::Nominal, speed, t);
}

uint16_t CanWire::setDataSpeed(CanController& c, uint32_t speed)
{
    BitTiming t;
    if (!computeTiming(c.clock, speed, kDataLimits, t)) {
        return Status::InvalidParameter;
    }
    return storeSpeed(c, Phase::Data, speed, t);
}

uint16_t CanWire::setSpeedExpert(CanController& c, const BitTiming& t)
{
    return storeSpeed(c, Phase::Nominal, speedOf(c.clock, t), t);
}

uint16_t CanWire::setDataSpeedExpert(CanController& c, const BitTiming& t)
{
    return storeSpeed(c, Phase::Data, speedOf(c.clock, t), t);
}

uint16_t CanWire::setClock(CanController& c, uint32_t clock)
{
    if (std::find(kSupportedClocks.begin(), kSupportedClocks.end(), clock) == kSupportedClocks.end()) {
        return Status::InvalidParameter;
    }
    BitTiming t, dt;
    if (!computeTiming(clock, c.speed, kNominalLimits, t) || !computeTiming(clock, c.dataSpeed, kDataLimits, dt)) {
        return Status::InvalidParameter; // the speeds cannot be kept at that clock
    }
    c.clock = clock;
    c.timing = t;
    c.dataTiming = dt;
    return Status::Ok;
}

uint16_t CanWire::setTermination(CanController& c, uint32_t termination)
{
    if (std::find(kSupportedTerminations.begin(), kSupportedTerminations.end(), termination) ==
        kSupportedTerminations.end()) {
        return Status::InvalidParameter;
    }
    c.termination = termination;
    return Status::Ok;
}

uint16_t CanWire::setMode(CanController& c, uint8_t mode)
{
    if (mode != CanMode::Normal && mode != CanMode::ListenOnly && mode != CanMode::Loopback) {
        return Status::InvalidParameter;
    }
    c.mode = mode;
    if (mode == CanMode::ListenOnly) {
        c.txQueue.clear();
        for (auto& slot : c.periodic) {
            slot.running = false; // a silent node sends nothing
        }
    }
    return Status::Ok;
}

uint16_t CanWire::setAck(CanController& c, uint8_t value)
{
    if (value != 1 && value != 2) {
        return Status::InvalidParameter;
    }
    c.ackEnabled = value == 2;
    return Status::Ok;
}

uint16_t CanWire::setFilterCount(CanController& c, uint8_t kind, uint16_t count)
{
    if (kind > 1 || count > kFilterSlots[kind]) {
        return Status::InvalidParameter;
    }
    c.filterCount[kind] = count;
    return Status::Ok;
}

uint16_t CanWire::setFilter(CanController& c, uint8_t flags, uint16_t slot, uint32_t code, uint32_t mask)
{
    const int kind = flags & 0x01;
    const int type = (flags >> 2) & 0x07;
    if ((flags & 0xE0) != 0 || type > 4 || slot >= kFilterSlots[kind]) {
        return Status::InvalidParameter;
    }
    c.filters[kind][slot] = CanFilter{flags, code, mask};
    return Status::Ok;
}

uint16_t CanWire::setReject(CanController& c, uint8_t reject)
{
    if ((reject & 0xCC) != 0) {
        return Status::InvalidParameter;
    }
    c.reject = reject;
    return Status::Ok;
}

} // namespace velmora
