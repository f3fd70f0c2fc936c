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
                      Ignored } kind = Kind::Ignored;
    CanFrame frame;                    // Data
    uint8_t busError = BusError::None; // Error: the bus error it reports, if any
    std::optional<uint8_t> chipState;  // Error: a change of the controller's state
};
KernelRecord fromKernelRecord(const void* data, size_t size);

// One interface: its raw socket, registered with the reactor while open.
class SocketCanPort : public WirePort {
public:
    SocketCanPort(std::string interface, Reactor& reactor, CanWire& wire, const Clock& clock);
    ~SocketCanPort() override;
    SocketCanPort(const SocketCanPort&) = delete;
    SocketCanPort& operator=(const SocketCanPort&) = delete;

    const std::string& interface() const { return m_interface; }
    std::string networkName() const { return "socketcan:" + m_interface; }

    bool open() override;
    void close() override;
    bool write(const CanFrame& frame, uint64_t tag) override;
    bool fdCapable() const override { return m_fd >= 0 && m_fdFrames; }
    uint16_t setBitrate(uint32_t nominal, uint32_t data) override;

    // Uses an already open datagram socket (tests: one end of a
    // SOCK_SEQPACKET pair) instead of a CAN socket.
    void adopt(int fd, bool fdFrames);
    // One record as read from the socket, with recvmsg's flags (MSG_CONFIRM:
    // the echo of a frame this socket sent).
    void handle(const void* data, size_t size, int msgFlags);

    // Whether the interface exists now.
    bool present() const;

private:
    void readAll();

    std::string m_interface;
    Reactor& m_reactor;
    CanWire& m_wire;
    const Clock& m_clock;
    int m_fd = -1;
    uint64_t m_key = 0;
    bool m_fdFrames = false;
    std::deque<uint64_t> m_tags; // tags of written frames, confirmed in order by their echo
};

// Whether the process may configure network interfaces.
bool haveNetAdmin();

} // namespace velmora
