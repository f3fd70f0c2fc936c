// CAN end to end against velmorad: frames between the two wired buses of
// the default device, bus errors and bus states, periodic frames, filters,
// settings read back, and the PROP and Ethernet requests.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "testutil.h"
#include "velmorad_process.h"
#include "zirvo.h"

namespace {

// What a callback saw of one CAN event (copied: the event dies with the
// callback).
struct Seen {
    // Types seen here are 1 for a confirmation, 2 for a received frame, 3 for a bus error and 5
    // for a bus state. The identifier, flags and data are filled for 1 and 2 only; the last three
    // fields are filled for the others.
    int32_t type = 0;
    uint8_t busIndex = 0;
    uint64_t timestamp = 0;
    ZIRVO_CAN_Id id{};
    int32_t fdf = 0;
    int32_t brs = 0;
    std::vector<uint8_t> data;
    uint32_t chipState = 0;
    uint32_t busLoad = 0;
    uint32_t busError = 0;
};

// Collects the CAN events of one bus for the test to query. Events are appended and never removed,
// so counts run over the whole test and a second event of a type is found by waiting for two.
class Recorder {
public:
    static void callback(void* event, void* context)
    {
        ZIRVO_EventInfo info{};
        // Only events of kind 3 go on to the CAN accessors below; the rest are dropped without a
        // trace.
        if (ZIRVO_Event_getInfo(event, &info) != 0 || info.kind != 3) {
            return;
        }
        Seen seen;
        seen.type = ZIRVO_CAN_typeEvent(&info);
        seen.timestamp = info.timestamp;
        seen.busIndex = ZIRVO_CAN_getEventBusIndex(event);
        if (seen.type == 1 || seen.type == 2) {
            void* frame = ZIRVO_CAN_Event_frame(event);
            ZIRVO_CAN_Frame_id(frame, &seen.id);
            seen.fdf = ZIRVO_CAN_Frame_fdf(frame);
            seen.brs = ZIRVO_CAN_Frame_brs(frame);
            // The vector gets its size before the copy, since the data call writes into memory the
            // caller provides. A frame without data leaves it empty.
            seen.data.resize(static_cast<size_t>(ZIRVO_CAN_Frame_dataSize(frame)));
            ZIRVO_CAN_Frame_data(frame, seen.data.data(), static_cast<int64_t>(seen.data.size()));
        } else {
            const ZIRVO_CAN_BusState* state = ZIRVO_CAN_getEventBusInfo(event);
            seen.chipState = ZIRVO_CAN_Event_chipState(state);
            seen.busLoad = ZIRVO_CAN_Event_busLoad(state);
            seen.busError = ZIRVO_CAN_Event_busError(state);
        }
        auto* self = static_cast<Recorder*>(context);
        // Taken only for the append, after the event has been read in full, so a test that is
        // polling never waits on the accessors.
        std::lock_guard<std::mutex> guard(self->m_lock);
        self->m_seen.push_back(seen);
    }

    // Returns copies, so the caller can go through the result while the callback keeps appending.
    std::vector<Seen> matching(const std::function<bool(const Seen&)>& predicate) const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        std::vector<Seen> out;
        std::copy_if(m_seen.begin(), m_seen.end(), std::back_inserter(out), predicate);
        return out;
    }
    // Waits until `count` events match; returns them (fewer on time-out).
    std::vector<Seen> waitFor(size_t count, const std::function<bool(const Seen&)>& predicate) const
    {
        // The outcome of the wait is ignored and the list is read afresh, so the result can be
        // shorter than count after a time-out or longer if more events came in. Callers have to
        // check the size.
        zirvotest::waitFor([&] { return matching(predicate).size() >= count; });
        return matching(predicate);
    }
    // Looks at what has arrived so far without waiting. An empty result means something only after
    // another event has shown that the frame had its chance to arrive.
    std::vector<Seen> frames(int32_t type, uint32_t id) const
    {
        return matching([=](const Seen& s) { return s.type == type && s.id.id == id; });
    }

private:
    mutable std::mutex m_lock;
    std::vector<Seen> m_seen; // guarded by m_lock
};

std::function<bool(const Seen&)> frameOf(int32_t type, uint32_t id)
{
    // Captured by value, because the predicate is used after this function has returned.
    return [=](const Seen& s) { return s.type == type && s.id.id == id; };
}

