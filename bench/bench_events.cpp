// The CAN event path and the send path against a private velmorad:
//   BM_EventPath/N — velmorad floods bus 0 of its default device with N
//     frame events; the library cuts, decodes and delivers them to a callback
//     that counts. Reports frames/s delivered and the process's peak memory;
//     fails unless exactly N frames arrived.
//   BM_SendFrame — ZIRVO_CAN_sendFrame round trips to the wired bus.
//   BM_QueueVsCallback/N — in one run, the same flood of N frames read once
//     through a plain counting callback and once through a lossless CAN
//     queue (batch reads of 256 on another thread): frames/s of each, their
//     ratio (queue / callback), the dropped count (must be 0, and the count
//     read must equal N) and the peak memory after the run. Three rounds of
//     each, alternating, best of each reported (the machine's load varies).
#include "velmorad_process.h"

#include <zirvo.h>
#include <zirvo_ext.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <sys/resource.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kProduct = "ZV-4100"; // velmorad's default device
constexpr const char* kSerial = "000123";

// Frames delivered to the counting callback (written on the events thread).
std::atomic<std::uint64_t> gFramesDelivered{0};

extern "C" void countFrame(void* event, void*)
{
    ZIRVO_EventInfo info;
    if (ZIRVO_Event_getInfo(event, &info) == ZIRVO_OK && info.subtype == 2)
        gFramesDelivered.fetch_add(1, std::memory_order_relaxed);
}

// One service and one opened device for every benchmark of the run.
struct Setup {
    zirvotest::VelmoradProcess service;
    void* bus0 = nullptr;
    void* bus1 = nullptr;

    Setup()
    {
        void* device = ZIRVO_getDeviceBySN(kProduct, kSerial);
        if (device == nullptr)
            throw std::runtime_error("the default device is not there");
        bus0 = ZIRVO_CAN_getBusByHardwareId(device, 0);
        bus1 = ZIRVO_CAN_getBusByHardwareId(device, 1);
        if (bus0 == nullptr || bus1 == nullptr)
            throw std::runtime_error("the default device lacks two CAN buses");
        for (void* bus : {bus0, bus1}) {
            ZIRVO_CAN_Bus_setSpeed(bus, 500000);
            ZIRVO_CAN_Bus_setDataSpeed(bus, 2000000);
            if (ZIRVO_CAN_Bus_activate(bus) != ZIRVO_OK)
                throw std::runtime_error("activation failed");
        }
    }

    // Made by the first benchmark that runs; the service is stopped when the
    // process exits (the library's own objects live on to the end).
    static Setup& get()
    {
        static const std::unique_ptr<Setup> setup = std::make_unique<Setup>();
        return *setup;
    }
};

double peakRssMiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0; // ru_maxrss is in KiB on Linux
}

