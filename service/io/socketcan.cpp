#include "socketcan.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>

#include <linux/can/error.h>
#include <linux/can/netlink.h>
#include <linux/can/raw.h>
#include <linux/if_link.h>
#include <linux/net_tstamp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "device.h"

namespace velmora {

size_t toKernelFrame(const CanFrame& f, bool fdSocket, canfd_frame& out)
{
    std::memset(&out, 0, sizeof out);
    out.can_id = f.extended() ? ((f.id & CAN_EFF_MASK) | CAN_EFF_FLAG) : (f.id & CAN_SFF_MASK);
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
    if (size != CAN_MTU && size != CANFD_MTU) {
        return r;
    }
    canfd_frame k{};
    std::memcpy(&k, data, size);
    if ((k.can_id & CAN_ERR_FLAG) != 0) {
        r.kind = KernelRecord::Kind::Error;
        const uint32_t cls = k.can_id & CAN_ERR_MASK;
        if ((cls & CAN_ERR_ACK) != 0) {
            r.busError = BusError::Ack;
        }
        if ((cls & CAN_ERR_PROT) != 0) {
            const uint8_t type = k.data[2];
            const uint8_t location = k.data[3];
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
            if ((state & (CAN_ERR_CRTL_TX_PASSIVE | CAN_ERR_CRTL_RX_PASSIVE)) != 0) {
                r.chipState = ChipState::ErrorPassive;
            } else if ((state & CAN_ERR_CRTL_ACTIVE) != 0) {
                r.chipState = ChipState::ErrorActive;
            }
        }
        if ((cls & CAN_ERR_RESTARTED) != 0) {
            r.chipState = ChipState::ErrorActive;
        }
        if ((cls & CAN_ERR_BUSOFF) != 0) {
            r.chipState = ChipState::BusOff;
        }
        return r;
    }
    if ((k.can_id & CAN_RTR_FLAG) != 0) {
        r.kind = KernelRecord::Kind::Remote; // remote frames have no place on the model's wire
        return r;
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
        n = std::min<size_t>(n, CAN_MAX_DLEN);
    }
    f.data.assign(k.data, k.data + n);
    return r;
}

// ---------------------------------------------------------------- port

namespace {

// One SIOCGIF* request about the interface (any socket serves it).
bool askInterface(const std::string& name, unsigned long request, ifreq& ifr)
{
    const int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        return false;
    }
    ifr = ifreq{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name.c_str());
    const int rc = ::ioctl(probe, request, &ifr);
    ::close(probe);
    return rc == 0;
}

// Whether the interface's administrative state is up.
std::optional<bool> interfaceUp(const std::string& name)
{
    ifreq ifr;
    if (!askInterface(name, SIOCGIFFLAGS, ifr)) {
        return std::nullopt;
    }
    return (ifr.ifr_flags & IFF_UP) != 0;
}

} // namespace

InterfaceKind interfaceKind(const std::string& name)
{
    ifreq ifr;
    if (!askInterface(name, SIOCGIFHWADDR, ifr)) {
        return InterfaceKind::Missing;
    }
    return ifr.ifr_hwaddr.sa_family == ARPHRD_CAN ? InterfaceKind::Can : InterfaceKind::NotCan;
}

namespace {

uint64_t realtimeNanos()
{
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(t.tv_nsec);
}

uint64_t nanosOf(const timespec& t)
{
    return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(t.tv_nsec);
}

// Stamps further from the software stamp than this are taken for a hardware
// clock that does not follow the host's time of day.
constexpr uint64_t kHardwareStampTrustNanos = 1'000'000'000;
// The age of a record beyond which its stamp is not believed (the time of
// day was set while it waited): it is stamped when read.
constexpr uint64_t kStampAgeLimitNanos = 60'000'000'000;

// Retries of a write the interface's queue refused (ENOBUFS), with the wait
// before each: about 4 ms in all, so a full queue that drains is ridden out
// without holding the loop for long.
constexpr int kWriteRetryMicros[] = {250, 500, 1000, 2000};

} // namespace