std::function<bool(const Seen&)> ofType(int32_t type)
{
    return [=](const Seen& s) { return s.type == type; };
}

// A frame owned by the test.
struct Frame {
    Frame(uint32_t id, bool extended, std::vector<uint8_t> data, bool fd = false, bool brs = false)
        : handle(ZIRVO_CAN_Frame_new())
    {
        const ZIRVO_CAN_Id record{extended ? 1u : 0u, id};
        ZIRVO_CAN_Frame_setId(handle, &record);
        ZIRVO_CAN_Frame_setData(handle, data.data(), static_cast<int64_t>(data.size()));
        ZIRVO_CAN_Frame_setFDF(handle, fd ? 1 : 0, 0, brs ? 1 : 0);
    }
    ~Frame() { ZIRVO_CAN_Frame_delete(handle); }
    // A copy would hold the same handle and delete it a second time.
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;
    void* handle;
};

// Starts a service for each test and opens the default device with one recorder per bus. The buses
// are left inactive, so a test can change settings or filters before it activates them.
class CanTest : public ::testing::Test {
protected:
    void SetUp() override { open("ZV-4100", "000123"); }

    void open(const char* product, const char* serial)
    {
        // The device may not be listed yet when the service has just started, so the lookup is
        // repeated until it succeeds.
        ASSERT_TRUE(zirvotest::waitFor([&] { return ZIRVO_getDeviceBySN(product, serial) != nullptr; }));
        m_device = ZIRVO_getDeviceBySN(product, serial);
        ASSERT_EQ(ZIRVO_CAN_getBusCount(m_device), 2);
        m_bus0 = ZIRVO_CAN_getBusByHardwareId(m_device, 0);
        m_bus1 = ZIRVO_CAN_getBusByHardwareId(m_device, 1);
        ASSERT_NE(m_bus0, nullptr);
        ASSERT_NE(m_bus1, nullptr);
        // Registered before any activation, so the recorders also catch the bus state event that
        // activation causes.
        ASSERT_EQ(ZIRVO_CAN_registerCallback(m_bus0, &Recorder::callback, &m_rx0), 0);
        ASSERT_EQ(ZIRVO_CAN_registerCallback(m_bus1, &Recorder::callback, &m_rx1), 0);
    }

    void TearDown() override
    {
        // Callbacks go before the recorders do.
        if (m_bus0 != nullptr) {
            // The argument 1 drops the callbacks along with the deactivation. Results are not
            // checked, since a test may end with a bus already inactive.
            ZIRVO_CAN_Bus_deactivate(m_bus0, 1);
            ZIRVO_CAN_Bus_deactivate(m_bus1, 1);
        }
    }

    void activateBoth()
    {
        ASSERT_EQ(ZIRVO_CAN_Bus_activate(m_bus0), 0);
        ASSERT_EQ(ZIRVO_CAN_Bus_activate(m_bus1), 0);
    }

    // Declared first, so it is built before the other members and destroyed after them: the
    // service outlives both recorders.
    zirvotest::VelmoradProcess m_service;
    void* m_device = nullptr;
    void* m_bus0 = nullptr;
    void* m_bus1 = nullptr;
    Recorder m_rx0;
    Recorder m_rx1;
};

} // namespace

