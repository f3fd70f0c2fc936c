// Opening a DoCAN channel on given addresses, on logical channels that no
// other program holds.
//
// Logical channels belong to the device and are shared by every program
// that uses it, while the library's pool only knows what this process took:
// a second program would take logical channel 0 again. So a channel is built
// from logical channels that are claimed here and that the device reports
// as not set up:
//
// - The claim is a lock (flock, LOCK_EX | LOCK_NB) on a file per device and
//   logical channel in the pipe directory, taken before the device is asked
//   and held while the channel is open. Two programs that probe the same
//   logical channel at the same instant cannot both hold its lock, so they
//   never both win it. The kernel drops the lock of a program that ends,
//   however it ends.
// - ZIRVO_DOCAN_getChannel takes the first logical channel this process does
//   not use, as the new channel's transmitter, without asking the device. One
//   whose lock another program holds, or that the device reports as set up
//   (a program that does not claim), is kept as a placeholder so that the
//   pool does not offer it again, and the next one is tried. Placeholders
//   are never set up and never released on the device (that would tear down
//   the other program's logical channel); once the channel is built they are
//   given back to the pool locally, so that the next open asks again.
// - The state answer sets the pool's in-use mark from the device's answer,
//   so a free logical channel reads as unused right after the probe although
//   our channel holds it. It is claimed at once (set up as a transmitter) and
//   probed again, which marks it in use again.
// - A receiver needs its receiving logical channel to land on a claimed one
//   too: setup for receiving takes the first logical channel this process
//   does not use and releases the transmitter. A second logical channel is
//   claimed and released on the device just before that setup (its lock is
//   kept), so the first unused one is exactly the one claimed. Its padding
//   and TxDL are set while it is still a transmitter: a receive-only channel
//   offers no way to set them, and the device keeps parameters across setup
//   and release. The pool makes the application's channels only while two
//   logical channels are unused; an open takes the last one all the same.
// - Opens of one device are taken one at a time, across programs, under a
//   lock on a file per device (docan-PRODUCT-SERIAL.lock). Without it two
//   programs may each hold one of the last two free logical channels while
//   looking for a second, and both give up although one of them could have
//   had both. Under it, a logical channel whose lock is held belongs to a
//   channel that is open (or being closed), so a refusal means that every
//   logical channel really is held. The wait for it is bounded: a program
//   stopped in the middle of an open delays the others, and after
//   openLockWaitMs they go on without it (the claims alone still keep them
//   apart).

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "apiguard.h"
#include "conventions.h"
#include "device.h"
#include "docanbus.h"
#include "docanchannel.h"
#include "docanlogicalchannel.h"
#include "kalvento/pipepath.h"
#include "zirvo_ext.h"
#include "zirvolib.h"

using zirvo::guarded;
using zirvo::storeError;

namespace {

// A failed step: the code to return and the sentence for the caller.
struct OpenFailure : std::runtime_error {
    OpenFailure(int32_t code, const std::string& text)
        : std::runtime_error(text),
          code(code) { }
    int32_t code;
};

std::string codeText(int32_t code)
{
    return std::to_string(code) + " (" + ZIRVOX_errorName(code) + ")";
}

void check(int32_t code, const std::string& what)
{
    if (code != ZIRVO_OK) {
        throw OpenFailure(code, "DoCAN channel: " + what + " failed: " + codeText(code));
    }
}

// One word of a lock file's name: the characters a file name takes safely.
std::string fileWord(const char* field, std::size_t width)
{
    std::string word;
    for (std::size_t i = 0; i < width && field[i] != '\0'; ++i) {
        const char c = field[i];
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.';
        word += plain ? c : '_';
    }
    return word.empty() ? "_" : word;
}

// The claim of one logical channel: a held lock, or -1 when the pipe
// directory takes no lock file (then the device's answer alone decides).
class Claim {
public:
    Claim() = default;
    explicit Claim(int fd)
        : m_fd(fd) { }
    Claim(Claim&& other) noexcept
        : m_fd(other.m_fd) { other.m_fd = -1; }
    Claim& operator=(Claim&& other) noexcept
    {
        if (this != &other) {
            drop();
            m_fd = other.m_fd;
            other.m_fd = -1;
        }
        return *this;
    }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim() { drop(); }
    void drop()
    {
        if (m_fd >= 0) {
            ::close(m_fd); // the lock goes with the descriptor
            m_fd = -1;
        }
    }

private:
    int m_fd = -1;
};

// The lock file of the device's logical channel `index`, or of the
// device's opens when `index` is negative.
int openLockFile(const ZIRVO_DeviceInfo& info, int32_t index)
{
    const std::string name = "docan-" + fileWord(info.productNumber, sizeof info.productNumber) + "-" +
        fileWord(info.serialNumber, sizeof info.serialNumber) + (index >= 0 ? "-" + std::to_string(index) : "") +
        ".lock";
    const std::string path = Kalvento::pipePath(name);
    return path.empty() ? -1 : ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

// Tries to claim logical channel `index` of the device; false when another
// program holds it.
bool tryClaim(const ZIRVO_DeviceInfo& info, int32_t index, Claim& claim)
{
    int fd = openLockFile(info, index);
    if (fd < 0) {
        // No lock file here (a directory of another user, say): the
        // device's answer alone decides, as without claims.
        claim = Claim();
        return true;
    }
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) {
            ::close(fd);
            return false;
        }
    }
    claim = Claim(fd);
    return true;
}

