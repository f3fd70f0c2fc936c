// The ZIRVOX_ queues against velmorad: CAN records equal to what the
// callbacks see, the descriptor's readiness, time limits and close, overflow
// and lossless queues, several queues on one bus, DoCAN outcomes, the
// device-lost record after an unplug and a service restart, the descriptor's
// ownership, and queues across fork().

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testutil.h"
#include "velmorad_process.h"
#include "zirvo_ext.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A CAN event as the callback saw it, in the shape of a queue record.
struct Seen {
    // The callback's own type code. expectSame maps the receive and confirmation types to record
    // kinds and expects every other type to equal the record's kind as it stands.
    int32_t type;
    uint8_t busIndex;
    uint64_t timestamp;
    uint32_t id;
    uint8_t flags;
    Bytes data;
    // Filled only for events without a frame. For frames they stay zero, and expectSame does not
    // compare them.
    uint32_t chipState, busLoad, busError;
};

// Passed as the context pointer of a registration, so an instance has to outlive that
// registration: the callback writes through the pointer for as long as it is registered.
struct CallbackLog {
    std::mutex lock;
    std::vector<Seen> seen; // guarded by lock

    static void callback(void* event, void* context)
    {
        ZIRVO_EventInfo info{};
        // An event that cannot be queried, or one of another kind, leaves no trace here, so sizes
        // taken from the log count only the events decoded below.
        if (ZIRVO_Event_getInfo(event, &info) != 0 || info.kind != 3) {
            return;
        }
        Seen s{};
        s.type = ZIRVO_CAN_typeEvent(&info);
        s.timestamp = info.timestamp;
        s.busIndex = static_cast<uint8_t>(ZIRVO_CAN_getEventBusIndex(event));
        if (s.type == ZIRVO_CAN_EVENT_TX_CONFIRMATION || s.type == ZIRVO_CAN_EVENT_RX) {
            void* frame = ZIRVO_CAN_Event_frame(event);
            ZIRVO_CAN_Id id{};
            ZIRVO_CAN_Frame_id(frame, &id);
            s.id = id.id;
            // The frame's separate properties are folded into the bit layout of a record's flags
            // field, so that expectSame can compare both with a single equality.
            s.flags = static_cast<uint8_t>((id.isExtendedId ? ZIRVOX_FLAG_EXTENDED : 0) |
                                           (ZIRVO_CAN_Frame_fdf(frame) ? ZIRVOX_FLAG_FD : 0) |
                                           (ZIRVO_CAN_Frame_brs(frame) ? ZIRVOX_FLAG_BRS : 0) |
                                           (ZIRVO_CAN_Frame_esi(frame) ? ZIRVOX_FLAG_ESI : 0));
            // The vector gets its final size first, because the copy below writes through data().
            // A frame without payload leaves it empty.
            s.data.resize(static_cast<size_t>(ZIRVO_CAN_Frame_dataSize(frame)));
            ZIRVO_CAN_Frame_data(frame, s.data.data(), static_cast<int64_t>(s.data.size()));
        } else {
            const ZIRVO_CAN_BusState* state = ZIRVO_CAN_getEventBusInfo(event);
            s.chipState = ZIRVO_CAN_Event_chipState(state);
            s.busLoad = ZIRVO_CAN_Event_busLoad(state);
            s.busError = ZIRVO_CAN_Event_busError(state);
        }
        auto* log = static_cast<CallbackLog*>(context);
        // Taken only once the event is fully decoded; the lock covers the append and nothing
        // slower.
        std::lock_guard<std::mutex> guard(log->lock);
        log->seen.push_back(std::move(s));
    }
    // Gives a copy made under the lock, so a test can walk the events while the callback goes on
    // appending.
    std::vector<Seen> all()
    {
        std::lock_guard<std::mutex> guard(lock);
        return seen;
    }
};

// Reads records until `count` have arrived or the bound has passed.
std::vector<ZIRVOX_CanRecord> readRecords(void* queue, size_t count,
                                          std::chrono::milliseconds bound = std::chrono::seconds(20))
{
    // May hold fewer than `count` records after a time-out or a failed read, and more when the
    // last batch brings extra ones. Callers therefore check the size for equality, which catches
    // both.
    std::vector<ZIRVOX_CanRecord> out;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    ZIRVOX_CanRecord batch[64];
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
        // Each wait is cut to 100 ms so that the deadline is looked at regularly. A result of 0
        // means only that nothing came in this slice, and the loop goes on; a negative result ends
        // it.
        const int32_t n = ZIRVOX_CAN_Queue_read(queue, batch, 64, 100);
        if (n < 0) {
            break;
        }
        out.insert(out.end(), batch, batch + n);
    }
    return out;
}

// Uses EXPECT because a function that returns a value cannot contain a fatal ASSERT. The zeroed
// struct keeps a failed call from handing back indeterminate numbers.
ZIRVOX_QueueStats statsOf(void* queue)
{
    ZIRVOX_QueueStats stats{};
    EXPECT_EQ(ZIRVOX_Queue_stats(queue, &stats), 0);
    return stats;
}

// A snapshot without waiting. The POLLIN test matters because poll also returns 1 for an error or
// hang-up condition, which must not pass for waiting records.
bool readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// Reads the counter that flood frames carry in their first bytes, starting from 0 for each flood.
// A payload shorter than four bytes fills only part of the value and the rest stays zero.
uint32_t sequenceOf(const ZIRVOX_CanRecord& record)
{
    uint32_t value = 0;
    std::memcpy(&value, record.data, std::min<size_t>(record.length, sizeof value));
    return value;
}

// The service process is a member, so it is constructed before SetUp and destroyed after TearDown;
// the queues and buses are thus given back while it still exists.
class QueueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The device may not be listed yet when the test starts, so the lookup is repeated until
        // it succeeds and only then are the bus handles fetched.
        ASSERT_TRUE(zirvotest::waitFor([&] { return ZIRVO_getDeviceBySN(kProduct, kSerial) != nullptr; }));
        m_device = ZIRVO_getDeviceBySN(kProduct, kSerial);
        m_bus0 = ZIRVO_CAN_getBusByHardwareId(m_device, 0);
        m_bus1 = ZIRVO_CAN_getBusByHardwareId(m_device, 1);
        ASSERT_NE(m_bus0, nullptr);
        ASSERT_NE(m_bus1, nullptr);
    }

    void TearDown() override
    {
        // Queues go before the buses they hang on. The result is ignored on purpose: a test that
        // failed halfway may have closed its queue already, and a second close just gives -1.
        for (void* queue : m_queues) {
            ZIRVOX_Queue_close(queue);
        }
        // GoogleTest runs TearDown even when an ASSERT ended SetUp, and the bus handles are still
        // null if the device never appeared.
        if (m_bus0 != nullptr) {
            ZIRVO_CAN_Bus_deactivate(m_bus0, 1);
            ZIRVO_CAN_Bus_deactivate(m_bus1, 1);
        }
    }

    // A capacity of 0 asks for the default, which the tests below expect to be 65536 records. With
    // flags of 0 the queue takes received frames only.
    void* open(void* bus, uint32_t capacity = 0, uint32_t flags = 0)
    {
        void* queue = ZIRVOX_CAN_Queue_open(bus, capacity, flags);
        EXPECT_NE(queue, nullptr) << ZIRVO_getLastErrorString();
        if (queue != nullptr) {
            // Remembered for TearDown. A test that closes the queue itself empties this list
            // afterwards.
            m_queues.push_back(queue);
        }
        return queue;
    }

    // A failing ASSERT in a helper leaves only the helper, not the test that called it; the test
    // is still marked as failed.
    void activateBoth()
    {
        ASSERT_EQ(ZIRVO_CAN_Bus_activate(m_bus0), 0);
        ASSERT_EQ(ZIRVO_CAN_Bus_activate(m_bus1), 0);
    }

    // One frame from an outside node on bus 1's wire.
    void inject(uint32_t id, const char* hex = "01")
    {
        char line[128];
        std::snprintf(line, sizeof line, "inject %s %s 1 %x %s", kProduct, kSerial, id, hex);
        // rfind with position 0 can match only at the very start, so this checks that the answer
        // begins with "ok" whatever follows it.
        ASSERT_EQ(m_service.control(line).rfind("ok", 0), 0u) << line;
    }

    // Has the service send `count` numbered frames on one bus. The answer must repeat the count,
    // for example "ok flood 20", so a partly accepted command fails here and not later in a wait.
    void flood(int bus, int count)
    {
        char line[128];
        std::snprintf(line, sizeof line, "flood %s %s %d %d", kProduct, kSerial, bus, count);
        ASSERT_EQ(m_service.control(line), "ok flood " + std::to_string(count)) << line;
    }

    static constexpr const char* kProduct = "ZV-4100";
    static constexpr const char* kSerial = "000123";
    zirvotest::VelmoradProcess m_service;
    void* m_device = nullptr;
    void* m_bus0 = nullptr;
    void* m_bus1 = nullptr;
    std::vector<void*> m_queues;
};