TEST_F(CanTest, FramesCrossTheWireWithTheirFlagsAndData)
{
    ASSERT_EQ(ZIRVO_CAN_Bus_setSpeed(m_bus0, 500000), 0);
    ASSERT_EQ(ZIRVO_CAN_Bus_setSpeed(m_bus1, 500000), 0);
    ASSERT_EQ(ZIRVO_CAN_Bus_setDataSpeed(m_bus0, 2000000), 0);
    ASSERT_EQ(ZIRVO_CAN_Bus_setDataSpeed(m_bus1, 2000000), 0);
    activateBoth();

    // Covers the edges: the highest standard identifier with no data, a full classic frame of 8
    // bytes, and FD frames of 12 and 64 bytes, one with the bit rate switch and one without.
    const struct {
        uint32_t id;
        bool extended, fd, brs;
        std::vector<uint8_t> data;
    } cases[] = {
        {0x123, false, false, false, {0xDE, 0xAD, 0xBE, 0xEF}},
        {0x7FF, false, false, false, {}},
        {0x1F334455, true, false, false, {1, 2, 3, 4, 5, 6, 7, 8}},
        {0x456, false, true, true, std::vector<uint8_t>(12, 0xA5)},
        {0x1ABCDEF0, true, true, false, std::vector<uint8_t>(64, 0x3C)},
    };
    // Every case has its own identifier, so a wait cannot be satisfied by a frame from an earlier
    // round.
    for (const auto& c : cases) {
        Frame frame(c.id, c.extended, c.data, c.fd, c.brs);
        ASSERT_EQ(ZIRVO_CAN_sendFrame(m_bus0, frame.handle), 0) << std::hex << c.id;
        const auto received = m_rx1.waitFor(1, frameOf(2, c.id));
        ASSERT_EQ(received.size(), 1u) << std::hex << c.id;
        const Seen& r = received[0];
        EXPECT_EQ(r.busIndex, 1);
        EXPECT_EQ(r.id.isExtendedId, c.extended ? 1u : 0u);
        EXPECT_EQ(r.fdf, c.fd ? 1 : 0);
        EXPECT_EQ(r.brs, c.brs ? 1 : 0);
        EXPECT_EQ(r.data, c.data);
        EXPECT_GT(r.timestamp, 0u);
        // The sender gets its confirmation; protocol 3 carries the data.
        const auto confirmed = m_rx0.waitFor(1, frameOf(1, c.id));
        ASSERT_EQ(confirmed.size(), 1u);
        EXPECT_EQ(confirmed[0].busIndex, 0);
        EXPECT_EQ(confirmed[0].data, c.data);
    }
    // Nothing came back to the sender as a received frame.
    EXPECT_TRUE(m_rx0.matching(ofType(2)).empty());

    // The other way round.
    Frame back(0x321, false, {9});
    ASSERT_EQ(ZIRVO_CAN_sendFrame(m_bus1, back.handle), 0);
    EXPECT_EQ(m_rx0.waitFor(1, frameOf(2, 0x321)).size(), 1u);
}

TEST_F(CanTest, LoneSenderGetsAnAcknowledgeError)
{
    // An inactive bus does not acknowledge, and this wire has no other receiver.
    ASSERT_EQ(ZIRVO_CAN_Bus_activate(m_bus0), 0); // bus 1 stays inactive
    Frame frame(0x100, false, {1});
    ASSERT_EQ(ZIRVO_CAN_sendFrame(m_bus0, frame.handle), 0);
    const auto errors = m_rx0.waitFor(1, ofType(3));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].busError, 3u); // acknowledge
    EXPECT_EQ(errors[0].chipState, 0u);
    EXPECT_EQ(errors[0].busLoad, 0u);
    EXPECT_EQ(errors[0].busIndex, 0);
    // These two look without waiting. The error has already arrived, so the attempt to send has
    // been reported as failed, not confirmed.
    EXPECT_TRUE(m_rx1.matching(ofType(2)).empty());
    EXPECT_TRUE(m_rx0.matching(ofType(1)).empty());

    // Sending on an inactive bus is refused by the service.
    EXPECT_EQ(ZIRVO_CAN_sendFrame(m_bus1, frame.handle), ZIRVO_ERR_BUS_STATUS_1);
}

