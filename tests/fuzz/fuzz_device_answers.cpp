// libFuzzer target: a device whose every answer comes from the fuzzer, from
// the enumeration of its buses and logical channels on, driven through the
// exported CAN, DoCAN, PROP and Ethernet functions that read answers into
// the caller's buffers (lists, speed limits, timing values, PROP replies).
//
// Input: byte 0 picks the protocol version (1 + b % 3). Then, in turn,
// operations (one byte each, with a few argument bytes) and, whenever a
// request is made, its answer: a mode byte (bit 7: the well-formed default
// answer; bit 0: bytes 0 and 1 echo the request's family and command; bit
// 1: status 0), a length byte and that many bytes. When the input runs out
// every further request gets the default answer.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "canbus.h"
#include "docanbus.h"
#include "fuzz_support.h"

using namespace zirvofuzz;

namespace {

// Reads the input front to back; past its end every read gives 0.
class Input {
public:
    Input(const uint8_t* data, size_t size)
        : m_data(data),
          m_size(size) { }
    size_t remaining() const { return m_size - m_pos; }
    // Does not advance at the end, so m_pos stays at or below m_size and remaining() cannot wrap
    // around.
    uint8_t byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    // A value in [low, high] from one byte.
    template <class T>
    T range(T low, T high)
    {
        // Needs high >= low. For range(0, 40) the modulus is 41, so byte 200 gives 200 % 41 = 36;
        // once the input is used up the result is low.
        return static_cast<T>(low + byte() % (static_cast<uint32_t>(high - low) + 1));
    }
    Bytes bytes(size_t count)
    {
        // Clipped before the pointers are formed, so a request near the end gives fewer bytes than
        // asked, possibly none.
        count = std::min(count, remaining());
        Bytes b(m_data + m_pos, m_data + m_pos + count);
        m_pos += count;
        return b;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

// Called for each request the device makes. It draws from the same Input as the operations, so an
// answer's bytes sit in the stream right after the argument bytes read before that request.
// nullopt selects the default answer.
std::optional<Bytes> answerFrom(Input& in, const Bytes& request)
{
    if (in.remaining() == 0) {
        return std::nullopt;
    }
    const uint8_t mode = in.byte();
    if (mode & 0x80) {
        return std::nullopt;
    }
    // Bit 6 of the mode adds 256, so one length byte covers 0 to 511: mode 0x43 with length byte
    // 0x10 asks for 272 bytes, cut to what the input still holds.
    const size_t length = in.byte() + ((mode & 0x40) ? 256u : 0u);
    Bytes answer = in.bytes(length);
    // An answer of 0 or 1 bytes grows to two here, so the echo always fits. A request shorter than
    // two bytes has nothing to echo.
    if ((mode & 1) && request.size() >= 2) {
        if (answer.size() < 2) {
            answer.resize(2);
        }
        answer[0] = request[0];
        answer[1] = request[1];
    }
    // Shorter answers are left as they are, so ones cut off inside the status still reach the
    // readers.
    if ((mode & 2) && answer.size() >= 4) {
        answer[2] = 0;
        answer[3] = 0;
    }
    return answer;
}

// A caller's list buffer of `room` entries with a guard entry behind it.
template <class T>
std::vector<T> listRoom(uint32_t room)
{
    // The extra entry also keeps the vector non-empty for room 0, so data() points at a real
    // element even when the stated capacity is zero.
    return std::vector<T>(room + 1);
}

void canOperation(uint8_t op, void* bus, Input& in)
{
    uint16_t t[4];
    uint16_t pairs[4][2];
    uint32_t u32 = 0;
    // Drawn before the switch, so every CAN operation uses up one byte here, including those that
    // ignore room.
    const uint32_t room = in.range<uint32_t>(0, 40);
    switch (op % 24) {
    case 0: (void)ZIRVO_CAN_Bus_activate(bus); break;
    case 1: (void)ZIRVO_CAN_Bus_isActivated(bus); break;
    case 2: (void)ZIRVO_CAN_Bus_state(bus); break;
    case 3: (void)ZIRVO_CAN_Bus_speed(bus); break;
    case 4: (void)ZIRVO_CAN_Bus_dataSpeed(bus); break;
    case 5: (void)ZIRVO_CAN_Bus_speedExpert(bus, &t[0], &t[1], &t[2], &t[3]); break;
    case 6: (void)ZIRVO_CAN_Bus_dataSpeedExpert(bus, &t[0], &t[1], &t[2], &t[3]); break;
    case 7: (void)ZIRVO_CAN_Bus_speedLimit(bus, &u32, pairs[0], pairs[1], pairs[2], pairs[3]); break;
    case 8: (void)ZIRVO_CAN_Bus_speedDataLimit(bus, &u32, pairs[0], pairs[1], pairs[2], pairs[3]); break;
    case 9: (void)ZIRVO_CAN_Bus_clock(bus); break;
    case 10: {
        auto values = listRoom<uint32_t>(room);
        // Tells the function the capacity without the guard entry.
        uint32_t count = room;
        (void)ZIRVO_CAN_Bus_supportedClock(bus, values.data(), &count);
        break;
    }
    case 11: (void)ZIRVO_CAN_Bus_getTermination(bus, &u32); break;
    case 12: {
        auto values = listRoom<uint32_t>(room);
        uint32_t count = room;
        (void)ZIRVO_CAN_Bus_supportedTermination(bus, values.data(), &count);
        break;
    }
    case 13: (void)ZIRVO_CAN_Bus_filtersCount(bus, in.range<int32_t>(0, 2), &t[0]); break;
    case 14: {
        // Each filter entry takes two uint16_t values while count is in entries: room 3 gives 6
        // values plus the guard.
        auto entries = listRoom<uint16_t>(2 * room);
        uint32_t count = room;
        (void)ZIRVO_CAN_Bus_supportedFilters(bus, &t[0], entries.data(), &count);
        break;
    }
    case 15: {
        // Separate statements fix the order in which the three bytes are read; as call arguments
        // they could be evaluated in any order, and one input would mean different things under
        // different compilers.
        const int32_t idKind = in.range<int32_t>(0, 2);
        const int32_t filterType = in.range<int32_t>(0, 3);
        const int32_t filterFlag = in.range<int32_t>(0, 2);
        (void)ZIRVO_CAN_Bus_addFilter(bus, idKind, filterType, filterFlag, 0x123, 0x7FF);
        break;
    }
    case 16: (void)ZIRVO_CAN_Bus_clearFilters(bus); break;
    case 17: (void)ZIRVO_CAN_Bus_ackEnabled(bus); break;
    case 18: (void)ZIRVO_CAN_Bus_supportedModes(bus); break;
    case 19: (void)ZIRVO_CAN_Bus_mode(bus); break;
    case 20: (void)ZIRVO_CAN_Bus_getPeriodicCount(bus); break;
    case 21: (void)ZIRVO_CAN_Bus_BusOn(bus); break;
    case 22: {
        // The frame belongs to this operation: room % 9 keeps the length within the 8 data bytes,
        // and it is deleted only after both send calls.
        void* frame = ZIRVO_CAN_Frame_new();
        const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        (void)ZIRVO_CAN_Frame_setData(frame, data, room % 9);
        (void)ZIRVO_CAN_sendFrame(bus, frame);
        (void)ZIRVO_CAN_Bus_sendPeriodic(bus, frame, 1, 2, 100);
        ZIRVO_CAN_Frame_delete(frame);
        break;
    }
    default: (void)ZIRVO_CAN_Bus_deactivate(bus, 0); break;
    }
}

void doCanOperation(uint8_t op, zirvo::Device& device, void* bus, Input& in)
{
    const int32_t channels = ZIRVO_DOCAN_getChannelCount(&device);
    void* channel = nullptr;
    // With no channels, range(0, -1) would compute a modulus of 0 and divide by it. The channel
    // then stays null, and the channel operations below are called with null.
    if (channels > 0) {
        channel = ZIRVO_DOCAN_getChannelByIndex(&device, in.range<int32_t>(0, channels - 1));
    }
    uint8_t u8 = 0;
    uint16_t t[3];
    switch (op % 14) {
    case 0: (void)ZIRVO_DOCAN_Bus_activate(bus); break;
    case 1: (void)ZIRVO_DOCAN_Bus_isActivated(bus); break;
    case 2: {
        // Uses the bus rather than the channel picked above. Addresses are set only when a channel
        // was handed out; it is not released here, but operation 12 may later pick one by index.
        if (void* created = ZIRVO_DOCAN_getChannel(bus)) {
            const DoCanAddress source{0, 0x7E0};
            const DoCanAddress destination{0, 0x7E8};
            (void)ZIRVO_DOCAN_setSource(created, &source, 0, 0);
            (void)ZIRVO_DOCAN_setDestination(created, &destination, 0, 0);
        }
        break;
    }
    case 3: (void)ZIRVO_DOCAN_Channel_setup(channel, in.range<int32_t>(0, 3), 0, 0); break;
    case 4: (void)ZIRVO_DOCAN_Channel_BS(channel, &u8); break;
    case 5: (void)ZIRVO_DOCAN_Channel_StMin(channel, &u8); break;
    case 6: (void)ZIRVO_DOCAN_Channel_Padding(channel, &u8); break;
    case 7: (void)ZIRVO_DOCAN_Channel_TxDL(channel, &u8); break;
    case 8: (void)ZIRVO_DOCAN_Channel_timingRx(channel, &t[0], &t[1], &t[2]); break;
    case 9: (void)ZIRVO_DOCAN_Channel_timingTx(channel, &t[0], &t[1], &t[2]); break;
    case 10: (void)ZIRVO_DOCAN_Channel_isActivated(channel); break;
    case 11: {
        // The upper limit of 20 for the length matches this array; the bytes after the first three
        // are zero.
        const uint8_t data[20] = {0x22, 0xF1, 0x90};
        (void)ZIRVO_DOCAN_Channel_send(channel, in.range<uint32_t>(0, 20), data);
        break;
    }
    case 12: (void)ZIRVO_DOCAN_releaseChannel(channel); break;
    default: (void)ZIRVO_DOCAN_clearChannel(&device); break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    const uint16_t version = static_cast<uint16_t>(1 + data[0] % 3);
    // Must be declared before the device, whose answer callback holds a reference to it: the
    // device is then destroyed first, and a request made during its destruction still finds a live
    // Input.
    Input in(data + 1, size - 1);
    FuzzDevice d = makeDevice(version, 2, 6, 1, [&in](const Bytes& request) { return answerFrom(in, request); });
    zirvo::Device& device = *d.device;

    // Each step reads at least one byte, so the loop ends with the input, and 64 steps bound the
    // time spent on long ones. A step begun near the end reads zeros for its missing bytes.
    for (int step = 0; step < 64 && in.remaining() > 0; ++step) {
        const uint8_t family = in.byte();
        const uint8_t op = in.byte();
        // The range goes beyond the two CAN buses requested above, so lookups that find no bus can
        // occur too; such a step does nothing more.
        const int32_t id = in.range<int32_t>(0, 3);
        switch (family % 4) {
        case 0:
            if (void* bus = ZIRVO_CAN_getBusByHardwareId(&device, id)) {
                canOperation(op, bus, in);
            }
            break;
        case 1:
            if (void* bus = ZIRVO_DOCAN_getBusByHardwareId(&device, id)) {
                doCanOperation(op, device, bus, in);
            }
            break;
        case 2:
            if (void* bus = ZIRVO_PROP_getBusByHardwareId(&device, id)) {
                // op serves as the command length here: op % 5 is 0 to 4, never more than these
                // four bytes.
                const uint8_t command[4] = {1, 2, 3, 4};
                const uint32_t room = in.range<uint32_t>(0, 300);
                std::vector<uint8_t> answer(room + 1);
                // In bytes, one less than the vector holds, so room 0 still passes a valid
                // pointer.
                int64_t answerLength = room;
                (void)ZIRVO_PROP_sendCommand(bus, command, op % 5, answer.data(), &answerLength);
                (void)ZIRVO_PROP_Bus_isActivated(bus);
            }
            break;
        default:
            // op has no switch here: both calls run, and its low bit is the line state to set.
            if (void* bus = ZIRVO_ETH_getBusByHardwareId(&device, id)) {
                (void)ZIRVO_ETH_getEthernetDiagLineState(bus);
                (void)ZIRVO_ETH_setEthernetDiagLineState(bus, op & 1);
            }
            break;
        }
    }
    return 0;
}
