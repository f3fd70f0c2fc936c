// The CAN wire model with a clock the test drives.

#include <gtest/gtest.h>

#include "bus.h"

using namespace velmora;

namespace {

// Keeps the wire's events in the order they were reported. Since take() also empties the store, a
// test can drop the events of its set-up and then count those of the next step alone.
struct Recorder : CanEventSink {
    void canEvent(const CanEvent& e) override { events.push_back(e); }
    std::vector<CanEvent> take()
    {
        std::vector<CanEvent> out;
        out.swap(events);
        return out;
    }
    std::vector<CanEvent> events;
};

CanFrame frame(uint32_t id, size_t length = 8, uint8_t flags = FrameFlag::Data)
{
    CanFrame f;
    f.id = id;
    f.flags = flags;
    f.data.assign(length, 0x11);
    return f;
}

// One device whose three buses all join the network "w". Events name the controllers a, b and c as
// bus 0, 1 and 2. None is activated here, so each test decides who takes part and who can
// acknowledge.
class WireTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        wire.addDevice(1, {"w", "w", "w"});
        a = wire.controller(1, 0);
        b = wire.controller(1, 1);
        c = wire.controller(1, 2);
    }

    // The clock and the sink must stay declared before the wire: members are built in this order,
    // and the wire is constructed from both.
    ManualClock clock;
    Recorder sink;
    CanWire wire{clock, sink};
    CanController* a = nullptr;
    CanController* b = nullptr;
    CanController* c = nullptr;
};

} // namespace

TEST(ServiceWireFilters, AcceptanceTable)
{
    struct Case {
        const char* what;
        std::vector<CanFilter> filters; // standard kind, slots from 0
        uint8_t reject;
        CanFrame frame;
        bool accepted;
    };
    // The first number of a filter selects how the other two are used, as the row names tell. With
    // a mask, 0x123 & 0x7F0 gives 0x120 and matches, while 0x133 & 0x7F0 gives 0x130 and misses.
    // The upper end of a range is included: 0x1FF passes and 0x200 does not.
    const Case cases[] = {
        {"no filter takes everything", {}, 0, frame(0x123), true},
        {"code and mask match", {{0x04, 0x120, 0x7F0}}, 0, frame(0x123), true},
        {"code and mask miss", {{0x04, 0x120, 0x7F0}}, 0, frame(0x133), false},
        {"range", {{0x08, 0x100, 0x1FF}}, 0, frame(0x1FF), true},
        {"range miss", {{0x08, 0x100, 0x1FF}}, 0, frame(0x200), false},
        {"two identifiers", {{0x0C, 0x10, 0x20}}, 0, frame(0x20), true},
        {"one identifier", {{0x10, 0x10, 0x20}}, 0, frame(0x20), false},
        {"any accepting filter is enough", {{0x10, 0x1, 0}, {0x10, 0x2, 0}}, 0, frame(0x2), true},
        {"inverted filter rejects its match", {{0x06, 0x123, 0x7FF}}, 0, frame(0x123), false},
        {"inverted filter lets the rest through", {{0x06, 0x123, 0x7FF}}, 0, frame(0x124), true},
        {"an unused slot does nothing", {{0x00, 0x123, 0x7FF}}, 0, frame(0x5), true},
        {"reject standard classic frames", {}, 0x01, frame(0x5), false},
        {"reject leaves extended frames", {}, 0x01, frame(0x5, 8, FrameFlag::Extended), true},
        {"reject of classic frames leaves CAN FD", {}, 0x03, frame(0x5, 12, FrameFlag::Fdf), true},
        {"high nibble rejects CAN FD", {}, 0x30, frame(0x5, 12, FrameFlag::Fdf), false},
        {"a matching filter beats reject", {{0x04, 0x5, 0x7FF}}, 0x01, frame(0x5), true},
        {"standard filters do not see extended frames", {{0x04, 0x5, 0x7FF}}, 0, frame(0x6, 8, FrameFlag::Extended), true},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        CanController ctl;
        for (size_t i = 0; i < tc.filters.size(); ++i) {
            ctl.filters[0][i] = tc.filters[i];
        }
        ctl.filterCount[0] = static_cast<uint16_t>(tc.filters.size());
        ctl.reject = tc.reject;
        EXPECT_EQ(CanWire::accepts(ctl, tc.frame), tc.accepted);
    }
    // Filters in slots beyond the announced count are not in force.
    CanController ctl;
    // If this filter counted, it would turn 0x2 away, because it takes 0x1 alone.
    ctl.filters[0][0] = {0x10, 0x1, 0};
    EXPECT_TRUE(CanWire::accepts(ctl, frame(0x2)));
}