TEST_F(CanTest, BusStateEventsOnActivationAndDeactivation)
{
    EXPECT_EQ(ZIRVO_CAN_Bus_isActivated(m_bus0), 0);
    ASSERT_EQ(ZIRVO_CAN_Bus_activate(m_bus0), 0);
    auto states = m_rx0.waitFor(1, ofType(5));
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].busIndex, 0);
    EXPECT_NE(states[0].chipState, 3u);
    EXPECT_EQ(ZIRVO_CAN_Bus_isActivated(m_bus0), 1);
    // This call and the events number their states differently: for an inactive bus the call gives
    // 0, while the event carries 3.
    EXPECT_EQ(ZIRVO_CAN_Bus_state(m_bus0), 1); // error active

    ASSERT_EQ(ZIRVO_CAN_Bus_deactivate(m_bus0, 0), 0);
    // The activation event is still in the recorder, so the new one is the second match, at index
    // 1.
    states = m_rx0.waitFor(2, ofType(5));
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[1].chipState, 3u); // stopped
    EXPECT_EQ(ZIRVO_CAN_Bus_isActivated(m_bus0), 0);
    EXPECT_EQ(ZIRVO_CAN_Bus_state(m_bus0), 0); // refused on an inactive bus

    // deactivate(1) drops the callbacks: the next activation is not seen.
    ASSERT_EQ(ZIRVO_CAN_Bus_activate(m_bus0), 0);
    // The third event has to be in before the callbacks are dropped below; otherwise the final
    // check for exactly three could fail.
    ASSERT_EQ(m_rx0.waitFor(3, ofType(5)).size(), 3u);
    ASSERT_EQ(ZIRVO_CAN_Bus_deactivate(m_bus0, 1), 0);
    // The stopped event of that deactivation reaches nobody. Bus 1's
    // activation event travels behind it on the same events pipe: once bus 1's
    // callback has it, the stopped event is gone and cannot reach `later`.
    ASSERT_EQ(ZIRVO_CAN_Bus_activate(m_bus1), 0);
    ASSERT_EQ(m_rx1.waitFor(1, ofType(5)).size(), 1u);
    ASSERT_EQ(ZIRVO_CAN_Bus_activate(m_bus0), 0);
    Recorder later;
    ASSERT_EQ(ZIRVO_CAN_registerCallback(m_bus0, &Recorder::callback, &later), 0);
    ASSERT_EQ(ZIRVO_CAN_Bus_deactivate(m_bus0, 0), 0);
    // `later` may or may not see the activation (its event can still be on
    // the way when it registers); it sees the deactivation.
    ASSERT_EQ(later.waitFor(1, [](const Seen& s) { return s.type == 5 && s.chipState == 3; }).size(), 1u);
    // Callbacks are dropped before the deactivation is sent.
    EXPECT_EQ(m_rx0.matching(ofType(5)).size(), 3u);
    // The recorder is a local that dies before TearDown runs, so its callback has to be removed
    // here.
    ZIRVO_CAN_deregisterCallback(m_bus0, &Recorder::callback);
}

TEST_F(CanTest, PeriodicFramesArriveUntilStopped)
{
    activateBoth();
    Frame frame(0x555, false, {0x11, 0x22});
    ASSERT_EQ(ZIRVO_CAN_Bus_sendPeriodic(m_bus0, frame.handle, 0, 1, 10), 0); // slot 0, start, 10 ms
    EXPECT_EQ(ZIRVO_CAN_Bus_getPeriodicCount(m_bus0), 1);
    // At a period of 10 ms, five frames span about 40 ms, so this shows repetition and not just a
    // first send.
    ASSERT_GE(m_rx1.waitFor(5, frameOf(2, 0x555)).size(), 5u);
    // May hold more than five frames, as the sender is still running; each must carry the same
    // data.
    for (const Seen& s : m_rx1.frames(2, 0x555)) {
        EXPECT_EQ(s.data, (std::vector<uint8_t>{0x11, 0x22}));
    }
    ASSERT_EQ(ZIRVO_CAN_Bus_sendPeriodic(m_bus0, frame.handle, 0, 0, 10), 0); // stop
    EXPECT_EQ(ZIRVO_CAN_Bus_getPeriodicCount(m_bus0), 0);
    // A slot beyond the service's range is refused.
    EXPECT_EQ(ZIRVO_CAN_Bus_sendPeriodic(m_bus0, frame.handle, 16, 1, 10), ZIRVO_ERR_PARAM);
}

