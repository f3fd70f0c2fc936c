// Wire timing: what a velmorad started with --wire-timing achieves against
// the rates computed from the frames' bit counts.
//
//   BM_WireFrames/<speed>/<length>/<dataSpeed> — bus 0 of the default device
//     sends one frame after another to bus 1 on their wire for `seconds` of
//     wire time (length 0 and 8: classic frames, identifier 0x123; length
//     64: CAN FD with bit-rate switch at dataSpeed). The sender pipelines
//     SendFrame requests on a card connection of its own and keeps the
//     node's queue (1024 frames) full: a request answered with status 4
//     (queue full) is sent again, so the wire waits for the host only when
//     the sending thread gets no CPU for as long as 1024 frames take. Measured
//     from the device time stamps of the frames bus 1 receives:
//       frames_per_s   achieved: (received - 1) / (last stamp - first stamp)
//       computed       1 / frame duration (wireBits of the frame, exact)
//       ratio          achieved / computed
//       max_dev_us     largest distance of a stamp from the computed
//                      schedule (first stamp + i x frame duration): drift
//                      shows here, however long the run; so does a wire
//                      left idle because the sender (the host) fell behind:
//       idle_gaps      intervals between two stamps longer than the frame
//                      duration (+1 us rounding): the wire waited for the
//                      sender
//       short          intervals shorter than the frame duration (-1 us):
//                      never, unless the service's schedule is wrong
//   BM_WireDoCan/<speed> — 4095-byte messages, BS 0, STmin 0, classic
//     frames, one after another from a DoCAN channel on bus 0 to one on
//     bus 1; bytes_per_s from the stamps of the completed messages against
//     the limit computed from every frame of those messages (first frame,
//     flow control, consecutive frames, each with its stuff bits).
//
// Host scheduling decides nothing here: the service stamps each frame at the
// end of its computed wire time and schedules by absolute times, so a late
// wake-up is caught up without moving the schedule.
#include "docanchannel.h"
#include "velmorad_process.h"

#include <zirvo.h>

#include <benchmark/benchmark.h>

#include "wiretiming.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using zirvobench::makeDoCanChannel;

constexpr const char* kProduct = "ZV-4100"; // velmorad's default device
constexpr const char* kSerial = "000123";
constexpr uint32_t kFrameId = 0x123;
// SendFrame requests written but not yet answered.
constexpr uint64_t kUnanswered = 128;

struct Stamps {
    std::mutex lock;
    std::vector<uint64_t> times;
    std::atomic<uint64_t> count{0};
};

extern "C" void onFrame(void* event, void* context)
{
    auto* s = static_cast<Stamps*>(context);
    ZIRVO_EventInfo info{};
    if (ZIRVO_Event_getInfo(event, &info) != ZIRVO_OK || ZIRVO_CAN_typeEvent(&info) != 2) {
        return;
    }
    std::lock_guard<std::mutex> guard(s->lock);
    s->times.push_back(info.timestamp);
    s->count.fetch_add(1, std::memory_order_release);
}

struct Service {
    zirvotest::VelmoradProcess process{"", {"--wire-timing"}};
    void* device = nullptr;
    void* can[2] = {};

    Service()
    {
        if (!zirvotest::waitFor([&] { return ZIRVO_getDeviceBySN(kProduct, kSerial) != nullptr; })) {
            throw std::runtime_error("the default device is not there");
        }
        device = ZIRVO_getDeviceBySN(kProduct, kSerial);
        for (int i = 0; i < 2; ++i) {
            can[i] = ZIRVO_CAN_getBusByHardwareId(device, i);
            if (can[i] == nullptr) {
                throw std::runtime_error("CAN bus missing");
            }
        }
    }

    void setSpeeds(uint32_t speed, uint32_t dataSpeed)
    {
        for (void* bus : can) {
            ZIRVO_CAN_Bus_deactivate(bus, 0);
            if (ZIRVO_CAN_Bus_setSpeed(bus, speed) != ZIRVO_OK ||
                ZIRVO_CAN_Bus_setDataSpeed(bus, dataSpeed) != ZIRVO_OK || ZIRVO_CAN_Bus_activate(bus) != ZIRVO_OK) {
                throw std::runtime_error("speed or activation refused");
            }
        }
    }
};

