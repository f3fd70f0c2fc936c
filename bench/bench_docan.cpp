// DoCAN transfers end to end, each run against a velmorad of its own (stopped
// when the run ends, so the benchmarks after these reach their own service):
//   BM_DoCanTransfer/<TxDL>/<window> — a channel on bus 0 of velmorad's
//     default device sends 4095-byte messages to a channel on bus 1 of the
//     same wire (normal 11-bit addressing, BS 0, STmin 0; TxDL 8 is classic
//     CAN, TxDL 64 CAN FD). The service runs the segmentation and flow
//     control; the library reassembles and hands each message to the DoCAN
//     callback of bus 1.
//
// Steady state with a window: every iteration queues one message and then
// waits (condition variable, bounded) until at most window - 1 messages are
// still undelivered; the last iteration waits for every message and for the
// sender's confirmations, so the measured time covers exactly the messages
// counted. Window 1 is send-and-wait (one message at a time); window 8 keeps
// the service's queue of the sending logical channel busy (it accepts up to
// 64 messages / 4 MiB), so the figures show the transfer path itself and not
// the request round trip.
//
// Counters: msgs_per_s and bytes_per_s delivered to the receiving DoCAN
// callback, frames_per_msg (first and consecutive frames the receiving bus's
// CAN callback saw per message: 586 classic, 66 FD) and fc_per_msg (flow
// control frames, 1 with BS 0). The benchmark fails unless every delivered
// message is whole and in order, each message is delivered exactly once, the
// sender's DoCAN callback confirms each message once, and both buses' CAN
// callbacks saw exactly the expected frames between two completed messages.
#include "docanchannel.h"
#include "velmorad_process.h"

#include <zirvo.h>

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using zirvobench::makeDoCanChannel;

constexpr const char* kProduct = "ZV-4100"; // velmorad's default device
constexpr const char* kSerial = "000123";
constexpr uint32_t kMessageSize = 4095; // the largest message without the first-frame escape
constexpr uint32_t kSenderId = 0x7E0;   // bus 0 sends its data frames here
constexpr uint32_t kReceiverId = 0x7E8; // bus 1 sends its flow control here
constexpr auto kWaitBound = std::chrono::seconds(10);

// Byte `i` of message number `seq`: the number itself in the first four
// bytes (so a message delivered out of order or twice shows), then a pattern
// that differs between neighbouring messages.
uint8_t messageByte(uint64_t seq, size_t i)
{
    if (i < 4) {
        return static_cast<uint8_t>(seq >> (8 * i));
    }
    return static_cast<uint8_t>(i * 7 + (i >> 8) + seq * 29 + 1);
}

void fillMessage(uint64_t seq, std::vector<uint8_t>& out)
{
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = messageByte(seq, i);
    }
}

// Frames of an ISO 15765-2 transfer by their protocol control nibble.
struct FrameTally {
    uint64_t first = 0;
    uint64_t consecutive = 0;
    uint64_t flowControl = 0;
    uint64_t other = 0; // single frames and anything else

    bool operator==(const FrameTally&) const = default;
    std::string text() const
    {
        return "FF " + std::to_string(first) + ", CF " + std::to_string(consecutive) + ", FC " +
            std::to_string(flowControl) + ", other " + std::to_string(other);
    }
};

// First and consecutive frames of one `size`-byte message at `txdl` with
// normal addressing (first frame: 2 protocol bytes; consecutive: 1), and
// the single flow control that BS 0 asks for.
FrameTally framesPerMessage(uint32_t size, uint32_t txdl)
{
    const uint32_t inFirst = txdl - 2;
    const uint32_t perConsecutive = txdl - 1;
    FrameTally t;
    t.first = 1;
    t.consecutive = (size - inFirst + perConsecutive - 1) / perConsecutive;
    t.flowControl = 1;
    return t;
}

class TransferLog;

// What one bus's callbacks saw.
struct Side {
    TransferLog* log = nullptr;
    int bus = 0;
    int32_t completeType = 0; // 1 on the sending bus, 6 on the receiving one
    void* channel = nullptr;  // the channel whose messages complete here
    // Events thread only (callbacks of one device run on its events thread):
    std::vector<uint8_t> scratch;
    // Guarded by TransferLog::lock:
    FrameTally sinceComplete; // CAN frames since the last completed message
    FrameTally total;
    uint64_t completes = 0;
};

// State shared between the benchmark thread and the events thread.
class TransferLog {
public:
    TransferLog(uint32_t txdl, void* sender, void* receiver)
        : m_expected(framesPerMessage(kMessageSize, txdl))
    {
        for (int bus = 0; bus < 2; ++bus) {
            side[bus].log = this;
            side[bus].bus = bus;
            side[bus].completeType = bus == 0 ? 1 : 6;
            side[bus].channel = bus == 0 ? sender : receiver;
            side[bus].scratch.resize(kMessageSize + 64);
        }
    }

