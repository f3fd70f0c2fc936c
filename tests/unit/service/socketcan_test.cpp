// SocketCAN interfaces as CAN buses: frame translation to and from the
// kernel's records, the mapping of error frames, and the port's I/O on the
// reactor. The kernel's raw CAN socket is stood in for by one end of an
// AF_UNIX SOCK_SEQPACKET pair, which keeps record boundaries the same way;
// the far end plays the interface.

#include <gtest/gtest.h>

#include <cstring>

#include <linux/can/error.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config.h"
#include "socketcan.h"

using namespace velmora;

namespace {

// Extended is not derived from the identifier: callers pass the flag themselves, as for
// 0x18DAF110.
CanFrame frame(uint32_t id, Bytes data, uint8_t flags = 0)
{
    CanFrame f;
    f.id = id;
    f.flags = static_cast<uint8_t>(FrameFlag::Data | flags);
    f.data = std::move(data);
    return f;
}

// Builds an error record as the kernel lays it out: the classes are bits of can_id, and the
// details follow in data, with the controller state in byte 1, the kind of protocol error in byte
// 2 and its location in byte 3.
canfd_frame errorFrame(uint32_t classes, uint8_t d1 = 0, uint8_t d2 = 0, uint8_t d3 = 0)
{
    canfd_frame k{};
    k.can_id = CAN_ERR_FLAG | classes;
    k.len = CAN_ERR_DLC;
    k.data[1] = d1;
    k.data[2] = d2;
    k.data[3] = d3;
    return k;
}

} // namespace

TEST(SocketCanFrames, TranslationBothWays)
{
    struct Case {
        const char* what;
        CanFrame frame;
        // Whether the socket takes FD records. It does not choose the record's size by itself: the
        // extended classic frame goes to an FD socket and is still CAN_MTU long.
        bool fdSocket;
        size_t size; // record written, 0 = refused
        // The identifier together with the kernel's flag bits, such as CAN_EFF_FLAG for an
        // extended frame.
        uint32_t canId;
        uint8_t kernelFlags;
    };
    const Case cases[] = {
        {"standard", frame(0x123, {1, 2, 3}), false, CAN_MTU, 0x123, 0},
        {"extended", frame(0x18DAF110, Bytes(8, 0x55), FrameFlag::Extended), true, CAN_MTU,
         0x18DAF110 | CAN_EFF_FLAG, 0},
        {"FD with BRS", frame(0x456, Bytes(64, 0xA5), FrameFlag::Fdf | FrameFlag::Brs), true, CANFD_MTU, 0x456,
         CANFD_BRS},
        {"FD with ESI", frame(0x457, Bytes(12, 1), FrameFlag::Fdf | FrameFlag::Esi), true, CANFD_MTU, 0x457,
         CANFD_ESI},
        {"FD on a classic socket", frame(0x456, Bytes(12, 0), FrameFlag::Fdf), false, 0, 0, 0},
    };
    for (const Case& tc : cases) {
        // Left uninitialised, so the identifier, length and flags checked below must all be set by
        // toKernelFrame, even the zero flags of a classic frame.
        canfd_frame k;
        ASSERT_EQ(toKernelFrame(tc.frame, tc.fdSocket, k), tc.size) << tc.what;
        // A refused frame has no record to check or to translate back.
        if (tc.size == 0) {
            continue;
        }
        EXPECT_EQ(k.can_id, tc.canId) << tc.what;
        EXPECT_EQ(k.len, tc.frame.data.size()) << tc.what;
        EXPECT_EQ(k.flags, tc.kernelFlags) << tc.what;
        // The size passed in tells classic from FD, so the Fdf flag must survive the round trip
        // without a bit for it in the expected kernel flags.
        const KernelRecord back = fromKernelRecord(&k, tc.size);
        ASSERT_EQ(back.kind, KernelRecord::Kind::Data) << tc.what;
        EXPECT_EQ(back.frame.id, tc.frame.id) << tc.what;
        EXPECT_EQ(back.frame.flags, tc.frame.flags) << tc.what;
        EXPECT_EQ(back.frame.data, tc.frame.data) << tc.what;
    }
    canfd_frame remote{};
    remote.can_id = 0x123 | CAN_RTR_FLAG;
    EXPECT_EQ(fromKernelRecord(&remote, CAN_MTU).kind, KernelRecord::Kind::Remote);
    // The same record counts as a remote frame at 16 bytes and is ignored at 20, so the size is
    // part of what makes a record valid.
    EXPECT_EQ(fromKernelRecord(&remote, 20).kind, KernelRecord::Kind::Ignored) << "neither CAN_MTU nor CANFD_MTU";
}

