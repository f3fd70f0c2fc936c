/*
 * Carries CAN frames between a raw CAN socket and the wire model, and sets an interface's bit rate
 * over rtnetlink. Outgoing frames pass through toKernelFrame and write, which queues the caller's
 * tag; when the reactor reports the socket readable, readAll hands each record to handle, which
 * decodes it with fromKernelRecord and passes frames and errors to the wire. The tag queue joins
 * the two directions: an echo takes the oldest tag, so tags are queued in send order and dropped
 * when the socket closes. setBitrate does not touch that socket; it opens its own netlink socket
 * for the change.
 */
#include "socketcan.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <linux/can/error.h>
#include <linux/can/netlink.h>
#include <linux/can/raw.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "device.h"

namespace velmora {

size_t toKernelFrame(const CanFrame& f, bool fdSocket, canfd_frame& out)
{
    // The whole record is cleared because the bytes behind the payload are sent too: a classic
    // frame with 3 data bytes still goes out as a full CAN_MTU of 16 bytes.
    std::memset(&out, 0, sizeof out);
    // Masking before the flag is added keeps stray high bits of the id from being read as the EFF,
    // RTR or ERR flag. A standard id of 0x923 is cut to 0x123.
    out.can_id = f.extended() ? ((f.id & CAN_EFF_MASK) | CAN_EFF_FLAG) : (f.id & CAN_SFF_MASK);
    // The copy is bounded by the 64 bytes of out.data. A classic frame of 9 bytes still fits here,
    // but the check below returns 0 for it and write refuses it.
    const size_t n = std::min<size_t>(f.data.size(), CANFD_MAX_DLEN);
    out.len = static_cast<uint8_t>(n);
    std::memcpy(out.data, f.data.data(), n);
    if (!f.fd()) {
        return n <= CAN_MAX_DLEN ? CAN_MTU : 0;
    }
    if (!fdSocket) {
        return 0;
    }
    out.flags = static_cast<uint8_t>(((f.flags & FrameFlag::Brs) != 0 ? CANFD_BRS : 0) |
                                     ((f.flags & FrameFlag::Esi) != 0 ? CANFD_ESI : 0));
    return CANFD_MTU;
}

KernelRecord fromKernelRecord(const void* data, size_t size)
{
    KernelRecord r;
    // The size alone tells the two layouts apart: 16 bytes for a classic frame, 72 for an FD
    // frame. A record of another size keeps the default kind, Ignored.
    if (size != CAN_MTU && size != CANFD_MTU) {
        return r;
    }
    canfd_frame k{};
    // Both kernel layouts keep id, length and data at the same offsets, so a classic record can be
    // read through the larger struct; the part it does not fill stays zero.
    std::memcpy(&k, data, size);
    // Tested before the other id bits, because in an error frame the low bits are a mask of error
    // classes and not an identifier.
    if ((k.can_id & CAN_ERR_FLAG) != 0) {
        r.kind = KernelRecord::Kind::Error;
        const uint32_t cls = k.can_id & CAN_ERR_MASK;
        // One error frame can report several classes. The checks run in sequence and a later one
        // overwrites an earlier result, so a recognised protocol violation replaces Ack.
        if ((cls & CAN_ERR_ACK) != 0) {
            r.busError = BusError::Ack;
        }
        if ((cls & CAN_ERR_PROT) != 0) {
            const uint8_t type = k.data[2];
            const uint8_t location = k.data[3];
            // The first matching type bit wins, and the location is looked at only when none of
            // the four is set. A stuff error inside the CRC field is therefore reported as Stuff,
            // not Crc.
            if ((type & CAN_ERR_PROT_STUFF) != 0) {
                r.busError = BusError::Stuff;
            } else if ((type & CAN_ERR_PROT_FORM) != 0) {
                r.busError = BusError::Form;
            } else if ((type & CAN_ERR_PROT_BIT1) != 0) {
                r.busError = BusError::Bit1;
            } else if ((type & CAN_ERR_PROT_BIT0) != 0) {
                r.busError = BusError::Bit0;
            } else if (location == CAN_ERR_PROT_LOC_CRC_SEQ || location == CAN_ERR_PROT_LOC_CRC_DEL) {
                r.busError = BusError::Crc;
            }
        }
        if ((cls & CAN_ERR_CRTL) != 0) {
            const uint8_t state = k.data[1];
            // Passive in either direction is enough for ErrorPassive. When neither the passive nor
            // the active bits are set, this block leaves chipState as it was.
            if ((state & (CAN_ERR_CRTL_TX_PASSIVE | CAN_ERR_CRTL_RX_PASSIVE)) != 0) {
                r.chipState = ChipState::ErrorPassive;
            } else if ((state & CAN_ERR_CRTL_ACTIVE) != 0) {
                r.chipState = ChipState::ErrorActive;
            }
        }
        if ((cls & CAN_ERR_RESTARTED) != 0) {
            r.chipState = ChipState::ErrorActive;
        }
        // Checked last, so bus-off overrides a state taken from the controller or restart class of
        // the same record.
        if ((cls & CAN_ERR_BUSOFF) != 0) {
            r.chipState = ChipState::BusOff;
        }
        return r;
    }
    if ((k.can_id & CAN_RTR_FLAG) != 0) {
        return r; // remote frames have no place on the model's wire
    }
    r.kind = KernelRecord::Kind::Data;
    CanFrame& f = r.frame;
    f.flags = FrameFlag::Data;
    if ((k.can_id & CAN_EFF_FLAG) != 0) {
        f.flags |= FrameFlag::Extended;
        f.id = k.can_id & CAN_EFF_MASK;
    } else {
        f.id = k.can_id & CAN_SFF_MASK;
    }
    size_t n = k.len;
    if (size == CANFD_MTU) {
        f.flags |= FrameFlag::Fdf;
        if ((k.flags & CANFD_BRS) != 0) {
            f.flags |= FrameFlag::Brs;
        }
        if ((k.flags & CANFD_ESI) != 0) {
            f.flags |= FrameFlag::Esi;
        }
        n = std::min<size_t>(n, CANFD_MAX_DLEN);
    } else {
        // The length byte comes from the record and may exceed what a classic frame holds. A len
        // of 12 gives 8 bytes here; without the limit, bytes that were never part of the record
        // would be added.
        n = std::min<size_t>(n, CAN_MAX_DLEN);
    }
    f.data.assign(k.data, k.data + n);
    return r;
}

// ---------------------------------------------------------------- port

SocketCanPort::SocketCanPort(std::string interface, Reactor& reactor, CanWire& wire, const Clock& clock)
    : m_interface(std::move(interface)),
      m_reactor(reactor),
      m_wire(wire),
      m_clock(clock)
{
}

// The callback registered by adopt holds a pointer to this object, so it has to leave the reactor
// before the object is gone.
SocketCanPort::~SocketCanPort()
{
    close();
}

bool SocketCanPort::present() const
{
    return if_nametoindex(m_interface.c_str()) != 0;
}

// Calling this on an open port does nothing and returns true. On each failure the port stays
// closed, because adopt runs only after the bind has succeeded.
bool SocketCanPort::open()
{
    if (m_fd >= 0) {
        return true;
    }
    const unsigned index = if_nametoindex(m_interface.c_str());
    // Index 0 means that no interface has this name. It must not reach bind, where 0 stands for
    // all CAN interfaces.
    if (index == 0) {
        return false;
    }
    const int fd = ::socket(PF_CAN, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, CAN_RAW);
    if (fd < 0) {
        std::fprintf(stderr, "velmorad: %s: no CAN socket: %s\n", m_interface.c_str(), std::strerror(errno));
        return false;
    }
    // Own frames come back (flagged MSG_CONFIRM) once on the bus: the
    // confirmations. Error frames of every class are wanted.
    const int on = 1;
    ::setsockopt(fd, SOL_CAN_RAW, CAN_RAW_RECV_OWN_MSGS, &on, sizeof on);
    const can_err_mask_t errors = CAN_ERR_MASK;
    ::setsockopt(fd, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &errors, sizeof errors);
    // CAN FD when the interface's MTU allows it.
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", m_interface.c_str());
    bool fd64 = false;
    // FD frames need both an MTU of at least 72 and the socket option. If either is missing the
    // port still opens for classic frames, and write refuses FD frames.
    if (::ioctl(fd, SIOCGIFMTU, &ifr) == 0 && ifr.ifr_mtu >= static_cast<int>(CANFD_MTU)) {
        fd64 = ::setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &on, sizeof on) == 0;
    }
    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    addr.can_ifindex = static_cast<int>(index);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::fprintf(stderr, "velmorad: %s: bind: %s\n", m_interface.c_str(), std::strerror(errno));
        ::close(fd);
        return false;
    }
    adopt(fd, fd64);
    return true;
}