    // CAN callback: counts the frame by its protocol control nibble.
    static void onCan(void* event, void* context)
    {
        auto* s = static_cast<Side*>(context);
        ZIRVO_EventInfo info{};
        if (ZIRVO_Event_getInfo(event, &info) != ZIRVO_OK) {
            return;
        }
        const int32_t type = ZIRVO_CAN_typeEvent(&info);
        if (type != 1 && type != 2) {
            return; // bus states and errors carry no frame
        }
        void* frame = ZIRVO_CAN_Event_frame(event);
        uint8_t data[64] = {};
        const int64_t size = frame != nullptr ? ZIRVO_CAN_Frame_dataSize(frame) : 0;
        if (size > 0) {
            ZIRVO_CAN_Frame_data(frame, data, size < 64 ? size : 64);
        }
        const int nibble = size > 0 ? data[0] >> 4 : -1;
        std::lock_guard<std::mutex> guard(s->log->lock);
        for (FrameTally* t : {&s->sinceComplete, &s->total}) {
            t->first += nibble == 1;
            t->consecutive += nibble == 2;
            t->flowControl += nibble == 3;
            t->other += nibble < 1 || nibble > 3;
        }
    }

    // DoCAN callback: checks the completed message and the frames that
    // carried it.
    static void onDoCan(void* event, void* context)
    {
        auto* s = static_cast<Side*>(context);
        TransferLog& log = *s->log;
        ZIRVO_EventInfo info{};
        const int32_t type = ZIRVO_Event_getInfo(event, &info) == ZIRVO_OK ? ZIRVO_DOCAN_typeEvent(&info) : 0;
        const int32_t size = ZIRVO_DOCAN_getEventDataSize(event);
        int32_t capacity = static_cast<int32_t>(s->scratch.size());
        const bool copied = size > 0 && ZIRVO_DOCAN_getEventData(event, s->scratch.data(), &capacity) == ZIRVO_OK;
        void* channel = ZIRVO_DOCAN_getEventChannel(event);
        const int32_t busIndex = ZIRVO_DOCAN_getEventBusIndex(event);

        std::lock_guard<std::mutex> guard(log.lock);
        const uint64_t seq = s->completes;
        std::string fault;
        if (type != s->completeType) {
            fault = "event type " + std::to_string(type);
        } else if (!copied || size != static_cast<int32_t>(kMessageSize)) {
            fault = "message of " + std::to_string(size) + " bytes";
        } else if (channel != s->channel || busIndex != s->bus) {
            fault = "wrong channel or bus index " + std::to_string(busIndex);
        } else if (!(s->sinceComplete == log.m_expected)) {
            fault = "frames " + s->sinceComplete.text() + ", expected " + log.m_expected.text();
        } else {
            for (size_t i = 0; i < kMessageSize; ++i) {
                if (s->scratch[i] != messageByte(seq, i)) {
                    fault = "byte " + std::to_string(i) + " differs";
                    break;
                }
            }
        }
        if (!fault.empty() && log.m_error.empty()) {
            log.m_error = "bus " + std::to_string(s->bus) + ", message " + std::to_string(seq) + ": " + fault;
        }
        s->sinceComplete = FrameTally{};
        ++s->completes;
        log.changed.notify_all();
    }

    // Waits until bus 1 delivered `delivered` messages and bus 0 confirmed
    // `confirmed`, or a fault was seen, or the bound passed. False with
    // error() set unless the counts were reached without a fault.
    bool waitFor(uint64_t delivered, uint64_t confirmed)
    {
        std::unique_lock<std::mutex> guard(lock);
        const bool reached = changed.wait_for(guard, kWaitBound, [&] {
            return !m_error.empty() || (side[1].completes >= delivered && side[0].completes >= confirmed);
        });
        if (!reached && m_error.empty()) {
            m_error = "timed out: " + std::to_string(side[1].completes) + " of " + std::to_string(delivered) +
                " delivered, " + std::to_string(side[0].completes) + " of " + std::to_string(confirmed) +
                " confirmed";
        }
        return m_error.empty();
    }

    // After the last wait: exactly `sent` messages on each side and no frame
    // past the last completed message.
    bool checkTotals(uint64_t sent)
    {
        std::lock_guard<std::mutex> guard(lock);
        for (const Side& s : side) {
            if (m_error.empty() && s.completes != sent) {
                m_error = "bus " + std::to_string(s.bus) + " completed " + std::to_string(s.completes) +
                    " messages for " + std::to_string(sent) + " sent";
            }
            if (m_error.empty() && !(s.sinceComplete == FrameTally{})) {
                m_error = "bus " + std::to_string(s.bus) + " saw frames after the last message: " +
                    s.sinceComplete.text();
            }
        }
        return m_error.empty();
    }

    std::string error()
    {
        std::lock_guard<std::mutex> guard(lock);
        return m_error;
    }

    FrameTally receivedTotal()
    {
        std::lock_guard<std::mutex> guard(lock);
        return side[1].total;
    }

    std::mutex lock;
    std::condition_variable changed; // notified under lock on every completed message
    std::array<Side, 2> side;        // [0] sending bus, [1] receiving bus

private:
    const FrameTally m_expected;
    std::string m_error; // guarded by lock: the first fault seen
};