// One error frame can carry a bus error, a chip state, both or neither, so every case gives both
// expected results.
TEST(SocketCanFrames, ErrorFramesMapToBusErrorsAndChipStates)
{
    struct Case {
        const char* what;
        canfd_frame k;
        uint8_t busError;
        // No value means that the frame reports no chip state, which differs from reporting error
        // active.
        std::optional<uint8_t> chip;
    };
    // The CRC case is known only by its location, as its kind is unspecified. A warning level
    // alone is still an error frame but changes no state, and the last case reports an error and a
    // state from one frame.
    const Case cases[] = {
        {"no acknowledge", errorFrame(CAN_ERR_ACK), BusError::Ack, std::nullopt},
        {"stuff", errorFrame(CAN_ERR_PROT, 0, CAN_ERR_PROT_STUFF), BusError::Stuff, std::nullopt},
        {"form", errorFrame(CAN_ERR_PROT, 0, CAN_ERR_PROT_FORM), BusError::Form, std::nullopt},
        {"bit 1", errorFrame(CAN_ERR_PROT, 0, CAN_ERR_PROT_BIT1), BusError::Bit1, std::nullopt},
        {"bit 0", errorFrame(CAN_ERR_PROT, 0, CAN_ERR_PROT_BIT0), BusError::Bit0, std::nullopt},
        {"CRC", errorFrame(CAN_ERR_PROT, 0, CAN_ERR_PROT_UNSPEC, CAN_ERR_PROT_LOC_CRC_SEQ), BusError::Crc,
         std::nullopt},
        {"transmit passive", errorFrame(CAN_ERR_CRTL, CAN_ERR_CRTL_TX_PASSIVE), BusError::None,
         ChipState::ErrorPassive},
        {"receive passive", errorFrame(CAN_ERR_CRTL, CAN_ERR_CRTL_RX_PASSIVE), BusError::None,
         ChipState::ErrorPassive},
        {"warning only", errorFrame(CAN_ERR_CRTL, CAN_ERR_CRTL_TX_WARNING), BusError::None, std::nullopt},
        {"back to active", errorFrame(CAN_ERR_CRTL, CAN_ERR_CRTL_ACTIVE), BusError::None, ChipState::ErrorActive},
        {"bus off", errorFrame(CAN_ERR_BUSOFF), BusError::None, ChipState::BusOff},
        {"restarted", errorFrame(CAN_ERR_RESTARTED), BusError::None, ChipState::ErrorActive},
        {"bus off with the acknowledge error", errorFrame(CAN_ERR_BUSOFF | CAN_ERR_ACK), BusError::Ack,
         ChipState::BusOff},
    };
    for (const Case& tc : cases) {
        // The first 16 bytes of a canfd_frame are laid out like a classic can_frame, so the same
        // structure can be passed with CAN_MTU.
        const KernelRecord r = fromKernelRecord(&tc.k, CAN_MTU);
        ASSERT_EQ(r.kind, KernelRecord::Kind::Error) << tc.what;
        EXPECT_EQ(r.busError, tc.busError) << tc.what;
        EXPECT_EQ(r.chipState, tc.chip) << tc.what;
    }
}

