// The request round trip, the number an application feels on every call:
//   BM_RawPingPong      — a 6-byte request and an 8-byte answer over a bare
//                         AF_UNIX socket pair to a thread that answers at once.
//   BM_MasterRequest    — ZIRVO_getDeviceCount against velmorad: the same
//                         sizes through the library's master pipe.
//   BM_CardRequest      — a CAN query (ZIRVO_CAN_Bus_speed) through the card
//                         pipe, when the library exports the CAN functions.
//   BM_RoundTripRatio   — both master and raw exchanges interleaved in one
//                         loop; prints their medians and the ratio.
#include "velmorad_process.h"

#include <zirvo.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// A velmorad for the run, unless the library already reaches one.
struct Service {
    std::unique_ptr<zirvotest::VelmoradProcess> process;

    Service()
    {
        if (ZIRVO_getDeviceCount() < 1) {
            process = std::make_unique<zirvotest::VelmoradProcess>();
            if (ZIRVO_getDeviceCount() < 1) {
                throw std::runtime_error("velmorad lists no device");
            }
        }
    }
    static Service& get()
    {
        static Service* service = new Service; // lives as long as the library's threads
        return *service;
    }
};

// A peer on the other end of a socket pair that answers every 6 bytes with 8.
class RawPeer {
public:
    RawPeer()
    {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_fds) != 0) {
            throw std::runtime_error("socketpair failed");
        }
        m_thread = std::thread([this] {
            char request[6];
            const char answer[8] = {8, 0, 2, 0, 1, 0, 1, 0};
            while (readAll(m_fds[1], request, sizeof request)) {
                if (::send(m_fds[1], answer, sizeof answer, MSG_NOSIGNAL) != sizeof answer) {
                    break;
                }
            }
        });
    }
    ~RawPeer()
    {
        ::shutdown(m_fds[0], SHUT_RDWR);
        m_thread.join();
        ::close(m_fds[0]);
        ::close(m_fds[1]);
    }
    void exchange()
    {
        const char request[6] = {6, 0, 2, 0, 1, 0};
        char answer[8];
        ::send(m_fds[0], request, sizeof request, MSG_NOSIGNAL);
        readAll(m_fds[0], answer, sizeof answer);
    }

private:
    static bool readAll(int fd, char* data, size_t count)
    {
        size_t got = 0;
        while (got < count) {
            const ssize_t n = ::recv(fd, data + got, count - got, 0);
            if (n <= 0) {
                return false;
            }
            got += static_cast<size_t>(n);
        }
        return true;
    }

    int m_fds[2] = {-1, -1};
    std::thread m_thread;
};

double medianMicros(std::vector<double>& samples)
{
    if (samples.empty()) {
        return 0;
    }
    std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2), samples.end());
    return samples[samples.size() / 2];
}

template <class F>
double timeMicros(F&& f)
{
    const auto start = Clock::now();
    f();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void BM_RawPingPong(benchmark::State& state)
{
    RawPeer peer;
    for (auto _ : state) {
        peer.exchange();
    }
}
BENCHMARK(BM_RawPingPong)->UseRealTime();

void BM_MasterRequest(benchmark::State& state)
{
    Service::get();
    for (auto _ : state) {
        if (ZIRVO_getDeviceCount() < 1) {
            state.SkipWithError("getDeviceCount failed");
            break;
        }
    }
}
BENCHMARK(BM_MasterRequest)->UseRealTime();

void BM_CardRequest(benchmark::State& state)
{
    using BusById = void* (*)(void*, int32_t);
    using Speed = uint32_t (*)(void*);
    auto busById = reinterpret_cast<BusById>(::dlsym(RTLD_DEFAULT, "ZIRVO_CAN_getBusByHardwareId"));
    auto speed = reinterpret_cast<Speed>(::dlsym(RTLD_DEFAULT, "ZIRVO_CAN_Bus_speed"));
    if (busById == nullptr || speed == nullptr) {
        state.SkipWithError("the library exports no CAN functions yet");
        for (auto _ : state) {
        }
        return;
    }
    Service::get();
    void* bus = busById(ZIRVO_getDeviceBySN("ZV-4100", "000123"), 0);
    if (bus == nullptr) {
        state.SkipWithError("no CAN bus 0 on the default device");
        for (auto _ : state) {
        }
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(speed(bus));
    }
}
BENCHMARK(BM_CardRequest)->UseRealTime();

void BM_RoundTripRatio(benchmark::State& state)
{
    Service::get();
    RawPeer peer;
    std::vector<double> raw;
    std::vector<double> library;
    for (auto _ : state) {
        raw.push_back(timeMicros([&] { peer.exchange(); }));
        library.push_back(timeMicros([] { benchmark::DoNotOptimize(ZIRVO_getDeviceCount()); }));
    }
    const double rawMedian = medianMicros(raw);
    const double libraryMedian = medianMicros(library);
    state.counters["raw_median_us"] = rawMedian;
    state.counters["lib_median_us"] = libraryMedian;
    state.counters["ratio"] = rawMedian > 0 ? libraryMedian / rawMedian : 0;
    std::printf("request round trip: raw median %.2f us, library median %.2f us, ratio %.2f (%zu samples)\n",
                rawMedian, libraryMedian, rawMedian > 0 ? libraryMedian / rawMedian : 0.0, raw.size());
}
BENCHMARK(BM_RoundTripRatio)->UseRealTime()->Iterations(20000);

} // namespace