TEST(ServiceWireTiming, SpeedsAndExpertTimingsAgree)
{
    ManualClock clock;
    Recorder sink;
    CanWire wire(clock, sink);
    wire.addDevice(1, {"w"});
    CanController& c = *wire.controller(1, 0);
    for (uint32_t speed : {10'000u, 125'000u, 250'000u, 500'000u, 1'000'000u}) {
        ASSERT_EQ(wire.setSpeed(c, speed), Status::Ok);
        const BitTiming t = c.timing;
        // The bit rate is the clock divided by the prescaler times the quanta in one bit, the
        // added 1 being the synchronisation quantum. The timing found must hit the speed exactly,
        // or the way back through setSpeedExpert would report another one.
        EXPECT_EQ(c.clock / (t.brp * (1u + t.tseg1 + t.tseg2)), speed);
        EXPECT_LE(t.sjw, t.tseg2);
        // Sending the same timing back gives the same speed.
        ASSERT_EQ(wire.setSpeedExpert(c, t), Status::Ok);
        EXPECT_EQ(c.speed, speed);
    }
    EXPECT_EQ(wire.setSpeed(c, 0), Status::InvalidParameter);
    EXPECT_EQ(wire.setSpeed(c, 1'000'001), Status::InvalidParameter);
    // A prescaler of 0 would make the divisor of the rate formula 0.
    EXPECT_EQ(wire.setSpeedExpert(c, {0, 13, 2, 2}), Status::InvalidParameter);
    EXPECT_EQ(wire.setSpeedExpert(c, {10, 13, 2, 3}), Status::InvalidParameter); // sjw above segment 2
    ASSERT_EQ(wire.setDataSpeed(c, 4'000'000), Status::Ok);
    // A new clock keeps the data speed and so needs a new timing: 40 MHz / 4 Mbit/s leaves 10 for
    // the prescaler times the quanta.
    ASSERT_EQ(wire.setClock(c, 40'000'000), Status::Ok);
    EXPECT_EQ(c.clock / (c.dataTiming.brp * (1u + c.dataTiming.tseg1 + c.dataTiming.tseg2)), 4'000'000u);
    EXPECT_EQ(wire.setClock(c, 33'000'000), Status::InvalidParameter);
}