SocketCanPort::SocketCanPort(std::string interface, Reactor& reactor, CanWire& wire, const Clock& clock)
    : m_interface(std::move(interface)),
      m_reactor(reactor),
      m_wire(wire),
      m_clock(clock)
{
}

SocketCanPort::~SocketCanPort()
{
    close();
}

bool SocketCanPort::present() const
{
    return if_nametoindex(m_interface.c_str()) != 0;
}

uint16_t SocketCanPort::open()
{
    if (m_fd >= 0) {
        return Status::Ok;
    }
    const unsigned index = if_nametoindex(m_interface.c_str());
    if (index == 0) {
        return Status::BusyOrOff;
    }
    if (interfaceKind(m_interface) != InterfaceKind::Can) {
        std::fprintf(stderr, "velmorad: %s is not a CAN interface\n", m_interface.c_str());
        return Status::NotSupported;
    }
    if (m_pendingBitrate) {
        // Asked for while inactive: now the interface may be taken down for it.
        const auto [nominal, data] = *m_pendingBitrate;
        m_pendingBitrate.reset();
        if (uint16_t s = setBitrate(nominal, data, true); s != Status::Ok) {
            return s;
        }
    }
    const int fd = ::socket(PF_CAN, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, CAN_RAW);
    if (fd < 0) {
        std::fprintf(stderr, "velmorad: %s: no CAN socket: %s\n", m_interface.c_str(), std::strerror(errno));
        return Status::BusyOrOff;
    }
    // Own frames come back (flagged MSG_CONFIRM) once on the bus: the
    // confirmations. Error frames of every class are wanted.
    const int on = 1;
    ::setsockopt(fd, SOL_CAN_RAW, CAN_RAW_RECV_OWN_MSGS, &on, sizeof on);
    const can_err_mask_t errors = CAN_ERR_MASK;
    ::setsockopt(fd, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &errors, sizeof errors);
    // The kernel's receive time of each record: the driver's hardware stamp
    // where it gives one, else the software stamp taken on reception.
    const int stamping = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_RX_HARDWARE |
        SOF_TIMESTAMPING_RAW_HARDWARE;
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &stamping, sizeof stamping);
    // Room for bursts while the loop serves others (the kernel drops what
    // does not fit): 1 MiB of kernel memory, beyond rmem_max where allowed.
    const int buffer = 1 << 20;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    }
    // CAN FD when the interface's MTU allows it.
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", m_interface.c_str());
    bool fd64 = false;
    if (::ioctl(fd, SIOCGIFMTU, &ifr) == 0 && ifr.ifr_mtu >= static_cast<int>(CANFD_MTU)) {
        fd64 = ::setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &on, sizeof on) == 0;
    }
    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    addr.can_ifindex = static_cast<int>(index);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::fprintf(stderr, "velmorad: %s: bind: %s\n", m_interface.c_str(), std::strerror(errno));
        ::close(fd);
        return Status::BusyOrOff;
    }
    adopt(fd, fd64);
    m_index = static_cast<int>(index);
    // Link events first, then the state: a change in between is not missed.
    openLinkEvents(index);
    m_linkUp = interfaceUp(m_interface).value_or(true);
    return Status::Ok;
}

void SocketCanPort::openLinkEvents(unsigned index)
{
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        return; // then only a read's ENETDOWN tells the link went down, and a frame that it is up
    }
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = RTMGRP_LINK;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return;
    }
    m_index = static_cast<int>(index);
    m_linkFd = fd;
    m_linkKey = m_reactor.add(fd, EPOLLIN, [this](uint32_t) { readLinkEvents(); });
}

