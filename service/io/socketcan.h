#pragma once

// Linux SocketCAN interfaces as CAN buses of a device. Each interface is a
// wire of its own ("socketcan:<name>") whose only member is the device's
// controller; frames the library sends go out on a raw CAN socket bound to
// the interface, frames read from it become receive events, the kernel's
// echo of the socket's own frames the transmit confirmations, and the
// kernel's error frames bus-error and chip-state events.
//
// The socket is opened when the bus is activated and closed when it is
// deactivated; opening does not bring the interface up. Bit timing is set
// through rtnetlink (IFLA_CAN_BITTIMING / IFLA_CAN_DATA_BITTIMING, bit rate
// only, the kernel computes the segments) when the service holds
// CAP_NET_ADMIN; otherwise speed changes are refused (status 3) and the
// interface runs as configured with `ip link`.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include <linux/can.h>

#include "bus.h"
#include "reactor.h"

namespace velmora {

// Frame translation between the wire model and the kernel's records.
// Returns the record size to write (CAN_MTU or CANFD_MTU); 0 when the frame
// cannot be written (an FD frame on a socket without FD frames).
size_t toKernelFrame(const CanFrame& frame, bool fdSocket, canfd_frame& out);

// What one record read from a raw CAN socket means.
struct KernelRecord {
    enum class Kind { Data,
                      Error,
                      Remote,
                      Ignored } kind = Kind::Ignored;
    CanFrame frame;                    // Data
    uint8_t busError = BusError::None; // Error: the bus error it reports, if any
    std::optional<uint8_t> chipState;  // Error: a change of the controller's state
};
KernelRecord fromKernelRecord(const void* data, size_t size);

// One interface: its raw socket, registered with the reactor while open,
// and a route netlink socket that follows the interface's link state.
class SocketCanPort : public WirePort {
public:
    SocketCanPort(std::string interface, Reactor& reactor, CanWire& wire, const Clock& clock);
    ~SocketCanPort() override;
    SocketCanPort(const SocketCanPort&) = delete;
    SocketCanPort& operator=(const SocketCanPort&) = delete;

    const std::string& interface() const { return m_interface; }
    std::string networkName() const { return "socketcan:" + m_interface; }

    uint16_t open() override;
    void close() override;
    uint16_t write(const CanFrame& frame, uint64_t tag) override;
    bool fdCapable() const override { return m_fd >= 0 && m_fdFrames; }
    uint16_t setBitrate(uint32_t nominal, uint32_t data, bool active) override;
    bool linkUp() const override { return m_linkUp; }
    uint64_t remoteFrames() const override { return m_remoteFrames; }

    // Uses an already open datagram socket (tests: one end of a
    // SOCK_SEQPACKET pair) instead of a CAN socket.
    void adopt(int fd, bool fdFrames);
    // One record as read from the socket, with recvmsg's flags (MSG_CONFIRM:
    // the echo of a frame this socket sent) and its time stamp on the
    // service clock (none: now).
    void handle(const void* data, size_t size, int msgFlags, std::optional<uint64_t> stamp = std::nullopt);
    // The link went down or came up (what the sockets report).
    void linkChanged(bool up);

    // Whether the interface exists now.
    bool present() const;

private:
    void readAll();
    // One record read, stamped `now` on the service clock.
    void record(Network& net, const void* data, size_t size, int msgFlags, uint64_t now);
    void readLinkEvents();
    void openLinkEvents(unsigned index);

    std::string m_interface;
    Reactor& m_reactor;
    CanWire& m_wire;
    const Clock& m_clock;
    int m_fd = -1;
    uint64_t m_key = 0;
    int m_linkFd = -1; // route netlink, link group: the interface's up and down
    uint64_t m_linkKey = 0;
    int m_index = 0;
    bool m_fdFrames = false;
    bool m_linkUp = true;
    uint64_t m_remoteFrames = 0;
    // A bit rate asked for while the bus was inactive and the interface up:
    // set when the bus is activated, so an inactive bus never takes the
    // interface down.
    std::optional<std::pair<uint32_t, uint32_t>> m_pendingBitrate;
    std::deque<uint64_t> m_tags; // tags of written frames, confirmed in order by their echo
};

// What an interface is, for plugging it: 0 a CAN interface, else why not.
enum class InterfaceKind { Missing,
                           Can,
                           NotCan };
InterfaceKind interfaceKind(const std::string& name);

// Whether the process may configure network interfaces.
bool haveNetAdmin();

} // namespace velmora