// The longest an open waits for the opens of other programs on the device.
constexpr int openLockWaitMs = 10000;

// Takes the device's open lock, waiting at most openLockWaitMs; an empty
// claim when there is no lock file or the wait ran out.
Claim lockOpens(const ZIRVO_DeviceInfo& info)
{
    const int fd = openLockFile(info, -1);
    if (fd < 0) {
        return Claim();
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(openLockWaitMs);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if ((errno != EINTR && errno != EWOULDBLOCK) || std::chrono::steady_clock::now() >= deadline) {
            ::close(fd);
            return Claim();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return Claim(fd);
}

struct OpenChannel {
    std::vector<Claim> claims;
    int32_t logicalChannel = -1;
};

// The channels opened here, by handle.
std::mutex g_lock;
std::map<void*, OpenChannel>& openChannels()
{
    static auto* const channels = new std::map<void*, OpenChannel>(); // guarded by g_lock; never destroyed
    return *channels;
}

class Opener {
public:
    Opener(void* bus, void* device, const ZIRVO_DeviceInfo& info)
        : m_bus(bus),
          m_device(device),
          m_info(info) { }

    ~Opener()
    {
        // Given back to the pool without a request (they are other programs').
        for (void* placeholder : m_placeholders) {
            static_cast<zirvo::DoCanChannel*>(placeholder)->detach();
        }
    }

    void* open(const ZIRVOX_DoCanSettings& settings, OpenChannel& result)
    {
        void* channel = nullptr;
        void* probe = nullptr;
        try {
            Claim claim;
            channel = takeFree(claim);
            if (settings.direction == ZIRVOX_DOCAN_TRANSMIT) {
                // Claimed with whatever addresses it holds, then set up again
                // with ours: the addresses can only be given to a configured
                // channel without it taking a receiving logical channel too.
                claimOnDevice(channel);
                setAddresses(channel, settings);
                check(ZIRVO_DOCAN_Channel_setup(channel, 1, 0, 0), "setting up the transmitter");
                check(ZIRVO_DOCAN_Channel_setTxDL(channel, settings.txDl), "setting TxDL");
                check(ZIRVO_DOCAN_Channel_setPadding(channel, settings.padding), "setting the padding byte");
                check(ZIRVO_DOCAN_Channel_setTimingTx(channel, settings.nAs, settings.nBs, settings.nCr),
                      "setting the time-outs");
                result.claims.push_back(std::move(claim));
            } else {
                // The receiver, which the setup takes as the first logical
                // channel this process does not use, must land on a second
                // claimed one; both ways, the claimed transmitter stays.
                const bool both = settings.direction == ZIRVOX_DOCAN_BOTH;
                claimOnDevice(channel);
                Claim receivingClaim;
                probe = takeFree(receivingClaim);
                const int32_t receiving = logicalChannelOf(probe);
                if (!both) {
                    check(ZIRVO_DOCAN_Channel_setPadding(probe, settings.padding), "setting the padding byte");
                    check(ZIRVO_DOCAN_Channel_setTxDL(probe, settings.txDl), "setting TxDL");
                }
                void* released = probe;
                probe = nullptr;
                ZIRVO_DOCAN_releaseChannel(released);
                setAddresses(channel, settings);
                check(ZIRVO_DOCAN_Channel_setup(channel, both ? 3 : 2, 0, 0),
                      both ? "setting up the channel both ways" : "setting up the receiver");
                const auto* receiver = static_cast<zirvo::DoCanChannel*>(channel)->receiver();
                if (receiver == nullptr || receiver->index() != receiving) {
                    throw OpenFailure(ZIRVO_ERR_NO_LOGICAL_CHANNEL,
                                      "DoCAN channel: the receiver did not land on the claimed logical channel " +
                                          std::to_string(receiving));
                }
                if (both) {
                    check(ZIRVO_DOCAN_Channel_setTxDL(channel, settings.txDl), "setting TxDL");
                    check(ZIRVO_DOCAN_Channel_setPadding(channel, settings.padding), "setting the padding byte");
                    check(ZIRVO_DOCAN_Channel_setTimingTx(channel, settings.nAs, settings.nBs, settings.nCr),
                          "setting the time-outs");
                    result.claims.push_back(std::move(claim));
                }
                // Receive only, the first logical channel went back with the setup.
                check(ZIRVO_DOCAN_Channel_setBS(channel, settings.blockSize), "setting the block size");
                check(ZIRVO_DOCAN_Channel_setStMin(channel, settings.stMin), "setting STmin");
                check(ZIRVO_DOCAN_Channel_setTimingRx(channel, settings.nAs, settings.nBs, settings.nCr),
                      "setting the time-outs");
                result.claims.push_back(std::move(receivingClaim));
            }
            if (ZIRVO_DOCAN_Channel_isActivated(channel) != 1) {
                throw OpenFailure(ZIRVO_ERR_CHANNEL_NOT_SET,
                                  "DoCAN channel: the device does not report the channel as set up");
            }
            const auto* opened = static_cast<zirvo::DoCanChannel*>(channel);
            const auto* side =
                settings.direction == ZIRVOX_DOCAN_RECEIVE ? opened->receiver() : opened->transmitter();
            result.logicalChannel = side != nullptr ? side->index() : logicalChannelOf(channel);
            return channel;
        } catch (...) {
            if (probe != nullptr) {
                ZIRVO_DOCAN_releaseChannel(probe);
            }
            if (channel != nullptr) {
                ZIRVO_DOCAN_releaseChannel(channel);
            }
            throw;
        }
    }

private:
    // The next logical channel that is claimed here and not set up, as a
    // new channel. The pool's channels for the application need two unused
    // logical channels; the last one unused here is taken all the same
    // (as the probe of a receiver, or a transmitter of its own).
    void* takeFree(Claim& claim)
    {
        while (true) {
            void* channel = ZIRVO_DOCAN_getChannel(m_bus);
            if (channel == nullptr) {
                zirvo::Device* const device = static_cast<zirvo::DoCanBus*>(m_bus)->device();
                if (device != nullptr) {
                    channel = device->createDoCanChannel(static_cast<zirvo::DoCanBus*>(m_bus), 1);
                }
            }
            if (channel == nullptr) {
                const int32_t count = ZIRVO_DOCAN_getChannelCount(m_device);
                throw OpenFailure(ZIRVO_ERR_NO_LOGICAL_CHANNEL,
                                  "no free DoCAN logical channel on the device (" +
                                      std::to_string(count < 0 ? 0 : count) + " in all, " +
                                      std::to_string(m_placeholders.size()) + " in use by other programs)");
            }
            if (tryClaim(m_info, logicalChannelOf(channel), claim)) {
                if (ZIRVO_DOCAN_Channel_isActivated(channel) != 1) {
                    return channel;
                }
                claim.drop();
            }
            m_placeholders.push_back(channel);
        }
    }

    void claimOnDevice(void* channel)
    {
        check(ZIRVO_DOCAN_Channel_setup(channel, 1, 0, 0), "claiming a free logical channel");
        // The second state answer marks the logical channel in use again.
        if (ZIRVO_DOCAN_Channel_isActivated(channel) != 1) {
            throw OpenFailure(ZIRVO_ERR_CHANNEL_NOT_SET,
                              "DoCAN channel: the device does not report the claimed logical channel as set up");
        }
    }

    int32_t logicalChannelOf(void* channel) const
    {
        const int32_t count = ZIRVO_DOCAN_getChannelCount(m_device);
        for (int32_t i = 0; i < count; ++i) {
            if (ZIRVO_DOCAN_getChannelByIndex(m_device, i) == channel) {
                return i;
            }
        }
        return -1;
    }

    void setAddresses(void* channel, const ZIRVOX_DoCanSettings& settings)
    {
        const int32_t extended = settings.extendedAddressing != 0 ? 1 : 0;
        const DoCanAddress source{settings.sourceExtended != 0 ? 1u : 0u, settings.source};
        const DoCanAddress destination{settings.destinationExtended != 0 ? 1u : 0u, settings.destination};
        check(ZIRVO_DOCAN_setSource(channel, &source, extended, extended != 0 ? settings.txExtension : 0),
              "setting the source address");
        check(ZIRVO_DOCAN_setDestination(channel, &destination, extended,
                                         extended != 0 ? settings.rxExtension : 0),
              "setting the destination address");
    }

    void* m_bus;
    void* m_device;
    ZIRVO_DeviceInfo m_info;
    std::vector<void*> m_placeholders;
};

// Fills in the defaults; the sentence of the first invalid setting, or empty.
std::string normalise(ZIRVOX_DoCanSettings& s)
{
    if (s.direction != ZIRVOX_DOCAN_TRANSMIT && s.direction != ZIRVOX_DOCAN_RECEIVE &&
        s.direction != ZIRVOX_DOCAN_BOTH) {
        return "direction must be ZIRVOX_DOCAN_TRANSMIT, ZIRVOX_DOCAN_RECEIVE or ZIRVOX_DOCAN_BOTH";
    }
    if (s.sourceExtended != s.destinationExtended) {
        return "source and destination must both be 11-bit or both 29-bit identifiers";
    }
    const uint32_t limit = s.sourceExtended != 0 ? 0x1FFFFFFFu : 0x7FFu;
    if (s.source > limit || s.destination > limit) {
        return "an identifier is out of range";
    }
    if (s.txDl == 0) {
        s.txDl = 8;
    }
    if (s.txDl != 8 && (s.txDl < 12 || s.txDl > 64)) {
        return "TxDL must be 8 or 12 to 64";
    }
    for (uint16_t* timeout : {&s.nAs, &s.nBs, &s.nCr}) {
        if (*timeout == 0) {
            *timeout = 1000;
        }
    }
    return {};
}

} // namespace

ZIRVO_API void* ZIRVOX_DOCAN_openChannel(void* bus, const ZIRVOX_DoCanSettings* settings, char* message,
                                         uint32_t messageSize)
{
    static constexpr const char* function = "ZIRVOX_DOCAN_openChannel";
    return guarded<void*>(nullptr, [&]() -> void* {
        zirvo::ext::copyMessage("", message, messageSize);
        auto fail = [&](int32_t code, const std::string& text) -> void* {
            zirvo::ext::copyMessage(text, message, messageSize);
            storeError(code, function, (" : " + text).c_str());
            return nullptr;
        };
        if (bus == nullptr) {
            return fail(ZIRVO_ERR_BUS_NULL, "the DoCAN bus is null");
        }
        if (settings == nullptr) {
            return fail(ZIRVO_ERR_PARAM, "settings can't be null");
        }
        ZIRVOX_DoCanSettings s = *settings;
        if (const std::string invalid = normalise(s); !invalid.empty()) {
            return fail(ZIRVO_ERR_PARAM, invalid);
        }
        void* const device = static_cast<zirvo::DoCanBus*>(bus)->device();
        ZIRVO_DeviceInfo info{};
        if (device == nullptr || ZIRVO_getDeviceInfo(device, &info) != ZIRVO_OK) {
            return fail(ZIRVO_ERR_BUS_NULL, "the DoCAN bus has no device");
        }
        if (ZIRVO_DOCAN_Bus_isActivated(bus) != 1) {
            const int32_t code = ZIRVO_DOCAN_Bus_activate(bus);
            if (code != ZIRVO_OK) {
                return fail(code, "DoCAN could not be activated: " + codeText(code));
            }
        }
        try {
            OpenChannel opened;
            void* channel = nullptr;
            {
                // Held until the channel is built and the placeholders are
                // back in the pool (the opener's end).
                const Claim opens = lockOpens(info);
                Opener opener(bus, device, info);
                channel = opener.open(s, opened);
            }
            std::lock_guard<std::mutex> guard(g_lock);
            openChannels()[channel] = std::move(opened);
            storeError(ZIRVO_OK, function, " : ok");
            return channel;
        } catch (const OpenFailure& failure) {
            return fail(failure.code, failure.what());
        }
    });
}

ZIRVO_API int32_t ZIRVOX_DOCAN_logicalChannel(void* channel)
{
    return guarded<int32_t>(-1, [&]() -> int32_t {
        std::lock_guard<std::mutex> guard(g_lock);
        const auto it = openChannels().find(channel);
        return it != openChannels().end() ? it->second.logicalChannel : -1;
    });
}

ZIRVO_API int32_t ZIRVOX_DOCAN_closeChannel(void* channel)
{
    return guarded<int32_t>(-1, [&]() -> int32_t {
        OpenChannel opened;
        {
            std::lock_guard<std::mutex> guard(g_lock);
            const auto it = openChannels().find(channel);
            if (it == openChannels().end()) {
                return -1;
            }
            opened = std::move(it->second);
            openChannels().erase(it);
        }
        // Released on the device first, then the claims drop (when `opened` ends).
        ZIRVO_DOCAN_releaseChannel(channel);
        return 0;
    });
}