// The four speed setters share one shape: the interface behind the wire
// takes the new bit rates first (the other phase's unchanged), a refusal
// changes nothing, and setting the speed the bus already has does not ask
// the interface at all.
TEST(ServiceWireSettings, SpeedSettersHandTheBitRatesToThePortFirst)
{
    // Notes each pair of rates it is asked for and answers with the status the test has set, so a
    // refusal can be played through.
    struct Port : WirePort {
        bool open() override { return true; }
        void close() override { }
        bool write(const CanFrame&, uint64_t) override { return true; }
        bool fdCapable() const override { return true; }
        uint16_t setBitrate(uint32_t nominal, uint32_t data) override
        {
            asked.emplace_back(nominal, data);
            return answer;
        }
        std::vector<std::pair<uint32_t, uint32_t>> asked;
        uint16_t answer = Status::Ok;
    };
    struct Case {
        const char* what;
        uint16_t (*set)(CanWire&, CanController&);
        uint32_t nominal, data; // the rates the port is asked for
    };
    // Every case starts from 500 kbit/s nominal and 2 Mbit/s data and changes one of them; the
    // other must reach the port as it was. In the expert rows the quanta are 1 + 12 + 3 = 16 and 1
    // + 15 + 4 = 20.
    const Case cases[] = {
        {"setSpeed", [](CanWire& w, CanController& c) { return w.setSpeed(c, 250'000); }, 250'000, 2'000'000},
        {"setDataSpeed", [](CanWire& w, CanController& c) { return w.setDataSpeed(c, 4'000'000); }, 500'000,
         4'000'000},
        // 80 MHz / (20 * 16 quanta), 80 MHz / (1 * 20 quanta)
        {"setSpeedExpert", [](CanWire& w, CanController& c) { return w.setSpeedExpert(c, {20, 12, 3, 3}); }, 250'000,
         2'000'000},
        {"setDataSpeedExpert", [](CanWire& w, CanController& c) { return w.setDataSpeedExpert(c, {1, 15, 4, 4}); },
         500'000, 4'000'000},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        ManualClock clock;
        Recorder sink;
        CanWire wire(clock, sink);
        Port port;
        wire.addDevice(1, {"w"});
        wire.attachPort("w", &port);
        CanController& c = *wire.controller(1, 0);
        // Copies, because c is changed in place and the refusal below is checked against the state
        // before it.
        const BitTiming timing = c.timing;
        const BitTiming dataTiming = c.dataTiming;

        port.answer = Status::NotSupported;
        EXPECT_EQ(tc.set(wire, c), Status::NotSupported);
        EXPECT_EQ(c.speed, 500'000u);
        EXPECT_EQ(c.dataSpeed, 2'000'000u);
        EXPECT_EQ(c.timing.brp, timing.brp);
        EXPECT_EQ(c.dataTiming.brp, dataTiming.brp);

        port.answer = Status::Ok;
        EXPECT_EQ(tc.set(wire, c), Status::Ok);
        EXPECT_EQ(c.speed, tc.nominal);
        EXPECT_EQ(c.dataSpeed, tc.data);
        const std::pair<uint32_t, uint32_t> asked{tc.nominal, tc.data};
        // The refused call and the accepted one each asked once, with the same pair, since the
        // refusal left nothing behind.
        EXPECT_EQ(port.asked, std::vector({asked, asked}));

        EXPECT_EQ(tc.set(wire, c), Status::Ok);
        EXPECT_EQ(port.asked.size(), 2u) << "the same speed again asks nothing";
    }
}

TEST_F(WireTest, ListenOnlyAndLoopbackNodes)
{
    wire.activate(*a);
    wire.activate(*b);
    // Activation reports events of its own; they are dropped so that the counts below cover the
    // frame alone.
    sink.take();
    // A listen-only node receives but does not acknowledge.
    wire.setMode(*b, CanMode::ListenOnly);
    // The call succeeds although nobody acknowledges. The failure shows up only as an event, and b
    // reports no reception of the frame.
    ASSERT_EQ(wire.send(*a, frame(1)), Status::Ok);
    auto ev = sink.take();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].type, CanEventType::BusError);
    EXPECT_EQ(ev[0].busError, BusError::Ack);
    EXPECT_EQ(wire.send(*b, frame(1)), Status::NotSupported);

    // With c there to acknowledge, the same listen-only b now gets the frame as well.
    wire.activate(*c);
    sink.take();
    ASSERT_EQ(wire.send(*a, frame(2)), Status::Ok);
    ev = sink.take();
    ASSERT_EQ(ev.size(), 3u); // b and c receive, a is confirmed
    EXPECT_EQ(ev[0].bus, 1);
    EXPECT_EQ(ev[1].bus, 2);
    EXPECT_EQ(ev[2].type, CanEventType::Confirm);

    // Loopback keeps the frame inside the sender.
    wire.setMode(*a, CanMode::Loopback);
    ASSERT_EQ(wire.send(*a, frame(3)), Status::Ok);
    ev = sink.take();
    // Here the confirmation comes before the reception, the reverse of a frame sent over the wire,
    // and neither b nor c reports anything.
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].type, CanEventType::Confirm);
    EXPECT_EQ(ev[1].type, CanEventType::Receive);
    EXPECT_EQ(ev[1].bus, 0);
}

TEST_F(WireTest, NodesAtAnotherSpeedSeeErrorsNotFrames)
{
    wire.setSpeed(*b, 250'000);
    wire.activate(*a);
    wire.activate(*b);
    sink.take();
    ASSERT_EQ(wire.send(*a, frame(1)), Status::Ok);
    const auto ev = sink.take();
    // The node b cannot read the frame and reports an error. As it was the only other active node,
    // nobody acknowledges, and a gets an error too.
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].bus, 1);
    EXPECT_EQ(ev[0].type, CanEventType::BusError);
    EXPECT_EQ(ev[1].bus, 0);
    EXPECT_EQ(ev[1].busError, BusError::Ack);
}