// Compares the fields both sides have. What is checked depends on the type: identifier, flags and
// payload for frames, the three state values for all other events.
void expectSame(const ZIRVOX_CanRecord& r, const Seen& s, const std::string& what)
{
    SCOPED_TRACE(what);
    // Only the two frame types need translating; for bus errors, chip states and bus states the
    // callback type and the record kind are the same number.
    const int expectedKind = s.type == ZIRVO_CAN_EVENT_RX ? ZIRVOX_KIND_RX
        : s.type == ZIRVO_CAN_EVENT_TX_CONFIRMATION       ? ZIRVOX_KIND_TX
                                                          : s.type;
    EXPECT_EQ(r.kind, expectedKind);
    EXPECT_EQ(r.busIndex, s.busIndex);
    EXPECT_EQ(r.deviceTime, s.timestamp);
    // The callback offers no host time to compare with, so the test can ask only that the field
    // was filled in.
    EXPECT_GT(r.hostTimeNs, 0u);
    EXPECT_EQ(r.reserved, 0u);
    if (s.type == ZIRVO_CAN_EVENT_TX_CONFIRMATION || s.type == ZIRVO_CAN_EVENT_RX) {
        EXPECT_EQ(r.id, s.id);
        EXPECT_EQ(r.flags, s.flags);
        // Fatal, because the next line builds a range from r.length and is meaningful only when
        // the lengths agree.
        ASSERT_EQ(r.length, s.data.size());
        EXPECT_EQ(Bytes(r.data, r.data + r.length), s.data);
    } else {
        EXPECT_EQ(r.chipState, s.chipState);
        EXPECT_EQ(r.busLoad, s.busLoad);
        EXPECT_EQ(r.busError, s.busError);
    }
}

} // namespace

// The callbacks serve as the reference: both paths watch the same traffic, and afterwards each
// queue is compared record by record with the log of its bus.
TEST_F(QueueTest, RecordsMatchWhatTheCallbacksSeeInEveryQueueOfTheBus)
{
    CallbackLog log0, log1;
    // Callbacks and queues are all in place before the buses are activated. If one side joined
    // later it would miss the first bus-state event, and the comparison by index would be off by
    // one.
    ASSERT_EQ(ZIRVO_CAN_registerCallback(m_bus0, &CallbackLog::callback, &log0), 0);
    ASSERT_EQ(ZIRVO_CAN_registerCallback(m_bus1, &CallbackLog::callback, &log1), 0);
    const uint32_t all = ZIRVOX_QUEUE_TX | ZIRVOX_QUEUE_BUS_EVENTS;
    void* sender = open(m_bus0, 0, all);
    // Two queues with the same settings on one bus. Both must deliver the whole sequence, which
    // shows that reading one does not use up the records of the other.
    void* receivers[2] = {open(m_bus1, 0, all), open(m_bus1, 0, all)};
    void* framesOnly = open(m_bus1, 0, 0);
    ASSERT_TRUE(sender && receivers[0] && receivers[1] && framesOnly);
    activateBoth();

    // One row per variation: a plain classic frame, an empty payload with the highest 11-bit
    // identifier, an extended identifier with the classic maximum of 8 bytes, FD with a bit-rate
    // switch, and FD without one at the maximum of 64 bytes.
    const struct {
        uint32_t id;
        bool extended, fd, brs;
        Bytes data;
    } frames[] = {
        {0x123, false, false, false, {0xDE, 0xAD, 0xBE, 0xEF}},
        {0x7FF, false, false, false, {}},
        {0x1F334455, true, false, false, {1, 2, 3, 4, 5, 6, 7, 8}},
        {0x456, false, true, true, Bytes(12, 0xA5)},
        {0x1ABCDEF0, true, true, false, Bytes(64, 0x3C)},
    };
    for (const auto& f : frames) {
        void* frame = ZIRVO_CAN_Frame_new();
        const ZIRVO_CAN_Id id{f.extended ? 1u : 0u, f.id};
        ZIRVO_CAN_Frame_setId(frame, &id);
        ZIRVO_CAN_Frame_setData(frame, f.data.data(), static_cast<int64_t>(f.data.size()));
        ZIRVO_CAN_Frame_setFDF(frame, f.fd ? 1 : 0, 0, f.brs ? 1 : 0);
        ASSERT_EQ(ZIRVO_CAN_sendFrame(m_bus0, frame), 0);
        ZIRVO_CAN_Frame_delete(frame);
    }
    // Bus events on bus 1: a bus error, a forced chip state, and the
    // bus-state event of its deactivation.
    ASSERT_EQ(m_service.control(std::string("buserror ") + kProduct + " " + kSerial + " 1 " +
                                std::to_string(ZIRVO_CAN_BUS_ERROR_CRC))
                  .rfind("ok", 0),
              0u);
    ASSERT_EQ(m_service.control(std::string("chipstate ") + kProduct + " " + kSerial + " 1 " +
                                std::to_string(ZIRVO_CAN_CHIP_PASSIVE))
                  .rfind("ok", 0),
              0u);
    // Deactivating comes last so that its event can serve as an end marker for bus 1.
    ASSERT_EQ(ZIRVO_CAN_Bus_deactivate(m_bus1, 0), 0);
    // Once the stopped state is the newest entry, everything the test caused on bus 1 is in the
    // log, and the copy taken below can be treated as complete.
    ASSERT_TRUE(zirvotest::waitFor([&] {
        const auto seen = log1.all();
        return !seen.empty() && seen.back().type == ZIRVO_CAN_EVENT_BUS_STATE &&
            seen.back().chipState == ZIRVO_CAN_CHIP_STOPPED;
    }));
    // With five frames this waits for at least six events on bus 0: one confirmation per frame and
    // at least one bus state from the activation.
    ASSERT_TRUE(zirvotest::waitFor([&] { return log0.all().size() >= 1 + std::size(frames); }));

    // Each queue holds what its bus's callback saw, in the same order: every
    // event for the full queues, the received frames only for the plain one.
    const auto seen1 = log1.all();
    for (void* queue : receivers) {
        // The callback log decides how many records to expect, so this adapts to however many
        // bus-state events the activation and deactivation produce.
        const auto records = readRecords(queue, seen1.size());
        ASSERT_EQ(records.size(), seen1.size());
        for (size_t i = 0; i < seen1.size(); ++i) {
            expectSame(records[i], seen1[i], "bus 1 event " + std::to_string(i));
        }
    }
    // The plain queue was opened without flags, so its reference is the log reduced to received
    // frames, still in their original order.
    std::vector<Seen> rx1;
    for (const Seen& s : seen1) {
        if (s.type == ZIRVO_CAN_EVENT_RX) {
            rx1.push_back(s);
        }
    }
    ASSERT_EQ(rx1.size(), std::size(frames));
    const auto plain = readRecords(framesOnly, rx1.size());
    ASSERT_EQ(plain.size(), rx1.size());
    for (size_t i = 0; i < rx1.size(); ++i) {
        expectSame(plain[i], rx1[i], "bus 1 frame " + std::to_string(i));
    }
    // Indexed directly by the callback type, which therefore has to stay in the range 0 to 5.
    bool kinds[6] = {};
    for (const Seen& s : seen1) {
        kinds[s.type] = true;
    }
    // Keeps the comparison above from passing on frames alone: each of the three bus event kinds
    // must really have occurred.
    EXPECT_TRUE(kinds[ZIRVOX_KIND_BUS_ERROR] && kinds[ZIRVOX_KIND_CHIP_STATE] && kinds[ZIRVOX_KIND_BUS_STATE]);

    // The sender's queue has its confirmations (and its bus states).
    const auto seen0 = log0.all();
    const auto records0 = readRecords(sender, seen0.size());
    ASSERT_EQ(records0.size(), seen0.size());
    size_t confirmations = 0;
    for (size_t i = 0; i < seen0.size(); ++i) {
        expectSame(records0[i], seen0[i], "bus 0 event " + std::to_string(i));
        // Counted apart from the comparison, because matching the log does not by itself prove
        // that every sent frame was confirmed.
        confirmations += records0[i].kind == ZIRVOX_KIND_TX ? 1 : 0;
    }
    EXPECT_EQ(confirmations, std::size(frames));
    for (void* queue : {sender, receivers[0], receivers[1], framesOnly}) {
        const ZIRVOX_QueueStats stats = statsOf(queue);
        EXPECT_EQ(stats.dropped, 0u);
        EXPECT_EQ(stats.capacity, 65536u);
    }
    // Both logs live on this function's stack, so the callbacks must be removed before it returns.
    ZIRVO_CAN_deregisterCallback(m_bus0, &CallbackLog::callback);
    ZIRVO_CAN_deregisterCallback(m_bus1, &CallbackLog::callback);
}