// A card connection that writes SendFrame requests without waiting for
// their answers (it reads and checks them as they come).
class Pipeline {
public:
    explicit Pipeline(const std::string& path)
    {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            throw std::runtime_error("cannot connect to " + path);
        }
    }
    ~Pipeline() { ::close(m_fd); }

    // Requests written, and their answers so far.
    uint64_t written = 0;
    uint64_t accepted = 0;
    uint64_t refused = 0;

    void send(uint8_t bus, const velmora::CanFrame& f, size_t count)
    {
        written += count;
        std::vector<uint8_t> req = {4, 32, 3, 0, bus, 0, 0, 0};
        auto u32 = [&](uint32_t v) {
            for (int i = 0; i < 4; ++i) {
                req.push_back(static_cast<uint8_t>(v >> (8 * i)));
            }
        };
        u32(f.id);
        req.push_back(f.flags);
        req.push_back(0);
        req.push_back(static_cast<uint8_t>(f.data.size()));
        req.push_back(static_cast<uint8_t>(f.data.size() >> 8));
        req.insert(req.end(), f.data.begin(), f.data.end());
        std::vector<uint8_t> batch;
        for (size_t i = 0; i < count; ++i) {
            batch.insert(batch.end(), req.begin(), req.end());
        }
        size_t off = 0;
        while (off < batch.size()) {
            const ssize_t n = ::send(m_fd, batch.data() + off, batch.size() - off, MSG_NOSIGNAL);
            if (n <= 0) {
                throw std::runtime_error("card connection lost");
            }
            off += static_cast<size_t>(n);
            drain();
        }
        drain();
    }

    // Waits up to `millis` for answers, then reads those there are; each is
    // 4 bytes: status 0 (queued) or 4 (queue full).
    void drain(int millis = 0)
    {
        pollfd p{m_fd, POLLIN, 0};
        if (millis > 0 && ::poll(&p, 1, millis) <= 0) {
            return;
        }
        uint8_t buf[65536];
        while (true) {
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) {
                return;
            }
            for (ssize_t i = 0; i < n; ++i, ++m_answerBytes) {
                m_answer[m_answerBytes % 4] = buf[i];
                if (m_answerBytes % 4 != 3) {
                    continue;
                }
                const int status = m_answer[2] | m_answer[3] << 8;
                if (status == 0) {
                    ++accepted;
                } else if (status == 4) {
                    ++refused;
                } else {
                    throw std::runtime_error("SendFrame answered status " + std::to_string(status));
                }
            }
        }
    }

private:
    int m_fd = -1;
    uint64_t m_answerBytes = 0;
    uint8_t m_answer[4] = {};
};

Service& service()
{
    static Service s;
    return s;
}