TEST_F(WireTest, BusLoadFollowsTheLastSecondOfTraffic)
{
    wire.activate(*a);
    wire.activate(*b);
    // A standard 8-byte frame is 111 bits: 222 us at 500 kbit/s.
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(wire.send(*a, frame(0x10)), Status::Ok);
    }
    // 1000 frames of 222 us fill 222,000 us of the one-second window, which is 22.2 % and is
    // reported as 22. The load belongs to the network, so the receiver sees the same figure as the
    // sender.
    EXPECT_EQ(wire.busLoad(*a), 22);
    EXPECT_EQ(wire.busLoad(*b), 22);
    sink.take();
    // The event for the stopped controller still carries the load of the traffic before it.
    wire.deactivate(*b);
    auto ev = sink.take();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].type, CanEventType::BusState);
    EXPECT_EQ(ev[0].busLoad, 22);
    EXPECT_EQ(ev[0].chipState, ChipState::Stopped);
    // Moving on by one whole window puts all of the traffic outside it.
    clock.advance(kLoadWindowMicros);
    EXPECT_EQ(wire.busLoad(*a), 0);
}

// Frames that share a time stamp (a replay of one instant with --loop) add
// to one entry of the history instead of one each: it stays bounded.
TEST(ServiceWireLoad, FramesOfOneTimeStampShareOneHistoryEntry)
{
    Network net("w");
    for (int i = 0; i < 100'000; ++i) {
        net.record(5'000'000, 222'000);
    }
    // It must not open a second entry either, although its stamp differs.
    net.record(4'000'000, 222'000); // a stamp before the last one
    EXPECT_EQ(net.historySize(), 1u);
    // The durations add up to far more than one window, so the load stops at 100.
    EXPECT_EQ(net.load(5'000'000), 100);
    EXPECT_EQ(net.load(5'000'000 + kLoadWindowMicros), 0);
    // Asking for the load at a later time is what drops outdated entries, so the size is read
    // after that call.
    EXPECT_EQ(net.historySize(), 0u);
}

TEST_F(WireTest, PeriodicSlotsFollowTheClock)
{
    wire.activate(*a);
    wire.activate(*b);
    sink.take();
    // Slot 3 with a period of 10 ms. Deadlines are in microseconds, hence the 10'000 below.
    ASSERT_EQ(wire.setPeriodic(*a, 3, 1, 10, frame(0x77)), Status::Ok);
    EXPECT_EQ(wire.periodicCount(*a), 1);
    EXPECT_EQ(wire.nextDeadline(), 0u);
    wire.runDue(); // the first frame goes at once
    // Each transmission yields two events, the reception at b and the confirmation at a.
    EXPECT_EQ(sink.take().size(), 2u);
    EXPECT_EQ(wire.nextDeadline(), 10'000u);
    // One microsecond short of the deadline, so nothing may go out.
    clock.set(9'999);
    wire.runDue();
    EXPECT_TRUE(sink.take().empty());
    clock.set(10'000);
    wire.runDue();
    EXPECT_EQ(sink.take().size(), 2u);
    // A late wake-up sends one frame, not a burst, and keeps the period.
    clock.set(55'000);
    wire.runDue();
    EXPECT_EQ(sink.take().size(), 2u);
    // The next deadline counts from the late wake-up, 55,000 + 10,000, and the ones missed at
    // 20,000 to 50,000 are not made up for.
    EXPECT_EQ(wire.nextDeadline(), 65'000u);
    // Mode 0 clears the slot, and the period of 0 is accepted with it. The same period is refused
    // below, where the slot is to be switched on.
    ASSERT_EQ(wire.setPeriodic(*a, 3, 0, 0, {}), Status::Ok);
    EXPECT_EQ(wire.nextDeadline(), std::nullopt);
    EXPECT_EQ(wire.setPeriodic(*a, 3, 1, 0, frame(1)), Status::InvalidParameter);
    // Only a and b were activated, so c may not set up a slot.
    EXPECT_EQ(wire.setPeriodic(*c, 0, 1, 10, frame(1)), Status::NotActivated);
}

TEST_F(WireTest, RemovedDeviceLeavesTheWire)
{
    // Giving the second device the same network name puts it on the wire of the first, so it
    // receives and acknowledges what a sends.
    wire.addDevice(2, {"w"});
    CanController* other = wire.controller(2, 0);
    wire.activate(*a);
    wire.activate(*other);
    sink.take();
    ASSERT_EQ(wire.send(*a, frame(1)), Status::Ok);
    EXPECT_EQ(sink.take().size(), 2u);
    wire.removeDevice(2);
    ASSERT_EQ(wire.send(*a, frame(1)), Status::Ok);
    const auto ev = sink.take();
    // The buses b and c were never activated, so with device 2 gone nobody is left to acknowledge
    // a.
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].type, CanEventType::BusError);
}