// Checks the descriptor through poll and through epoll side by side, first with single records and
// then with two waiting at once.
TEST_F(QueueTest, DescriptorIsReadableExactlyWhileRecordsWait)
{
    void* queue = open(m_bus1);
    ASSERT_NE(queue, nullptr);
    activateBoth();
    const int fd = ZIRVOX_Queue_fd(queue);
    ASSERT_GE(fd, 0);
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(ep, 0);
    epoll_event interest{};
    interest.events = EPOLLIN; // level-triggered
    ASSERT_EQ(::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &interest), 0);
    const auto epollReadable = [&](int timeoutMs) {
        epoll_event ready{};
        return ::epoll_wait(ep, &ready, 1, timeoutMs) == 1;
    };
    // Nothing has been injected yet. Bus-state events from the activation do not count, because
    // this queue was opened without the flag for them.
    EXPECT_FALSE(readable(fd));
    EXPECT_FALSE(epollReadable(0));

    ZIRVOX_CanRecord records[4];
    // Done twice, because the second round shows that the descriptor becomes readable again after
    // it was once cleared.
    for (uint32_t id : {0x100u, 0x101u}) {
        inject(id);
        pollfd p{fd, POLLIN, 0};
        // The record travels through the service and arrives some time after the command was
        // answered, hence a wait with a generous limit instead of a snapshot.
        ASSERT_EQ(::poll(&p, 1, 20000), 1);
        EXPECT_TRUE(epollReadable(0));
        EXPECT_TRUE(epollReadable(0)); // still: level semantics
        // No waiting time is given: the descriptor promised a record, so one must be there at
        // once, and exactly one although there is room for four.
        ASSERT_EQ(ZIRVOX_CAN_Queue_read(queue, records, 4, 0), 1);
        EXPECT_EQ(records[0].id, id);
        EXPECT_FALSE(readable(fd)) << "after the last record was read";
        EXPECT_FALSE(epollReadable(0));
    }

    // Two records: still readable after the first of them is taken.
    inject(0x102);
    inject(0x103);
    // The counter runs over the queue's whole life: two records from the loop plus these two make
    // 4. Waiting for it ensures that both are in the queue before the first is taken.
    ASSERT_TRUE(zirvotest::waitFor([&] { return statsOf(queue).received == 4; }));
    // Takes 0x102 and leaves 0x103 behind, so the descriptor must not be cleared yet.
    ASSERT_EQ(ZIRVOX_CAN_Queue_read(queue, records, 1, 0), 1);
    EXPECT_TRUE(readable(fd));
    EXPECT_TRUE(epollReadable(0));
    ASSERT_EQ(ZIRVOX_CAN_Queue_read(queue, records, 1, 0), 1);
    EXPECT_EQ(records[0].id, 0x103u);
    EXPECT_FALSE(readable(fd));
    // In the loop at most one record waited at a time; only the pair 0x102 and 0x103 raised the
    // mark to 2. Reading does not lower it again.
    EXPECT_EQ(statsOf(queue).highWater, 2u);

    // A closed queue wakes its pollers.
    ASSERT_EQ(ZIRVOX_Queue_close(queue), 0);
    m_queues.clear();
    ::close(ep);
}

// The descriptor asked for only once records wait (or after they were
// read) is in step with the ring from the first call on.
TEST_F(QueueTest, DescriptorAskedForLateFollowsTheRing)
{
    void* queue = open(m_bus1);
    ASSERT_NE(queue, nullptr);
    activateBoth();
    flood(1, 3);
    // Makes sure all three records are in the queue before its descriptor is requested for the
    // first time, which is the order this test is about.
    ASSERT_TRUE(zirvotest::waitFor([&] { return statsOf(queue).received == 3; }));
    const int fd = ZIRVOX_Queue_fd(queue);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(readable(fd)) << "records waited before the descriptor was asked for";
    ZIRVOX_CanRecord records[4];
    ASSERT_EQ(ZIRVOX_CAN_Queue_read(queue, records, 4, 0), 3);
    EXPECT_FALSE(readable(fd));
    // After the late start the descriptor must also follow new arrivals, not just the state it was
    // created with.
    flood(1, 1);
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    ASSERT_EQ(ZIRVOX_CAN_Queue_read(queue, records, 4, 0), 1);
    EXPECT_FALSE(readable(fd));
}