namespace {

// Keeps copies in order of arrival. Tests clear the list between steps, so the counts and indexes
// they use start from the last clear.
struct Sink : CanEventSink {
    void canEvent(const CanEvent& e) override { events.push_back(e); }
    std::vector<CanEvent> events;
};

// A device's single bus on the SocketCAN wire "socketcan:test0", whose port
// reads and writes one end of a SOCK_SEQPACKET pair.
class SocketCanPortTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // From adopt on, pair[0] is the port's end; the test keeps pair[1] to act as the
        // interface, and TearDown closes only that one.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
        wire.addDevice(1, {port.networkName()});
        // The port is attached under the same network name the device's bus was given, which is
        // what joins the two on the wire.
        wire.attachPort(port.networkName(), &port);
        port.adopt(pair[0], true);
        bus = wire.controller(1, 0);
        ASSERT_EQ(wire.activate(*bus), Status::Ok);
        // Events from the activation are dropped, so each test starts with an empty list.
        sink.events.clear();
        // Looks at the count after each round of the reactor and stops the loop once enough events
        // are in. wanted must therefore be set before run, as waitEvents does.
        reactor.afterRound([this] {
            if (sink.events.size() >= wanted) {
                reactor.stop();
            }
            return false;
        });
        // If the expected events never come, the deadline ends the loop and the assertion in
        // waitEvents fails, instead of the test hanging.
        reactor.onTimer([this] { reactor.stop(); });
    }
    void TearDown() override
    {
        if (pair[1] >= 0) {
            ::close(pair[1]);
        }
    }

    // Runs the loop until `n` events arrived (bounded).
    void waitEvents(size_t n)
    {
        // n counts everything in the sink, including events already there, so callers clear it
        // first.
        wanted = n;
        // Ten seconds in microseconds, only an upper bound: the loop normally stops as soon as the
        // events are in.
        reactor.setDeadline(clock.nowMicros() + 10'000'000);
        reactor.run();
        ASSERT_GE(sink.events.size(), n);
    }

    // Only the first size bytes of the structure go out, as one record: 16 for a classic frame, 72
    // for an FD frame.
    void peerSend(const canfd_frame& k, size_t size) { ASSERT_EQ(::send(pair[1], &k, size, 0), ssize_t(size)); }

    // Members are constructed in this order, and the later ones are given the earlier ones: the
    // reactor needs the clock, the wire the clock and the sink, the port all but the sink.
    SteadyClock clock;
    Reactor reactor{clock};
    Sink sink;
    CanWire wire{clock, sink};
    SocketCanPort port{"test0", reactor, wire, clock};
    CanController* bus = nullptr;
    // -1 means not opened yet, so TearDown can tell when there is nothing to close.
    int pair[2] = {-1, -1};
    size_t wanted = 0;
};

} // namespace