TEST_F(CanTest, FiltersAnnouncedAtActivationSelectFrames)
{
    // Accept exactly 0x100 (code/mask) among the standard identifiers.
    ASSERT_EQ(ZIRVO_CAN_Bus_addFilter(m_bus1, 0, 0, 0, 0x100, 0x7FF), 0);
    activateBoth();
    uint16_t count = 0;
    ASSERT_EQ(ZIRVO_CAN_Bus_filtersCount(m_bus1, 0, &count), 0);
    EXPECT_EQ(count, 1);

    // The order matters. 0x200 differs from 0x100 under the full 11-bit mask and should be
    // dropped. It goes first, so once 0x100 has reached bus 1, a 0x200 that had passed would be
    // there too, and its absence can be checked without a time-out.
    for (uint32_t id : {0x200u, 0x100u}) {
        Frame frame(id, false, {1});
        ASSERT_EQ(ZIRVO_CAN_sendFrame(m_bus0, frame.handle), 0);
        // Acknowledged either way: the filter does not stop bus 1 acking.
        ASSERT_EQ(m_rx0.waitFor(1, frameOf(1, id)).size(), 1u);
    }
    ASSERT_EQ(m_rx1.waitFor(1, frameOf(2, 0x100)).size(), 1u);
    EXPECT_TRUE(m_rx1.frames(2, 0x200).empty());

    // Done while the bus is active: the 0x200 refused above must now arrive without a new
    // activation.
    ASSERT_EQ(ZIRVO_CAN_Bus_clearFilters(m_bus1), 0);
    ASSERT_EQ(ZIRVO_CAN_Bus_filtersCount(m_bus1, 0, &count), 0);
    EXPECT_EQ(count, 0);
    Frame frame(0x200, false, {2});
    ASSERT_EQ(ZIRVO_CAN_sendFrame(m_bus0, frame.handle), 0);
    EXPECT_EQ(m_rx1.waitFor(1, frameOf(2, 0x200)).size(), 1u);

    uint16_t word = 0;
    uint16_t entries[4] = {};
    // Counts pairs, not array elements: 2 here stands for the four values 0, 32 and 1, 16.
    uint32_t n = 2;
    ASSERT_EQ(ZIRVO_CAN_Bus_supportedFilters(m_bus1, &word, entries, &n), 0);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(word, 0x000F);
    EXPECT_EQ((std::vector<uint16_t>(entries, entries + 4)), (std::vector<uint16_t>{0, 32, 1, 16}));
}