// Covers the three kinds of time limit: 0 returns at once, a positive value waits that many
// milliseconds, and -1 waits until a record or the close comes.
TEST_F(QueueTest, TimeLimitsAndCloseFromAnotherThread)
{
    void* queue = open(m_bus1);
    ASSERT_NE(queue, nullptr);
    ZIRVOX_CanRecord record;
    EXPECT_EQ(ZIRVOX_CAN_Queue_read(queue, &record, 1, 0), 0);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(ZIRVOX_CAN_Queue_read(queue, &record, 1, 50), 0);
    // Only the lower bound is checked. An upper one would make the test fail on a busy machine.
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(50));

    // A reader without limit and a poller, both woken by the close.
    std::atomic<int32_t> result{1};
    std::atomic<bool> pollerWoke{false};
    const int fd = ZIRVOX_Queue_fd(queue);
    std::thread reader([&] { result = ZIRVOX_CAN_Queue_read(queue, &record, 1, -1); });
    std::thread poller([&] {
        pollfd p{fd, POLLIN, 0};
        pollerWoke = ::poll(&p, 1, 60000) == 1;
    });
    // This wait is expected to run out. The result starts at 1 and no frame is sent, so an
    // unchanged value after 100 ms means the reader is still blocked when the close comes.
    EXPECT_FALSE(zirvotest::waitFor([&] { return result != 1; }, std::chrono::milliseconds(100)));
    ASSERT_EQ(ZIRVOX_Queue_close(queue), 0);
    // Both threads use locals of this function by reference, so they are joined before anything is
    // checked.
    reader.join();
    poller.join();
    m_queues.clear();
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(pollerWoke);

    // The handle is retired for good.
    ZIRVOX_QueueStats stats{};
    // Every call on the closed handle must answer -1, including a second close.
    EXPECT_EQ(ZIRVOX_CAN_Queue_read(queue, &record, 1, 0), -1);
    EXPECT_EQ(ZIRVOX_Queue_fd(queue), -1);
    EXPECT_EQ(ZIRVOX_Queue_stats(queue, &stats), -1);
    EXPECT_EQ(ZIRVOX_Queue_close(queue), -1);
    // A new queue on the same bus must get another handle value; otherwise a stale handle kept by
    // the application would suddenly reach the new queue.
    void* next = open(m_bus1);
    EXPECT_NE(next, queue);
}

// Each failing open is followed directly by its error query, because the last error belongs to the
// most recent failing call.
TEST_F(QueueTest, InvalidArgumentsAndHandles)
{
    EXPECT_EQ(ZIRVOX_getVersion(), ZIRVOX_VERSION);
    EXPECT_EQ(ZIRVOX_CAN_Queue_open(nullptr, 0, 0), nullptr);
    EXPECT_EQ(ZIRVO_getLastError(), ZIRVO_ERR_BUS_NULL);
    EXPECT_STREQ(ZIRVO_getLastErrorString(), "ZIRVOX_CAN_Queue_open : bus is null");
    // 0x80 is not a flag the library accepts. It must be refused with a parameter error rather
    // than ignored.
    EXPECT_EQ(ZIRVOX_CAN_Queue_open(m_bus0, 0, 0x80), nullptr);
    EXPECT_EQ(ZIRVO_getLastError(), ZIRVO_ERR_PARAM);
    EXPECT_EQ(ZIRVOX_DOCAN_Queue_open(nullptr, 0, 0), nullptr);
    EXPECT_EQ(ZIRVO_getLastError(), ZIRVO_ERR_BUS_NULL);

    void* queue = open(m_bus0, 0, 0);
    ZIRVOX_CanRecord record;
    ZIRVOX_DoCanRecord docan;
    // Its address is a valid pointer that never was a queue, so a call has to recognise its
    // handles by looking them up and not by what the pointer leads to.
    int marker = 0;
    EXPECT_EQ(ZIRVOX_CAN_Queue_read(queue, nullptr, 1, 0), -1);
    // Room for zero records is an error, not an empty read: the result is -1, while 0 is kept for
    // a time limit that ran out.
    EXPECT_EQ(ZIRVOX_CAN_Queue_read(queue, &record, 0, 0), -1);
    EXPECT_EQ(ZIRVOX_DOCAN_Queue_read(queue, &docan, nullptr, 0, 0), -1) << "a CAN queue is no DoCAN queue";
    EXPECT_EQ(ZIRVOX_CAN_Queue_read(&marker, &record, 1, 0), -1);
    EXPECT_EQ(ZIRVOX_Queue_fd(nullptr), -1);
    EXPECT_EQ(ZIRVOX_Queue_close(&marker), -1);
    EXPECT_EQ(ZIRVOX_Queue_stats(queue, nullptr), -1);
    // After all the refused calls the real queue still answers as before.
    EXPECT_EQ(statsOf(queue).capacity, 65536u);
}

// The last two rows, 14 and -1, belong to no named code. They must still yield a name and a usable
// text, never null.
TEST_F(QueueTest, ErrorNamesAndTexts)
{
    const struct {
        int32_t code;
        const char* name;
    } codes[] = {
        {ZIRVO_OK, "ZIRVO_OK"},
        {ZIRVO_ERR_PARAM, "ZIRVO_ERR_PARAM"},
        {ZIRVO_ERR_BUFFER_TOO_SMALL, "ZIRVO_ERR_BUFFER_TOO_SMALL"},
        {ZIRVO_ERR_TIMEOUT, "ZIRVO_ERR_TIMEOUT"},
        {ZIRVO_ERR_NOT_IMPLEMENTED, "ZIRVO_ERR_NOT_IMPLEMENTED"},
        {ZIRVO_ERR_NO_MORE_DEVICE, "ZIRVO_ERR_NO_MORE_DEVICE"},
        {ZIRVO_ERR_COMM, "ZIRVO_ERR_COMM"},
        {ZIRVO_ERR_NO_SERVICE, "ZIRVO_ERR_NO_SERVICE"},
        {ZIRVO_ERR_BUS_NULL, "ZIRVO_ERR_BUS_NULL"},
        {ZIRVO_ERR_CARD_STATUS, "ZIRVO_ERR_CARD_STATUS"},
        {ZIRVO_ERR_CHANNEL_NOT_SET, "ZIRVO_ERR_CHANNEL_NOT_SET"},
        {ZIRVO_ERR_NO_LOGICAL_CHANNEL, "ZIRVO_ERR_NO_LOGICAL_CHANNEL"},
        {ZIRVO_ERR_SERVICE_OUTDATED, "ZIRVO_ERR_SERVICE_OUTDATED"},
        {ZIRVO_ERR_BAD_RESPONSE, "ZIRVO_ERR_BAD_RESPONSE"},
        {ZIRVO_ERR_BUS_STATUS_1, "ZIRVO_ERR_BUS_STATUS_1"},
        {ZIRVO_ERR_BUS_STATUS_4, "ZIRVO_ERR_BUS_STATUS_4"},
        {ZIRVO_ERR_NO_ANSWER, "ZIRVO_ERR_NO_ANSWER"},
        {14, "unknown"},
        {-1, "unknown"},
    };
    std::vector<std::string> texts;
    for (const auto& c : codes) {
        EXPECT_STREQ(ZIRVOX_errorName(c.code), c.name);
        const char* text = ZIRVOX_errorText(c.code);
        ASSERT_NE(text, nullptr);
        EXPECT_GT(std::strlen(text), 10u);
        // Texts must be unique among the named codes only; the unknown ones may share a text, so
        // they are neither compared nor collected.
        if (std::strcmp(c.name, "unknown") != 0) {
            EXPECT_EQ(std::find(texts.begin(), texts.end(), text), texts.end()) << "one text per code: " << text;
            texts.emplace_back(text);
        }
    }
}

