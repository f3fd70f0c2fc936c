#include "canbus.h"

#include <cstring>
#include <span>
#include <vector>

#include "canframe.h"
#include "canframeevent.h"
#include "cardclient.h"
#include "kalvento/zxmessagelogger.h"
#include "protocolclientcan.h"
#include "zirvo.h"

namespace zirvo {

namespace {

// The identifier kind byte of the filter requests: 1 extended, 0 standard.
uint8_t kindByte(int32_t idKind)
{
    return idKind == 1 ? 1 : 0;
}

// Filter flags of SetFilter: bit 0 extended kind, bit 1 the filter flag,
// then the filter type (0..3 -> 0x04, 0x08, 0x0C, 0x10; others add nothing).
uint8_t filterFlags(int32_t idKind, int32_t filterType, int32_t filterFlag)
{
    uint8_t flags = 0;
    if (idKind == 1)
        flags |= 0x01;
    if (filterFlag == 1)
        flags |= 0x02;
    if (filterType >= 0 && filterType <= 3)
        flags = static_cast<uint8_t>(flags + 0x04 * (filterType + 1));
    return flags;
}

// Reject byte: type 0 -> 0x03, 1 -> 0x01, 2 -> 0x02, repeated in the high
// nibble when the flag is set; any other type -> 0x00.
uint8_t rejectByte(int32_t rejectType, bool rejectFlag)
{
    uint8_t value = 0;
    switch (rejectType) {
    case 0: value = 0x03; break;
    case 1: value = 0x01; break;
    case 2: value = 0x02; break;
    default: return 0x00;
    }
    return rejectFlag ? static_cast<uint8_t>(value | (value << 4)) : value;
}

} // namespace

CanBus::CanBus(int32_t index, CardClient* client, Device* device)
    : Bus(index, client, device)
{
}

CanBus::~CanBus() = default;

protocolClientCan* CanBus::protocol() const
{
    return cardClient() != nullptr ? cardClient()->canProtocol() : nullptr;
}

Kalvento::ByteArray CanBus::exchange(const Kalvento::ByteArray& request) const
{
    if (cardClient() == nullptr) {
        return {};
    }
    return cardClient()->sendRequest(request);
}

void CanBus::handleEvent(CanFrameEvent* event)
{
    // Walks a snapshot of the list: callbacks may change the list (remove
    // themselves, for one) without disturbing this delivery.
    m_callbacks.call(static_cast<ZirvoEvent*>(event));
    // Then the observers, with the same event (they call no application code).
    if (event != nullptr) {
        m_observers.notify([event](EventObserver& observer) { observer.canEvent(*event); });
    }
    // m_notification is never set in this version: nothing to signal.
}

Kalvento::ByteArray CanBus::ask(const protocolClientCan& can, uint8_t command,
                                std::initializer_list<uint32_t> args) const
{
    uint32_t values[canMaxRequestFields] = {index8()};
    size_t count = 1;
    for (const uint32_t arg : args) {
        if (count == canMaxRequestFields) {
            return {};
        }
        values[count++] = arg;
    }
    return exchange(can.build(command, std::span<const uint32_t>(values, count)));
}

// Without a CAN protocol object (unknown card protocol) nothing is sent and
// the result is 255 (no answer).
template <class Out>
int32_t CanBus::call(uint8_t command, std::initializer_list<uint32_t> args, Out* out)
{
    protocolClientCan* const can = protocol();
    if (can == nullptr) {
        return ZIRVO_ERR_NO_ANSWER;
    }
    const Kalvento::ByteArray answer = ask(*can, command, args);
    return out != nullptr ? can->parse(command, answer, out) : can->parse(command, answer);
}

int32_t CanBus::activate()
{
    if (protocol() == nullptr) {
        return ZIRVO_ERR_NO_ANSWER;
    }
    std::lock_guard<std::mutex> guard(m_filterLock);
    // Filters added so far are announced, kind by kind, before every
    // activation; their codes are not looked at.
    for (const auto& [kind, count] : m_filters) {
        call(CanSetFilterCount, {kindByte(kind), count});
    }
    return call(CanActivate);
}

int32_t CanBus::deactivate(bool clearCallbacks)
{
    if (clearCallbacks) {
        m_callbacks.clear();
    }
    return call(CanDeactivate);
}

int32_t CanBus::isActivated()
{
    uint8_t state = 0;
    return call(CanIsActivated, {}, &state) == ZIRVO_OK && state == 2 ? 1 : 0;
}

int32_t CanBus::state()
{
    uint8_t state = 0;
    if (call(CanState, {}, &state) != ZIRVO_OK) {
        return 0;
    }
    // The parser gives 0, 1 or 2; the bus reports them as 1, 2, 3.
    return state + 1;
}

int32_t CanBus::busOn()
{
    return call(CanBusOn);
}

int32_t CanBus::setSpeed(uint32_t speed)
{
    return call(CanSetSpeed, {speed});
}

uint32_t CanBus::speed()
{
    uint32_t value = 0;
    return call(CanSpeed, {}, &value) == ZIRVO_OK ? value : 0;
}

int32_t CanBus::setDataSpeed(uint32_t speed)
{
    return call(CanSetDataSpeed, {speed});
}

uint32_t CanBus::dataSpeed()
{
    uint32_t value = 0;
    return call(CanDataSpeed, {}, &value) == ZIRVO_OK ? value : 0;
}

int32_t CanBus::setSpeedExpert(uint16_t t1, uint16_t t2, uint16_t t3, uint16_t t4)
{
    return call(CanSetSpeedExpert, {t1, t2, t3, t4});
}

namespace {

// The four timings of an expert answer to the outputs that are not null.
int32_t storeTimings(int32_t code, const uint16_t (&timings)[4], uint16_t* t1, uint16_t* t2,
                     uint16_t* t3, uint16_t* t4)
{
    if (code == ZIRVO_OK) {
        uint16_t* const outputs[] = {t1, t2, t3, t4};
        for (int i = 0; i < 4; ++i) {
            if (outputs[i] != nullptr) {
                *outputs[i] = timings[i];
            }
        }
    }
    return code;
}

} // namespace

int32_t CanBus::speedExpert(uint16_t* t1, uint16_t* t2, uint16_t* t3, uint16_t* t4)
{
    uint16_t timings[4] = {};
    return storeTimings(call(CanSpeedExpert, {}, &timings), timings, t1, t2, t3, t4);
}

int32_t CanBus::setDataSpeedExpert(uint16_t t1, uint16_t t2, uint16_t t3, uint16_t t4)
{
    return call(CanSetDataSpeedExpert, {t1, t2, t3, t4});
}

int32_t CanBus::dataSpeedExpert(uint16_t* t1, uint16_t* t2, uint16_t* t3, uint16_t* t4)
{
    uint16_t timings[4] = {};
    return storeTimings(call(CanDataSpeedExpert, {}, &timings), timings, t1, t2, t3, t4);
}

int32_t CanBus::speedLimitOf(bool data, uint32_t* limit, uint16_t* first, uint16_t* second,
                             uint16_t* third, uint16_t* fourth)
{
    CanSpeedLimitValues values;
    const int32_t code = call(data ? CanSpeedDataLimit : CanSpeedLimit, {}, &values);
    if (code != ZIRVO_OK) {
        return code;
    }
    if (limit != nullptr) {
        *limit = values.limit;
    }
    // Wire order P0, P1, P2, P3 goes to first, third, fourth, second.
    uint16_t* const outputs[4] = {first, third, fourth, second};
    for (int pair = 0; pair < 4; ++pair) {
        if (outputs[pair] != nullptr) {
            outputs[pair][0] = values.pairs[pair][0];
            outputs[pair][1] = values.pairs[pair][1];
        }
    }
    return ZIRVO_OK;
}

int32_t CanBus::speedLimit(uint32_t* limit, uint16_t* first, uint16_t* second, uint16_t* third,
                           uint16_t* fourth)
{
    return speedLimitOf(false, limit, first, second, third, fourth);
}

int32_t CanBus::speedDataLimit(uint32_t* limit, uint16_t* first, uint16_t* second, uint16_t* third,
                               uint16_t* fourth)
{
    return speedLimitOf(true, limit, first, second, third, fourth);
}

int32_t CanBus::setClock(uint32_t clock)
{
    return call(CanSetClock, {clock});
}

uint32_t CanBus::clock()
{
    uint32_t value = 0;
    return call(CanClock, {}, &value) == ZIRVO_OK ? value : 0;
}

int32_t CanBus::supportedClock(uint32_t* values, uint32_t* count)
{
    if (count == nullptr) {
        return ZIRVO_ERR_PARAM;
    }
    protocolClientCan* const can = protocol();
    if (can == nullptr) {
        return ZIRVO_ERR_NO_ANSWER;
    }
    std::vector<uint32_t> clocks;
    const int32_t code = can->parseList(CanSupportedClock, ask(*can, CanSupportedClock), clocks);
    const uint32_t capacity = *count;
    const auto n = static_cast<uint32_t>(clocks.size());
    *count = n;
    // The capacity is compared before the array is looked at.
    if (capacity < n) {
        return ZIRVO_ERR_BUFFER_TOO_SMALL;
    }
    if (values == nullptr) {
        return ZIRVO_OK;
    }
    if (n > 0) {
        std::memcpy(values, clocks.data(), n * sizeof(uint32_t));
    }
    return code;
}

int32_t CanBus::setTermination(uint32_t termination)
{
    return call(CanSetTermination, {termination});
}

int32_t CanBus::getTermination(uint32_t* termination)
{
    return call(CanTermination, {}, termination);
}

int32_t CanBus::supportedTermination(uint32_t* values, uint32_t* count)
{
    if (count == nullptr) {
        return ZIRVO_ERR_PARAM;
    }
    protocolClientCan* const can = protocol();
    if (can == nullptr) {
        return ZIRVO_ERR_NO_ANSWER;
    }
    const Kalvento::ByteArray answer = ask(*can, CanSupportedTermination);
    ZX_DEBUG("canbus", 318, "CanBus::supportedTermination") << answer.toHexString();
    std::vector<uint32_t> terminations;
    const int32_t code = can->parseList(CanSupportedTermination, answer, terminations);
    const uint32_t capacity = *count;
    const auto n = static_cast<uint32_t>(terminations.size());
    *count = n;
    // The array is looked at first: a null array only asks for the count.
    if (values == nullptr) {
        return ZIRVO_OK;
    }
    if (capacity < n) {
        return ZIRVO_ERR_BUFFER_TOO_SMALL;
    }
    if (n > 0) {
        std::memcpy(values, terminations.data(), n * sizeof(uint32_t));
    }
    return code;
}

int32_t CanBus::addFilter(int32_t idKind, int32_t filterType, int32_t filterFlag, uint32_t code, uint32_t mask)
{
    const uint8_t flags = filterFlags(idKind, filterType, filterFlag);
    // The lock is held across the exchange so that two threads adding
    // filters of one kind never take the same slot.
    std::lock_guard<std::mutex> guard(m_filterLock);
    const auto found = m_filters.find(idKind);
    const uint16_t slot = found == m_filters.end() ? 0 : found->second;
    // The service's answer is not reported: the count advances anyway.
    call(CanSetFilter, {flags, slot, code, mask});
    m_filters[idKind] = static_cast<uint16_t>(slot + 1);
    return ZIRVO_OK;
}

int32_t CanBus::clearFilters()
{
    std::lock_guard<std::mutex> guard(m_filterLock);
    int32_t result = ZIRVO_OK;
    for (const auto& entry : m_filters) {
        if (result != ZIRVO_OK) {
            break;
        }
        result = call(CanSetFilterCount, {kindByte(entry.first), 0});
    }
    // Emptied also after a failure.
    m_filters.clear();
    return result;
}

int32_t CanBus::filtersCount(int32_t idKind, uint16_t* count)
{
    return call(CanFiltersCount, {kindByte(idKind)}, count);
}

int32_t CanBus::supportedFilters(uint16_t* filterWord, uint16_t* entries, uint32_t* count)
{
    if (count == nullptr) {
        return ZIRVO_ERR_PARAM;
    }
    protocolClientCan* const can = protocol();
    if (can == nullptr) {
        return ZIRVO_ERR_NO_ANSWER;
    }
    std::vector<CanFilterEntry> list;
    const Kalvento::ByteArray answer = ask(*can, CanSupportedFilters);
    const int32_t code = filterWord != nullptr
        ? can->parseList(CanSupportedFilters, answer, list, filterWord)
        : can->parseList(CanSupportedFilters, answer, list);
    const uint32_t capacity = *count;
    const auto n = static_cast<uint32_t>(list.size());
    *count = n;
    if (entries == nullptr) {
        return ZIRVO_OK;
    }
    if (capacity < n) {
        return ZIRVO_ERR_BUFFER_TOO_SMALL;
    }
    for (uint32_t i = 0; i < n; ++i) {
        entries[2 * i] = list[i].first;
        entries[2 * i + 1] = list[i].second;
    }
    return code;
}

int32_t CanBus::reject(int32_t rejectType, bool rejectFlag)
{
    return call(CanReject, {rejectByte(rejectType, rejectFlag)});
}

int32_t CanBus::setAckEnabled(int32_t enabled)
{
    const uint8_t acknowledge = enabled == 1 ? 2 : 1;
    return call(CanSetAckEnabled, {acknowledge});
}

int32_t CanBus::ackEnabled()
{
    uint8_t value = 0;
    return call(CanAckEnabled, {}, &value) == ZIRVO_OK && value == 2 ? 1 : 0;
}

int32_t CanBus::supportedModes()
{
    uint8_t modes = 0;
    return call(CanSupportedModes, {}, &modes) == ZIRVO_OK ? modes : 0;
}

int32_t CanBus::setMode(int32_t mode)
{
    // Only the modes the request can carry are sent; mode 0 and any
    // undefined value are refused here.
    if (mode != 1 && mode != 2 && mode != 4) {
        return ZIRVO_ERR_PARAM;
    }
    return call(CanSetMode, {static_cast<uint32_t>(mode)});
}

int32_t CanBus::mode()
{
    uint8_t value = 0;
    if (call(CanMode, {}, &value) != ZIRVO_OK) {
        return 0;
    }
    return value == 1 || value == 2 || value == 4 ? value : 0;
}

int32_t CanBus::getPeriodicCount()
{
    uint8_t count = 0;
    return call(CanPeriodicCount, {}, &count) == ZIRVO_OK ? count : 0;
}

int32_t CanBus::sendFrame(const CanFrame& frame)
{
    protocolClientCan* const can = protocol();
    if (can == nullptr) {
        return ZIRVO_ERR_NO_ANSWER;
    }
    return can->parse(CanSendFrame, exchange(can->build(CanSendFrame, frame, {index8()})));
}

int32_t CanBus::sendPeriodic(const CanFrame& frame, uint8_t periodicByte1, uint8_t periodicByte2,
                             uint32_t periodicWord)
{
    protocolClientCan* const can = protocol();
    if (can == nullptr) {
        return ZIRVO_ERR_NO_ANSWER;
    }
    return can->parse(CanSendPeriodic,
                      exchange(can->build(CanSendPeriodic, frame,
                                          {index8(), periodicByte1, periodicByte2, periodicWord})));
}

int32_t CanBus::registerCallback(EventCallbackList::Function callback, void* context)
{
    m_callbacks.add(callback, context);
    return ZIRVO_OK;
}

int32_t CanBus::deregisterCallback(EventCallbackList::Function callback)
{
    m_callbacks.remove(callback);
    return ZIRVO_OK;
}

uint16_t CanBus::filterTableCount(int32_t idKind) const
{
    std::lock_guard<std::mutex> guard(m_filterLock);
    const auto found = m_filters.find(idKind);
    return found == m_filters.end() ? 0 : found->second;
}

} // namespace zirvo