void BM_WireFrames(benchmark::State& state)
{
    const auto speed = static_cast<uint32_t>(state.range(0));
    const auto length = static_cast<size_t>(state.range(1));
    const auto dataSpeed = static_cast<uint32_t>(state.range(2));
    const double seconds = static_cast<double>(state.range(3));
    velmora::CanFrame frame;
    frame.id = kFrameId;
    frame.flags = velmora::FrameFlag::Data;
    if (length > 8) {
        frame.flags |= velmora::FrameFlag::Fdf | velmora::FrameFlag::Brs;
    }
    frame.data.assign(length, 0xA5);
    const uint64_t periodNs = velmora::wireNanos(velmora::wireBits(frame), speed, dataSpeed);
    const auto total = static_cast<uint64_t>(seconds * 1e9 / static_cast<double>(periodNs));

    Stamps stamps;
    try {
        Service& s = service();
        s.setSpeeds(speed, dataSpeed);
        ZIRVO_CAN_registerCallback(s.can[1], onFrame, &stamps);
        Pipeline pipe(s.process.pipe(std::string("io.zirvo.") + kProduct + kSerial));
        for (auto _ : state) {
            const auto bound = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds * 4 + 30);
            uint64_t refusals = 0;
            while (stamps.count.load(std::memory_order_acquire) < total) {
                pipe.drain();
                const uint64_t unanswered = pipe.written - pipe.accepted - pipe.refused;
                // Never more accepted than `total`: what is unanswered may all be accepted.
                const uint64_t room = total - std::min(total, pipe.accepted + unanswered);
                const uint64_t n = std::min(kUnanswered - std::min(kUnanswered, unanswered), room);
                if (pipe.refused > refusals) {
                    refusals = pipe.refused;
                    pipe.drain(1); // the queue was full: the wire takes a frame meanwhile
                } else if (n > 0) {
                    pipe.send(0, frame, n);
                } else {
                    pipe.drain(1);
                }
                if (std::chrono::steady_clock::now() > bound) {
                    throw std::runtime_error("frames did not arrive in time");
                }
            }
        }
        ZIRVO_CAN_deregisterCallback(s.can[1], onFrame);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    std::lock_guard<std::mutex> guard(stamps.lock);
    const auto& t = stamps.times;
    if (t.size() < 2 || t.back() <= t.front()) {
        state.SkipWithError("too few frames");
        return;
    }
    const double achieved = static_cast<double>(t.size() - 1) * 1e6 / static_cast<double>(t.back() - t.front());
    const double computed = 1e9 / static_cast<double>(periodNs);
    double maxDev = 0;
    uint64_t idle = 0;
    uint64_t tooShort = 0;
    for (size_t i = 0; i < t.size(); ++i) {
        const double expected = static_cast<double>(t.front()) + static_cast<double>(i * periodNs) / 1000.0;
        maxDev = std::max(maxDev, std::fabs(static_cast<double>(t[i]) - expected));
        if (i > 0) {
            const double interval = static_cast<double>(t[i] - t[i - 1]) * 1000.0;
            idle += interval > static_cast<double>(periodNs) + 1000.0;
            tooShort += interval < static_cast<double>(periodNs) - 1000.0;
        }
    }
    state.counters["idle_gaps"] = static_cast<double>(idle);
    state.counters["short"] = static_cast<double>(tooShort);
    state.counters["frames_per_s"] = achieved;
    state.counters["computed"] = computed;
    state.counters["ratio"] = achieved / computed;
    state.counters["max_dev_us"] = maxDev;
    state.counters["bits"] = static_cast<double>(velmora::wireBits(frame).nominal + velmora::wireBits(frame).data);
    state.counters["frames"] = static_cast<double>(t.size());
}
// speed, length, data speed, seconds of wire time
BENCHMARK(BM_WireFrames)
    ->ArgNames({"speed", "len", "data", "s"})
    ->Args({125'000, 0, 2'000'000, 2})
    ->Args({125'000, 8, 2'000'000, 2})
    ->Args({125'000, 64, 2'000'000, 2})
    ->Args({125'000, 64, 8'000'000, 2})
    ->Args({500'000, 0, 2'000'000, 2})
    ->Args({500'000, 8, 2'000'000, 2})
    ->Args({500'000, 64, 2'000'000, 2})
    ->Args({500'000, 64, 8'000'000, 2})
    ->Args({1'000'000, 0, 2'000'000, 2})
    ->Args({1'000'000, 8, 2'000'000, 2})
    ->Args({1'000'000, 64, 2'000'000, 2})
    ->Args({1'000'000, 64, 8'000'000, 2})
    ->Args({1'000'000, 0, 2'000'000, 10}) // the drift run: the highest frame rate for 10 s
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

constexpr uint32_t kMessageSize = 4095;
constexpr uint32_t kSenderId = 0x7E0;
constexpr uint32_t kReceiverId = 0x7E8;

extern "C" void onDoCan(void* event, void* context)
{
    auto* s = static_cast<Stamps*>(context);
    ZIRVO_EventInfo info{};
    if (ZIRVO_Event_getInfo(event, &info) != ZIRVO_OK || ZIRVO_DOCAN_typeEvent(&info) != 6) {
        return; // only completed receptions
    }
    std::lock_guard<std::mutex> guard(s->lock);
    s->times.push_back(info.timestamp);
    s->count.fetch_add(1, std::memory_order_release);
}

// Wire time of one message: its first frame, the flow control (BS 0, STmin
// 0) and its consecutive frames, padded with 0xCC as the engine sends them.
uint64_t messageNanos(const std::vector<uint8_t>& m, uint32_t speed)
{
    auto frameOf = [speed](uint32_t id, std::vector<uint8_t> data) {
        velmora::CanFrame f;
        f.id = id;
        f.flags = velmora::FrameFlag::Data;
        data.resize(8, 0xCC);
        f.data = std::move(data);
        return velmora::wireNanos(velmora::wireBits(f), speed, speed);
    };
    uint64_t total = frameOf(kSenderId, {static_cast<uint8_t>(0x10 | m.size() >> 8), static_cast<uint8_t>(m.size()), m[0], m[1], m[2], m[3], m[4], m[5]});
    total += frameOf(kReceiverId, {0x30, 0x00, 0x00});
    uint8_t sn = 1;
    for (size_t pos = 6; pos < m.size(); pos += 7, sn = static_cast<uint8_t>((sn + 1) & 0x0F)) {
        std::vector<uint8_t> d{static_cast<uint8_t>(0x20 | sn)};
        d.insert(d.end(), m.begin() + static_cast<std::ptrdiff_t>(pos),
                 m.begin() + static_cast<std::ptrdiff_t>(std::min(pos + 7, m.size())));
        total += frameOf(kSenderId, d);
    }
    return total;
}

void BM_WireDoCan(benchmark::State& state)
{
    const auto speed = static_cast<uint32_t>(state.range(0));
    const double seconds = static_cast<double>(state.range(1));
    std::vector<uint8_t> message(kMessageSize);
    for (size_t i = 0; i < message.size(); ++i) {
        message[i] = static_cast<uint8_t>(i * 7 + (i >> 8) + 1);
    }
    const uint64_t periodNs = messageNanos(message, speed);
    const auto total = std::clamp<uint64_t>(static_cast<uint64_t>(seconds * 1e9 / static_cast<double>(periodNs)), 3, 64);
    Stamps stamps;
    void* docan[2] = {};
    void* sender = nullptr;
    void* receiver = nullptr;
    try {
        Service& s = service();
        s.setSpeeds(speed, 2'000'000);
        for (int i = 0; i < 2; ++i) {
            docan[i] = ZIRVO_DOCAN_getBusByHardwareId(s.device, i);
            if (docan[i] == nullptr || ZIRVO_DOCAN_Bus_activate(docan[i]) != ZIRVO_OK) {
                throw std::runtime_error("DoCAN bus missing or not activated");
            }
        }
        sender = makeDoCanChannel(docan[0], kSenderId, kReceiverId, 8);
        receiver = makeDoCanChannel(docan[1], kReceiverId, kSenderId, 8);
        if (sender == nullptr || receiver == nullptr) {
            throw std::runtime_error("a DoCAN channel could not be set up");
        }
        ZIRVO_DOCAN_registerCallback(docan[1], onDoCan, &stamps);
        for (auto _ : state) {
            // All of them queued at once: the channel sends one after the
            // other without waiting for the host.
            for (uint64_t i = 0; i < total; ++i) {
                if (ZIRVO_DOCAN_Channel_send(sender, kMessageSize, message.data()) != ZIRVO_OK) {
                    throw std::runtime_error("DoCAN send refused");
                }
            }
            if (!zirvotest::waitFor([&] { return stamps.count.load() >= total; },
                                    std::chrono::seconds(static_cast<int>(seconds * 4 + 30)))) {
                throw std::runtime_error("messages did not arrive in time");
            }
        }
        ZIRVO_DOCAN_deregisterCallback(docan[1], onDoCan);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
    ZIRVO_DOCAN_releaseChannel(sender);
    ZIRVO_DOCAN_releaseChannel(receiver);
    if (state.error_occurred()) {
        return;
    }
    std::lock_guard<std::mutex> guard(stamps.lock);
    const auto& t = stamps.times;
    const double achieved =
        static_cast<double>((t.size() - 1) * kMessageSize) * 1e6 / static_cast<double>(t.back() - t.front());
    const double computed = static_cast<double>(kMessageSize) * 1e9 / static_cast<double>(periodNs);
    state.counters["bytes_per_s"] = achieved;
    state.counters["computed"] = computed;
    state.counters["ratio"] = achieved / computed;
    state.counters["messages"] = static_cast<double>(t.size());
}
BENCHMARK(BM_WireDoCan)
    ->ArgNames({"speed", "s"})
    ->Args({500'000, 2})
    ->Args({1'000'000, 2})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace
