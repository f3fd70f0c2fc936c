/*
 * Follows a segmented transfer by its CAN frames. SendWatch moves through phases: start() arms it,
 * frame() switches it between awaiting flow control and sending, and complete() or fail() closes
 * it. ReceiveWatch keeps whether a message is under way and the next sequence number, and queues
 * failures for takeFailures(). Neither runs a timer: accepted frames stamp m_lastActivity, and a
 * wait runs out only when ended() or check() is called with a later time. The describe functions
 * work from device error codes alone and touch no watch.
 */
#include "isotpwatch.h"

#include <zirvo.h>

namespace zirvo::tool {
namespace {

// Upper four bits of the control byte, which name the frame type. 0x21 gives 2, a consecutive
// frame, and leaves sequence number 1 in the lower four bits.
constexpr unsigned kSingle = 0, kFirst = 1, kConsecutive = 2, kFlowControl = 3;
// The longest separation time a sender may be asked to keep (STmin 7F).
constexpr std::chrono::milliseconds kLongestSeparation{127};

bool sameId(const Frame& frame, const IsoTpId& id)
{
    return frame.id == id.id && frame.extended == id.extended;
}

// The position of the protocol control byte of a frame on `id` (after the
// extension byte, which must match), or nothing when the frame is not one.
std::optional<std::size_t> controlByte(const Frame& frame, const IsoTpId& id,
                                       const std::optional<std::uint8_t>& extension)
{
    if (!sameId(frame, id))
        return std::nullopt;
    const std::size_t at = extension ? 1 : 0;
    // Tested before data[0] is read. With an extension a frame needs two bytes, without one a
    // single byte, so callers may read the returned position without another check.
    if (frame.data.size() <= at)
        return std::nullopt;
    if (extension && frame.data[0] != *extension)
        return std::nullopt;
    return at;
}

std::string millis(std::chrono::milliseconds value)
{
    return std::to_string(value.count()) + " ms";
}

} // namespace

void SendWatch::start(std::size_t length, WatchClock::time_point now)
{
    // Clears everything kept from the previous message, so one watch can serve several in turn;
    // the block size must be learned anew from the next flow control.
    m_phase = Phase::AwaitFirst;
    m_length = length;
    m_lastActivity = now;
    m_haveBlockSize = false;
    m_blockSize = 0;
    m_inBlock = 0;
    m_failure.clear();
}

void SendWatch::fail(std::string why)
{
    m_phase = Phase::Failed;
    m_failure = std::move(why);
}

void SendWatch::frame(const Frame& frame, FrameSide side, WatchClock::time_point now)
{
    if (side != FrameSide::Transmitted ||
        (m_phase != Phase::AwaitFirst && m_phase != Phase::AwaitFlowControl && m_phase != Phase::Sending))
        return;
    if (sameId(frame, m_settings.source)) {
        // One of our data frames, confirmed on the wire. (Depending on the
        // device generation the record holds the whole frame or only its
        // message bytes, so it is counted, not parsed.)
        m_lastActivity = now;
        // The length decides what the first confirmed frame was. With a capacity of 7, a message
        // of 7 bytes was a single frame and only complete() is still due; 8 bytes mean a first
        // frame, which needs flow control.
        if (m_phase == Phase::AwaitFirst) {
            m_phase = m_length > m_settings.singleFrameCapacity ? Phase::AwaitFlowControl : Phase::Sending;
        } else if (m_phase == Phase::Sending && m_haveBlockSize && m_blockSize != 0 && ++m_inBlock >= m_blockSize) {
            // With a block size of 2 the count goes 1, 2, and the second frame makes the watch
            // await flow control again. That happens even if it was the message's last frame, so
            // complete() has to accept that phase too.
            m_inBlock = 0;
            m_phase = Phase::AwaitFlowControl;
        }
        return;
    }
    const auto at = controlByte(frame, m_settings.destination, m_settings.flowControlExtension);
    if (!at || m_phase != Phase::AwaitFlowControl || (frame.data[*at] >> 4) != kFlowControl)
        return;
    // Stamped before the status is looked at, so a wait status, which changes nothing else, still
    // gives the receiver the full time again.
    m_lastActivity = now;
    const unsigned status = frame.data[*at] & 0x0F;
    switch (status) {
    case 0: // clear to send; the first one's block size holds for the message
        if (!m_haveBlockSize) {
            m_haveBlockSize = true;
            m_blockSize = frame.data.size() > *at + 1 ? frame.data[*at + 1] : 0;
        }
        m_inBlock = 0;
        m_phase = Phase::Sending;
        break;
    case 1: // wait: the flow control wait starts again
        break;
    case 2:
        fail("overflow: the receiver " + formatIsoTpId(m_settings.destination) +
             " refused the message of " + std::to_string(m_length) + " bytes (flow control overflow)");
        break;
    default:
        fail("invalid flow status " + std::to_string(status) + " in the flow control from " +
             formatIsoTpId(m_settings.destination));
        break;
    }
}

// Has no effect when idle or failed, so a confirmation that comes after a declared time-out does
// not turn the failure into a success.
void SendWatch::complete()
{
    if (m_phase == Phase::AwaitFirst || m_phase == Phase::AwaitFlowControl || m_phase == Phase::Sending)
        m_phase = Phase::Done;
}

// Not a plain query: an overrun wait calls fail(), which changes the phase and stores the text.
// The comparison is strict: with nBs 1000 ms and grace 2000 ms, the wait still holds at 3000 ms
// and fails beyond it.
bool SendWatch::ended(WatchClock::time_point now)
{
    const auto quiet = now - m_lastActivity;
    switch (m_phase) {
    case Phase::Done:
    case Phase::Failed:
        return true;
    case Phase::Idle:
        return false;
    case Phase::AwaitFirst:
        if (quiet > m_settings.nAs + m_settings.grace)
            fail("transmission time-out (N_As): no node acknowledged the first frame on " +
                 formatIsoTpId(m_settings.source) + " within " + millis(m_settings.nAs) +
                 " (is a receiving bus active?)");
        break;
    case Phase::AwaitFlowControl:
        if (quiet > m_settings.nBs + m_settings.grace)
            fail("flow control time-out (N_Bs): no flow control from " + formatIsoTpId(m_settings.destination) +
                 " within " + millis(m_settings.nBs));
        break;
    case Phase::Sending:
        // The sender may be pausing between frames at the receiver's request, so the longest such
        // pause is added: 1000 + 127 + 2000 = 3127 ms with the default settings.
        if (quiet > m_settings.nAs + kLongestSeparation + m_settings.grace)
            fail("transmission time-out (N_As): a frame on " + formatIsoTpId(m_settings.source) +
                 " was not acknowledged within " + millis(m_settings.nAs));
        break;
    }
    return m_phase == Phase::Done || m_phase == Phase::Failed;
}

// Also ends the message under way, so a lost message is reported once: later consecutive frames
// and time checks find m_receiving false.
void ReceiveWatch::fail(std::string why)
{
    m_receiving = false;
    m_failures.push_back(std::move(why));
}

void ReceiveWatch::frame(const Frame& frame, FrameSide side, WatchClock::time_point now)
{
    // Our own flow control (the device sends it; it comes back as a
    // received-side frame): an overflow refuses the message under way.
    if (const auto at = controlByte(frame, m_settings.source, m_settings.txExtension)) {
        const std::uint8_t pci = frame.data[*at];
        if ((pci >> 4) == kFlowControl && (pci & 0x0F) == 2 && m_receiving)
            fail("overflow: the message of " + std::to_string(m_announced) +
                 " bytes was refused (flow control overflow)");
        // Only when both directions share one identifier can this frame also be the peer's, so
        // only then is it examined further.
        if (!sameId(frame, m_settings.destination))
            return;
    }
    if (side != FrameSide::Received)
        return;
    const auto at = controlByte(frame, m_settings.destination, m_settings.rxExtension);
    if (!at)
        return;
    const std::uint8_t pci = frame.data[*at];
    switch (pci >> 4) {
    case kSingle:
        if (m_receiving)
            fail("unexpected single frame: the message of " + std::to_string(m_announced) +
                 " bytes being received was dropped");
        break;
    case kFirst: {
        // The old message is failed before m_announced is overwritten, so the text names the
        // length that was lost. fail() clears m_receiving, which is set again below.
        if (m_receiving)
            fail("unexpected first frame: the message of " + std::to_string(m_announced) +
                 " bytes being received was dropped");
        // Twelve bits of length, four from the control byte and eight from the next: 10 14 gives
        // 0x014, 20 bytes.
        std::uint32_t length = frame.data.size() > *at + 1 ? (pci & 0x0Fu) << 8 | frame.data[*at + 1] : 0;
        // Zero in those bits means a 32-bit length follows, high byte first: 10 00 00 00 20 00
        // gives 8192. A frame too short for it keeps 0, which affects only the failure texts.
        if (length == 0 && frame.data.size() >= *at + 6) {
            length = static_cast<std::uint32_t>(frame.data[*at + 2]) << 24 |
                static_cast<std::uint32_t>(frame.data[*at + 3]) << 16 |
                static_cast<std::uint32_t>(frame.data[*at + 4]) << 8 | frame.data[*at + 5];
        }
        m_receiving = true;
        m_announced = length;
        // The first frame counts as number 0, so 1 comes next; the number is four bits wide and
        // goes from 15 back to 0.
        m_expectedSequence = 1;
        m_lastActivity = now;
        break;
    }
    case kConsecutive: {
        if (!m_receiving)
            break; // nobody waits for it: the device ignores it too
        const unsigned sequence = pci & 0x0F;
        if (sequence != m_expectedSequence) {
            fail("wrong sequence number: expected " + std::to_string(m_expectedSequence) + ", got " +
                 std::to_string(sequence) + "; the message of " + std::to_string(m_announced) +
                 " bytes was dropped");
            break;
        }
        m_expectedSequence = (sequence + 1) & 0x0F;
        m_lastActivity = now;
        break;
    }
    default:
        break;
    }
}

// Received bytes are not added up, so only this call ends a good transfer; without it check()
// would later report a time-out.
void ReceiveWatch::complete()
{
    m_receiving = false;
}

void ReceiveWatch::check(WatchClock::time_point now)
{
    if (m_receiving && now - m_lastActivity > m_settings.nCr + m_settings.grace)
        fail("consecutive frame time-out (N_Cr): no consecutive frame from " +
             formatIsoTpId(m_settings.destination) + " within " + millis(m_settings.nCr) + "; the message of " +
             std::to_string(m_announced) + " bytes was dropped");
}

std::vector<std::string> ReceiveWatch::takeFailures()
{
    std::vector<std::string> result;
    result.swap(m_failures);
    return result;
}

// The length serves the overflow text alone. A code without a case of its own is still shown by
// its number.
std::string describeSendFailure(int code, const SendWatch::Settings& settings, std::size_t length)
{
    switch (code) {
    case ZIRVO_DOCAN_ERROR_TIMEOUT_A:
        return "transmission time-out (N_As): a frame on " + formatIsoTpId(settings.source) +
            " was not acknowledged within " + millis(settings.nAs);
    case ZIRVO_DOCAN_ERROR_TIMEOUT_BS:
        return "flow control time-out (N_Bs): no flow control from " + formatIsoTpId(settings.destination) +
            " within " + millis(settings.nBs);
    case ZIRVO_DOCAN_ERROR_INVALID_FS:
        return "invalid flow status in the flow control from " + formatIsoTpId(settings.destination);
    case ZIRVO_DOCAN_ERROR_OVERFLOW:
        return "overflow: the receiver " + formatIsoTpId(settings.destination) + " refused the message of " +
            std::to_string(length) + " bytes";
    case ZIRVO_DOCAN_ERROR_ABORTED:
        return "aborted by the device (channel released or set up again, DoCAN deactivated, or the CAN bus "
               "refused the frame)";
    case -1:
        return "the device was lost (removed, or its service went away)";
    default:
        return "the device reported error " + std::to_string(code);
    }
}

std::string describeReceiveFailure(int code, const ReceiveWatch::Settings& settings)
{
    switch (code) {
    case ZIRVO_DOCAN_ERROR_TIMEOUT_A:
        return "transmission time-out (N_Ar): our flow control on " + formatIsoTpId(settings.source) +
            " was not acknowledged";
    case ZIRVO_DOCAN_ERROR_TIMEOUT_CR:
        return "consecutive frame time-out (N_Cr): no consecutive frame from " +
            formatIsoTpId(settings.destination) + " within " + millis(settings.nCr);
    case ZIRVO_DOCAN_ERROR_WRONG_SN:
        return "wrong sequence number in a consecutive frame from " + formatIsoTpId(settings.destination) +
            "; the message was dropped";
    case ZIRVO_DOCAN_ERROR_UNEXPECTED:
        return "unexpected first or single frame from " + formatIsoTpId(settings.destination) +
            ": the message being received was dropped";
    case ZIRVO_DOCAN_ERROR_OVERFLOW:
        return "overflow: the message from " + formatIsoTpId(settings.destination) + " was refused";
    case ZIRVO_DOCAN_ERROR_ABORTED:
        return "aborted by the device (channel released or set up again, or DoCAN deactivated)";
    case -1:
        return "the device was lost (removed, or its service went away)";
    default:
        return "the device reported error " + std::to_string(code);
    }
}

} // namespace zirvo::tool