void SocketCanPort::readLinkEvents()
{
    alignas(nlmsghdr) char buf[8192];
    for (int round = 0; round < 64 && m_linkFd >= 0; ++round) {
        const ssize_t n = ::recv(m_linkFd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == ENOBUFS) {
            // Events were lost: read the state itself.
            if (auto up = interfaceUp(m_interface)) {
                linkChanged(*up);
            }
            continue;
        }
        if (n <= 0) {
            return;
        }
        size_t left = static_cast<size_t>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) {
                continue;
            }
            const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
            if (info->ifi_index == m_index) {
                linkChanged((info->ifi_flags & IFF_UP) != 0);
            }
        }
    }
}

void SocketCanPort::linkChanged(bool up)
{
    if (up == m_linkUp || m_fd < 0) {
        return;
    }
    m_linkUp = up;
    std::fprintf(stderr, "velmorad: %s: link %s\n", m_interface.c_str(), up ? "up" : "down");
    if (!up) {
        m_tags.clear(); // the kernel echoes nothing that was queued
    }
    if (Network* net = m_wire.findNetwork(networkName())) {
        m_wire.portLink(*net, up, m_clock.nowMicros());
    }
}

void SocketCanPort::adopt(int fd, bool fdFrames)
{
    close();
    m_fd = fd;
    m_fdFrames = fdFrames;
    m_linkUp = true;
    m_key = m_reactor.add(fd, EPOLLIN, [this](uint32_t) { readAll(); });
}

void SocketCanPort::close()
{
    if (m_linkFd >= 0) {
        m_reactor.remove(m_linkKey);
        ::close(m_linkFd);
        m_linkFd = -1;
        m_linkKey = 0;
    }
    if (m_fd < 0) {
        return;
    }
    m_reactor.remove(m_key);
    ::close(m_fd);
    m_fd = -1;
    m_key = 0;
    m_tags.clear();
}

uint16_t SocketCanPort::write(const CanFrame& frame, uint64_t tag)
{
    canfd_frame k;
    const size_t size = toKernelFrame(frame, m_fdFrames, k);
    if (m_fd < 0) {
        return Status::NotActivated;
    }
    if (size == 0) {
        return Status::InvalidParameter;
    }
    for (size_t attempt = 0;; ++attempt) {
        const ssize_t n = ::send(m_fd, &k, size, MSG_DONTWAIT);
        if (n == static_cast<ssize_t>(size)) {
            m_tags.push_back(tag);
            return Status::Ok;
        }
        const int error = n < 0 ? errno : EIO;
        if (error == EINTR) {
            continue;
        }
        if ((error == ENOBUFS || error == EAGAIN) && attempt < std::size(kWriteRetryMicros)) {
            ::usleep(static_cast<useconds_t>(kWriteRetryMicros[attempt])); // the queue may drain
            continue;
        }
        if (error == ENETDOWN) {
            linkChanged(false);
        }
        // A link that is down, a queue that stays full, a bus-off
        // controller: the bus cannot take it now. A frame the interface
        // cannot carry: a parameter.
        return error == EMSGSIZE || error == EINVAL ? Status::InvalidParameter : Status::BusyOrOff;
    }
}

namespace {

// The kernel's receive time of a record read with its control messages, on
// the service clock.
std::optional<uint64_t> kernelStamp(msghdr& msg, uint64_t nowMicros, uint64_t realNow)
{
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SO_TIMESTAMPING ||
            c->cmsg_len < CMSG_LEN(sizeof(timespec) * 3)) {
            continue;
        }
        timespec ts[3];
        std::memcpy(ts, CMSG_DATA(c), sizeof ts);
        const uint64_t software = nanosOf(ts[0]);
        const uint64_t hardware = nanosOf(ts[2]);
        uint64_t at = software;
        if (hardware != 0 &&
            (software == 0 ||
             (hardware > software ? hardware - software : software - hardware) < kHardwareStampTrustNanos)) {
            at = hardware;
        }
        if (at == 0) {
            return std::nullopt;
        }
        const uint64_t age = realNow > at ? realNow - at : 0;
        if (age >= kStampAgeLimitNanos) {
            return std::nullopt;
        }
        const uint64_t ageMicros = age / 1000;
        return nowMicros > ageMicros ? nowMicros - ageMicros : 0;
    }
    return std::nullopt;
}

} // namespace

