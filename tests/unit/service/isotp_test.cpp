// The DoCAN transport engine on the CAN wire model, with a clock the test
// drives: segmentation, flow control, separation times, time-outs and the
// events each side reports; and the encoding of those events per card
// protocol.

#include <gtest/gtest.h>

#include <map>

#include "bus.h"
#include "isotp.h"

using namespace velmora;

namespace {

constexpr uint8_t kTx = 0; // transmitting logical channel, on bus 0
constexpr uint8_t kRx = 1; // receiving logical channel, on bus 1

Bytes pattern(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<uint8_t>(i * 7 + i / 251);
    }
    return b;
}

// Rebuilds messages from the events of one logical channel the way the
// library does: first segment restarts, next segments append, a complete
// event appends and delivers.
struct Reassembly {
    Bytes pending;
    std::vector<Bytes> messages;

    void feed(const DoCanEvent& e)
    {
        const uint8_t role = e.type > 5 ? e.type - 5 : e.type;
        if (role == DoCanEventType::Error) {
            pending.clear(); // the library drops a failed message
        }
        if (role == DoCanEventType::ControlFrame || role == DoCanEventType::Error) {
            return;
        }
        ASSERT_TRUE(e.hasFrame);
        ASSERT_LE(size_t{e.offset} + e.length, e.frame.data.size()) << "slice beyond the frame";
        if (role == DoCanEventType::FirstSegment) {
            pending.clear();
        }
        pending.insert(pending.end(), e.frame.data.begin() + e.offset, e.frame.data.begin() + e.offset + e.length);
        if (role == DoCanEventType::Complete) {
            messages.push_back(std::move(pending));
            pending.clear();
        }
    }
};

// One device with two buses on one wire, 8 logical channels, both buses and
// DoCAN on them active. Frames the engine does not take are recorded as
// plain CAN events.
class IsoTpTest : public ::testing::Test, public CanEventSink, public DoCanEventSink {
protected:
    IsoTpTest()
        : device(1, defaultDevice())
    {
        wire.addDevice(1, device.config.networks);
        engine.addDevice(device);
        for (uint8_t bus = 0; bus < 2; ++bus) {
            wire.activate(*wire.controller(1, bus));
            device.docanActive[bus] = 1;
        }
        can.clear();
        // A tester on bus 0 sends on 0x7E0 and listens on 0x7E8; the ECU on
        // bus 1 the other way round.
        configure(kTx, 0, 0x03, 0x7E0, 0x7E8);
        configure(kRx, 1, 0x01, 0x7E8, 0x7E0);
    }

    void canEvent(const CanEvent& e) override
    {
        if (!engine.canEvent(e)) {
            can.push_back(e);
        }
    }
    void docanEvent(const DoCanEvent& e) override { docan.push_back(e); }

    LogicalChannel& configure(uint8_t lc, uint8_t bus, uint8_t flags, uint32_t source, uint32_t destination,
                              uint8_t sourceExt = 0, uint8_t destinationExt = 0)
    {
        LogicalChannel& c = device.logicalChannels[lc];
        c.configured = (flags & 1) != 0;
        c.bus = bus;
        c.flags = flags;
        c.sourceId = source;
        c.destinationId = destination;
        c.sourceExtension = sourceExt;
        c.destinationExtension = destinationExt;
        return c;
    }
    void param(uint8_t lc, int selector, uint8_t value) { device.logicalChannels[lc].parameters[selector] = value; }

    // Runs the engine until nothing is left to do, moving the clock to each
    // deadline (bounded, so a fault cannot hang the test).
    void run(uint64_t horizonMicros = 60'000'000)
    {
        const uint64_t end = clock.nowMicros() + horizonMicros;
        for (int i = 0; i < 10'000'000; ++i) {
            if (engine.runDue()) {
                continue;
            }
            const auto next = engine.nextDeadline();
            if (!next || *next > end) {
                return;
            }
            clock.set(std::max(*next, clock.nowMicros()));
        }
        FAIL() << "engine never became idle";
    }