void BM_EventPath(benchmark::State& state)
{
    Setup* setup = nullptr;
    try {
        setup = &Setup::get();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    const auto n = static_cast<std::uint64_t>(state.range(0));
    ZIRVO_CAN_registerCallback(setup->bus0, countFrame, nullptr);
    double seconds = 0;
    std::uint64_t delivered = 0;
    for (auto _ : state) {
        gFramesDelivered.store(0);
        const auto start = Clock::now();
        const std::string reply = setup->service.control(
            "flood " + std::string(kProduct) + " " + kSerial + " 0 " + std::to_string(n) + " 8",
            std::chrono::seconds(600));
        if (reply.rfind("ok", 0) != 0) {
            state.SkipWithError(("flood refused: " + reply).c_str());
            break;
        }
        // The service answers once everything is written; wait for the last deliveries.
        const auto deadline = Clock::now() + std::chrono::seconds(120);
        while (gFramesDelivered.load() < n && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        delivered = gFramesDelivered.load();
    }
    ZIRVO_CAN_deregisterCallback(setup->bus0, countFrame);
    if (delivered != n) {
        state.SkipWithError(("delivered " + std::to_string(delivered) + " of " + std::to_string(n)).c_str());
        return;
    }
    state.counters["frames"] = static_cast<double>(delivered);
    state.counters["frames_per_s"] = seconds > 0 ? static_cast<double>(delivered) / seconds : 0;
    state.counters["peak_rss_MiB"] = peakRssMiB();
}
BENCHMARK(BM_EventPath)->Arg(1'000'000)->Arg(10'000'000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SendFrame(benchmark::State& state)
{
    Setup* setup = nullptr;
    try {
        setup = &Setup::get();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    void* frame = ZIRVO_CAN_Frame_new();
    const ZIRVO_CAN_Id id{0, 0x123};
    const std::uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ZIRVO_CAN_Frame_setId(frame, &id);
    ZIRVO_CAN_Frame_setData(frame, data, sizeof data);
    for (auto _ : state) {
        const int32_t code = ZIRVO_CAN_sendFrame(setup->bus0, frame);
        if (code != ZIRVO_OK) {
            state.SkipWithError(("sendFrame returned " + std::to_string(code)).c_str());
            break;
        }
    }
    ZIRVO_CAN_Frame_delete(frame);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendFrame)->UseRealTime();

// Floods bus 0 with n frames; true when the service queued them all.
bool flood(Setup& setup, std::uint64_t n, benchmark::State& state)
{
    const std::string reply = setup.service.control(
        "flood " + std::string(kProduct) + " " + kSerial + " 0 " + std::to_string(n) + " 8", std::chrono::seconds(600));
    if (reply.rfind("ok", 0) != 0) {
        state.SkipWithError(("flood refused: " + reply).c_str());
        return false;
    }
    return true;
}

// Floods bus 0 with n frames counted by the callback; seconds until all
// arrived, or a negative value on failure.
double callbackRound(Setup& setup, std::uint64_t n, benchmark::State& state)
{
    ZIRVO_CAN_registerCallback(setup.bus0, countFrame, nullptr);
    gFramesDelivered.store(0);
    const auto start = Clock::now();
    const bool flooded = flood(setup, n, state);
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (flooded && gFramesDelivered.load() < n && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ZIRVO_CAN_deregisterCallback(setup.bus0, countFrame);
    return flooded && gFramesDelivered.load() == n ? seconds : -1;
}

// The same flood read through a lossless queue by a reader thread taking
// batches of 256; seconds until all were read, or a negative value.
double queueRound(Setup& setup, std::uint64_t n, benchmark::State& state, ZIRVOX_QueueStats& stats)
{
    void* queue = ZIRVOX_CAN_Queue_open(setup.bus0, 0, ZIRVOX_QUEUE_LOSSLESS);
    if (queue == nullptr)
        return -1;
    std::atomic<std::uint64_t> read{0};
    std::thread reader([&] {
        ZIRVOX_CanRecord batch[256];
        std::uint64_t count = 0;
        int32_t got;
        while (count < n && (got = ZIRVOX_CAN_Queue_read(queue, batch, 256, 1000)) >= 0) {
            for (int32_t i = 0; i < got; ++i)
                count += batch[i].kind == ZIRVOX_KIND_RX ? 1 : 0;
            read.store(count, std::memory_order_relaxed);
        }
    });
    const auto start = Clock::now();
    const bool flooded = flood(setup, n, state);
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (flooded && read.load() < n && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ZIRVOX_Queue_stats(queue, &stats);
    ZIRVOX_Queue_close(queue); // ends the reader if it still waits
    reader.join();
    return flooded && read.load() == n && stats.dropped == 0 ? seconds : -1;
}

// Rounds alternate (callback, queue, callback, queue, ...) so that both
// paths see the same machine load; the best round of each is reported.
void BM_QueueVsCallback(benchmark::State& state)
{
    Setup* setup = nullptr;
    try {
        setup = &Setup::get();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    const auto n = static_cast<std::uint64_t>(state.range(0));
    constexpr int rounds = 3;
    double bestCallback = 1e300;
    double bestQueue = 1e300;
    double total = 0;
    ZIRVOX_QueueStats stats{};
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            const double callback = callbackRound(*setup, n, state);
            const double queue = queueRound(*setup, n, state, stats);
            if (callback < 0 || queue < 0) {
                state.SkipWithError(("round " + std::to_string(round) + ": callback " + std::to_string(callback) +
                                     " s, queue " + std::to_string(queue) + " s, dropped " +
                                     std::to_string(stats.dropped))
                                        .c_str());
                return;
            }
            bestCallback = std::min(bestCallback, callback);
            bestQueue = std::min(bestQueue, queue);
            total += callback + queue;
        }
        state.SetIterationTime(total);
    }
    const double callbackRate = static_cast<double>(n) / bestCallback;
    const double queueRate = static_cast<double>(n) / bestQueue;
    state.counters["callback_frames_per_s"] = callbackRate;
    state.counters["queue_frames_per_s"] = queueRate;
    state.counters["queue_to_callback"] = queueRate / callbackRate;
    state.counters["queue_read"] = static_cast<double>(stats.received);
    state.counters["dropped"] = static_cast<double>(stats.dropped);
    state.counters["high_water"] = static_cast<double>(stats.highWater);
    state.counters["peak_rss_MiB"] = peakRssMiB();
}
BENCHMARK(BM_QueueVsCallback)->Arg(1'000'000)->Arg(10'000'000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