void SocketCanPort::readAll()
{
    // Records are read in batches of kBatch (one recvmmsg each), bounded
    // per call so one busy interface does not hold the loop.
    constexpr unsigned kBatch = 64;
    constexpr size_t kControl = CMSG_SPACE(sizeof(timespec) * 3) + 64;
    canfd_frame records[kBatch];
    iovec iov[kBatch];
    alignas(cmsghdr) char control[kBatch][kControl];
    mmsghdr msgs[kBatch];
    for (int round = 0; round < 16 && m_fd >= 0; ++round) {
        for (unsigned i = 0; i < kBatch; ++i) {
            iov[i] = iovec{&records[i], sizeof records[i]};
            msgs[i] = mmsghdr{};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_control = control[i];
            msgs[i].msg_hdr.msg_controllen = kControl;
        }
        const int n = ::recvmmsg(m_fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == ENETDOWN) {
            linkChanged(false); // reported once per change: the socket stays bound
            continue;
        }
        if (n < 0 && errno == ENOTSOCK) {
            // Not a socket that takes recvmmsg: one record at a time.
            const ssize_t one = ::recvmsg(m_fd, &msgs[0].msg_hdr, MSG_DONTWAIT);
            if (one > 0) {
                handle(&records[0], static_cast<size_t>(one), msgs[0].msg_hdr.msg_flags);
                continue;
            }
        }
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return;
            }
            std::fprintf(stderr, "velmorad: %s: read failed (%s), closed\n", m_interface.c_str(),
                         n == 0 ? "end" : std::strerror(errno));
            close();
            return;
        }
        // Time stamps are the kernel's time of day; the service clock's
        // time of a record is its age subtracted from now, read once per
        // batch.
        const uint64_t nowMicros = m_clock.nowMicros();
        const uint64_t realNow = realtimeNanos();
        Network* net = m_wire.findNetwork(networkName());
        for (int i = 0; i < n && net != nullptr && m_fd >= 0; ++i) {
            if (msgs[i].msg_len == 0) {
                // A datagram socket's end (tests' socket pairs): the peer went.
                std::fprintf(stderr, "velmorad: %s: read failed (end), closed\n", m_interface.c_str());
                close();
                return;
            }
            record(*net, &records[i], msgs[i].msg_len, msgs[i].msg_hdr.msg_flags,
                   kernelStamp(msgs[i].msg_hdr, nowMicros, realNow).value_or(nowMicros));
        }
        if (static_cast<unsigned>(n) < kBatch) {
            return;
        }
    }
}

void SocketCanPort::handle(const void* data, size_t size, int msgFlags, std::optional<uint64_t> stamp)
{
    if (Network* net = m_wire.findNetwork(networkName())) {
        record(*net, data, size, msgFlags, stamp.value_or(m_clock.nowMicros()));
    }
}

void SocketCanPort::record(Network& net, const void* data, size_t size, int msgFlags, uint64_t now)
{
    if (!m_linkUp && m_linkFd < 0) {
        linkChanged(true); // without link events: a frame came, so the link is up again
    }
    const KernelRecord r = fromKernelRecord(data, size);
    switch (r.kind) {
    case KernelRecord::Kind::Data: {
        const bool own = (msgFlags & MSG_CONFIRM) != 0;
        uint64_t tag = 0;
        if (own && !m_tags.empty()) {
            tag = m_tags.front();
            m_tags.pop_front();
        }
        m_wire.portFrame(net, r.frame, own, tag, now);
        break;
    }
    case KernelRecord::Kind::Error:
        m_wire.portError(net, r.busError, r.chipState, now);
        break;
    case KernelRecord::Kind::Remote:
        // The device model has no remote frames: dropped, and counted.
        if (m_remoteFrames++ == 0) {
            std::fprintf(stderr, "velmorad: %s: remote frames are dropped (counted in `ctl bus`)\n",
                         m_interface.c_str());
        }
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
            const unsigned long long caps = std::strtoull(line.c_str() + 7, nullptr, 16);
            return (caps & (1ull << 12)) != 0; // CAP_NET_ADMIN
        }
    }
    return false;
}

