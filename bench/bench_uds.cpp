// UDS over DoCAN against velmorad's simulated ECU (tester on bus 0 of the
// default device, the ECU on the same wire), each run with a service of its own:
//
//   BM_UdsReadDid — ReadDataByIdentifier round trips (a 3-byte request, a
//     20-byte answer: the VIN) through ZIRVOX_UDS_readDid, alternating with
//     the baseline: a bare DoCAN request and response of the same sizes on
//     the same channel through a DoCAN queue. Counters uds_p50_us,
//     uds_p99_us beside bare_p50_us, bare_p99_us, and p50_overhead_pct,
//     p99_overhead_pct (the
//     time is that of the UDS round trips).
//   BM_UdsDownload/<TxDL>/<wire> — a 1 MiB ZIRVOX_UDS_download in blocks of
//     4095 bytes (maxNumberOfBlockLength), BS 0, STmin 0. Instant wire:
//     kB_per_s. Wire timing at 500 kbit/s (wire 1): kB_per_s beside
//     limit_kB_per_s, the rate the wire allows for exactly the frames of the
//     exchange (every first, consecutive and flow control frame of the
//     requests, each answer's single frame, back to back, as the service
//     counts their bits), and of_limit_pct.
#include "docanchannel.h"
#include "velmorad_process.h"
#include "wiretiming.h"

#include <zirvo.h>
#include <zirvo_ext.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kBlock = 4095; // maxNumberOfBlockLength: SID, counter and 4093 data bytes
constexpr uint32_t kImage = 1u << 20;

std::string config(int txdl)
{
    const std::string ecu = R"({"name": "bench", "request": "0x7E0", "response": "0x7E8", "txdl": )" +
        std::to_string(txdl) +
        R"(, "dids": [{"id": "0xF190", "text": "ZVR0BENCH00000001"}],
              "download": {"address": 0, "size": 1048576, "maxBlockLength": )" +
        std::to_string(kBlock) + "}}";
    return R"({"devices": [{"productNumber": "ZV-4100", "serialNumber": "000123"},
        {"productNumber": "ZV-ECU", "serialNumber": "1", "canBuses": 1, "ecus": [)" +
        ecu + R"(]}],
      "networks": [{"name": "bench", "buses": [{"product": "ZV-4100", "serial": "000123", "bus": 0},
                                               {"product": "ZV-ECU", "serial": "1", "bus": 0}]}]})";
}

// The tester's side: bus 0 active with DoCAN, a channel 7E0 -> 7E8.
struct Tester {
    void* can = nullptr;
    void* channel = nullptr;