    std::vector<DoCanEvent> of(uint8_t lc) const
    {
        std::vector<DoCanEvent> out;
        for (const auto& e : docan) {
            if (e.lc == lc) {
                out.push_back(e);
            }
        }
        return out;
    }
    std::vector<uint8_t> types(uint8_t lc) const
    {
        std::vector<uint8_t> out;
        for (const auto& e : of(lc)) {
            out.push_back(e.type);
        }
        return out;
    }
    Reassembly reassemble(uint8_t lc) const
    {
        Reassembly r;
        for (const auto& e : of(lc)) {
            r.feed(e);
        }
        return r;
    }
    // Frames reported as plain CAN events (on one bus, or on any).
    std::vector<CanFrame> plainFrames(int bus = -1) const
    {
        std::vector<CanFrame> out;
        for (const auto& e : can) {
            if ((e.type == CanEventType::Receive || e.type == CanEventType::Confirm) && (bus < 0 || e.bus == bus)) {
                out.push_back(e.frame);
            }
        }
        return out;
    }
    const DoCanEvent* error(uint8_t lc) const
    {
        for (const auto& e : docan) {
            if (e.lc == lc && (e.type == 5 || e.type == 10)) {
                return &e;
            }
        }
        return nullptr;
    }

    CanFrame outside(uint32_t id, Bytes data, uint8_t flags = 0)
    {
        CanFrame f;
        f.id = id;
        f.flags = static_cast<uint8_t>(FrameFlag::Data | flags);
        f.data = std::move(data);
        return f;
    }
    // A frame from a node outside the device, on bus 0's wire.
    void inject(const CanFrame& f) { ASSERT_EQ(wire.inject(*wire.controller(1, 0), f), Status::Ok); }

    ManualClock clock;
    CanWire wire{clock, *this};
    IsoTp engine{clock, wire, *this};
    DeviceState device;
    std::vector<CanEvent> can;
    std::vector<DoCanEvent> docan;
};

// ---------------------------------------------------------------- segmentation