TEST_F(SocketCanPortTest, FramesGoOutAndComeInErrorsBecomeEvents)
{
    // Out: one record per frame, its kind by size.
    ASSERT_EQ(wire.send(*bus, frame(0x123, {1, 2, 3}), 77, std::nullopt), Status::Ok);
    ASSERT_EQ(wire.send(*bus, frame(0x456, Bytes(64, 0xA5), FrameFlag::Fdf | FrameFlag::Brs)), Status::Ok);
    canfd_frame k{};
    // The buffer has room for an FD frame, so a result of exactly CAN_MTU shows the size that was
    // written.
    ASSERT_EQ(::recv(pair[1], &k, sizeof k, 0), ssize_t(CAN_MTU));
    EXPECT_EQ(k.can_id, 0x123u);
    ASSERT_EQ(::recv(pair[1], &k, sizeof k, 0), ssize_t(CANFD_MTU));
    EXPECT_EQ(k.len, 64);
    EXPECT_TRUE(sink.events.empty()) << "confirmed only by the kernel's echo";

    // The echo of the socket's own frame confirms it, with its tag.
    toKernelFrame(frame(0x123, {1, 2, 3}), true, k);
    // Handed over directly: the AF_UNIX pair neither echoes a sender's own records nor sets
    // MSG_CONFIRM, as a raw CAN socket does for its own frames.
    port.handle(&k, CAN_MTU, MSG_CONFIRM);
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.events[0].type, CanEventType::Confirm);
    EXPECT_EQ(sink.events[0].tag, 77u);
    sink.events.clear();

    // In: a frame from the interface, then error frames, through the loop.
    toKernelFrame(frame(0x18DAF110, {9, 8}, FrameFlag::Extended), true, k);
    peerSend(k, CAN_MTU);
    peerSend(errorFrame(CAN_ERR_ACK), CAN_MTU);
    peerSend(errorFrame(CAN_ERR_CRTL, CAN_ERR_CRTL_TX_PASSIVE), CAN_MTU);
    waitEvents(3);
    // A failed ASSERT in waitEvents returns only from that helper, so the size is asserted again
    // before indexing. It also rules out extra events.
    ASSERT_EQ(sink.events.size(), 3u);
    EXPECT_EQ(sink.events[0].type, CanEventType::Receive);
    EXPECT_EQ(sink.events[0].frame.id, 0x18DAF110u);
    EXPECT_EQ(sink.events[0].frame.data, (Bytes{9, 8}));
    EXPECT_EQ(sink.events[1].type, CanEventType::BusError);
    EXPECT_EQ(sink.events[1].busError, BusError::Ack);
    EXPECT_EQ(sink.events[2].type, CanEventType::ChipState);
    EXPECT_EQ(sink.events[2].chipState, ChipState::ErrorPassive);

    // Filters apply to frames from the interface as to frames of the wire.
    ASSERT_EQ(wire.setFilter(*bus, 0x10, 0, 0x100, 0), Status::Ok); // standard, one identifier 0x100
    ASSERT_EQ(wire.setFilterCount(*bus, 0, 1), Status::Ok);
    sink.events.clear();
    // The frame that must be dropped goes first. Records keep their order, so if the filter let
    // 0x101 through it would be events[0] in place of 0x100.
    toKernelFrame(frame(0x101, {1}), true, k);
    peerSend(k, CAN_MTU);
    toKernelFrame(frame(0x100, {2}), true, k);
    peerSend(k, CAN_MTU);
    waitEvents(1);
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.events[0].frame.id, 0x100u);

    // Deactivation closes the socket: the interface's end reads the end.
    ASSERT_EQ(wire.deactivate(*bus), Status::Ok);
    // A result of 0 is the end of the stream. The records sent earlier were already read above, so
    // none is left in front of it.
    EXPECT_EQ(::recv(pair[1], &k, sizeof k, 0), 0);
}

// Both frames ask for ESI, but only an FD record can carry it: the classic frame is still accepted
// and goes out with the flag cleared.
TEST_F(SocketCanPortTest, SendKeepsTheErrorStateIndicatorOfFdFramesOnly)
{
    ASSERT_EQ(wire.send(*bus, frame(0x457, Bytes(12, 1), FrameFlag::Fdf | FrameFlag::Esi)), Status::Ok);
    ASSERT_EQ(wire.send(*bus, frame(0x458, Bytes(2, 1), FrameFlag::Esi)), Status::Ok);
    canfd_frame k{};
    ASSERT_EQ(::recv(pair[1], &k, sizeof k, 0), ssize_t(CANFD_MTU));
    EXPECT_EQ(k.flags, CANFD_ESI);
    ASSERT_EQ(::recv(pair[1], &k, sizeof k, 0), ssize_t(CAN_MTU));
    // k held CANFD_ESI from the record before, and the flags byte lies within the 16 bytes just
    // received, so this 0 comes from the new record.
    EXPECT_EQ(k.flags, 0);
}

TEST_F(SocketCanPortTest, LinkDownIsAStateThatRefusesSendsUntilUp)
{
    // Called directly, as there is no real interface here whose link could go down.
    port.linkChanged(false);
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.events[0].type, CanEventType::ChipState);
    EXPECT_EQ(sink.events[0].chipState, ChipState::Stopped);
    EXPECT_TRUE(bus->active) << "the bus stays active";
    EXPECT_EQ(wire.send(*bus, frame(0x123, {1})), Status::BusyOrOff);

    port.linkChanged(true);
    // The sink was not cleared: one event for the link going down and one for it coming up, so the
    // refused send in between reported nothing.
    ASSERT_EQ(sink.events.size(), 2u);
    EXPECT_EQ(sink.events[1].chipState, ChipState::ErrorActive);
    ASSERT_EQ(wire.send(*bus, frame(0x123, {1})), Status::Ok);
    canfd_frame k{};
    EXPECT_EQ(::recv(pair[1], &k, sizeof k, 0), ssize_t(CAN_MTU));
}