TEST_F(CanTest, SettingsReadBack)
{
    // Bus 1 is never activated in this test, so all of these settings are written and read back on
    // an inactive bus.
    void* bus = m_bus1;
    EXPECT_EQ(ZIRVO_CAN_Bus_setSpeed(bus, 250000), 0);
    EXPECT_EQ(ZIRVO_CAN_Bus_speed(bus), 250000u);
    EXPECT_EQ(ZIRVO_CAN_Bus_setDataSpeed(bus, 4000000), 0);
    EXPECT_EQ(ZIRVO_CAN_Bus_dataSpeed(bus), 4000000u);
    EXPECT_EQ(ZIRVO_CAN_Bus_setSpeed(bus, 0), ZIRVO_ERR_PARAM);

    uint16_t t[4] = {};
    EXPECT_EQ(ZIRVO_CAN_Bus_setSpeedExpert(bus, 10, 13, 2, 1), 0);
    ASSERT_EQ(ZIRVO_CAN_Bus_speedExpert(bus, &t[0], &t[1], &t[2], &t[3]), 0);
    EXPECT_EQ((std::vector<uint16_t>(t, t + 4)), (std::vector<uint16_t>{10, 13, 2, 1}));
    // Prescaler 10 and segments 13 and 2, plus the fixed sync segment of 1, give 80000000 / 160 =
    // 500000. The jump width, the last argument, plays no part. The sum relies on the 80 MHz
    // clock, so this has to come before the clock is changed below.
    EXPECT_EQ(ZIRVO_CAN_Bus_speed(bus), 80000000u / (10 * (1 + 13 + 2)));
    EXPECT_EQ(ZIRVO_CAN_Bus_setDataSpeedExpert(bus, 2, 15, 4, 4), 0);
    ASSERT_EQ(ZIRVO_CAN_Bus_dataSpeedExpert(bus, &t[0], &t[1], &t[2], &t[3]), 0);
    EXPECT_EQ((std::vector<uint16_t>(t, t + 4)), (std::vector<uint16_t>{2, 15, 4, 4}));

    uint32_t limit = 0;
    uint16_t first[2] = {}, second[2] = {}, third[2] = {}, fourth[2] = {};
    ASSERT_EQ(ZIRVO_CAN_Bus_speedLimit(bus, &limit, first, second, third, fourth), 0);
    EXPECT_EQ(limit, 1000000u);
    // Prescaler, jump width, segment 1, segment 2 (wire P0, P3, P1, P2).
    EXPECT_EQ(first[1], 1024);
    EXPECT_EQ(second[1], 128);
    EXPECT_EQ(third[1], 256);
    EXPECT_EQ(fourth[1], 128);
    ASSERT_EQ(ZIRVO_CAN_Bus_speedDataLimit(bus, &limit, first, second, third, fourth), 0);
    EXPECT_EQ(limit, 8000000u);
    EXPECT_EQ(first[1], 32);
    EXPECT_EQ(third[1], 32);

    EXPECT_EQ(ZIRVO_CAN_Bus_setClock(bus, 40000000), 0);
    EXPECT_EQ(ZIRVO_CAN_Bus_clock(bus), 40000000u);
    uint32_t clocks[3] = {};
    // Room for one entry is too little on purpose. The failed call puts the needed count of 3 in
    // n, and the second call passes that as its capacity.
    uint32_t n = 1;
    EXPECT_EQ(ZIRVO_CAN_Bus_supportedClock(bus, clocks, &n), ZIRVO_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 3u);
    ASSERT_EQ(ZIRVO_CAN_Bus_supportedClock(bus, clocks, &n), 0);
    EXPECT_EQ((std::vector<uint32_t>(clocks, clocks + 3)), (std::vector<uint32_t>{20000000, 40000000, 80000000}));

    EXPECT_EQ(ZIRVO_CAN_Bus_setTermination(bus, 0), 0);
    // Starts at a value the bus does not offer, so reading 0 shows that the call wrote it.
    uint32_t termination = 99;
    ASSERT_EQ(ZIRVO_CAN_Bus_getTermination(bus, &termination), 0);
    EXPECT_EQ(termination, 0u);
    uint32_t terminations[2] = {};
    n = 2;
    ASSERT_EQ(ZIRVO_CAN_Bus_supportedTermination(bus, terminations, &n), 0);
    EXPECT_EQ((std::vector<uint32_t>(terminations, terminations + 2)), (std::vector<uint32_t>{0, 120}));

    // 7 is 1 + 2 + 4, yet a mode is set one at a time: 3 is refused below and the mode stays at 2.
    EXPECT_EQ(ZIRVO_CAN_Bus_supportedModes(bus), 7);
    EXPECT_EQ(ZIRVO_CAN_Bus_mode(bus), 1);
    EXPECT_EQ(ZIRVO_CAN_Bus_setMode(bus, 2), 0);
    EXPECT_EQ(ZIRVO_CAN_Bus_mode(bus), 2);
    EXPECT_EQ(ZIRVO_CAN_Bus_setMode(bus, 3), ZIRVO_ERR_PARAM);
    EXPECT_EQ(ZIRVO_CAN_Bus_mode(bus), 2);
    EXPECT_EQ(ZIRVO_CAN_Bus_setMode(bus, 1), 0);

    EXPECT_EQ(ZIRVO_CAN_Bus_ackEnabled(bus), 1);
    EXPECT_EQ(ZIRVO_CAN_Bus_setAckEnabled(bus, 0), 0);
    EXPECT_EQ(ZIRVO_CAN_Bus_ackEnabled(bus), 0);
    EXPECT_EQ(ZIRVO_CAN_Bus_setAckEnabled(bus, 1), 0);
    EXPECT_EQ(ZIRVO_CAN_Bus_ackEnabled(bus), 1);
    EXPECT_EQ(ZIRVO_CAN_Bus_reject(bus, 0, 1), 0);

    // The other bus kept its own settings.
    EXPECT_EQ(ZIRVO_CAN_Bus_speed(m_bus0), 500000u);
    EXPECT_EQ(ZIRVO_CAN_Bus_clock(m_bus0), 80000000u);
}

TEST_F(CanTest, ListenOnlyAndDisabledAcknowledgeLeaveTheSenderAlone)
{
    // Bus 1 receives but does not acknowledge: the sender sees an
    // acknowledge error and bus 1 gets nothing.
    ASSERT_EQ(ZIRVO_CAN_Bus_setAckEnabled(m_bus1, 0), 0);
    activateBoth();
    // Bus 1 is active this time, unlike in the lone sender test, so the missing acknowledge comes
    // from the setting alone.
    Frame frame(0x42, false, {7});
    ASSERT_EQ(ZIRVO_CAN_sendFrame(m_bus0, frame.handle), 0);
    const auto errors = m_rx0.waitFor(1, ofType(3));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].busError, 3u);
    EXPECT_TRUE(m_rx1.frames(2, 0x42).empty());

    // A listen-only bus cannot send.
    ASSERT_EQ(ZIRVO_CAN_Bus_setMode(m_bus1, 2), 0);
    // The bus is active, so the refusal comes from the mode; an inactive bus answers with
    // ZIRVO_ERR_BUS_STATUS_1 instead.
    EXPECT_EQ(ZIRVO_CAN_sendFrame(m_bus1, frame.handle), ZIRVO_ERR_NOT_IMPLEMENTED);
}