// With room for 8 records and 20 frames sent, 8 stay and 20 - 8 = 12 are dropped.
TEST_F(QueueTest, FullQueueDropsExactlyTheExcess)
{
    void* queue = open(m_bus1, 8, 0);
    ASSERT_NE(queue, nullptr);
    flood(1, 20);
    // `received` counts dropped records too. That is why it can reach 20 here, and why it serves
    // as the sign that the flood is over.
    ASSERT_TRUE(zirvotest::waitFor([&] { return statsOf(queue).received == 20; }));
    const ZIRVOX_QueueStats stats = statsOf(queue);
    EXPECT_EQ(stats.dropped, 12u);
    EXPECT_EQ(stats.highWater, 8u);
    EXPECT_EQ(stats.capacity, 8u);
    // Larger than the queue, so a result of 8 shows that nothing beyond the capacity was kept.
    ZIRVOX_CanRecord records[16];
    ASSERT_EQ(ZIRVOX_CAN_Queue_read(queue, records, 16, 0), 8);
    for (uint32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(sequenceOf(records[i]), i) << "the oldest records stay, the new ones are dropped";
    }
    EXPECT_EQ(ZIRVOX_CAN_Queue_read(queue, records, 16, 0), 0);
}

// The small ring has to pass 20000 records through 16 places, which works only if the writer stops
// whenever it is full and is woken again in time.
TEST_F(QueueTest, LosslessQueueDropsNothing)
{
    constexpr uint32_t count = 20000;
    void* small = open(m_bus1, 16, ZIRVOX_QUEUE_LOSSLESS);
    void* roomy = open(m_bus1, 0, 0);
    ASSERT_TRUE(small && roomy);
    // Runs beside the test, because this thread must be free to empty the small queue while the
    // flood is under way.
    std::thread service([&] { flood(1, count); });
    // Read slowly at first: the events thread waits for room meanwhile.
    std::vector<uint32_t> sequence;
    ZIRVOX_CanRecord batch[7];
    // Reading starts only once the ring has been completely full, so the waiting of the writer is
    // certain to be exercised.
    ASSERT_TRUE(zirvotest::waitFor([&] { return statsOf(small).highWater == 16; }));
    while (sequence.size() < count) {
        // Batches of 7 do not divide the capacity of 16, so the read position reaches the end of
        // the ring at changing offsets. A result of 0 after 20 s means the writer was never woken.
        const int32_t n = ZIRVOX_CAN_Queue_read(small, batch, 7, 20000);
        ASSERT_GT(n, 0) << "after " << sequence.size();
        for (int32_t i = 0; i < n; ++i) {
            sequence.push_back(sequenceOf(batch[i]));
        }
    }
    service.join();
    for (uint32_t i = 0; i < count; ++i) {
        // Equality at each index rules out losses, duplicates and reordering together. It is fatal
        // so that one slip does not print thousands of failures.
        ASSERT_EQ(sequence[i], i);
    }
    const ZIRVOX_QueueStats stats = statsOf(small);
    EXPECT_EQ(stats.received, count);
    EXPECT_EQ(stats.dropped, 0u);
    EXPECT_EQ(stats.highWater, 16u);
    // The other queue of the bus got every record too, never more than the
    // small queue let through.
    EXPECT_EQ(statsOf(roomy).received, count);
    // Nobody reads this queue, but its default room of 65536 is more than the 20000 records sent,
    // so it has no reason to drop any.
    EXPECT_EQ(statsOf(roomy).dropped, 0u);
}

// A full lossless queue's writer goes on at the low-water mark (half the
// ring), not after every record a read frees.
TEST_F(QueueTest, LosslessWriterResumesAtTheLowWaterMark)
{
    void* queue = open(m_bus1, 16, ZIRVOX_QUEUE_LOSSLESS);
    ASSERT_NE(queue, nullptr);
    std::thread service([&] { flood(1, 40); });
    // The ring is full with 16 of the 40 records, and the writer holds the next one. A record
    // still being held is not counted as received.
    ASSERT_TRUE(zirvotest::waitFor([&] { return statsOf(queue).received == 16; }));
    ZIRVOX_CanRecord record;
    for (int i = 0; i < 7; ++i) {
        ASSERT_EQ(ZIRVOX_CAN_Queue_read(queue, &record, 1, 0), 1);
        EXPECT_EQ(sequenceOf(record), static_cast<uint32_t>(i));
    }
    // Nine wait: above the mark, so the writer still waits.
    EXPECT_FALSE(zirvotest::waitFor([&] { return statsOf(queue).received > 16; }, std::chrono::milliseconds(200)))
        << "the writer was woken above the low-water mark";
    // The eighth read leaves 8 records, which is half of 16. The writer goes on, fills the 8 free
    // places, and the count moves from 16 to 24 before it has to wait again.
    ASSERT_EQ(ZIRVOX_CAN_Queue_read(queue, &record, 1, 0), 1);
    ASSERT_TRUE(zirvotest::waitFor([&] { return statsOf(queue).received == 24; }))
        << "the writer did not go on at the mark";
    std::vector<uint32_t> sequence;
    ZIRVOX_CanRecord batch[16];
    // Eight of the 40 records have been read, so 32 remain and the first of them carries number 8.
    while (sequence.size() < 32) {
        const int32_t n = ZIRVOX_CAN_Queue_read(queue, batch, 16, 20000);
        ASSERT_GT(n, 0);
        for (int32_t i = 0; i < n; ++i) {
            sequence.push_back(sequenceOf(batch[i]));
        }
    }
    service.join();
    for (uint32_t i = 0; i < 32; ++i) {
        EXPECT_EQ(sequence[i], i + 8);
    }
    EXPECT_EQ(statsOf(queue).dropped, 0u);
}