TEST_F(SocketCanPortTest, RemoteFramesAreCounted)
{
    canfd_frame remote{};
    remote.can_id = 0x7DF | CAN_RTR_FLAG;
    // Without MSG_CONFIRM this is a frame from the interface and not an echo. Two calls show that
    // the counter adds up and is not just a mark.
    port.handle(&remote, CAN_MTU, 0);
    port.handle(&remote, CAN_MTU, 0);
    EXPECT_TRUE(sink.events.empty());
    EXPECT_EQ(port.remoteFrames(), 2u);
}

TEST_F(SocketCanPortTest, ClassicOnlyInterfaceRefusesFdFrames)
{
    ::close(pair[1]);
    // socketpair overwrites both entries, so the old far end had to be closed first or its
    // descriptor would be lost.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    // Replaces the port's socket while the bus stays active; false makes the new one classic only.
    port.adopt(pair[0], false);
    EXPECT_EQ(wire.send(*bus, frame(0x456, Bytes(12, 0), FrameFlag::Fdf)), Status::InvalidParameter);
    // A classic frame still passes on the same socket, so the refusal above is about the FD format
    // and not the port's state.
    EXPECT_EQ(wire.send(*bus, frame(0x456, Bytes(8, 0))), Status::Ok);
}

TEST(SocketCanConfig, InterfacesAreOneBusEachAndValidated)
{
    ServiceConfig c;
    std::string error;
    ASSERT_TRUE(parseConfig(R"({"devices": [{"productNumber": "SC", "serialNumber": "1",
                                             "socketcan": ["can0", "vcan_1.x"]}]})",
                            c, error))
        << error;
    ASSERT_EQ(c.devices.size(), 1u);
    // The number of buses follows from the list of interfaces, one bus for each. The second name
    // also shows that underscores and dots are allowed.
    EXPECT_EQ(c.devices[0].canBuses, 2);
    // The prefix gives each interface a network name of its own, in the form the wire uses to find
    // the port.
    EXPECT_EQ(c.devices[0].networks, (std::vector<std::string>{"socketcan:can0", "socketcan:vcan_1.x"}));

    // In order: a path, a space, 16 characters where Linux allows 15 and a terminator, the name
    // "..", an empty list, one interface twice in a device, an explicit bus count beside the list,
    // one interface in two devices, and a bus of such a device put into another network.
    const char* const refused[] = {
        R"({"devices": [{"productNumber": "SC", "serialNumber": "1", "socketcan": ["../etc"]}]})",
        R"({"devices": [{"productNumber": "SC", "serialNumber": "1", "socketcan": ["a b"]}]})",
        R"({"devices": [{"productNumber": "SC", "serialNumber": "1", "socketcan": ["sixteen-chars-xx"]}]})",
        R"({"devices": [{"productNumber": "SC", "serialNumber": "1", "socketcan": [".."]}]})",
        R"({"devices": [{"productNumber": "SC", "serialNumber": "1", "socketcan": []}]})",
        R"({"devices": [{"productNumber": "SC", "serialNumber": "1", "socketcan": ["can0", "can0"]}]})",
        R"({"devices": [{"productNumber": "SC", "serialNumber": "1", "socketcan": ["can0"], "canBuses": 1}]})",
        R"({"devices": [{"productNumber": "SC", "serialNumber": "1", "socketcan": ["can0"]},
                        {"productNumber": "SC", "serialNumber": "2", "socketcan": ["can0"]}]})",
        R"({"devices": [{"productNumber": "SC", "serialNumber": "1", "socketcan": ["can0"]}],
            "networks": [{"name": "n", "buses": [{"product": "SC", "serial": "1", "bus": 0}]}]})",
    };
    for (const char* text : refused) {
        EXPECT_FALSE(parseConfig(text, c, error)) << text;
    }
}