TEST_F(CanTest, PropCommandAndEthernetLineState)
{
    ASSERT_EQ(ZIRVO_PROP_supported(m_device), 1);
    void* prop = ZIRVO_PROP_getBusByHardwareId(m_device, 0);
    ASSERT_NE(prop, nullptr);
    EXPECT_EQ(ZIRVO_PROP_Bus_isActivated(prop), 0);

    const uint8_t command[3] = {0x01, 0x02, 0x03};
    uint8_t answer[8] = {};
    int64_t length = sizeof answer;
    // Inactive: refused (the service's "not activated" status), no answer bytes.
    EXPECT_EQ(ZIRVO_PROP_sendCommand(prop, command, 3, answer, &length), ZIRVO_ERR_COMM);
    EXPECT_EQ(length, 0);

    ASSERT_EQ(ZIRVO_PROP_Bus_activate(prop), 0);
    EXPECT_EQ(ZIRVO_PROP_Bus_isActivated(prop), 1);
    // The length is capacity going in and bytes written coming out. The refused call left it at 0,
    // so it is set again before the next one.
    length = sizeof answer;
    ASSERT_EQ(ZIRVO_PROP_sendCommand(prop, command, 3, answer, &length), 0);
    ASSERT_EQ(length, 3);
    // The answer repeats the command with 0x40 added to its first byte: 0x01 becomes 0x41.
    EXPECT_EQ((std::vector<uint8_t>(answer, answer + 3)), (std::vector<uint8_t>{0x41, 0x02, 0x03}));
    uint8_t small[2] = {};
    // One byte short of the answer. The call reports the error but still fills the buffer, so the
    // length stays 2 and the first byte is there.
    length = 2;
    EXPECT_EQ(ZIRVO_PROP_sendCommand(prop, command, 3, small, &length), ZIRVO_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 2);
    EXPECT_EQ(small[0], 0x41);
    ASSERT_EQ(ZIRVO_PROP_Bus_deactivate(prop), 0);
    EXPECT_EQ(ZIRVO_PROP_Bus_isActivated(prop), 0);

    void* eth = ZIRVO_ETH_getBusByHardwareId(m_device, 0);
    ASSERT_NE(eth, nullptr);
    EXPECT_EQ(ZIRVO_ETH_setEthernetDiagLineState(eth, 1), 0);
}

TEST_F(CanTest, FirstGenerationCardProtocol)
{
    // A protocol-1 device: 8-byte event headers, confirmations without data.
    ASSERT_EQ(m_service.control("plug ZV-1 7 1"), "ok plugged ZV-1 7");
    TearDown(); // the default device's buses are left alone from here
    // Overwrites the device and bus pointers, which is why the old buses were released first. The
    // fixture's own TearDown then takes care of the new ones.
    open("ZV-1", "7");
    activateBoth();
    // Sent from bus 1, so the recorders swap roles: m_rx0 sees the received frame and m_rx1 the
    // confirmation.
    Frame frame(0x1ABCDE, true, {5, 6, 7}, true, true);
    ASSERT_EQ(ZIRVO_CAN_sendFrame(m_bus1, frame.handle), 0);
    const auto received = m_rx0.waitFor(1, frameOf(2, 0x1ABCDE));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].id.isExtendedId, 1u);
    EXPECT_EQ(received[0].fdf, 1);
    EXPECT_EQ(received[0].brs, 1);
    EXPECT_EQ(received[0].data, (std::vector<uint8_t>{5, 6, 7}));
    const auto confirmed = m_rx1.waitFor(1, frameOf(1, 0x1ABCDE));
    ASSERT_EQ(confirmed.size(), 1u);
    EXPECT_TRUE(confirmed[0].data.empty());
}