namespace {

struct NetlinkRequest {
    nlmsghdr header;
    ifinfomsg info;
    char attributes[512];
};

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
    if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) {
        return EIO;
    }
    const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
    if (h->nlmsg_type == NLMSG_ERROR) {
        return -reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
    }
    return 0;
}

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

// The link kind of an interface ("can" for a controller with bit timing,
// "vcan", "vxcan" ... for virtual ones), empty when it cannot be read.
std::string linkKind(int sock, int index)
{
    NetlinkRequest r{};
    r.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
    r.header.nlmsg_type = RTM_GETLINK;
    r.header.nlmsg_flags = NLM_F_REQUEST;
    r.info.ifi_family = AF_UNSPEC;
    r.info.ifi_index = index;
    if (::send(sock, &r, r.header.nlmsg_len, 0) < 0) {
        return {};
    }
    alignas(nlmsghdr) char buf[16384];
    const ssize_t n = ::recv(sock, buf, sizeof buf, 0);
    if (n <= 0) {
        return {};
    }
    size_t left = static_cast<size_t>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) {
            continue;
        }
        auto* a = IFLA_RTA(static_cast<ifinfomsg*>(NLMSG_DATA(h)));
        int length = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(ifinfomsg)));
        for (; RTA_OK(a, length); a = RTA_NEXT(a, length)) {
            if (a->rta_type != IFLA_LINKINFO) {
                continue;
            }
            auto* inner = static_cast<rtattr*>(RTA_DATA(a));
            int innerLength = static_cast<int>(RTA_PAYLOAD(a));
            for (; RTA_OK(inner, innerLength); inner = RTA_NEXT(inner, innerLength)) {
                if (inner->rta_type == IFLA_INFO_KIND) {
                    const char* text = static_cast<const char*>(RTA_DATA(inner));
                    return std::string(text, strnlen(text, RTA_PAYLOAD(inner)));
                }
            }
        }
    }
    return {};
}

} // namespace

uint16_t SocketCanPort::setBitrate(uint32_t nominal, uint32_t data, bool active)
{
    if (!haveNetAdmin()) {
        return Status::NotSupported; // used as configured with `ip link`
    }
    const unsigned index = if_nametoindex(m_interface.c_str());
    if (index == 0) {
        return Status::NotActivated;
    }
    if (interfaceKind(m_interface) != InterfaceKind::Can) {
        return Status::NotSupported; // never touch what is not a CAN interface
    }
    const int sock = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (sock < 0) {
        return Status::NotSupported;
    }
    timeval bound{2, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    if (const std::string kind = linkKind(sock, static_cast<int>(index)); !kind.empty() && kind != "can") {
        // A virtual interface (vcan, vxcan) has no bit timing: the speed is
        // the device's setting only, as on the service's own wires.
        ::close(sock);
        return Status::Ok;
    }
    // The bit timing of a CAN interface changes only while it is down: an
    // interface that was up is taken down and brought up again, but only for
    // an active bus; for an inactive one the change waits for activation.
    ifreq ifr;
    const bool wasUp = interfaceUp(m_interface).value_or(false);
    const bool fdInterface =
        askInterface(m_interface, SIOCGIFMTU, ifr) && ifr.ifr_mtu >= static_cast<int>(CANFD_MTU);
    if (wasUp && !active) {
        ::close(sock);
        m_pendingBitrate.emplace(nominal, data);
        return Status::Ok;
    }
    int error = 0;
    if (wasUp) {
        NetlinkRequest down = linkRequest(static_cast<int>(index));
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
    m_pendingBitrate.reset();
    return Status::Ok;
}

} // namespace velmora
