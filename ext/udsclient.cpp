/*
 * Sends UDS requests over DoCAN channels and sorts the answers into positive, negative, wrong
 * service, timed out or transport failure. An exchange empties the queue, sends, waits for the
 * transmit confirmation and only then starts the response clock, which a response-pending answer
 * extends. A functional request takes the same steps but collects answers from several queues
 * until its time is up. A background thread sends tester present through the same exchange. One
 * mutex serialises all of it, because the exchanges share the receive buffer; a second one only
 * guards the stopping of the thread.
 */
#include "udsclient.h"

#include <algorithm>
#include <cstring>

#include <poll.h>

#include "docanchannel.h"
#include "docanlogicalchannel.h"

namespace zirvo::ext {

namespace {

constexpr uint32_t kMaxMessage = 1u << 20; // the largest DoCAN message
// A negative response is 7F, the service id of the request and a code; code 78 announces that the
// real answer comes later.
constexpr uint8_t kNegative = 0x7F;
constexpr uint8_t kPending = 0x78;
constexpr uint8_t kTesterPresent = 0x3E;

// Tells whether the second request byte is a sub-function, whose suppress bit may then be
// honoured. For other services it is plain data: in 22 F1 90 the F1 must not be read as a wish for
// no answer.
bool hasSubFunction(uint8_t sid)
{
    switch (sid) {
    case 0x10:
    case 0x11:
    case 0x27:
    case 0x28:
    case 0x31:
    case 0x3E:
    case 0x85: return true;
    default: return false;
    }
}

// Never negative, since poll() would take a negative wait as endless. Fractions are cut off, so
// 0.4 ms left already counts as expired, and the cap of 2^30 keeps the cast in range.
int32_t remainingMs(std::chrono::steady_clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return left <= 0 ? 0 : static_cast<int32_t>(std::min<int64_t>(left, 1 << 30));
}

} // namespace

// When the queue cannot be opened, no thread is started and valid() is false; the destructor still
// closes an owned channel.
UdsClient::UdsClient(void* channel, bool ownsChannel)
    : m_channel(channel),
      m_ownsChannel(ownsChannel),
      m_buffer(kMaxMessage)
{
    m_queue = ZIRVOX_DOCAN_Queue_open(channel, 0, 0);
    if (m_queue != nullptr) {
        m_tester = std::thread([this] { testerPresentLoop(); });
    }
}

// The thread is joined before any queue is closed, because it may be inside an exchange that reads
// m_queue. Only the client's own channel is closed here, and only if owned; the functional and
// listener channels stay open.
UdsClient::~UdsClient()
{
    {
        std::lock_guard lock(m_stopMutex);
        m_stop = true;
    }
    m_stopCv.notify_all();
    if (m_tester.joinable()) {
        m_tester.join();
    }
    std::lock_guard lock(m_mutex);
    for (const Listener& l : m_listeners) {
        ZIRVOX_Queue_close(l.queue);
    }
    if (m_functionalQueue != nullptr) {
        ZIRVOX_Queue_close(m_functionalQueue);
    }
    if (m_queue != nullptr) {
        ZIRVOX_Queue_close(m_queue);
    }
    if (m_ownsChannel) {
        ZIRVOX_DOCAN_closeChannel(m_channel);
    }
}

void UdsClient::setTiming(uint32_t p2Ms, uint32_t p2StarMs)
{
    // A running request holds this lock to its end, so the call waits for it and the times never
    // change in the middle of an exchange.
    std::lock_guard lock(m_mutex);
    m_p2 = p2Ms;
    m_p2Star = p2StarMs;
}

void UdsClient::timing(uint32_t& p2Ms, uint32_t& p2StarMs)
{
    std::lock_guard lock(m_mutex);
    p2Ms = m_p2;
    p2StarMs = m_p2Star;
}

// Takes no lock, so it returns at once even while a request runs. A period of 0 turns tester
// present off; the wake-up lets the thread pick up a shorter period early.
void UdsClient::setTesterPresent(uint32_t periodMs)
{
    m_testerPeriod = periodMs;
    m_stopCv.notify_all();
}

// The new queue is opened before the old one is closed, so a failure leaves the former functional
// channel in use.
bool UdsClient::setFunctional(void* channel)
{
    void* queue = ZIRVOX_DOCAN_Queue_open(channel, 0, 0);
    if (queue == nullptr) {
        return false;
    }
    std::lock_guard lock(m_mutex);
    if (m_functionalQueue != nullptr) {
        ZIRVOX_Queue_close(m_functionalQueue);
    }
    m_functional = channel;
    m_functionalQueue = queue;
    return true;
}

int32_t UdsClient::addListener(void* channel)
{
    void* queue = ZIRVOX_DOCAN_Queue_open(channel, 0, 0);
    if (queue == nullptr) {
        return -1;
    }
    std::lock_guard lock(m_mutex);
    // Listener numbers must fit the 8-bit field of an answer: 0 is the client's own queue, and
    // listeners get 1 to 254.
    if (m_listeners.size() >= 254) {
        ZIRVOX_Queue_close(queue);
        return -1;
    }
    m_listeners.push_back({channel, queue});
    return static_cast<int32_t>(m_listeners.size());
}

void UdsClient::sessionChanged(uint8_t session)
{
    std::lock_guard lock(m_mutex);
    // The mask removes the suppress bit, so 0x01 and 0x81 both mean the default session, while
    // 0x03 and 0x83 do not.
    m_nonDefault = (session & 0x7F) != 0x01;
}

bool UdsClient::receiving() const
{
    // The handle is the library's channel object; its receiving logical
    // channel holds the pieces of a message that has begun to arrive.
    const auto* channel = static_cast<const zirvo::DoCanChannel*>(m_channel);
    const zirvo::DoCanLogicalChannel* receiver = channel->receiver();
    return receiver != nullptr && receiver->pendingSize() > 0;
}

// Reads without waiting until the queue has no more or fails. Caller holds m_mutex, since the
// messages land in m_buffer.
void UdsClient::drain(void* queue)
{
    ZIRVOX_DoCanRecord record{};
    while (ZIRVOX_DOCAN_Queue_read(queue, &record, m_buffer.data(), static_cast<int32_t>(m_buffer.size()), 0) == 1) {
    }
}

// Caller holds m_mutex, since records are read through m_buffer. The bound grows with the message:
// 4096 bytes get 5000 + 1024 = 6024 ms.
int32_t UdsClient::waitSent(void* queue, uint32_t size, Clock::time_point& sentAt)
{
    // The transport's own time-outs end a stuck transfer with a failure
    // record; this bound only covers a device that stays silent, with room
    // for a long message on a slow wire.
    const auto deadline = Clock::now() + std::chrono::milliseconds(5000 + size / 4);
    for (;;) {
        ZIRVOX_DoCanRecord record{};
        const int32_t got = ZIRVOX_DOCAN_Queue_read(queue, &record, m_buffer.data(),
                                                    static_cast<int32_t>(m_buffer.size()), remainingMs(deadline));
        if (got != 1) {
            return got == 0 ? 1 : -1; // nothing confirmed the frames: as N_As
        }
        if (record.kind == ZIRVOX_DOCAN_SENT) {
            sentAt = Clock::now();
            return 0;
        }
        // Only a failure of the sending side or a lost device ends the wait; a failed reception
        // (direction 2) says nothing about this message.
        if (record.kind == ZIRVOX_DOCAN_FAILED && (record.direction == 1 || record.error == -1)) {
            return record.error;
        }
    }
}

int32_t UdsClient::request(const uint8_t* data, uint32_t size, std::vector<uint8_t>& response,
                           ZIRVOX_UdsResult& result, int32_t& sendCode)
{
    std::lock_guard lock(m_mutex);
    return exchange(data, size, response, result, sendCode);
}

// The request needs at least one byte, its service id. A return of -1 means that nothing was sent
// and sendCode holds the reason; otherwise the return value equals result.outcome.
int32_t UdsClient::exchange(const uint8_t* data, uint32_t size, std::vector<uint8_t>& response,
                            ZIRVOX_UdsResult& result, int32_t& sendCode)
{
    result = ZIRVOX_UdsResult{};
    response.clear();
    const uint8_t sid = data[0];
    result.sid = sid;
    const bool suppress = size >= 2 && hasSubFunction(sid) && (data[1] & ZIRVOX_UDS_SUPPRESS) != 0;
    auto finish = [&](int32_t outcome) {
        result.outcome = outcome;
        return outcome;
    };

    drain(m_queue); // answers that came too late for earlier requests
    sendCode = ZIRVO_DOCAN_Channel_send(m_channel, static_cast<int32_t>(size), const_cast<uint8_t*>(data));
    if (sendCode != ZIRVO_OK) {
        return -1;
    }
    Clock::time_point sentAt;
    if (const int32_t error = waitSent(m_queue, size, sentAt); error != 0) {
        result.transportError = error;
        return finish(ZIRVOX_UDS_TRANSPORT);
    }
    // Tester present counts its period from here, so ordinary requests postpone it. A failed
    // transmission leaves the old time in place.
    m_lastSent = sentAt;
    // P2 runs from the end of the request's transmission.
    auto deadline = sentAt + std::chrono::milliseconds(m_p2);
    for (;;) {
        ZIRVOX_DoCanRecord record{};
        const int32_t got = ZIRVOX_DOCAN_Queue_read(m_queue, &record, m_buffer.data(),
                                                    static_cast<int32_t>(m_buffer.size()), remainingMs(deadline));
        if (got == 0) {
            // P2 bounds the start of the response: one that has begun (a
            // first frame came) may take its transfer time; a stalled one
            // ends with the transport's own time-out as a failure record.
            if (receiving()) {
                deadline = Clock::now() + std::chrono::milliseconds(m_p2Star);
                continue;
            }
            // Nothing within the wait: with the suppress bit no answer was due
            // (unless the ECU had announced one with response pending).
            return finish(suppress && result.pending == 0 ? ZIRVOX_UDS_POSITIVE : ZIRVOX_UDS_TIMEOUT);
        }
        if (got < 0) {
            result.transportError = -1;
            return finish(ZIRVOX_UDS_TRANSPORT);
        }
        if (record.kind == ZIRVOX_DOCAN_FAILED) {
            result.transportError = record.error;
            return finish(ZIRVOX_UDS_TRANSPORT);
        }
        if (record.kind != ZIRVOX_DOCAN_RECEIVED || record.size == 0) {
            continue;
        }
        // n is the part that is really in the buffer, while result.size below reports the full
        // size of the message.
        const uint32_t n = std::min<uint32_t>(record.size, static_cast<uint32_t>(m_buffer.size()));
        const uint8_t* r = m_buffer.data();
        // 0x3E + 0x40 = 0x7E is the positive answer to tester present. The length is checked
        // before r[1] because the buffer still holds bytes of earlier messages.
        if (sid != kTesterPresent && ((r[0] == kNegative && n >= 2 && r[1] == kTesterPresent) || r[0] == kTesterPresent + 0x40)) {
            continue; // an answer to the library's own tester present
        }
        // Each pending answer starts a fresh P2*: with the default times, one that arrives 30 ms
        // after the request allows 5000 ms from that moment instead of the 20 ms left.
        if (r[0] == kNegative && n >= 3 && r[1] == sid && r[2] == kPending) {
            ++result.pending;
            deadline = Clock::now() + std::chrono::milliseconds(m_p2Star);
            continue;
        }
        response.assign(r, r + n);
        result.size = record.size;
        result.responseSid = r[0];
        if (r[0] == kNegative) {
            // A negative answer that is too short or names another service is not taken as a
            // refusal of this request, and nrc stays 0.
            if (n < 3 || r[1] != sid) {
                return finish(ZIRVOX_UDS_WRONG_SID);
            }
            result.nrc = r[2];
            return finish(ZIRVOX_UDS_NEGATIVE);
        }
        // The cast keeps the sum in 8 bits as the answer's byte is: 0x10 expects 0x50, and 0xC5
        // would expect 0x05.
        return finish(r[0] == static_cast<uint8_t>(sid + 0x40) ? ZIRVOX_UDS_POSITIVE : ZIRVOX_UDS_WRONG_SID);
    }
}

// Waits out the whole window even after an answer, as the number of ECUs that will reply is
// unknown. Returns how many answers were stored, 0 included, or -1 when the request did not go
// out.
int32_t UdsClient::requestFunctional(const uint8_t* data, uint32_t size, ZIRVOX_UdsAnswer* answers, uint32_t max,
                                     int32_t& sendCode)
{
    std::lock_guard lock(m_mutex);
    if (m_functional == nullptr) {
        sendCode = ZIRVO_ERR_CHANNEL_NOT_SET;
        return -1;
    }
    // Functional requests are single frames: 7 bytes on classic CAN, TxDL - 2
    // (with the length escape) on CAN FD.
    uint8_t txDl = 8;
    if (ZIRVO_DOCAN_Channel_TxDL(m_functional, &txDl) != ZIRVO_OK) {
        txDl = 8;
    }
    // A TxDL of 64 allows 62 bytes; one that cannot be read was set to 8 above and allows 7.
    if (size > (txDl > 8 ? txDl - 2u : 7u)) {
        sendCode = ZIRVO_ERR_PARAM;
        return -1;
    }
    // The order matters: the index in this list becomes the listener number of an answer, matching
    // what addListener returned.
    std::vector<void*> queues{m_queue};
    for (const Listener& l : m_listeners) {
        queues.push_back(l.queue);
    }
    for (void* q : queues) {
        drain(q);
    }
    // This queue serves only to confirm the transmission and is not among those polled for
    // answers.
    drain(m_functionalQueue);
    sendCode = ZIRVO_DOCAN_Channel_send(m_functional, static_cast<int32_t>(size), const_cast<uint8_t*>(data));
    if (sendCode != ZIRVO_OK) {
        return -1;
    }
    Clock::time_point sentAt;
    if (waitSent(m_functionalQueue, size, sentAt) != 0) {
        sendCode = ZIRVO_ERR_COMM;
        return -1;
    }
    m_lastSent = sentAt;
    const uint8_t sid = data[0];
    auto deadline = sentAt + std::chrono::milliseconds(m_p2);
    uint32_t count = 0;
    std::vector<pollfd> fds;
    for (void* q : queues) {
        fds.push_back({ZIRVOX_Queue_fd(q), POLLIN, 0});
    }
    for (;;) {
        const int32_t wait = remainingMs(deadline);
        if (wait == 0) {
            return static_cast<int32_t>(count);
        }
        for (pollfd& p : fds) {
            p.revents = 0;
        }
        // An interrupted poll goes on to read the queues and then waits for the time that remains;
        // other errors end the collection with the answers so far.
        if (::poll(fds.data(), fds.size(), wait) < 0 && errno != EINTR) {
            return static_cast<int32_t>(count);
        }
        for (size_t i = 0; i < queues.size(); ++i) {
            ZIRVOX_DoCanRecord record{};
            while (ZIRVOX_DOCAN_Queue_read(queues[i], &record, m_buffer.data(), static_cast<int32_t>(m_buffer.size()),
                                           0) == 1) {
                if (record.kind != ZIRVOX_DOCAN_RECEIVED || record.size == 0) {
                    continue;
                }
                const uint8_t* r = m_buffer.data();
                const uint32_t n = std::min<uint32_t>(record.size, static_cast<uint32_t>(m_buffer.size()));
                if (r[0] == kNegative && n >= 3 && r[1] == sid && r[2] == kPending) {
                    // The deadline only ever moves later, so one ECU's pending answer cannot
                    // shorten the time another was given.
                    deadline = std::max(deadline, Clock::now() + std::chrono::milliseconds(m_p2Star));
                    continue;
                }
                // Once the array is full, further answers are read and dropped, so they are
                // missing from the returned count.
                if (count >= max) {
                    continue;
                }
                ZIRVOX_UdsAnswer& a = answers[count++];
                a = ZIRVOX_UdsAnswer{};
                // Sizes above 65535 are reported as 65535, and data holds just the leading bytes
                // that fit.
                a.size = static_cast<uint16_t>(std::min<uint32_t>(record.size, 0xFFFF));
                a.listener = static_cast<uint8_t>(i);
                std::memcpy(a.data, r, std::min<uint32_t>(n, sizeof a.data));
                if (r[0] == kNegative && n >= 3 && r[1] == sid) {
                    a.outcome = ZIRVOX_UDS_NEGATIVE;
                    a.nrc = r[2];
                } else {
                    a.outcome = r[0] == static_cast<uint8_t>(sid + 0x40) ? ZIRVOX_UDS_POSITIVE : ZIRVOX_UDS_WRONG_SID;
                }
            }
        }
    }
}

void UdsClient::testerPresentLoop()
{
    std::unique_lock stopLock(m_stopMutex);
    for (;;) {
        const uint32_t period = m_testerPeriod.load();
        // The wait is capped at one second, so a long period is checked in several rounds and
        // m_lastSent decides when sending is due. With a period of 0 the thread merely looks once
        // a second.
        m_stopCv.wait_for(stopLock, std::chrono::milliseconds(period == 0 ? 1000 : std::min<uint32_t>(period, 1000)));
        if (m_stop) {
            return;
        }
        const uint32_t now = m_testerPeriod.load();
        if (now == 0) {
            continue;
        }
        // Released before m_mutex is tried, so the two locks are never held together and the
        // destructor can set m_stop during an exchange.
        stopLock.unlock();
        {
            std::unique_lock lock(m_mutex, std::try_to_lock);
            // A request under way keeps the session alive by itself.
            if (lock.owns_lock() && m_nonDefault && Clock::now() - m_lastSent >= std::chrono::milliseconds(now)) {
                // The suppress bit makes silence the expected result, so the outcome is ignored.
                // If sending fails, m_lastSent stays old and the next round tries again.
                static const uint8_t request[] = {kTesterPresent, ZIRVOX_UDS_SUPPRESS};
                std::vector<uint8_t> response;
                ZIRVOX_UdsResult result{};
                int32_t code = 0;
                exchange(request, sizeof request, response, result, code);
            }
        }
        stopLock.lock();
    }
}

} // namespace zirvo::ext