TEST_F(IsoTpTest, SingleFramesInEveryForm)
{
    struct Case {
        const char* what;
        size_t length;
        uint8_t txDl;
        bool extension;
        Bytes pci;        // protocol control bytes after the extension byte
        size_t frameSize; // data length on the wire
        bool fd;
    };
    const Case cases[] = {
        {"classic, 7 bytes", 7, 8, false, {0x07}, 8, false},
        {"classic, one byte, padded", 1, 8, false, {0x01}, 8, false},
        {"extended addressing, 6 bytes", 6, 8, true, {0x06}, 8, false},
        {"FD, short form in an 8-byte frame", 5, 64, false, {0x05}, 8, true},
        {"FD, escape form", 62, 64, false, {0x00, 62}, 64, true},
        {"FD, escape form padded to 20", 15, 24, true, {0x00, 15}, 20, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        docan.clear();
        can.clear();
        param(kTx, 0, c.txDl);
        const uint8_t flags = c.extension ? 0x08 : 0;
        configure(kTx, 0, 0x03 | flags, 0x7E0, 0x7E8, 0xA1, 0xB2);
        configure(kRx, 1, 0x01 | flags, 0x7E8, 0x7E0, 0xB2, 0xA1);
        const Bytes message = pattern(c.length);
        ASSERT_EQ(engine.send(1, kTx, message), Status::Ok);
        run();

        EXPECT_EQ(types(kTx), std::vector<uint8_t>{1});
        EXPECT_EQ(types(kRx), std::vector<uint8_t>{6});
        const DoCanEvent rx = of(kRx).at(0);
        EXPECT_EQ(rx.bus, 1);
        EXPECT_EQ(rx.frame.id, 0x7E0u);
        EXPECT_EQ(rx.frame.fd(), c.fd);
        ASSERT_EQ(rx.frame.data.size(), c.frameSize);
        const size_t at = c.extension ? 1 : 0;
        if (c.extension) {
            EXPECT_EQ(rx.frame.data[0], 0xA1);
        }
        EXPECT_EQ(Bytes(rx.frame.data.begin() + at, rx.frame.data.begin() + at + c.pci.size()), c.pci);
        EXPECT_EQ(rx.frame.data.back(), c.length + at + c.pci.size() < c.frameSize ? 0xCC : message.back());
        EXPECT_EQ(reassemble(kRx).messages, std::vector<Bytes>{message});
        EXPECT_EQ(reassemble(kTx).messages, std::vector<Bytes>{message});
        EXPECT_TRUE(plainFrames().empty());
    }
}

TEST_F(IsoTpTest, SegmentedMessagesArriveWholeOnBothSides)
{
    struct Case {
        const char* what;
        size_t length;
        uint8_t txDl;
        uint8_t flags;  // addressing flags of both logical channels
        Bytes firstPci; // the first frame's protocol control bytes
        size_t frames;  // first plus consecutive frames
    };
    const Case cases[] = {
        {"classic, 8 bytes", 8, 8, 0, {0x10, 0x08}, 2},
        {"classic, 20 bytes", 20, 8, 0, {0x10, 0x14}, 3},
        {"classic, 4095 bytes", 4095, 8, 0, {0x1F, 0xFF}, 1 + (4095 - 6 + 6) / 7},
        {"classic escape, 5000 bytes", 5000, 8, 0, {0x10, 0x00, 0x00, 0x00, 0x13, 0x88}, 1 + (5000 - 2 + 6) / 7},
        {"29-bit, mixed addressing", 300, 8, 0x0C, {0x11, 0x2C}, 1 + (300 - 5 + 5) / 6},
        {"FD 64, 4096 bytes (escape)", 4096, 64, 0, {0x10, 0x00, 0x00, 0x00, 0x10, 0x00}, 1 + (4096 - 58 + 62) / 63},
        {"FD 16, 100 bytes", 100, 16, 0, {0x10, 0x64}, 1 + (100 - 14 + 14) / 15},
        {"FD 64, 1 MiB", 1u << 20, 64, 0, {0x10, 0x00, 0x00, 0x10, 0x00, 0x00}, 1 + ((1u << 20) - 58 + 62) / 63},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        docan.clear();
        can.clear();
        param(kTx, 0, c.txDl);
        configure(kTx, 0, 0x03 | c.flags, 0x18DA10F1, 0x18DAF110, 0x55, 0x66);
        configure(kRx, 1, 0x01 | c.flags, 0x18DAF110, 0x18DA10F1, 0x66, 0x55);
        const Bytes message = pattern(c.length);
        ASSERT_EQ(engine.send(1, kTx, message), Status::Ok);
        run();

        const auto rxEvents = of(kRx);
        const auto txEvents = of(kTx);
        ASSERT_FALSE(rxEvents.empty());
        const bool extended = (c.flags & 0x04) != 0;
        const size_t at = (c.flags & 0x08) != 0 ? 1 : 0;
        // The first frame: announced length in its PCI and in the event.
        const DoCanEvent& first = rxEvents.at(0);
        ASSERT_EQ(first.type, 7);
        EXPECT_EQ(first.value, c.length);
        EXPECT_EQ(first.frame.id, extended ? 0x18DA10F1u : (0x18DA10F1u & 0x7FF));
        EXPECT_EQ(first.frame.extended(), extended);
        EXPECT_EQ(first.frame.data.size(), c.txDl);
        EXPECT_EQ(Bytes(first.frame.data.begin() + at, first.frame.data.begin() + at + c.firstPci.size()), c.firstPci);

        // Consecutive frames number 1, 2, ... 15, 0, 1 ...
        size_t frames = 0;
        uint8_t sn = 1;
        for (const auto& e : rxEvents) {
            if (e.type == 9 || (e.type == 6 && frames > 0)) {
                ASSERT_EQ(e.frame.data[at], 0x20 | sn) << "frame " << frames;
                sn = static_cast<uint8_t>((sn + 1) & 0x0F);
            }
            if (e.type == 7 || e.type == 9 || e.type == 6) {
                ++frames;
            }
        }
        EXPECT_EQ(frames, c.frames);
        EXPECT_EQ(rxEvents.back().type, 6);
        EXPECT_EQ(txEvents.back().type, 1);
        EXPECT_EQ(reassemble(kRx).messages, std::vector<Bytes>{message});
        EXPECT_EQ(reassemble(kTx).messages, std::vector<Bytes>{message});
        EXPECT_EQ(error(kTx), nullptr);
        EXPECT_EQ(error(kRx), nullptr);
        EXPECT_TRUE(plainFrames().empty());
        EXPECT_FALSE(engine.busy(1, kTx));
        EXPECT_FALSE(engine.busy(1, kRx));
    }
}

TEST_F(IsoTpTest, QueuedMessagesFollowEachOther)
{
    const Bytes a = pattern(100), b = pattern(3), c = pattern(40);
    for (const Bytes* m : {&a, &b, &c}) {
        ASSERT_EQ(engine.send(1, kTx, *m), Status::Ok);
    }
    EXPECT_TRUE(engine.busy(1, kTx));
    run();
    EXPECT_EQ(reassemble(kRx).messages, (std::vector<Bytes>{a, b, c}));
    EXPECT_EQ(reassemble(kTx).messages, (std::vector<Bytes>{a, b, c}));
}

TEST_F(IsoTpTest, SendRefusesWhatCannotGo)
{
    EXPECT_EQ(engine.send(1, kTx, {}), Status::InvalidParameter);
    EXPECT_EQ(engine.send(1, 8, pattern(3)), Status::InvalidParameter);
    EXPECT_EQ(engine.send(1, kTx, Bytes(kMaxDoCanMessage + 1)), Status::InvalidParameter);
    EXPECT_EQ(engine.send(1, kRx, pattern(3)), Status::NotActivated); // a receiver
    device.docanActive[0] = 0;
    EXPECT_EQ(engine.send(1, kTx, pattern(3)), Status::NotActivated);
    device.docanActive[0] = 1;
    wire.deactivate(*wire.controller(1, 0));
    EXPECT_EQ(engine.send(1, kTx, pattern(3)), Status::NotActivated);
    wire.activate(*wire.controller(1, 0));
    for (size_t i = 0; i < kMaxQueuedMessages; ++i) {
        ASSERT_EQ(engine.send(1, kTx, pattern(3)), Status::Ok);
    }
    EXPECT_EQ(engine.send(1, kTx, pattern(3)), Status::BusyOrOff);
}

// What the transmitters of all logical channels hold together counts in the
// service's memory budget: past it a send is refused like one to a full
// queue, and what is sent, ended or forgotten is given back.
TEST_F(IsoTpTest, TransmitQueuesAreCountedInTheMemoryBudget)
{
    struct Budget : MemoryBudget {
        bool take(size_t bytes) override
        {
            if (used + bytes > 3u << 20) {
                return false;
            }
            used += bytes;
            return true;
        }
        void give(size_t bytes) override { used -= bytes; }
        size_t used = 0;
    } budget;
    engine.setBudget(&budget);
    for (uint8_t lc = 2; lc < 6; ++lc) {
        configure(lc, 0, 0x03, 0x700 + lc, 0x710 + lc); // nobody answers their flow control
    }
    const Bytes large(kMaxDoCanMessage, 0x11);
    for (uint8_t lc = 2; lc < 5; ++lc) {
        ASSERT_EQ(engine.send(1, lc, large), Status::Ok) << int(lc);
    }
    EXPECT_EQ(engine.send(1, 5, large), Status::BusyOrOff) << "beyond the budget";
    EXPECT_EQ(budget.used, 3 * kMaxDoCanMessage);
    engine.abort(1, 2);
    EXPECT_EQ(budget.used, 2 * kMaxDoCanMessage);
    EXPECT_EQ(engine.send(1, 5, large), Status::Ok);

    // A message that goes through is given back once sent.
    const Bytes a = pattern(100);
    ASSERT_EQ(engine.send(1, kTx, pattern(3)), Status::BusyOrOff);
    engine.abort(1, 3);
    ASSERT_EQ(engine.send(1, kTx, a), Status::Ok);
    run(1000);
    EXPECT_EQ(reassemble(kRx).messages, std::vector<Bytes>{a});
    EXPECT_EQ(budget.used, 2 * kMaxDoCanMessage);
    engine.removeDevice(1);
    EXPECT_EQ(budget.used, 0u);
}

// ---------------------------------------------------------------- flow control

TEST_F(IsoTpTest, BlockSizeAndSeparationTimeOfTheReceiverAreHonoured)
{
    struct Case {
        uint8_t stMin;
        uint64_t gap; // microseconds
    };
    const Case cases[] = {{0x00, 0}, {0x0A, 10'000}, {0x7F, 127'000}, {0xF1, 100}, {0xF5, 500}, {0xF9, 900}, {0x80, 127'000}, {0xFA, 127'000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "STmin 0x" << std::hex << int(c.stMin));
        docan.clear();
        param(kRx, 3, 3);                         // BS
        param(kRx, 2, c.stMin);                   // STmin
        const Bytes message = pattern(6 + 7 * 7); // first frame and 7 consecutive frames
        ASSERT_EQ(engine.send(1, kTx, message), Status::Ok);
        run();
        ASSERT_EQ(reassemble(kRx).messages, std::vector<Bytes>{message});

        // Flow controls after the first frame and after each block of 3.
        std::vector<uint64_t> consecutive;
        size_t flows = 0;
        for (const auto& e : of(kTx)) {
            if (e.type == 3) {
                ++flows;
                EXPECT_EQ(e.frame.id, 0x7E8u);
                EXPECT_EQ(Bytes(e.frame.data.begin(), e.frame.data.begin() + 3), (Bytes{0x30, 3, c.stMin}));
            } else if (e.type == 4 || e.type == 1) {
                consecutive.push_back(e.timestamp);
            }
        }
        EXPECT_EQ(flows, 3u);
        EXPECT_EQ(types(kTx), (std::vector<uint8_t>{2, 3, 4, 4, 4, 3, 4, 4, 4, 3, 1}));
        EXPECT_EQ(types(kRx), (std::vector<uint8_t>{7, 8, 9, 9, 9, 8, 9, 9, 9, 8, 6}));
        ASSERT_EQ(consecutive.size(), 7u);
        // Every gap between consecutive frames, across flow controls too.
        for (size_t i = 1; i < consecutive.size(); ++i) {
            EXPECT_EQ(consecutive[i] - consecutive[i - 1], c.gap) << "gap " << i;
        }
        clock.advance(1'000'000);
    }
}

TEST_F(IsoTpTest, WaitFlowControlRestartsTheSendersTimer)
{
    // Two WAITs 10 ms apart hold the sender 20 ms, beyond its 15 ms N_Bs:
    // the transfer survives only because each WAIT restarts it.
    device.logicalChannels[kTx].timing[2] = 15;
    ASSERT_TRUE(engine.forceWait(1, kRx, 2));
    const Bytes message = pattern(30);
    ASSERT_EQ(engine.send(1, kTx, message), Status::Ok);
    const uint64_t start = clock.nowMicros();
    run();
    EXPECT_EQ(types(kRx), (std::vector<uint8_t>{7, 8, 8, 8, 9, 9, 9, 6}));
    std::vector<uint8_t> statuses;
    for (const auto& e : of(kTx)) {
        if (e.type == 3) {
            statuses.push_back(e.frame.data[0]);
        }
    }
    EXPECT_EQ(statuses, (Bytes{0x31, 0x31, 0x30}));
    EXPECT_EQ(of(kTx).back().timestamp - start, 2 * kWaitRepeatMicros);
    EXPECT_EQ(reassemble(kRx).messages, std::vector<Bytes>{message});

    // With N_Bs below the WAIT interval, the sender gives up.
    docan.clear();
    device.logicalChannels[kTx].timing[2] = 5;
    ASSERT_TRUE(engine.forceWait(1, kRx, 1));
    ASSERT_EQ(engine.send(1, kTx, message), Status::Ok);
    run();
    ASSERT_NE(error(kTx), nullptr);
    EXPECT_EQ(error(kTx)->error, DoCanError::TimeoutBs);
    EXPECT_EQ(error(kTx)->type, 5);
}

TEST_F(IsoTpTest, OverflowEndsTheTransferOnBothSides)
{
    ASSERT_TRUE(engine.forceOverflow(1, kRx, 1));
    ASSERT_EQ(engine.send(1, kTx, pattern(100)), Status::Ok);
    run();
    EXPECT_EQ(types(kTx), (std::vector<uint8_t>{2, 3, 5}));
    EXPECT_EQ(of(kTx)[1].frame.data[0], 0x32);
    EXPECT_EQ(error(kTx)->error, DoCanError::Overflow);
    EXPECT_EQ(types(kRx), (std::vector<uint8_t>{8, 10}));
    EXPECT_EQ(error(kRx)->error, DoCanError::Overflow);
    // The refused first frame reached bus 1 as a plain frame.
    ASSERT_EQ(plainFrames().size(), 1u);
    EXPECT_EQ(plainFrames(1).at(0).data[0], 0x10);
    EXPECT_TRUE(reassemble(kRx).messages.empty());

    // A first frame announcing more than the largest message is refused too.
    docan.clear();
    inject(outside(0x7E0, {0x10, 0x00, 0x00, 0x10, 0x00, 0x01, 1, 2}));
    run();
    EXPECT_EQ(types(kRx), (std::vector<uint8_t>{8, 10}));
    EXPECT_EQ(of(kRx)[0].frame.data, (Bytes{0x32, 0, 0, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC}));

    // A second first frame before the refusal went out replaces it; no
    // message was started, so none is reported as interrupted.
    docan.clear();
    ASSERT_TRUE(engine.forceOverflow(1, kRx, 2));
    inject(outside(0x7E0, {0x10, 20, 1, 2, 3, 4, 5, 6}));
    inject(outside(0x7E0, {0x10, 20, 1, 2, 3, 4, 5, 6}));
    run();
    EXPECT_EQ(types(kRx), (std::vector<uint8_t>{8, 10}));
}

TEST_F(IsoTpTest, InvalidFlowStatusEndsTheTransfer)
{
    device.logicalChannels[kRx].configured = false; // the test answers itself
    ASSERT_EQ(engine.send(1, kTx, pattern(20)), Status::Ok);
    run(1000);
    ASSERT_EQ(types(kTx), std::vector<uint8_t>{2});
    inject(outside(0x7E8, {0x35, 0, 0}));
    EXPECT_EQ(types(kTx), (std::vector<uint8_t>{2, 3, 5}));
    EXPECT_EQ(error(kTx)->error, DoCanError::InvalidFlow);
}

// ---------------------------------------------------------------- time-outs and protocol errors

TEST_F(IsoTpTest, EachTimeoutEndsItsTransfer)
{
    struct Case {
        const char* what;
        uint8_t lc;
        uint8_t error;
        uint64_t after; // from the start
    };
    // Timing values: 1 = N_As 30 ms, 2 = N_Bs 40 ms, 3 = N_Cr 50 ms.
    for (uint8_t lc : {kTx, kRx}) {
        device.logicalChannels[lc].timing = {0, 30, 40, 50};
    }
    const Case cases[] = {
        {"no node acknowledges the first frame: N_As", kTx, DoCanError::TimeoutA, 30'000},
        {"no flow control after the first frame: N_Bs", kTx, DoCanError::TimeoutBs, 40'000},
        {"no consecutive frame after the flow control: N_Cr", kRx, DoCanError::TimeoutCr, 50'000},
        {"nobody acknowledges the flow control: N_Ar", kRx, DoCanError::TimeoutA, 30'000},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        docan.clear();
        wire.activate(*wire.controller(1, 0));
        wire.activate(*wire.controller(1, 1));
        device.logicalChannels[kRx].configured = true;
        const uint64_t start = clock.nowMicros();
        switch (i) {
        case 0: // bus 1 off the wire: nobody acknowledges bus 0's frames
            wire.deactivate(*wire.controller(1, 1));
            ASSERT_EQ(engine.send(1, kTx, pattern(20)), Status::Ok);
            break;
        case 1: // bus 1 acknowledges, but no logical channel answers
            device.logicalChannels[kRx].configured = false;
            ASSERT_EQ(engine.send(1, kTx, pattern(20)), Status::Ok);
            break;
        case 2: // an outside sender stops after its first frame
            inject(outside(0x7E0, {0x10, 20, 1, 2, 3, 4, 5, 6}));
            break;
        case 3: // bus 0 inactive: the outside sender's first frame still reaches
            // bus 1, whose flow control nobody acknowledges
            wire.deactivate(*wire.controller(1, 0));
            ASSERT_EQ(wire.inject(*wire.controller(1, 1), outside(0x7E0, {0x10, 20, 1, 2, 3, 4, 5, 6})), Status::Ok);
            break;
        }
        run();
        const DoCanEvent* e = error(c.lc);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->type, c.lc == kTx ? 5 : 10);
        EXPECT_EQ(e->error, c.error);
        EXPECT_EQ(e->timestamp - start, c.after);
        EXPECT_FALSE(engine.busy(1, c.lc));
        EXPECT_FALSE(reassemble(c.lc).messages.size() > 0);
        clock.advance(1'000'000);
    }
}

TEST_F(IsoTpTest, ReceiverErrorsAndStrayFrames)
{
    // A wrong sequence number ends the reception; the frame stays plain.
    inject(outside(0x7E0, {0x10, 20, 1, 2, 3, 4, 5, 6}));
    run(1000);
    inject(outside(0x7E0, {0x22, 7, 8, 9, 10, 11, 12, 13}));
    EXPECT_EQ(types(kRx), (std::vector<uint8_t>{7, 8, 10}));
    EXPECT_EQ(error(kRx)->error, DoCanError::WrongSequence);
    ASSERT_EQ(plainFrames(1).size(), 1u);
    EXPECT_EQ(plainFrames(1)[0].data[0], 0x22);

    // A consecutive frame nobody waits for is a plain frame.
    can.clear();
    inject(outside(0x7E0, {0x21, 7, 8, 9, 10, 11, 12, 13}));
    EXPECT_EQ(plainFrames(1).size(), 1u);

    // A single frame during a reception: the interrupted message ends with
    // an error, the new one is delivered.
    docan.clear();
    inject(outside(0x7E0, {0x10, 20, 1, 2, 3, 4, 5, 6}));
    run(1000);
    inject(outside(0x7E0, {0x03, 0xAA, 0xBB, 0xCC}));
    EXPECT_EQ(types(kRx), (std::vector<uint8_t>{7, 8, 10, 6}));
    EXPECT_EQ(error(kRx)->error, DoCanError::Unexpected);
    EXPECT_EQ(reassemble(kRx).messages, std::vector<Bytes>{(Bytes{0xAA, 0xBB, 0xCC})});

    // Other identifiers, and frames on a bus without DoCAN, are plain.
    can.clear();
    inject(outside(0x7E1, {0x02, 1, 2}));
    device.docanActive[1] = 0;
    inject(outside(0x7E0, {0x02, 1, 2}));
    EXPECT_EQ(plainFrames(1).size(), 2u);
}

TEST_F(IsoTpTest, FirstFrameOfASingleFramesLengthIsIgnored)
{
    // A first frame must announce more than a single frame of its frame
    // length could carry: 7 bytes in 8-byte frames (6 behind an extension
    // byte), TxDL - 2 in longer CAN FD frames (TxDL - 3). One byte fewer is
    // ignored: no flow control, no event, the frame stays a plain one.
    struct Case {
        const char* what;
        bool extension;
        size_t frameSize;
        bool fd;
        bool escape; // the 32-bit length form
        uint32_t largestIgnored;
    };
    const Case cases[] = {
        {"classic, normal addressing", false, 8, false, false, 7},
        {"classic, extension byte", true, 8, false, false, 6},
        {"classic, escape form", false, 8, false, true, 7},
        {"CAN FD frame of 8 bytes", false, 8, true, false, 7},
        {"CAN FD, TxDL 12", false, 12, true, false, 10},
        {"CAN FD, TxDL 12, extension byte", true, 12, true, false, 9},
        {"CAN FD, TxDL 64", false, 64, true, false, 62},
        {"CAN FD, TxDL 64, extension byte", true, 64, true, true, 61},
    };
    for (const Case& c : cases) {
        for (const uint32_t length : {c.largestIgnored - 5, c.largestIgnored, c.largestIgnored + 1}) {
            SCOPED_TRACE(std::string(c.what) + ", announcing " + std::to_string(length));
            engine.abortAll(1);
            docan.clear();
            can.clear();
            configure(kRx, 1, c.extension ? 0x09 : 0x01, 0x7E8, 0x7E0, 0xB2, 0xA1);
            Bytes data;
            if (c.extension) {
                data.push_back(0xA1);
            }
            if (c.escape) {
                data.insert(data.end(), {0x10, 0x00, 0, 0, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
            } else {
                data.insert(data.end(), {static_cast<uint8_t>(0x10 | length >> 8), static_cast<uint8_t>(length)});
            }
            const Bytes rest = pattern(c.frameSize - data.size());
            data.insert(data.end(), rest.begin(), rest.end());
            inject(outside(0x7E0, data, c.fd ? FrameFlag::Fdf : 0));
            run(1000);
            if (length <= c.largestIgnored) {
                EXPECT_TRUE(types(kRx).empty());
                EXPECT_FALSE(engine.busy(1, kRx));
                // Both buses of the wire see the injected frame, and nothing else.
                for (const CanFrame& f : plainFrames()) {
                    EXPECT_EQ(f.data, data) << "a flow control went out";
                }
                EXPECT_EQ(plainFrames(1).size(), 1u);
            } else {
                EXPECT_EQ(types(kRx), (std::vector<uint8_t>{7, 8}));
            }
        }
    }
}

TEST_F(IsoTpTest, AbortReportsOnBothSides)
{
    ASSERT_EQ(engine.send(1, kTx, pattern(100)), Status::Ok);
    ASSERT_EQ(engine.send(1, kTx, pattern(5)), Status::Ok);
    param(kRx, 2, 10); // 10 ms between consecutive frames
    engine.runDue();
    ASSERT_TRUE(engine.busy(1, kTx));
    ASSERT_TRUE(engine.busy(1, kRx));
    engine.abortAll(1);
    EXPECT_EQ(error(kTx)->error, DoCanError::Aborted);
    EXPECT_EQ(error(kRx)->error, DoCanError::Aborted);
    EXPECT_FALSE(engine.busy(1, kTx)); // the queued message is gone too
    run();
    EXPECT_TRUE(reassemble(kRx).messages.empty());
}

// ---------------------------------------------------------------- event encoding

TEST(DoCanEventEncoding, BodiesPerProtocol)
{
    DoCanEvent e;
    e.lc = 3;
    e.bus = 1;
    e.timestamp = 0x0102030405;
    e.hasFrame = true;
    e.frame.id = 0x7E0;
    e.frame.flags = FrameFlag::Data;
    e.frame.data = {0x10, 0x14, 1, 2, 3, 4, 5, 6};
    e.offset = 2;
    e.length = 6;
    e.value = 20;
    const Bytes record = {0xE0, 0x07, 0, 0, 1, 3, 0x20};

    struct Case {
        const char* what;
        uint8_t protocol;
        uint8_t type;
        Bytes body; // after the header
    };
    auto with = [](Bytes head, std::initializer_list<Bytes> parts) {
        for (const Bytes& p : parts) {
            head.insert(head.end(), p.begin(), p.end());
        }
        return head;
    };
    const Bytes all = {8, 0x10, 0x14, 1, 2, 3, 4, 5, 6};
    const Case cases[] = {
        {"v3 first segment", 3, 7, with({3, 2, 6, 0, 20, 0, 0, 0}, {record, all})},
        {"v3 next segment", 3, 4, with({3, 2, 6, 0}, {record, all})},
        {"v3 control frame", 3, 8, with({3, 0, 0, 0}, {record, all})},
        {"v3 error", 3, 10, {3, 9}},
        {"v1 first segment: cut after the message", 1, 7, with({2, 0, 0, 0, 20, 0, 0, 0}, {record, all})},
        {"v2 transmit piece: message bytes only", 2, 2, with({}, {record, {6, 1, 2, 3, 4, 5, 6}})},
        {"v1 control frame", 1, 3, with({}, {record, all})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        e.type = c.type;
        e.error = c.type == 10 ? 9 : 0;
        if (c.type == 10) {
            e.hasFrame = false;
        }
        const Bytes bytes = encodeDoCanEvent(c.protocol, e);
        const size_t header = c.protocol == 3 ? 12 : 8;
        ASSERT_EQ(bytes.size(), header + c.body.size());
        EXPECT_EQ(bytes[0] | bytes[1] << 8, static_cast<int>(bytes.size()));
        EXPECT_EQ(bytes[2], 7);
        EXPECT_EQ(bytes[3], c.type);
        EXPECT_EQ(bytes[4], 0x05);
        EXPECT_EQ(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(header), bytes.end()), c.body);
        e.hasFrame = true;
    }

    // Receive side of protocols 1 and 2: padding stays out of the record.
    e.type = 6;
    e.frame.data = {0x03, 0xAA, 0xBB, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC};
    e.offset = 1;
    e.length = 3;
    EXPECT_EQ(encodeDoCanEvent(1, e),
              with({24, 0, 7, 6, 5, 4, 3, 2, 1, 3, 0, 0}, {record, {4, 0x03, 0xAA, 0xBB, 0xCC}}));
    // Types without a form in protocols 1 and 2.
    for (uint8_t type : {5, 8, 10}) {
        e.type = type;
        EXPECT_TRUE(encodeDoCanEvent(2, e).empty());
    }
}

} // namespace