// Takes one queue through a service restart while it is full, through the reconnection, and then
// through an unplug.
TEST_F(QueueTest, DeviceLostAfterUnplugAndAfterServiceRestart)
{
    void* queue = open(m_bus1, 4, 0);
    ASSERT_NE(queue, nullptr);
    // Skips over ordinary records that are still waiting. 100 tries of 200 ms bound the search to
    // about 20 s when the queue stays empty.
    const auto lostRecord = [&](ZIRVOX_CanRecord& record) {
        for (int tries = 0; tries < 100; ++tries) {
            if (ZIRVOX_CAN_Queue_read(queue, &record, 1, 200) == 1 && record.kind == ZIRVOX_KIND_DEVICE_LOST) {
                return true;
            }
        }
        return false;
    };

    // A full queue: the lost record replaces the newest record.
    flood(1, 6);
    // With a capacity of 4, records 0 to 3 stay while 4 and 5 are dropped.
    ASSERT_TRUE(zirvotest::waitFor([&] { return statsOf(queue).received == 6; }));
    m_service.restart();
    // The lost record counts as received as well, which raises 6 to 7.
    ASSERT_TRUE(zirvotest::waitFor([&] { return statsOf(queue).received == 7; }, std::chrono::seconds(20)));
    // The two from the flood plus record 3, which had to make room for the lost record.
    EXPECT_EQ(statsOf(queue).dropped, 3u);
    ZIRVOX_CanRecord records[8];
    // Leaves records 0, 1 and 2 followed by the lost record, so the reader learns of the loss
    // after everything that came before it.
    ASSERT_EQ(ZIRVOX_CAN_Queue_read(queue, records, 8, 0), 4);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(records[i].kind, ZIRVOX_KIND_RX);
        EXPECT_EQ(sequenceOf(records[i]), i);
    }
    EXPECT_EQ(records[3].kind, ZIRVOX_KIND_DEVICE_LOST);
    EXPECT_EQ(records[3].busIndex, 1);

    // The queue's device is reconnected by the watch: records flow again
    // without any call of the application.
    ASSERT_TRUE(zirvotest::waitFor([&] {
        // Sent anew on every try, because frames put on the wire before the reconnection do not
        // reach the queue.
        flood(1, 1);
        return ZIRVOX_CAN_Queue_read(queue, records, 8, 200) > 0;
    },
                                   std::chrono::seconds(20)));

    // Unplugged: the lost record again.
    ASSERT_EQ(m_service.control(std::string("unplug ") + kProduct + " " + kSerial).rfind("ok", 0), 0u);
    ZIRVOX_CanRecord record;
    ASSERT_TRUE(lostRecord(record));
    EXPECT_EQ(record.kind, ZIRVOX_KIND_DEVICE_LOST);
}

TEST_F(QueueTest, ReadersACloserAndCallbackRegistrationAtOnce)
{
    // Two readers share one queue while a flood runs, a third thread opens
    // and closes queues on the same bus and a fourth registers and removes
    // callbacks; at the end the shared queue is closed under its readers.
    constexpr uint32_t count = 20000;
    // Lossless, so that the number taken by both readers together must come out at exactly
    // `count`.
    void* shared = open(m_bus1, 0, ZIRVOX_QUEUE_LOSSLESS);
    ASSERT_NE(shared, nullptr);
    std::atomic<uint64_t> taken{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    std::atomic<int> readersDone{0};
    for (int r = 0; r < 2; ++r) {
        threads.emplace_back([&] {
            ZIRVOX_CanRecord batch[32];
            int32_t n;
            // With no time limit the loop is expected to end only through the close, which the
            // check after it confirms by asking for -1.
            while ((n = ZIRVOX_CAN_Queue_read(shared, batch, 32, -1)) > 0) {
                taken += static_cast<uint64_t>(n);
            }
            EXPECT_EQ(n, -1);
            ++readersDone;
        });
    }
    threads.emplace_back([&] {
        while (!stop) {
            // Opened directly and not through open(), because that helper appends to m_queues
            // without a lock and this thread closes its queues itself.
            void* extra = ZIRVOX_CAN_Queue_open(m_bus1, 64, 0);
            ZIRVOX_CanRecord record;
            // The result does not matter here: a record may or may not have arrived in the short
            // life of this queue.
            ZIRVOX_CAN_Queue_read(extra, &record, 1, 0);
            EXPECT_EQ(ZIRVOX_Queue_close(extra), 0);
        }
    });
    // Declared in the test's scope and not in the thread, so it is still there for any callback
    // until the threads are joined.
    CallbackLog log;
    threads.emplace_back([&] {
        while (!stop) {
            ZIRVO_CAN_registerCallback(m_bus1, &CallbackLog::callback, &log);
            ZIRVO_CAN_deregisterCallback(m_bus1, &CallbackLog::callback);
        }
    });
    flood(1, count);
    ASSERT_TRUE(zirvotest::waitFor([&] { return taken == count; }, std::chrono::seconds(60)));
    stop = true;
    // All records are taken, yet both readers must still be waiting: an empty queue is no reason
    // for an unlimited read to return.
    EXPECT_EQ(readersDone, 0);
    ASSERT_EQ(ZIRVOX_Queue_close(shared), 0);
    m_queues.clear();
    for (auto& thread : threads) {
        // The lambdas refer to locals of this test, so every thread has to end before the scope
        // does.
        thread.join();
    }
    EXPECT_EQ(readersDone, 2);
    EXPECT_EQ(taken, count);
}

// Runs `child` in a forked child and gives its exit status: 0 when it
// returned true, 1 when false, -1 when it did not end within 20 s (it is
// killed then).
template <class Child>
int inForkedChild(Child&& child)
{
    const pid_t pid = ::fork();
    // Leaves through _exit, so the child runs neither exit handlers nor destructors and cannot
    // tear down the service or the fixture that belong to the parent.
    if (pid == 0) {
        ::_exit(child() ? 0 : 1);
    }
    if (pid < 0) {
        // Kept apart from the child's own results: -2 stands for a fork that failed, and -3 below
        // for a child that was ended by a signal.
        return -2;
    }
    int status = 0;
    // Polls without blocking, because a plain waitpid would hang together with a child that is
    // stuck.
    const bool ended = zirvotest::waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                          std::chrono::seconds(20));
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

// A child inherits no queue: every call with the parent's handle gives -1,
// and neither its read nor its close changes what the parent's descriptor
// shows.
TEST_F(QueueTest, ForkedChildLeavesTheParentsQueueAlone)
{
    void* queue = open(m_bus1);
    ASSERT_NE(queue, nullptr);
    activateBoth();
    const int fd = ZIRVOX_Queue_fd(queue);
    ASSERT_GE(fd, 0);
    flood(1, 10);
    ASSERT_TRUE(zirvotest::waitFor([&] { return statsOf(queue).received == 10; }));

    // The calls are joined by &&, so the first one that does not give -1 ends the chain and the
    // child exits with 1.
    const auto useInherited = [queue] {
        ZIRVOX_CanRecord records[16];
        ZIRVOX_QueueStats stats{};
        return ZIRVOX_CAN_Queue_read(queue, records, 16, 0) == -1 && ZIRVOX_Queue_fd(queue) == -1 &&
            ZIRVOX_Queue_stats(queue, &stats) == -1 && ZIRVOX_Queue_close(queue) == -1;
    };
    EXPECT_EQ(inForkedChild(useInherited), 0) << "with records waiting";
    EXPECT_TRUE(readable(fd)) << "the child's read took the parent's wake-up";
    ZIRVOX_CanRecord records[16];
    // All ten records are still there, although the child tried to read and close the same handle.
    EXPECT_EQ(ZIRVOX_CAN_Queue_read(queue, records, 16, 0), 10);
    EXPECT_FALSE(readable(fd));

    // The same calls once more with nothing waiting, where a stray wake-up from the child would
    // show as a readable descriptor.
    EXPECT_EQ(inForkedChild(useInherited), 0) << "with the queue empty";
    EXPECT_FALSE(readable(fd)) << "the child's close left the parent's descriptor readable with nothing to read";
    // Finally the parent's queue must still take in and deliver new records after two children
    // have tried to close it.
    flood(1, 1);
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    EXPECT_EQ(ZIRVOX_CAN_Queue_read(queue, records, 16, 0), 1);
}

// The child's first call must not wait for a lock that another thread of
// the parent held at the moment of the fork: here a thread that asks the
// registry all the time.
TEST_F(QueueTest, ForkedChildNeverBlocksInItsFirstCall)
{
    void* queue = open(m_bus1);
    ASSERT_NE(queue, nullptr);
    std::atomic<bool> stop{false};
    // fork copies only the calling thread. A lock this thread holds at that moment stays locked in
    // the child with nobody to release it, and the endless queries make such a moment likely.
    std::thread asking([&] {
        ZIRVOX_QueueStats stats{};
        while (!stop) {
            ZIRVOX_Queue_stats(queue, &stats);
        }
    });
    int blocked = 0;
    // A single fork might miss the critical moment, so it is tried 100 times. The loop stops at
    // the first blocked child, since each one costs the full 20 s limit.
    for (int i = 0; i < 100 && blocked == 0; ++i) {
        const int status = inForkedChild([queue] { return ZIRVOX_Queue_close(queue) == -1; });
        blocked += status == -1 ? 1 : 0;
        // A blocked child is let through here and reported by the final check; any other status is
        // a failure of its own.
        EXPECT_TRUE(status == 0 || status == -1) << status;
    }
    stop = true;
    asking.join();
    EXPECT_EQ(blocked, 0);
}

// The application's descriptor is a duplicate: closing it, even reusing its
// number for a file of its own, harms nothing.
TEST_F(QueueTest, ClosingTheDescriptorHarmsNothing)
{
    void* queue = open(m_bus1);
    ASSERT_NE(queue, nullptr);
    activateBoth();
    const int fd = ZIRVOX_Queue_fd(queue);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::close(fd), 0);
    // A writable array, because mkstemp replaces the X characters in place. The name is removed
    // right after, and the file lives on through its descriptor.
    char path[] = "/tmp/zirvo-queue-fd-XXXXXX";
    const int made = ::mkstemp(path);
    ASSERT_GE(made, 0);
    ::unlink(path);
    // The file takes the descriptor's number, whatever other threads opened
    // in between.
    const int file = ::dup2(made, fd);
    ASSERT_EQ(file, fd);
    // When mkstemp already returned that number, dup2 changes nothing and closing `made` would
    // close the very file under test.
    if (made != fd) {
        ::close(made);
    }

    // A library that still signalled through the old number would now write into the file, which
    // the size check at the end would reveal.
    flood(1, 3);
    ASSERT_TRUE(zirvotest::waitFor([&] { return statsOf(queue).received == 3; }));
    ZIRVOX_CanRecord records[4];
    EXPECT_EQ(ZIRVOX_CAN_Queue_read(queue, records, 4, 0), 3);
    flood(1, 1);
    ASSERT_TRUE(zirvotest::waitFor([&] { return statsOf(queue).received == 4; }));
    ASSERT_EQ(ZIRVOX_Queue_close(queue), 0);
    m_queues.clear();

    struct stat info { };
    // Checked after the queue is closed, so it also covers a close of the old number by the
    // library.
    ASSERT_EQ(::fstat(file, &info), 0) << "the library closed the application's file";
    EXPECT_EQ(info.st_size, 0) << "the library wrote into the application's file";
    ::close(file);
}