// Takes ownership of fd, which close() later closes. An earlier socket is closed first, and that
// also empties the tag queue, so old tags cannot be matched with echoes on the new socket.
void SocketCanPort::adopt(int fd, bool fdFrames)
{
    close();
    m_fd = fd;
    m_fdFrames = fdFrames;
    m_key = m_reactor.add(fd, EPOLLIN, [this](uint32_t) { readAll(); });
}

// May be called repeatedly, and also from inside the reactor callback when a read fails.
void SocketCanPort::close()
{
    if (m_fd < 0) {
        return;
    }
    // Unregistered before the descriptor is closed, since the kernel may hand the same number to
    // the next socket that is opened.
    m_reactor.remove(m_key);
    ::close(m_fd);
    m_fd = -1;
    m_key = 0;
    // Frames written but not yet echoed lose their confirmation here.
    m_tags.clear();
}

bool SocketCanPort::write(const CanFrame& frame, uint64_t tag)
{
    canfd_frame k;
    const size_t size = toKernelFrame(frame, m_fdFrames, k);
    if (m_fd < 0 || size == 0) {
        return false;
    }
    // With MSG_DONTWAIT a full queue shows up as an error instead of blocking the reactor's loop.
    const ssize_t n = ::send(m_fd, &k, size, MSG_DONTWAIT);
    if (n != static_cast<ssize_t>(size)) {
        return false; // ENOBUFS: the interface's queue is full; the frame is lost
    }
    // Queued only once the whole record was accepted. A tag for a refused frame would never meet
    // its echo and would shift every later confirmation: with tags 5, 6 and 7 and frame 6 refused,
    // the queue must hold 5 and 7.
    m_tags.push_back(tag);
    return true;
}

