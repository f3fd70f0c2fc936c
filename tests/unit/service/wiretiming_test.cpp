// Wire timing: bit-exact frame lengths, arbitration, and the wire model and
// the DoCAN engine on a wire-timed network, with a clock the test drives.

#include <gtest/gtest.h>

#include <string>

#include "bus.h"
#include "config.h"
#include "isotp.h"
#include "wiretiming.h"

using namespace velmora;

namespace {

CanFrame frame(uint32_t id, Bytes data, uint8_t flags = 0)
{
    CanFrame f;
    f.id = id;
    f.flags = static_cast<uint8_t>(FrameFlag::Data | flags | (id > 0x7FF ? FrameFlag::Extended : 0));
    f.data = std::move(data);
    return f;
}

} // namespace

TEST(WireTimingBits, Crc15CheckValue)
{
    // The CRC-15 of the nine ASCII digits "123456789" is 0x059E.
    std::vector<uint8_t> bits;
    for (char ch : std::string("123456789")) {
        for (int i = 7; i >= 0; --i) {
            bits.push_back(static_cast<uint8_t>((ch >> i) & 1));
        }
    }
    EXPECT_EQ(crc15(bits.data(), bits.size()), 0x059E);
}

TEST(WireTimingBits, FrameLengths)
{
    struct Case {
        const char* what;
        CanFrame frame;
        uint32_t nominal, data, stuff;
    };
    const Case cases[] = {
        // SOF, identifier, RTR, IDE, r0, DLC: 19 zeros; their CRC is 0: 34
        // zeros, a stuff bit after each five (6), + 13 = 53.
        {"classic 0x000, no data", frame(0x000, {}), 53, 0, 6},
        // 0 00100100011 000 0100 | 00010001 ...: DLC's last two zeros and the
        // first three of 0x11 make the only run of five; CRC 0x11DA
        // (001000111011010) has no run of five: 19 + 32 + 15 + 1 + 13 = 80.
        {"classic 0x123, 11 22 33 44", frame(0x123, {0x11, 0x22, 0x33, 0x44}), 80, 0, 1},
        {"classic 0x7FF, 8 x FF", frame(0x7FF, Bytes(8, 0xFF)), 126, 0, 15},
        {"classic 0x555, 8 x 00", frame(0x555, Bytes(8, 0x00)), 124, 0, 13},
        {"extended 0x1FFFFFFF, no data", frame(0x1FFFFFFF, {}), 74, 0, 7},
        {"extended 0x18DAF110, 8 x 55", frame(0x18DAF110, Bytes(8, 0x55)), 133, 0, 2},
        // 0 11111[0]11111[0]1 0 0 1 0 1 | 0 0000: two stuff bits up to BRS
        // (arbitration 19 + ACK 2 + EOF 7 + IFS 3 = 31); ESI and DLC are five
        // zeros, but a stuff bit after the last data bit is not sent:
        // 5 + CRC field 27 + CRC delimiter = 33 at the data rate.
        {"FD 0x7FF, no data, BRS", frame(0x7FF, {}, FrameFlag::Fdf | FrameFlag::Brs), 31, 33, 2},
        {"FD 0x123, 64 x AA, BRS", frame(0x123, Bytes(64, 0xAA), FrameFlag::Fdf | FrameFlag::Brs), 29, 551, 1},
        {"FD 0x123, 64 x AA, no BRS", frame(0x123, Bytes(64, 0xAA), FrameFlag::Fdf), 580, 0, 1},
        {"FD 0x123, 64 x 00, BRS", frame(0x123, Bytes(64, 0x00), FrameFlag::Fdf | FrameFlag::Brs), 29, 652, 102},
        {"FD 0x000, 12 x 00 (CRC-17), BRS", frame(0x000, Bytes(12, 0x00), FrameFlag::Fdf | FrameFlag::Brs), 31, 148,
         21},
        {"FD 0x123, 8 x 00, no BRS", frame(0x123, Bytes(8, 0x00), FrameFlag::Fdf), 139, 0, 13},
        {"FD extended 0x18DAF110, 64 x 00, BRS",
         frame(0x18DAF110, Bytes(64, 0x00), FrameFlag::Fdf | FrameFlag::Brs), 49, 652, 103},
    };
    for (const Case& tc : cases) {
        const WireBits b = wireBits(tc.frame);
        EXPECT_EQ(b.nominal, tc.nominal) << tc.what;
        EXPECT_EQ(b.data, tc.data) << tc.what;
        EXPECT_EQ(b.stuff, tc.stuff) << tc.what;
    }
    // Durations: nominal bits at the nominal rate, data bits at the data rate;
    // the time stamp is taken before the interframe space.
    const WireBits fd = wireBits(frame(0x7FF, {}, FrameFlag::Fdf | FrameFlag::Brs));
    EXPECT_EQ(wireNanos(fd, 500'000, 2'000'000), 31u * 2000 + 33u * 500);
    EXPECT_EQ(endOfFrameNanos(fd, 500'000, 2'000'000), 28u * 2000 + 33u * 500);
}

TEST(WireTimingBits, ArbitrationOrder)
{
    // Lower wins: identifier first; with the same base identifier the
    // standard frame (dominant RTR/RRS against the recessive SRR) wins.
    const CanFrame order[] = {frame(0x100, {}), frame(0x100 << 18, {}, FrameFlag::Extended),
                              frame((0x100 << 18) | 1, {}, FrameFlag::Extended), frame(0x101, {}),
                              frame(0x7FF, {})};
    for (size_t i = 0; i + 1 < std::size(order); ++i) {
        EXPECT_LT(arbitrationKey(order[i]), arbitrationKey(order[i + 1])) << i;
    }
    // FD and data length play no part.
    EXPECT_EQ(arbitrationKey(frame(0x123, Bytes(64, 0), FrameFlag::Fdf)), arbitrationKey(frame(0x123, {})));
}

namespace {

struct Recorder : CanEventSink {
    void canEvent(const CanEvent& e) override { events.push_back(e); }
    std::vector<CanEvent> events;
};

// Three nodes on one wire-timed wire at 500 kbit/s.
class WireTimed : public ::testing::Test {
protected:
    void SetUp() override
    {
        wire.setWireTiming(false, {"w"});
        wire.addDevice(1, {"w", "w", "w"});
        for (size_t i = 0; i < 3; ++i) {
            node[i] = wire.controller(1, i);
            wire.activate(*node[i]);
        }
        sink.events.clear();
    }

    // Moves the clock from deadline to deadline until the wire is idle.
    void settle()
    {
        for (int i = 0; i < 100000; ++i) {
            while (wire.runWire()) {
            }
            wire.runDue();
            const auto next = wire.nextDeadline();
            if (!next) {
                return;
            }
            clock.set(std::max(*next, clock.nowMicros()));
        }
        FAIL() << "wire never idle";
    }

    std::vector<CanEvent> of(uint8_t type, uint8_t bus) const
    {
        std::vector<CanEvent> out;
        for (const auto& e : sink.events) {
            if (e.type == type && e.bus == bus) {
                out.push_back(e);
            }
        }
        return out;
    }

    static uint64_t micros(const CanFrame& f, bool toEof)
    {
        const WireBits b = wireBits(f);
        return (toEof ? endOfFrameNanos(b, 500'000, 2'000'000) : wireNanos(b, 500'000, 2'000'000)) / 1000;
    }

    ManualClock clock;
    Recorder sink;
    CanWire wire{clock, sink};
    CanController* node[3] = {};
};

} // namespace

TEST_F(WireTimed, ArbitrationAndOrderOfEachNode)
{
    clock.set(1000);
    // Node 0 queues 0x300 then 0x050 (its own order holds: 0x300 first, even
    // though 0x050 would win); node 1 0x200; node 2 an extended frame with the
    // base identifier 0x200, which loses to node 1's standard frame.
    ASSERT_EQ(wire.send(*node[0], frame(0x300, {1})), Status::Ok);
    ASSERT_EQ(wire.send(*node[0], frame(0x050, {2})), Status::Ok);
    ASSERT_EQ(wire.send(*node[1], frame(0x200, {3})), Status::Ok);
    ASSERT_EQ(wire.send(*node[2], frame(0x200 << 18, {4}, FrameFlag::Extended)), Status::Ok);
    EXPECT_TRUE(sink.events.empty()) << "nothing is on the wire before its time";
    settle();

    std::vector<uint32_t> sequence;
    for (const auto& e : sink.events) {
        if (e.type == CanEventType::Confirm) {
            sequence.push_back(e.frame.id);
        }
    }
    EXPECT_EQ(sequence, (std::vector<uint32_t>{0x200, 0x200 << 18, 0x300, 0x050}));

    // Back to back: each frame starts when the previous one's interframe
    // space ends; its confirmation and receptions are stamped at its end of
    // frame.
    uint64_t start = 1000;
    for (const auto& e : sink.events) {
        if (e.type != CanEventType::Confirm) {
            continue;
        }
        EXPECT_EQ(e.timestamp, start + micros(e.frame, true)) << std::hex << e.frame.id;
        for (const auto& r : sink.events) {
            if (r.type == CanEventType::Receive && r.frame.id == e.frame.id) {
                EXPECT_EQ(r.timestamp, e.timestamp);
            }
        }
        start += micros(e.frame, false);
    }
    // Wire busy from 1000 us on without a gap: bus load is the share of it
    // in the last second.
    const uint64_t busy = start - 1000;
    EXPECT_EQ(wire.busLoad(*node[0]), (busy * 100 + 500'000) / 1'000'000);
}

TEST_F(WireTimed, SendingLaterWaitsForTheWire)
{
    const CanFrame big = frame(0x400, Bytes(8, 0x00));
    ASSERT_EQ(wire.send(*node[0], big), Status::Ok);
    ASSERT_TRUE(wire.runWire() == false); // started, not through
    // 20 us later a higher-priority frame comes: it waits for the wire.
    clock.set(20);
    ASSERT_EQ(wire.send(*node[1], frame(0x001, {})), Status::Ok);
    settle();
    const auto first = of(CanEventType::Confirm, 0);
    const auto second = of(CanEventType::Confirm, 1);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(first[0].timestamp, micros(big, true));
    EXPECT_EQ(second[0].timestamp, micros(big, false) + micros(frame(0x001, {}), true));

    // A frame nobody acknowledges takes its wire time and then fails.
    wire.deactivate(*node[1]);
    wire.deactivate(*node[2]);
    sink.events.clear();
    const uint64_t at = clock.nowMicros();
    ASSERT_EQ(wire.send(*node[0], big), Status::Ok);
    settle();
    const auto errors = of(CanEventType::BusError, 0);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].busError, BusError::Ack);
    EXPECT_EQ(errors[0].timestamp, at + micros(big, true));
    EXPECT_TRUE(of(CanEventType::Confirm, 0).empty());
}

TEST_F(WireTimed, PeriodicFramesKeepTheirScheduleAndQueueIsBounded)
{
    // A slot every 1 ms: each frame starts on its due time, however late the
    // wire is run.
    ASSERT_EQ(wire.setPeriodic(*node[0], 0, 1, 1, frame(0x10, {1, 2})), Status::Ok);
    for (int i = 0; i < 5; ++i) {
        clock.set(i * 1000 + 700); // late by 700 us
        wire.runDue();
        while (wire.runWire()) {
        }
    }
    const auto sent = of(CanEventType::Confirm, 0);
    ASSERT_EQ(sent.size(), 5u);
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].timestamp, i * 1000 + micros(sent[i].frame, true)) << i;
    }
    wire.setPeriodic(*node[0], 0, 0, 0, {});

    // A node holds a bounded number of frames for the wire.
    size_t accepted = 0;
    while (wire.send(*node[2], frame(0x7FF, {})) == Status::Ok && accepted <= kTxQueueFrames) {
        ++accepted;
    }
    EXPECT_EQ(accepted, kTxQueueFrames);
}

TEST(WireTimedFlags, InstantStaysDefault)
{
    ManualClock clock;
    Recorder sink;
    CanWire wire{clock, sink};
    wire.setWireTiming(false, {"other"});
    wire.addDevice(1, {"w", "w"});
    wire.activate(*wire.controller(1, 0));
    wire.activate(*wire.controller(1, 1));
    sink.events.clear();
    clock.set(5);
    ASSERT_EQ(wire.send(*wire.controller(1, 0), frame(0x123, {1})), Status::Ok);
    ASSERT_EQ(sink.events.size(), 2u) << "delivered and confirmed at once";
    EXPECT_EQ(sink.events[0].timestamp, 5u);
    EXPECT_FALSE(wire.nextDeadline());
}

namespace {

// A tester (logical channel 0 on bus 0) and an ECU (logical channel 1 on bus
// 1) of one device whose two buses share a wire-timed wire at 500 kbit/s.
class DoCanOnTimedWire : public ::testing::Test, public CanEventSink, public DoCanEventSink {
protected:
    DoCanOnTimedWire()
        : device(1, defaultDevice())
    {
        wire.setWireTiming(true, {});
        wire.addDevice(1, device.config.networks);
        engine.addDevice(device);
        for (uint8_t bus = 0; bus < 2; ++bus) {
            wire.activate(*wire.controller(1, bus));
            device.docanActive[bus] = 1;
        }
        configure(0, 0, 0x03, 0x7E0, 0x7E8);
        configure(1, 1, 0x01, 0x7E8, 0x7E0);
    }

    void configure(uint8_t lc, uint8_t bus, uint8_t flags, uint32_t source, uint32_t destination)
    {
        LogicalChannel& c = device.logicalChannels[lc];
        c.configured = true;
        c.bus = bus;
        c.flags = flags;
        c.sourceId = source;
        c.destinationId = destination;
    }

    void canEvent(const CanEvent& e) override
    {
        if (!engine.canEvent(e)) {
            can.push_back(e);
        }
    }
    void docanEvent(const DoCanEvent& e) override { docan.push_back(e); }

    // The service's loop: engine, wire, and the clock moved to each deadline.
    void run()
    {
        for (int i = 0; i < 1'000'000; ++i) {
            engine.runDue();
            while (wire.runWire()) {
                engine.runDue();
            }
            wire.runDue();
            auto next = wire.nextDeadline();
            if (auto e = engine.nextDeadline(); e && (!next || *e < *next)) {
                next = e;
            }
            if (!next) {
                return;
            }
            clock.set(std::max(*next, clock.nowMicros()));
        }
        FAIL() << "never idle";
    }

    ManualClock clock;
    DeviceState device;
    CanWire wire{clock, *this};
    IsoTp engine{clock, wire, *this};
    std::vector<CanEvent> can;
    std::vector<DoCanEvent> docan;
};

} // namespace

TEST_F(DoCanOnTimedWire, FramesFollowTheWireAndTheSeparationTime)
{
    struct Case {
        uint8_t stMin;      // raw value the receiver asks for
        uint64_t gapMicros; // from one consecutive frame's end of frame to the next one's start
    };
    const Case cases[] = {{0x00, 6}, {0xF5, 500}, {0x02, 2000}}; // 0: just the interframe space (3 bits)
    for (const Case& tc : cases) {
        device.logicalChannels[1].parameters[2] = tc.stMin;
        docan.clear();
        Bytes message(4095);
        for (size_t i = 0; i < message.size(); ++i) {
            message[i] = static_cast<uint8_t>(i * 7);
        }
        ASSERT_EQ(engine.send(1, 0, message), Status::Ok);
        run();

        // Every frame of the transfer, in wire order: the tester's first and
        // consecutive frames, the ECU's flow control.
        std::vector<DoCanEvent> frames;
        size_t completes = 0;
        for (const auto& e : docan) {
            ASSERT_NE(e.type, DoCanEventType::Error) << "error " << int(e.error);
            const bool wireFrame = e.lc == 0 ? e.type != DoCanEventType::ControlFrame
                                             : e.type == DoCanEventType::ReceiveOffset + DoCanEventType::ControlFrame;
            if (e.hasFrame && wireFrame) {
                frames.push_back(e);
            }
            completes += e.type == DoCanEventType::Complete || e.type == DoCanEventType::ReceiveOffset + DoCanEventType::Complete;
        }
        ASSERT_EQ(completes, 2u);
        ASSERT_EQ(frames.size(), 1 + 1 + 585u); // first frame, flow control, 585 consecutive frames
        for (size_t k = 1; k < frames.size(); ++k) {
            const uint64_t eof = endOfFrameNanos(wireBits(frames[k].frame), 500'000, 2'000'000) / 1000;
            // The flow control and the first consecutive frame follow at once.
            const uint64_t gap = k <= 2 ? 6 : tc.gapMicros;
            ASSERT_EQ(frames[k].timestamp - frames[k - 1].timestamp, gap + eof)
                << "frame " << k << " STmin " << int(tc.stMin);
        }
    }
}

TEST(WireTimedFlags, ConfigKeyPerNetwork)
{
    ServiceConfig c;
    std::string error;
    const std::string devices = R"("devices": [{"productNumber": "A", "serialNumber": "1"}])";
    ASSERT_TRUE(parseConfig("{" + devices + R"(, "networks": [
        {"name": "slow", "timing": "wire", "buses": [{"product": "A", "serial": "1", "bus": 0}]},
        {"name": "fast", "timing": "instant", "buses": [{"product": "A", "serial": "1", "bus": 1}]}]})",
                            c, error))
        << error;
    EXPECT_EQ(c.wireNetworks, (std::set<std::string>{"net:slow"}));
    EXPECT_FALSE(c.wireTimingAll);
    EXPECT_FALSE(parseConfig("{" + devices + R"(, "networks": [{"name": "n", "timing": "real", "buses": []}]})", c,
                             error));
    EXPECT_NE(error.find("timing"), std::string::npos) << error;
}
