// The request round trip, the number an application feels on every call:
//   BM_RawPingPong        — a 6-byte request and an 8-byte answer over a bare
//                           AF_UNIX stream socket to a child process that
//                           answers at once.
//   BM_MasterRequest      — ZIRVO_getDeviceCount against velmorad: the same
//                           sizes through the library's master pipe.
//   BM_CardRequest        — a CAN query (ZIRVO_CAN_Bus_speed) through the card
//                           pipe, when the library exports the CAN functions.
//   BM_RoundTripRatio     — master requests and raw process-to-process
//                           exchanges of the same sizes interleaved in one
//                           loop; prints their medians and the ratio.
//   BM_CardRoundTripRatio — the same for the card request (5-byte request,
//                           9-byte answer).
#include "velmorad_process.h"

#include <zirvo.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// The benchmark's own velmorad, in a private pipe directory, started before
// the library's first call. (A count of 0x7FFFFFFF means no service.)
struct Service {
    std::unique_ptr<zirvotest::VelmoradProcess> process = std::make_unique<zirvotest::VelmoradProcess>();

    Service()
    {
        const int32_t count = ZIRVO_getDeviceCount();
        if (count < 1 || count == 0x7FFFFFFF) {
            throw std::runtime_error("velmorad lists no device");
        }
    }
    static Service& get()
    {
        // Lives as long as the library's threads; only the service process
        // ends at exit, so that it does not outlive the run.
        static Service* service = [] {
            auto* created = new Service;
            std::atexit([] { get().process->killHard(); });
            return created;
        }();
        return *service;
    }
};

// Reads exactly `count` bytes; false when the peer closed or failed first.
bool readAll(int fd, char* data, size_t count)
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

// A child process on the other end of a Unix stream socket pair that answers
// every `requestSize` bytes with `answerSize`: the bare cost of a round trip
// between two processes, as between the library and the service.
class ProcessPeer {
public:
    ProcessPeer(size_t requestSize, size_t answerSize)
        : m_requestSize(requestSize),
          m_answerSize(answerSize)
    {
        if (requestSize > sizeof m_request || answerSize > sizeof m_answer) {
            throw std::runtime_error("exchange too large");
        }
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_fds) != 0) {
            throw std::runtime_error("socketpair failed");
        }
        m_child = ::fork();
        if (m_child < 0) {
            throw std::runtime_error("fork failed");
        }
        if (m_child == 0) {
            // Only system calls from here on: the parent may have threads.
            ::close(m_fds[0]);
            char request[sizeof m_request];
            const char answer[sizeof m_answer] = {};
            while (readAll(m_fds[1], request, requestSize)) {
                if (::send(m_fds[1], answer, answerSize, MSG_NOSIGNAL) != static_cast<ssize_t>(answerSize)) {
                    break;
                }
            }
            ::_exit(0);
        }
        ::close(m_fds[1]);
        m_fds[1] = -1;
    }
    ~ProcessPeer()
    {
        ::close(m_fds[0]); // the child reads end-of-file and leaves
        int status = 0;
        ::waitpid(m_child, &status, 0);
    }
    ProcessPeer(const ProcessPeer&) = delete;
    ProcessPeer& operator=(const ProcessPeer&) = delete;

    void exchange()
    {
        ::send(m_fds[0], m_request, m_requestSize, MSG_NOSIGNAL);
        readAll(m_fds[0], m_answer, m_answerSize);
    }

private:
    size_t m_requestSize;
    size_t m_answerSize;
    char m_request[64] = {};
    char m_answer[64] = {};
    int m_fds[2] = {-1, -1};
    pid_t m_child = -1;
};

// Sizes of the library requests measured below, and of their answers.
constexpr size_t masterRequestSize = 6; // ZIRVO_getDeviceCount
constexpr size_t masterAnswerSize = 8;
constexpr size_t cardRequestSize = 5; // ZIRVO_CAN_Bus_speed
constexpr size_t cardAnswerSize = 9;

// CAN bus 0 of the default device, or null when the device has no such bus.
struct CardQuery {
    void* bus = nullptr;

    uint32_t speed() const { return ZIRVO_CAN_Bus_speed(bus); }