namespace {

// DoCAN queues on a tester channel (bus 0) and an ECU channel (bus 1) of
// the default device's wire.
class DoCanQueueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(zirvotest::waitFor([&] { return ZIRVO_getDeviceBySN("ZV-4100", "000123") != nullptr; }));
        void* device = ZIRVO_getDeviceBySN("ZV-4100", "000123");
        for (int i = 0; i < 2; ++i) {
            m_can[i] = ZIRVO_CAN_getBusByHardwareId(device, i);
            m_docan[i] = ZIRVO_DOCAN_getBusByHardwareId(device, i);
            ASSERT_EQ(ZIRVO_CAN_Bus_activate(m_can[i]), 0);
            ASSERT_EQ(ZIRVO_DOCAN_Bus_activate(m_docan[i]), 0);
            ASSERT_EQ(ZIRVO_DOCAN_registerCallback(m_docan[i], &onDoCan, &m_callbackTypes), 0);
        }
    }

    // Queues are closed before the channels they were opened on are released, and the callbacks
    // are removed while the vector they write to still exists.
    void TearDown() override
    {
        for (void* queue : m_queues) {
            ZIRVOX_Queue_close(queue);
        }
        for (int i = 0; i < 2; ++i) {
            ZIRVO_DOCAN_deregisterCallback(m_docan[i], &onDoCan);
        }
        for (void* channel : m_channels) {
            ZIRVO_DOCAN_releaseChannel(channel);
        }
    }

    static void onDoCan(void* event, void* context)
    {
        ZIRVO_EventInfo info{};
        ZIRVO_Event_getInfo(event, &info);
        auto* types = static_cast<std::vector<int32_t>*>(context);
        // Shared by all calls, since both buses are registered with the same vector as their
        // context.
        static std::mutex lock;
        std::lock_guard<std::mutex> guard(lock);
        types->push_back(ZIRVO_DOCAN_typeEvent(&info));
    }

    // For two channels to talk, one's source must be the other's destination, as with 0x7E0 and
    // 0x7E8 in the tests.
    void* channel(int bus, uint32_t source, uint32_t destination)
    {
        void* c = ZIRVO_DOCAN_getChannel(m_docan[bus]);
        EXPECT_NE(c, nullptr);
        m_channels.push_back(c);
        const DoCanAddress s{0, source};
        const DoCanAddress d{0, destination};
        EXPECT_EQ(ZIRVO_DOCAN_setSource(c, &s, 0, 0), 0);
        EXPECT_EQ(ZIRVO_DOCAN_setDestination(c, &d, 0, 0), 0);
        EXPECT_EQ(ZIRVO_DOCAN_Channel_setup(c, 3, 0, 0), 0);
        return c;
    }

    void* queueOn(void* channel)
    {
        void* queue = ZIRVOX_DOCAN_Queue_open(channel, 0, 0);
        EXPECT_NE(queue, nullptr) << ZIRVO_getLastErrorString();
        m_queues.push_back(queue);
        return queue;
    }

    void* m_can[2] = {};
    void* m_docan[2] = {};
    std::vector<void*> m_channels;
    std::vector<void*> m_queues;
    std::vector<int32_t> m_callbackTypes;
    zirvotest::VelmoradProcess m_service;
};

// Gives 1, 14, 27 and so on, wrapping at 256: index 19 holds 248 and index 20 holds 5. Since 13 is
// odd, no value repeats within 256 bytes, so shifted or swapped parts show up.
Bytes pattern(size_t size)
{
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) {
        b[i] = static_cast<uint8_t>(i * 13 + 1);
    }
    return b;
}

} // namespace

