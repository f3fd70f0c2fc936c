// SocketCAN end to end against a virtual CAN interface (vcan): the real
// velmorad serves a device whose bus is the interface, a raw CAN socket on
// the same interface plays the other node. Runs where the kernel has vcan
// and the test may create interfaces (root); skipped elsewhere.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <linux/can.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "rawclient.h"
#include "testutil.h"
#include "velmorad_process.h"

using namespace servicetest;
using zirvotest::VelmoradProcess;

namespace {

class VcanInterface {
public:
    VcanInterface()
        : m_name("vcz" + std::to_string(::getpid() % 100000)) { }
    ~VcanInterface() { remove(); }
    bool create()
    {
        const std::string quiet = " >/dev/null 2>&1";
        return std::system(("ip link add dev " + m_name + " type vcan" + quiet).c_str()) == 0 &&
            std::system(("ip link set up " + m_name + quiet).c_str()) == 0;
    }
    void remove() { [[maybe_unused]] int rc = std::system(("ip link del " + m_name + " >/dev/null 2>&1").c_str()); }
    const std::string& name() const { return m_name; }

private:
    std::string m_name;
};

int canSocket(const std::string& name)
{
    const int fd = ::socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    addr.can_ifindex = static_cast<int>(if_nametoindex(name.c_str()));
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    return fd;
}

} // namespace

TEST(SocketCanVcan, FramesBothWaysAndPlugWithTheInterface)
{
    VcanInterface vcan;
    if (!vcan.create()) {
        GTEST_SKIP() << "no vcan here: `ip link add dev " << vcan.name()
                     << " type vcan` failed (kernel without CAN / vcan, or not root)";
    }
    VelmoradProcess service(R"({"devices": [{"productNumber": "SC", "serialNumber": "1", "socketcan": [")" +
                            vcan.name() + R"("]}]})");
    ASSERT_EQ(service.control("list"), "ok 1 SC/1/3");
    RawClient card(service.pipe("io.zirvo.SC1"));
    RawClient events(service.pipe("io.zirvo.SC1.events"));
    ASSERT_TRUE(card.send(req(4, 1, {0})));
    ASSERT_EQ(u16At(card.readCardAnswer(0), 2), 0);
    const int peer = canSocket(vcan.name());
    ASSERT_GE(peer, 0);

    // Library to interface: the frame appears on the interface, the echo
    // confirms it (event type 1).
    Bytes send = req(4, 32, {0, 0, 0, 0, 0x23, 0x01, 0, 0, 0x20, 0, 3, 0, 0xAA, 0xBB, 0xCC});
    ASSERT_TRUE(card.send(send));
    ASSERT_EQ(u16At(card.readCardAnswer(0), 2), 0);
    can_frame k{};
    pollfd p{peer, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    ASSERT_EQ(::read(peer, &k, sizeof k), ssize_t(sizeof k));
    EXPECT_EQ(k.can_id, 0x123u);
    EXPECT_EQ(k.can_dlc, 3);

    // Interface to library: a receive event (type 2).
    can_frame in{};
    in.can_id = 0x321;
    in.can_dlc = 2;
    in.data[0] = 0x12;
    in.data[1] = 0x34;
    ASSERT_EQ(::write(peer, &in, sizeof in), ssize_t(sizeof in));
    bool confirmed = false;
    bool received = false;
    for (int i = 0; i < 20 && !(confirmed && received); ++i) {
        const Bytes m = events.readMessage();
        ASSERT_GE(m.size(), 12u);
        confirmed = confirmed || (m[2] == 5 && m[3] == 1 && u32At(m, 12) == 0x123);
        received = received || (m[2] == 5 && m[3] == 2 && u32At(m, 12) == 0x321);
    }
    EXPECT_TRUE(confirmed);
    EXPECT_TRUE(received);
    ::close(peer);

    // The interface goes: the device is unplugged; it comes back: plugged.
    vcan.remove();
    EXPECT_TRUE(zirvotest::waitFor([&] { return service.control("list") == "ok 0"; }, std::chrono::seconds(20)));
    ASSERT_TRUE(vcan.create());
    EXPECT_TRUE(zirvotest::waitFor([&] { return service.control("list") == "ok 1 SC/1/3"; }, std::chrono::seconds(20)));
}

TEST(SocketCanVcan, DeviceWaitsForItsInterface)
{
    // An interface that does not exist: the device is known, not plugged.
    ASSERT_EQ(if_nametoindex("vczmissing0"), 0u);
    VelmoradProcess service(R"({"devices": [{"productNumber": "SC", "serialNumber": "2", "socketcan": ["vczmissing0"]}]})");
    EXPECT_EQ(service.control("list"), "ok 0");
    // Plugged by hand, its bus cannot be activated (status 4) while the
    // interface is missing.
    ASSERT_EQ(service.control("plug SC 2").rfind("ok", 0), 0u);
    RawClient card(service.pipe("io.zirvo.SC2"));
    ASSERT_TRUE(card.send(req(4, 1, {0})));
    EXPECT_EQ(u16At(card.readCardAnswer(0), 2), 4);
}

TEST(SocketCanService, AnInterfaceThatIsNotCanIsNeverPlugged)
{
    // The loopback interface exists everywhere and is not CAN: taking it
    // for a bus would let speed changes take it down and up.
    ASSERT_NE(if_nametoindex("lo"), 0u);
    VelmoradProcess service(R"({"devices": [{"productNumber": "LO", "serialNumber": "1", "socketcan": ["lo"]}]})");
    EXPECT_EQ(service.control("list"), "ok 0");
    EXPECT_EQ(service.control("plug LO 1"), "error interface lo is not a CAN interface");
    EXPECT_EQ(service.control("list"), "ok 0");
}