    static CardQuery find()
    {
        CardQuery query;
        Service::get();
        // The device list fills in on the library's own thread: give it time.
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (query.bus == nullptr && Clock::now() < until) {
            void* device = ZIRVO_getDeviceBySN("ZV-4100", "000123");
            query.bus = device != nullptr ? ZIRVO_CAN_getBusByHardwareId(device, 0) : nullptr;
            if (query.bus == nullptr) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        return query.bus != nullptr ? query : CardQuery{};
    }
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
    ProcessPeer peer(masterRequestSize, masterAnswerSize);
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
    const CardQuery query = CardQuery::find();
    if (query.bus == nullptr) {
        state.SkipWithError("no CAN bus 0 on the default device");
        for (auto _ : state) {
        }
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(query.speed());
    }
}
BENCHMARK(BM_CardRequest)->UseRealTime();

// What two interleaved operations are called: in the printed line and as
// the counters of their medians (the ratio is measured / base).
struct Pair {
    const char* title;
    const char* baseName;
    const char* baseCounter;
    const char* measuredName;
    const char* measuredCounter;
};

// Two operations interleaved in one loop, so that both see the same machine
// load; prints their medians and the ratio.
template <class Base, class Measured>
void measureInterleaved(benchmark::State& state, const Pair& pair, Base&& base, Measured&& measured)
{
    std::vector<double> baseTimes;
    std::vector<double> measuredTimes;
    for (auto _ : state) {
        baseTimes.push_back(timeMicros(base));
        measuredTimes.push_back(timeMicros(measured));
    }
    const double baseMedian = medianMicros(baseTimes);
    const double measuredMedian = medianMicros(measuredTimes);
    const double ratio = baseMedian > 0 ? measuredMedian / baseMedian : 0;
    state.counters[pair.baseCounter] = baseMedian;
    state.counters[pair.measuredCounter] = measuredMedian;
    state.counters["ratio"] = ratio;
    std::printf("%s: %s median %.2f us, %s median %.2f us, ratio %.2f (%zu samples)\n", pair.title, pair.baseName,
                baseMedian, pair.measuredName, measuredMedian, ratio, baseTimes.size());
}

// Library requests and raw process-to-process exchanges of the same sizes.
template <class F>
void measureRatio(benchmark::State& state, const char* title, ProcessPeer& peer, F&& request)
{
    measureInterleaved(
        state, Pair{title, "raw process ping-pong", "raw_median_us", "library", "lib_median_us"},
        [&] { peer.exchange(); }, request);
}

void BM_RoundTripRatio(benchmark::State& state)
{
    Service::get();
    ProcessPeer peer(masterRequestSize, masterAnswerSize);
    measureRatio(state, "master request round trip", peer, [] { benchmark::DoNotOptimize(ZIRVO_getDeviceCount()); });
}
BENCHMARK(BM_RoundTripRatio)->UseRealTime()->Iterations(20000);

void BM_CardRoundTripRatio(benchmark::State& state)
{
    const CardQuery query = CardQuery::find();
    if (query.bus == nullptr) {
        state.SkipWithError("no CAN bus 0 on the default device");
        for (auto _ : state) {
        }
        return;
    }
    ProcessPeer peer(cardRequestSize, cardAnswerSize);
    measureRatio(state, "card request round trip", peer, [&] { benchmark::DoNotOptimize(query.speed()); });
}
BENCHMARK(BM_CardRoundTripRatio)->UseRealTime()->Iterations(20000);

// A master request (ZIRVO_getDeviceCount) against a card request
// (ZIRVO_CAN_Bus_speed), interleaved: the ratio should stay at 2 or below.
void BM_MasterVsCardRequest(benchmark::State& state)
{
    Service::get();
    const CardQuery query = CardQuery::find();
    if (query.bus == nullptr) {
        state.SkipWithError("no CAN bus 0 on the default device");
        for (auto _ : state) {
        }
        return;
    }
    measureInterleaved(
        state,
        Pair{"master against card request", "card request (ZIRVO_CAN_Bus_speed)", "card_median_us",
             "master request (ZIRVO_getDeviceCount)", "master_median_us"},
        [&] { benchmark::DoNotOptimize(query.speed()); },
        [] { benchmark::DoNotOptimize(ZIRVO_getDeviceCount()); });
}
BENCHMARK(BM_MasterVsCardRequest)->UseRealTime()->Iterations(5000);

} // namespace