    explicit Tester(int txdl)
    {
        void* device = nullptr;
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while ((device = ZIRVO_getDeviceBySN("ZV-4100", "000123")) == nullptr && Clock::now() < deadline) {
        }
        if (device == nullptr) {
            throw std::runtime_error("no device");
        }
        can = ZIRVO_CAN_getBusByHardwareId(device, 0);
        void* docan = ZIRVO_DOCAN_getBusByHardwareId(device, 0);
        if (ZIRVO_CAN_Bus_activate(can) != 0 || ZIRVO_DOCAN_Bus_activate(docan) != 0) {
            throw std::runtime_error("bus 0 not activated");
        }
        channel = zirvobench::makeDoCanChannel(docan, 0x7E0, 0x7E8, txdl);
        if (channel == nullptr) {
            throw std::runtime_error("no DoCAN channel");
        }
    }
    ~Tester()
    {
        ZIRVO_DOCAN_releaseChannel(channel);
        ZIRVO_CAN_Bus_deactivate(can, 1);
    }
};

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void BM_UdsReadDid(benchmark::State& state)
{
    zirvotest::VelmoradProcess service(config(8));
    Tester tester(8);
    void* client = ZIRVOX_UDS_Client_open(tester.channel);
    void* queue = ZIRVOX_DOCAN_Queue_open(tester.channel, 0, 0);
    const uint8_t request[] = {0x22, 0xF1, 0x90};
    std::vector<uint8_t> buffer(4096);
    std::vector<double> bare, uds;
    // Alternating, so that both see the same load of the machine.
    auto bareRoundTrip = [&] {
        ZIRVOX_DoCanRecord record{};
        while (ZIRVOX_DOCAN_Queue_read(queue, &record, buffer.data(), 4096, 0) == 1) {
        }
        if (ZIRVO_DOCAN_Channel_send(tester.channel, 3, const_cast<uint8_t*>(request)) != ZIRVO_OK) {
            return false;
        }
        while (ZIRVOX_DOCAN_Queue_read(queue, &record, buffer.data(), 4096, 1000) == 1) {
            if (record.kind == ZIRVOX_DOCAN_RECEIVED) {
                return record.size == 20 && buffer[0] == 0x62;
            }
            if (record.kind == ZIRVOX_DOCAN_FAILED) {
                return false;
            }
        }
        return false;
    };
    auto udsRoundTrip = [&] {
        uint32_t size = 0;
        return ZIRVOX_UDS_readDid(client, 0xF190, buffer.data(), 4096, &size, nullptr) == ZIRVOX_UDS_POSITIVE &&
            size == 17;
    };
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const bool a = bareRoundTrip();
        const auto t1 = Clock::now();
        const bool b = udsRoundTrip();
        const auto t2 = Clock::now();
        if (!a || !b) {
            state.SkipWithError("round trip failed");
            break;
        }
        bare.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        uds.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
        state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
    }
    state.counters["bare_p50_us"] = percentile(bare, 0.50);
    state.counters["bare_p99_us"] = percentile(bare, 0.99);
    state.counters["uds_p50_us"] = percentile(uds, 0.50);
    state.counters["uds_p99_us"] = percentile(uds, 0.99);
    state.counters["p50_overhead_pct"] = 100.0 * (percentile(uds, 0.50) / percentile(bare, 0.50) - 1.0);
    state.counters["p99_overhead_pct"] = 100.0 * (percentile(uds, 0.99) / percentile(bare, 0.99) - 1.0);
    ZIRVOX_UDS_Client_close(client);
    ZIRVOX_Queue_close(queue);
}
BENCHMARK(BM_UdsReadDid)->Iterations(5000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The frames of one message as the service sends it: single frame, or first
// and consecutive frames padded with 0xCC (classic to 8 bytes, FD to the next
// FD length), with the receiver's flow control.
uint64_t messageNanos(const std::vector<uint8_t>& message, int txdl, uint32_t id, uint32_t flowId)
{
    auto frame = [&](std::vector<uint8_t> data, uint32_t from, bool fd) {
        velmora::CanFrame f;
        f.id = from;
        f.flags = velmora::FrameFlag::Data | (fd ? velmora::FrameFlag::Fdf : 0);
        size_t length = fd ? data.size() : 8;
        if (fd) {
            for (size_t l : {8, 12, 16, 20, 24, 32, 48, 64}) {
                if (l >= data.size()) {
                    length = l;
                    break;
                }
            }
        }
        data.resize(length, 0xCC);
        f.data = data;
        return velmora::wireNanos(velmora::wireBits(f), 500'000, 2'000'000);
    };
    const bool fd = txdl > 8;
    const size_t single = fd ? static_cast<size_t>(txdl) - 2 : 7;
    if (message.size() <= single) {
        std::vector<uint8_t> d;
        if (fd && message.size() > 7) {
            d = {0x00, static_cast<uint8_t>(message.size())};
        } else {
            d = {static_cast<uint8_t>(message.size())};
        }
        d.insert(d.end(), message.begin(), message.end());
        return frame(d, id, fd && d.size() > 8);
    }
    std::vector<uint8_t> first{static_cast<uint8_t>(0x10 | message.size() >> 8), static_cast<uint8_t>(message.size())};
    size_t at = static_cast<size_t>(txdl) - 2;
    first.insert(first.end(), message.begin(), message.begin() + static_cast<std::ptrdiff_t>(at));
    uint64_t ns = frame(first, id, fd) + frame({0x30, 0x00, 0x00}, flowId, fd);
    uint8_t sequence = 1;
    while (at < message.size()) {
        const size_t n = std::min(message.size() - at, static_cast<size_t>(txdl) - 1);
        std::vector<uint8_t> cf{static_cast<uint8_t>(0x20 | (sequence++ & 15))};
        cf.insert(cf.end(), message.begin() + static_cast<std::ptrdiff_t>(at),
                  message.begin() + static_cast<std::ptrdiff_t>(at + n));
        ns += frame(cf, id, fd);
        at += n;
    }
    return ns;
}

uint8_t imageByte(size_t i)
{
    return static_cast<uint8_t>(i * 31 + (i >> 9));
}

void BM_UdsDownload(benchmark::State& state)
{
    const int txdl = static_cast<int>(state.range(0));
    const bool wire = state.range(1) == 1;
    zirvotest::VelmoradProcess service(config(txdl), wire ? std::vector<std::string>{"--wire-timing"} : std::vector<std::string>{});
    Tester tester(txdl);
    void* client = ZIRVOX_UDS_Client_open(tester.channel);
    std::vector<uint8_t> image(kImage);
    for (size_t i = 0; i < image.size(); ++i) {
        image[i] = imageByte(i);
    }
    double seconds = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const int32_t outcome = ZIRVOX_UDS_download(client, 0, image.data(), kImage, nullptr, nullptr, nullptr);
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (outcome != ZIRVOX_UDS_POSITIVE) {
            state.SkipWithError("download failed");
            break;
        }
        state.SetIterationTime(seconds);
    }
    ZIRVOX_UDS_Client_close(client);
    state.counters["kB_per_s"] = static_cast<double>(kImage) / 1000.0 / seconds;
    if (wire) {
        // Every frame of the exchange, back to back.
        uint64_t ns = messageNanos({0x34, 0x00, 0x44, 0, 0, 0, 0, 0, 0x10, 0, 0}, txdl, 0x7E0, 0x7E8) +
            messageNanos({0x74, 0x20, kBlock >> 8, kBlock & 0xFF}, txdl, 0x7E8, 0x7E0);
        uint8_t counter = 1;
        for (uint32_t done = 0; done < kImage; done += kBlock - 2) {
            const uint32_t n = std::min(kBlock - 2, kImage - done);
            std::vector<uint8_t> block{0x36, counter};
            for (uint32_t i = 0; i < n; ++i) {
                block.push_back(imageByte(done + i));
            }
            ns += messageNanos(block, txdl, 0x7E0, 0x7E8) + messageNanos({0x76, counter}, txdl, 0x7E8, 0x7E0);
            ++counter;
        }
        ns += messageNanos({0x37}, txdl, 0x7E0, 0x7E8) + messageNanos({0x77}, txdl, 0x7E8, 0x7E0);
        const double limit = static_cast<double>(kImage) / 1000.0 / (static_cast<double>(ns) / 1e9);
        state.counters["limit_kB_per_s"] = limit;
        state.counters["of_limit_pct"] = 100.0 * state.counters["kB_per_s"] / limit;
    }
}
BENCHMARK(BM_UdsDownload)
    ->Args({8, 0})
    ->Args({64, 0})
    ->Args({8, 1})
    ->Args({64, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