// Reads records until the socket is drained, the bound is reached or the port closes. m_fd is
// tested in each round so that a close() during handle ends the loop.
void SocketCanPort::readAll()
{
    // Bounded per call, so one busy interface does not hold the loop.
    for (int i = 0; i < 1024 && m_fd >= 0; ++i) {
        canfd_frame k;
        iovec iov{&k, sizeof k};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        const ssize_t n = ::recvmsg(m_fd, &msg, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // EAGAIN only means that nothing is left to read. A result of 0 or another error
            // closes the port, which takes the dead socket out of the reactor.
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                std::fprintf(stderr, "velmorad: %s: read failed, closed\n", m_interface.c_str());
                close();
            }
            return;
        }
        handle(&k, static_cast<size_t>(n), msg.msg_flags);
    }
}

void SocketCanPort::handle(const void* data, size_t size, int msgFlags)
{
    Network* net = m_wire.findNetwork(networkName());
    if (net == nullptr) {
        return;
    }
    // Events carry the service's own time at which the record is handled, not a kernel receive
    // time.
    const uint64_t now = m_clock.nowMicros();
    const KernelRecord r = fromKernelRecord(data, size);
    switch (r.kind) {
    case KernelRecord::Kind::Data: {
        const bool own = (msgFlags & MSG_CONFIRM) != 0;
        uint64_t tag = 0;
        // Echoes arrive in the order of sending, so the front tag belongs to this one. An echo
        // that finds the queue empty is passed on with tag 0.
        if (own && !m_tags.empty()) {
            tag = m_tags.front();
            m_tags.pop_front();
        }
        m_wire.portFrame(*net, r.frame, own, tag, now);
        break;
    }
    case KernelRecord::Kind::Error:
        m_wire.portError(*net, r.busError, r.chipState, now);
        break;
    case KernelRecord::Kind::Ignored:
        break;
    }
}

// ---------------------------------------------------------------- bit timing

bool haveNetAdmin()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("CapEff:", 0) == 0) {
            // The value is a hexadecimal mask behind the 7 characters of the label, and strtoull
            // skips the tab between them. A mask of 0000000000001000 has bit 12 set and gives
            // true.
            const unsigned long long caps = std::strtoull(line.c_str() + 7, nullptr, 16);
            return (caps & (1ull << 12)) != 0; // CAP_NET_ADMIN
        }
    }
    return false;
}

namespace {

// One contiguous message whose current end is header.nlmsg_len. addAttribute does not check for
// space, so the attributes of a request must fit into 512 bytes; setBitrate uses at most 88.
struct NetlinkRequest {
    nlmsghdr header;
    ifinfomsg info;
    char attributes[512];
};

// Appends at the aligned end of the message and moves that end. rta_len is the length without
// padding: the 3 bytes of "can" give 7, while the message grows by 8. A length of 0 opens a nest,
// to be closed with endNest.
rtattr* addAttribute(NetlinkRequest& r, uint16_t type, const void* data, size_t length)
{
    auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&r) + NLMSG_ALIGN(r.header.nlmsg_len));
    a->rta_type = type;
    a->rta_len = static_cast<uint16_t>(RTA_LENGTH(length));
    if (length > 0) {
        std::memcpy(RTA_DATA(a), data, length);
    }
    r.header.nlmsg_len = NLMSG_ALIGN(r.header.nlmsg_len) + RTA_ALIGN(a->rta_len);
    return a;
}