// A private service and the default device's buses, for one run of a
// benchmark. The service stops when the run ends, so that the library is
// free to reach the service of the benchmarks that run after these.
struct DoCanSetup {
    std::unique_ptr<zirvotest::VelmoradProcess> service;
    void* device = nullptr;
    void* can[2] = {};
    void* docan[2] = {};

    DoCanSetup()
    {
        service = std::make_unique<zirvotest::VelmoradProcess>();
        // The library drops the connection to the previous run's service and
        // reaches this one on demand.
        if (!zirvotest::waitFor([&] { return ZIRVO_getDeviceBySN(kProduct, kSerial) != nullptr; })) {
            throw std::runtime_error("the default device is not there");
        }
        device = ZIRVO_getDeviceBySN(kProduct, kSerial);
        if (ZIRVO_DOCAN_getBusCount(device) < 2) {
            throw std::runtime_error("the default device lacks two DoCAN buses");
        }
        for (int i = 0; i < 2; ++i) {
            can[i] = ZIRVO_CAN_getBusByHardwareId(device, i);
            docan[i] = ZIRVO_DOCAN_getBusByHardwareId(device, i);
            if (can[i] == nullptr || docan[i] == nullptr) {
                throw std::runtime_error("bus " + std::to_string(i) + " missing");
            }
            if (ZIRVO_CAN_Bus_activate(can[i]) != ZIRVO_OK || ZIRVO_DOCAN_Bus_activate(docan[i]) != ZIRVO_OK) {
                throw std::runtime_error("activation of bus " + std::to_string(i) + " failed");
            }
        }
    }
};

void BM_DoCanTransfer(benchmark::State& state)
{
    const auto txdl = static_cast<int32_t>(state.range(0));
    const auto window = static_cast<uint64_t>(state.range(1));
    std::unique_ptr<DoCanSetup> setup;
    try {
        setup = std::make_unique<DoCanSetup>();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    void* sender = makeDoCanChannel(setup->docan[0], kSenderId, kReceiverId, txdl);
    void* receiver = makeDoCanChannel(setup->docan[1], kReceiverId, kSenderId, txdl);
    if (sender == nullptr || receiver == nullptr) {
        ZIRVO_DOCAN_releaseChannel(sender);
        ZIRVO_DOCAN_releaseChannel(receiver);
        state.SkipWithError("a DoCAN channel could not be set up");
        return;
    }
    // Deregistration waits for a delivery in progress, so the log may live
    // on this stack frame.
    TransferLog log(static_cast<uint32_t>(txdl), sender, receiver);
    for (int bus = 0; bus < 2; ++bus) {
        ZIRVO_CAN_registerCallback(setup->can[bus], &TransferLog::onCan, &log.side[bus]);
        ZIRVO_DOCAN_registerCallback(setup->docan[bus], &TransferLog::onDoCan, &log.side[bus]);
    }

    std::vector<uint8_t> message(kMessageSize);
    uint64_t sent = 0;
    std::string fault;
    for (auto _ : state) {
        fillMessage(sent, message);
        const int32_t code = ZIRVO_DOCAN_Channel_send(sender, kMessageSize, message.data());
        if (code != ZIRVO_OK) {
            fault = "send returned " + std::to_string(code);
            break;
        }
        ++sent;
        const bool last = sent == static_cast<uint64_t>(state.max_iterations);
        const uint64_t delivered = last ? sent : (sent >= window ? sent - window + 1 : 0);
        if (!log.waitFor(delivered, last ? sent : 0)) {
            break;
        }
    }
    if (fault.empty() && log.error().empty()) {
        log.checkTotals(sent);
    }
    if (fault.empty()) {
        fault = log.error();
    }

    for (int bus = 0; bus < 2; ++bus) {
        ZIRVO_DOCAN_deregisterCallback(setup->docan[bus], &TransferLog::onDoCan);
        ZIRVO_CAN_deregisterCallback(setup->can[bus], &TransferLog::onCan);
    }
    ZIRVO_DOCAN_releaseChannel(sender);
    ZIRVO_DOCAN_releaseChannel(receiver);
    if (!fault.empty()) {
        state.SkipWithError(fault.c_str());
        return;
    }

    const FrameTally received = log.receivedTotal();
    const double messages = static_cast<double>(sent);
    state.counters["msgs_per_s"] = benchmark::Counter(messages, benchmark::Counter::kIsRate);
    state.counters["bytes_per_s"] = benchmark::Counter(messages * kMessageSize, benchmark::Counter::kIsRate);
    state.counters["frames_per_msg"] = static_cast<double>(received.first + received.consecutive) / messages;
    state.counters["fc_per_msg"] = static_cast<double>(received.flowControl) / messages;
}
BENCHMARK(BM_DoCanTransfer)
    ->ArgNames({"txdl", "window"})
    ->Args({8, 1})
    ->Args({8, 8})
    ->Args({64, 8})
    ->MinTime(1.0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
