// Following one DoCAN transfer through the CAN frames that carry it.
//
// The library hands only completed messages to DoCAN callbacks (event types
// 1 and 6); the device's error reports (types 5 and 10) reach no callback.
// The tools take them from the channel's DoCAN queue (describeSendFailure,
// describeReceiveFailure below); the watches here are the fallback for
// devices that send no error reports (card protocols 1 and 2). What an
// application does see are the CAN frames of every DoCAN event, forwarded to
// the CAN callbacks of the same bus: the transmitter's own first, single and
// consecutive frames and the flow control it receives (as transmitted frames,
// subtype 1), the receiver's data frames and the flow control it sends (as
// received frames, subtype 2). The watches below follow a transfer through
// those frames and name what went wrong: the flow status of a flow control,
// a wrong sequence number, or the wait that ran out. A time-out is declared
// only `grace` after the device's own time-out would have ended the
// transfer, so the watch never gives up on a transfer the device still runs.
//
// The watches are plain state: their owner serialises the calls (frames
// arrive on the library's events thread, time checks come from the main
// thread). No library calls.
#pragma once

#include "framesyntax.h"
#include "isotpsyntax.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zirvo::tool {

using WatchClock = std::chrono::steady_clock;

// Where a frame came from, as the CAN callback's event subtype tells it.
enum class FrameSide { Transmitted = 1,
                       Received = 2 };

// The sender's view: one message at a time, from `start` to its completion.
class SendWatch {
public:
    struct Settings {
        IsoTpId source;                                   // our data frames go out on it
        IsoTpId destination;                              // flow control comes from it
        std::optional<std::uint8_t> flowControlExtension; // expected first byte of flow control
        std::size_t singleFrameCapacity = 7;              // longer messages need flow control
        std::chrono::milliseconds nAs{1000};              // the device's wait for a frame's confirmation
        std::chrono::milliseconds nBs{1000};              // the device's wait for flow control
        std::chrono::milliseconds grace{2000};
    };

    explicit SendWatch(Settings settings)
        : m_settings(std::move(settings)) { }

    // A message of `length` bytes was handed to the device.
    void start(std::size_t length, WatchClock::time_point now);
    // A frame of the sender's bus, as the CAN callbacks see it.
    void frame(const Frame& frame, FrameSide side, WatchClock::time_point now);
    // The device confirmed the whole message (event type 1 of our channel).
    void complete();

    // True once the transfer succeeded or failed; a wait that ran out by
    // `now` counts as a failure.
    bool ended(WatchClock::time_point now);
    bool succeeded() const { return m_phase == Phase::Done; }
    // What went wrong, e.g. "flow control time-out (N_Bs): ...".
    const std::string& failure() const { return m_failure; }
    const Settings& settings() const { return m_settings; }

private:
    enum class Phase { Idle,
                       AwaitFirst,
                       AwaitFlowControl,
                       Sending,
                       Done,
                       Failed };
    void fail(std::string why);

    Settings m_settings;
    Phase m_phase = Phase::Idle;
    std::size_t m_length = 0;
    WatchClock::time_point m_lastActivity{};
    bool m_haveBlockSize = false;
    unsigned m_blockSize = 0;
    unsigned m_inBlock = 0;
    std::string m_failure;
};

// The receiver's view: messages from the peer, one after the other.
class ReceiveWatch {
public:
    struct Settings {
        IsoTpId source;                          // our flow control goes out on it
        IsoTpId destination;                     // the peer's data frames come from it
        std::optional<std::uint8_t> txExtension; // first byte of our flow control
        std::optional<std::uint8_t> rxExtension; // first byte of the peer's frames
        std::chrono::milliseconds nCr{1000};     // the device's wait for a consecutive frame
        std::chrono::milliseconds grace{2000};
    };

    explicit ReceiveWatch(Settings settings)
        : m_settings(std::move(settings)) { }

    // A frame of the receiver's bus, as the CAN callbacks see it.
    void frame(const Frame& frame, FrameSide side, WatchClock::time_point now);
    // A whole message arrived (event type 6 of our channel).
    void complete();
    // Declares the consecutive-frame wait run out by `now`.
    void check(WatchClock::time_point now);

    // The failures found since the last call, oldest first.
    std::vector<std::string> takeFailures();
    bool receiving() const { return m_receiving; }
    const Settings& settings() const { return m_settings; }

private:
    void fail(std::string why);

    Settings m_settings;
    bool m_receiving = false;
    std::uint32_t m_announced = 0;
    unsigned m_expectedSequence = 1;
    WatchClock::time_point m_lastActivity{};
    std::vector<std::string> m_failures;
};

// A failed transfer as the device reported it: the error code of the DoCAN
// queue's failure record (ZIRVO_DOCAN_ERROR_*, or -1 when the device was
// lost), in the words the watches use. The device's report names the fault
// exactly; the watches only guess it from the frames, so the tools prefer it
// and fall back on a watch where no report comes (card protocols 1 and 2
// send none).
std::string describeSendFailure(int code, const SendWatch::Settings& settings, std::size_t length);
std::string describeReceiveFailure(int code, const ReceiveWatch::Settings& settings);

} // namespace zirvo::tool
