// Following DoCAN transfers through the CAN frames that carry them: what the
// sender and the receiver conclude from flow control, sequence numbers and
// waits that run out.
#include "isotpwatch.h"

#include <gtest/gtest.h>

namespace zirvo::tool {
namespace {

using namespace std::chrono_literals;

// Plays scripted CAN traffic into SendWatch and ReceiveWatch and checks what they conclude,
// without a device and without real waiting. The scenario tables hold steps made by see(), done()
// and tick(); the loops first ask the watch about the time of a step and only then hand over its
// frame or completion. Times are offsets from one t0, so a wait of seconds runs out at once.
// Expected failures are matched by a part of their text. The last test checks the words chosen for
// the device's numeric error codes.
Frame frame(std::uint32_t id, std::vector<std::uint8_t> data)
{
    Frame f;
    f.id = id;
    f.data = std::move(data);
    return f;
}

constexpr auto TX = FrameSide::Transmitted;
constexpr auto RX = FrameSide::Received;

// One step of a scenario: a frame seen at `at`, the completion event, or
// only the clock moving on to `at`.
struct Step {
    enum Kind { See,
                Complete,
                Tick } kind;
    std::chrono::milliseconds at;
    // Read for See steps only; the defaults let done() and tick() name just the kind and the time.
    Frame seen{};
    FrameSide side = TX;
};
// The default side suits the sending scenarios. The receiving ones must pass RX, because
// ReceiveWatch ignores a frame of the other side.
Step see(std::chrono::milliseconds at, std::uint32_t id, std::vector<std::uint8_t> data, FrameSide side = TX)
{
    return {Step::See, at, frame(id, std::move(data)), side};
}
Step done(std::chrono::milliseconds at)
{
    return {Step::Complete, at};
}
Step tick(std::chrono::milliseconds at)
{
    return {Step::Tick, at};
}

struct SendCase {
    const char* name;
    // Handed to start() before any frame is seen. The scripted frames hold little more than their
    // protocol bytes, so 20 stands for a first frame with 6 bytes and two consecutive frames with
    // 7 each.
    std::size_t length;
    std::optional<std::uint8_t> extension;
    std::vector<Step> steps;
    bool succeeded;
    const char* failurePart; // for failures
};

TEST(SendWatch, ConcludesFromFlowControlAndWaits)
{
    const std::uint32_t src = 0x7E0, dst = 0x7E8;
    // The times sit just around the deadlines. In "wait restarts N_Bs" the first frame at 0 ms
    // would run out at 3000 ms, but the wait (0x31) at 2500 ms moves that to 5500 ms, so the send
    // is still open at 5400 ms. In "block of 2 then silence" the second consecutive frame at 3 ms
    // uses up the block, and the next flow control is due from then on. With extended addressing
    // the protocol byte comes second, and the overflow addressed to F2 must not end the send.
    const SendCase cases[] = {
        {"single frame", 5, {}, {see(1ms, src, {0x05, 1, 2, 3, 4, 5}), done(1ms)}, true, ""},
        {"blocks of 0", 20, {}, {see(1ms, src, {0x10, 20}), see(2ms, dst, {0x30, 0, 0}), see(3ms, src, {0x21}), see(4ms, src, {0x22}), done(4ms)}, true, ""},
        {"no flow control", 20, {}, {see(1ms, src, {0x10, 20}), tick(2900ms), tick(3100ms)}, false, "flow control time-out (N_Bs): no flow control from 7E8 within 1000 ms"},
        {"overflow", 20, {}, {see(1ms, src, {0x10, 20}), see(2ms, dst, {0x32, 0, 0}), tick(3ms)}, false, "overflow: the receiver 7E8 refused the message of 20 bytes"},
        {"invalid flow status", 20, {}, {see(1ms, src, {0x10, 20}), see(2ms, dst, {0x35, 0, 0}), tick(3ms)}, false, "invalid flow status 5 in the flow control from 7E8"},
        {"wait restarts N_Bs", 20, {}, {see(0ms, src, {0x10, 20}), see(2500ms, dst, {0x31, 0, 0}), tick(5400ms), see(5400ms, dst, {0x30, 0, 0}), see(5401ms, src, {0x21}), see(5402ms, src, {0x22}), done(5402ms)}, true, ""},
        {"block of 2 then silence", 40, {}, {see(0ms, src, {0x10, 40}), see(1ms, dst, {0x30, 2, 0}), see(2ms, src, {0x21}), see(3ms, src, {0x22}), tick(3000ms), tick(3100ms)}, false, "flow control time-out (N_Bs)"},
        {"nothing acknowledged", 3, {}, {tick(3100ms)}, false, "transmission time-out (N_As)"},
        {"other frames change nothing", 20, {}, {see(0ms, src, {0x10, 20}), see(1ms, dst, {0x30, 0, 0}, RX), see(2ms, 0x123, {0x30, 0, 0}), see(3ms, dst, {0x10, 0, 0}), tick(3100ms)}, false, "flow control time-out (N_Bs)"},
        {"extended addressing", 20, 0xF1, {see(0ms, src, {0xF2, 0x10, 20}), see(1ms, dst, {0xF2, 0x32, 0, 0}), see(2ms, dst, {0xF1, 0x30, 0, 0}), see(3ms, src, {0x21}), done(4ms)}, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The last three values are N_As, N_Bs and an extra allowance on top of either. A first
        // frame at 1 ms therefore fails at about 3001 ms, between the ticks at 2900 and 3100 ms,
        // while the failure text still names the plain 1000 ms.
        SendWatch watch({{src, false}, {dst, false}, c.extension, 7, 1000ms, 1000ms, 2000ms});
        const auto t0 = WatchClock::now();
        watch.start(c.length, t0);
        // Not ended before any step; ended after the last one.
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            // A closing tick is the moment the watch is meant to end, so it is left out here and
            // checked after the loop. Earlier ticks must find the watch still open, which is what
            // pins down the lower side of a deadline.
            if (step.kind != Step::Tick || i + 1 < c.steps.size()) {
                EXPECT_FALSE(watch.ended(t0 + step.at)) << "step " << i;
            }
            if (step.kind == Step::See)
                watch.frame(step.seen, step.side, t0 + step.at);
            if (step.kind == Step::Complete)
                watch.complete();
        }
        EXPECT_TRUE(watch.ended(t0 + c.steps.back().at));
        EXPECT_EQ(watch.succeeded(), c.succeeded);
        if (!c.succeeded) {
            EXPECT_NE(watch.failure().find(c.failurePart), std::string::npos) << watch.failure();
        }
    }
}

// One watch serves two messages in a row: start() has to drop the failure of the first and begin a
// new wait at the time it is given.
TEST(SendWatch, EachMessageStartsAfresh)
{
    SendWatch watch({{0x18DA10F1, true}, {0x18DAF110, true}, {}, 7, 1000ms, 1000ms, 2000ms});
    const auto t0 = WatchClock::now();
    watch.start(20, t0);
    Frame first = frame(0x18DA10F1, {0x10, 20});
    // frame() leaves this flag at its default; the settings ask for 29-bit identifiers, so without
    // it the first frame would not count.
    first.extended = true;
    watch.frame(first, TX, t0);
    EXPECT_TRUE(watch.ended(t0 + 3100ms));
    EXPECT_FALSE(watch.succeeded());
    // An 11-bit frame of the same number is not ours.
    watch.start(20, t0 + 4s);
    watch.frame(frame(0x18DA10F1 & 0x7FF, {0x10, 20}), TX, t0 + 4s);
    EXPECT_FALSE(watch.ended(t0 + 4s + 2900ms));
    EXPECT_TRUE(watch.ended(t0 + 4s + 3100ms));
    // N_As proves that the 11-bit frame was ignored. Had it been taken for the first frame, the
    // watch would be waiting for flow control and would name N_Bs instead.
    EXPECT_NE(watch.failure().find("N_As"), std::string::npos) << watch.failure();
}

struct ReceiveCase {
    const char* name;
    std::optional<std::uint8_t> extension;
    std::vector<Step> steps;
    // One entry per expected failure, in the order reported; empty when the reception must pass
    // without any.
    std::vector<const char*> failureParts;
};

TEST(ReceiveWatch, NamesWhatEndedAReception)
{
    const std::uint32_t src = 0x7E8, dst = 0x7E0;
    // A first frame with a zero 12-bit length carries the length in the next four bytes: 00 00 10
    // 00 is 4096 and 7F 00 00 00 is 2130706432. The wrap case needs 17 consecutive frames for 120
    // bytes (6 + 16 × 7 is only 118), so the numbers run 1 to F, then 0, then 1. Its 0x21 before
    // the first frame and the one on the transmitted side must not count.
    const ReceiveCase cases[] = {
        {"whole message", {}, {see(0ms, dst, {0x10, 20}, RX), see(1ms, src, {0x30, 0, 0}, RX), see(2ms, dst, {0x21}, RX), see(3ms, dst, {0x22}, RX), done(3ms), tick(9s)}, {}},
        {"wrong sequence number", {}, {see(0ms, dst, {0x10, 20}, RX), see(1ms, dst, {0x22}, RX), tick(9s)}, {"wrong sequence number: expected 1, got 2; the message of 20 bytes was dropped"}},
        {"no consecutive frame", {}, {see(0ms, dst, {0x10, 0x00, 0x00, 0x00, 0x10, 0x00}, RX), see(1ms, dst, {0x21}, RX), tick(3000ms), tick(3002ms)}, {"consecutive frame time-out (N_Cr): no consecutive frame from 7E0 within 1000 ms; the message of 4096"}},
        {"a new first frame", {}, {see(0ms, dst, {0x10, 20}, RX), see(1ms, dst, {0x21}, RX), see(2ms, dst, {0x10, 30}, RX), done(3ms)}, {"unexpected first frame: the message of 20 bytes"}},
        {"a single frame in between", {}, {see(0ms, dst, {0x10, 20}, RX), see(2ms, dst, {0x03, 1, 2, 3}, RX), done(2ms), tick(9s)}, {"unexpected single frame"}},
        {"refused with overflow", {}, {see(0ms, dst, {0x10, 0x00, 0x7F, 0, 0, 0}, RX), see(1ms, src, {0x32, 0, 0}, RX), tick(9s)}, {"overflow: the message of 2130706432 bytes was refused"}},
        {"sequence numbers wrap and strays are ignored", {}, {see(0ms, dst, {0x21}, RX), see(1ms, dst, {0x10, 120}, RX), see(2ms, dst, {0x21}, RX), see(3ms, dst, {0x22}, RX), see(4ms, dst, {0x23}, RX), see(5ms, dst, {0x24}, RX), see(6ms, dst, {0x25}, RX), see(7ms, dst, {0x26}, RX), see(8ms, dst, {0x27}, RX), see(9ms, dst, {0x28}, RX), see(10ms, dst, {0x29}, RX), see(11ms, dst, {0x2A}, RX), see(12ms, dst, {0x2B}, RX), see(13ms, dst, {0x2C}, RX), see(14ms, dst, {0x2D}, RX), see(15ms, dst, {0x2E}, RX), see(16ms, dst, {0x2F}, RX), see(17ms, dst, {0x20}, RX), see(18ms, dst, {0x21}, TX), see(19ms, dst, {0x21}, RX), done(19ms), tick(9s)}, {}},
        {"extended addressing", 0xF1, {see(0ms, dst, {0xF1, 0x10, 20}, RX), see(1ms, dst, {0xF2, 0x23}, RX), see(2ms, dst, {0xF1, 0x23}, RX), tick(3ms)}, {"expected 1, got 3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiveWatch watch({{src, false}, {dst, false}, c.extension, c.extension, 1000ms, 2000ms});
        const auto t0 = WatchClock::now();
        for (const Step& step : c.steps) {
            // Waits are checked before the frame of the same step, so a frame that comes too late
            // cannot hide the time-out before it.
            watch.check(t0 + step.at);
            if (step.kind == Step::See)
                watch.frame(step.seen, step.side, t0 + step.at);
            if (step.kind == Step::Complete)
                watch.complete();
        }
        const auto failures = watch.takeFailures();
        // An ASSERT, because the loop below indexes both lists with the same counter.
        ASSERT_EQ(failures.size(), c.failureParts.size()) << (failures.empty() ? "" : failures.front());
        for (std::size_t i = 0; i < failures.size(); ++i)
            EXPECT_NE(failures[i].find(c.failureParts[i]), std::string::npos) << failures[i];
        EXPECT_FALSE(watch.receiving());
        // takeFailures() hands over its list: a second call finds nothing, so a failure is not
        // reported twice.
        EXPECT_TRUE(watch.takeFailures().empty());
    }
}

TEST(IsoTpFailureNames, EveryDeviceCodeHasItsOwnWords)
{
    // The waits differ (500, 1500 and 800 ms below), so a text that quotes the wrong one fails the
    // comparison.
    const SendWatch::Settings send{IsoTpId{0x7E0}, IsoTpId{0x7E8}, std::nullopt, 7,
                                   std::chrono::milliseconds(500), std::chrono::milliseconds(1500)};
    const ReceiveWatch::Settings receive{IsoTpId{0x7E8}, IsoTpId{0x7E0}, std::nullopt, std::nullopt,
                                         std::chrono::milliseconds(800)};
    // The same code can read differently by direction: 1 is N_As when sending and N_Ar when
    // receiving. A code without words of its own, such as 77, is quoted as a number.
    const struct {
        bool sending;
        int code;
        const char* words;
    } cases[] = {
        {true, 1, "transmission time-out (N_As): a frame on 7E0 was not acknowledged within 500 ms"},
        {true, 2, "flow control time-out (N_Bs): no flow control from 7E8 within 1500 ms"},
        {true, 5, "invalid flow status in the flow control from 7E8"},
        {true, 8, "overflow: the receiver 7E8 refused the message of 100 bytes"},
        {true, 9, "aborted by the device"},
        {true, -1, "the device was lost"},
        {true, 77, "the device reported error 77"},
        {false, 1, "transmission time-out (N_Ar)"},
        {false, 3, "consecutive frame time-out (N_Cr): no consecutive frame from 7E0 within 800 ms"},
        {false, 4, "wrong sequence number in a consecutive frame from 7E0"},
        {false, 6, "unexpected first or single frame from 7E0"},
        {false, 8, "overflow: the message from 7E0 was refused"},
        {false, 9, "aborted by the device"},
        {false, -1, "the device was lost"},
    };
    for (const auto& c : cases) {
        const std::string text =
            c.sending ? describeSendFailure(c.code, send, 100) : describeReceiveFailure(c.code, receive);
        // rfind() from position 0 can match only at the start, so this tests a prefix; the text
        // may go on after it.
        EXPECT_EQ(text.rfind(c.words, 0), 0u) << c.code << ": " << text;
    }
}

} // namespace
} // namespace zirvo::tool