// Sets the nest's length to everything from its header to the current end, so it must run after
// the last inner attribute was added. With only a nominal rate, infoData becomes 4 + 36 = 40 bytes
// and info 4 + 8 + 40 = 52.
void endNest(NetlinkRequest& r, rtattr* nest)
{
    nest->rta_len = static_cast<uint16_t>(reinterpret_cast<char*>(&r) + r.header.nlmsg_len -
                                          reinterpret_cast<char*>(nest));
}

// Sends one RTM_NEWLINK request and waits for its acknowledgement; returns
// 0 or the kernel's errno.
int talk(int sock, NetlinkRequest& r)
{
    if (::send(sock, &r, r.header.nlmsg_len, 0) < 0) {
        return errno;
    }
    char buf[4096];
    const ssize_t n = ::recv(sock, buf, sizeof buf, 0);
    // A receive timeout also ends here, as n is then -1, and is reported as EIO.
    if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) {
        return EIO;
    }
    const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
    // An acknowledgement is an NLMSG_ERROR message with error 0. Failures arrive as negative errno
    // values, hence the sign change.
    if (h->nlmsg_type == NLMSG_ERROR) {
        return -reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
    }
    return 0;
}

// Flags and change mask stay 0, so a request leaves the up or down state alone unless the caller
// sets them.
NetlinkRequest linkRequest(int index)
{
    NetlinkRequest r{};
    r.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
    r.header.nlmsg_type = RTM_NEWLINK;
    r.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    r.info.ifi_family = AF_UNSPEC;
    r.info.ifi_index = index;
    return r;
}

} // namespace

uint16_t SocketCanPort::setBitrate(uint32_t nominal, uint32_t data)
{
    if (!haveNetAdmin()) {
        return Status::NotSupported; // used as configured with `ip link`
    }
    const unsigned index = if_nametoindex(m_interface.c_str());
    if (index == 0) {
        return Status::NotActivated;
    }
    const int sock = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (sock < 0) {
        return Status::NotSupported;
    }
    // Bounds each wait for a reply to two seconds, so a missing acknowledgement cannot hold the
    // caller forever.
    timeval bound{2, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    // The bit timing of a CAN interface changes only while it is down: an
    // interface that was up is taken down and brought up again.
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", m_interface.c_str());
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The flags and the MTU share a union inside ifr, so wasUp has to be worked out before the
    // next ioctl overwrites it. The probe socket only serves as a handle for these calls; nothing
    // is sent on it.
    const bool wasUp = probe >= 0 && ::ioctl(probe, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_UP) != 0;
    const bool fdInterface = probe >= 0 && ::ioctl(probe, SIOCGIFMTU, &ifr) == 0 && ifr.ifr_mtu >= static_cast<int>(CANFD_MTU);
    if (probe >= 0) {
        ::close(probe);
    }
    int error = 0;
    if (wasUp) {
        NetlinkRequest down = linkRequest(static_cast<int>(index));
        // ifi_change is the mask of flags to alter, which limits the request to IFF_UP.
        down.info.ifi_change = IFF_UP;
        down.info.ifi_flags = 0;
        error = talk(sock, down);
    }
    if (error == 0) {
        NetlinkRequest r = linkRequest(static_cast<int>(index));
        rtattr* info = addAttribute(r, IFLA_LINKINFO, nullptr, 0);
        addAttribute(r, IFLA_INFO_KIND, "can", 3);
        rtattr* infoData = addAttribute(r, IFLA_INFO_DATA, nullptr, 0);
        can_bittiming bt{};
        bt.bitrate = nominal;
        addAttribute(r, IFLA_CAN_BITTIMING, &bt, sizeof bt);
        if (fdInterface && data != 0) {
            can_bittiming dbt{};
            dbt.bitrate = data;
            addAttribute(r, IFLA_CAN_DATA_BITTIMING, &dbt, sizeof dbt);
        }
        endNest(r, infoData);
        endNest(r, info);
        error = talk(sock, r);
    }
    // Runs after a refused timing as well, so that an interface that was up is not left down.
    if (wasUp) {
        NetlinkRequest up = linkRequest(static_cast<int>(index));
        up.info.ifi_change = IFF_UP;
        up.info.ifi_flags = IFF_UP;
        talk(sock, up);
    }
    ::close(sock);
    if (error != 0) {
        std::fprintf(stderr, "velmorad: %s: bit timing %u/%u refused: %s\n", m_interface.c_str(), nominal, data,
                     std::strerror(error));
        return Status::InvalidParameter;
    }
    return Status::Ok;
}

} // namespace velmora