TEST_F(DoCanQueueTest, ReceivedSentAndFailedTransfersArriveAsRecords)
{
    void* tester = channel(0, 0x7E0, 0x7E8);
    void* ecu = channel(1, 0x7E8, 0x7E0);
    void* lonely = channel(0, 0x6F0, 0x6F8); // nobody answers on 0x6F8
    ASSERT_TRUE(tester && ecu && lonely);
    void* testerQueue = queueOn(tester);
    void* ecuQueue = queueOn(ecu);
    void* lonelyQueue = queueOn(lonely);
    ASSERT_TRUE(testerQueue && ecuQueue && lonelyQueue);

    // 300 bytes do not fit into a single CAN frame, so the transfer is split up and depends on an
    // answer from the other side.
    const Bytes message = pattern(300);
    ASSERT_EQ(ZIRVO_DOCAN_Channel_send(tester, static_cast<uint32_t>(message.size()), message.data()), 0);

    ZIRVOX_DoCanRecord record{};
    Bytes buffer(1024, 0);
    ASSERT_EQ(ZIRVOX_DOCAN_Queue_read(ecuQueue, &record, buffer.data(), static_cast<int32_t>(buffer.size()), 20000), 1);
    EXPECT_EQ(record.kind, static_cast<uint32_t>(ZIRVOX_DOCAN_RECEIVED));
    EXPECT_EQ(record.direction, 2u);
    EXPECT_EQ(record.error, 0);
    ASSERT_EQ(record.size, message.size());
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + record.size), message);
    EXPECT_GT(record.hostTimeNs, 0u);

    // Without a buffer only the outcome is read. The record still states the full 300 bytes.
    ASSERT_EQ(ZIRVOX_DOCAN_Queue_read(testerQueue, &record, nullptr, 0, 20000), 1);
    EXPECT_EQ(record.kind, static_cast<uint32_t>(ZIRVOX_DOCAN_SENT));
    EXPECT_EQ(record.direction, 1u);
    EXPECT_EQ(record.size, message.size());
    EXPECT_EQ(record.error, 0);

    // A message larger than the caller's buffer: cut, with its whole size.
    ASSERT_EQ(ZIRVO_DOCAN_Channel_send(tester, static_cast<uint32_t>(message.size()), message.data()), 0);
    // Cleared so that the check of buffer[10] means something: that byte of the message is 131,
    // and a zero there proves that the copy stopped after 10 bytes.
    std::fill(buffer.begin(), buffer.end(), 0);
    ASSERT_EQ(ZIRVOX_DOCAN_Queue_read(ecuQueue, &record, buffer.data(), 10, 20000), 1);
    EXPECT_EQ(record.size, message.size());
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 10), Bytes(message.begin(), message.begin() + 10));
    EXPECT_EQ(buffer[10], 0);

    // No flow control comes for the lonely channel's first frame: N_Bs.
    ASSERT_EQ(ZIRVO_DOCAN_Channel_setTimingTx(lonely, 1000, 100, 1000), 0);
    // The send itself succeeds although nobody listens. The failure shows only later, as a record
    // in the queue.
    ASSERT_EQ(ZIRVO_DOCAN_Channel_send(lonely, static_cast<uint32_t>(message.size()), message.data()), 0);
    ASSERT_EQ(ZIRVOX_DOCAN_Queue_read(lonelyQueue, &record, nullptr, 0, 20000), 1);
    EXPECT_EQ(record.kind, static_cast<uint32_t>(ZIRVOX_DOCAN_FAILED));
    EXPECT_EQ(record.error, ZIRVO_DOCAN_ERROR_TIMEOUT_BS);
    EXPECT_EQ(record.direction, 1u);
    EXPECT_EQ(record.size, 0u);

    // Each queue got only its channel's records, and the DoCAN callbacks
    // never saw the error event.
    EXPECT_EQ(ZIRVOX_DOCAN_Queue_read(lonelyQueue, &record, nullptr, 0, 0), 0);
    EXPECT_EQ(ZIRVOX_DOCAN_Queue_read(ecuQueue, &record, nullptr, 0, 0), 0);
    // This is the confirmation of the second send, left unread until now; after it the tester's
    // queue must be empty as well.
    ASSERT_EQ(ZIRVOX_DOCAN_Queue_read(testerQueue, &record, nullptr, 0, 20000), 1);
    EXPECT_EQ(record.kind, static_cast<uint32_t>(ZIRVOX_DOCAN_SENT));
    EXPECT_EQ(ZIRVOX_DOCAN_Queue_read(testerQueue, &record, nullptr, 0, 0), 0);
    for (int32_t type : m_callbackTypes) {
        EXPECT_TRUE(type == ZIRVO_DOCAN_EVENT_TX_COMPLETE || type == ZIRVO_DOCAN_EVENT_RX_COMPLETE) << type;
    }
    ZIRVOX_CanRecord can;
    EXPECT_EQ(ZIRVOX_CAN_Queue_read(ecuQueue, &can, 1, 0), -1) << "a DoCAN queue is no CAN queue";
}

// No transfer is running when the device goes, yet the queue must still report the loss, with -1
// in place of a DoCAN error code.
TEST_F(DoCanQueueTest, DeviceLostGivesAFailedRecord)
{
    void* tester = channel(0, 0x7E0, 0x7E8);
    ASSERT_NE(tester, nullptr);
    void* queue = queueOn(tester);
    ASSERT_NE(queue, nullptr);
    ASSERT_EQ(m_service.control("unplug ZV-4100 000123").rfind("ok", 0), 0u);
    ZIRVOX_DoCanRecord record{};
    ASSERT_EQ(ZIRVOX_DOCAN_Queue_read(queue, &record, nullptr, 0, 20000), 1);
    EXPECT_EQ(record.kind, static_cast<uint32_t>(ZIRVOX_DOCAN_FAILED));
    EXPECT_EQ(record.error, -1);
}

// The second number in statm is the count of resident pages, so it is multiplied by the page size.
// Address space that is reserved but untouched does not show up in it.
static long residentBytes()
{
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    long size = 0;
    long resident = 0;
    if (statm != nullptr) {
        if (std::fscanf(statm, "%ld %ld", &size, &resident) != 2) {
            resident = 0;
        }
        std::fclose(statm);
    }
    return resident * ::sysconf(_SC_PAGESIZE);
}

// A queue of the largest capacity (16 Mi records) costs memory only as far
// as records fill it, for both kinds: opening it, empty, commits nothing
// worth counting (eagerly built, the DoCAN ring alone was 896 MB).
TEST_F(DoCanQueueTest, LargestQueuesCostNoMemoryWhileEmpty)
{
    constexpr uint32_t largest = 16u * 1024u * 1024u;
    void* tester = channel(0, 0x7E0, 0x7E8);
    ASSERT_NE(tester, nullptr);
    // Both open functions have the same signature, so one loop serves the two kinds. The owner
    // differs: a channel for DoCAN, a bus for CAN.
    struct Case {
        const char* name;
        void* (*open)(void*, uint32_t, uint32_t);
        void* owner;
    };
    for (const Case& c : {Case{"DoCAN", &ZIRVOX_DOCAN_Queue_open, tester}, Case{"CAN", &ZIRVOX_CAN_Queue_open, m_can[1]}}) {
        SCOPED_TRACE(c.name);
        const long before = residentBytes();
        void* queue = c.open(c.owner, largest, 0);
        ASSERT_NE(queue, nullptr) << ZIRVO_getLastErrorString();
        const long grown = residentBytes() - before;
        // The bound equals one byte for each of the 16 Mi records, so touching even that much of
        // every record would already fail.
        EXPECT_LT(grown, 16L * 1024 * 1024) << "resident memory grew by " << grown << " bytes";
        ZIRVOX_QueueStats stats{};
        ASSERT_EQ(ZIRVOX_Queue_stats(queue, &stats), 0);
        EXPECT_EQ(stats.capacity, largest);
        // Closed inside the loop, so that the first queue is gone before the next round takes its
        // starting measurement.
        EXPECT_EQ(ZIRVOX_Queue_close(queue), 0);
    }
}
