// The UDS (ISO 14229-1) client behind the ZIRVOX_UDS_ functions: one
// request at a time over a DoCAN channel, with the P2 / P2* timing of the
// standard, and tester present sent from a thread of its own while a
// non-default session is active.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "zirvo_ext.h"

namespace zirvo::ext {

class UdsClient {
public:
    // Opens the client's DoCAN queue on the channel; valid() tells whether it could.
    explicit UdsClient(void* channel, bool ownsChannel = false);
    ~UdsClient();
    UdsClient(const UdsClient&) = delete;
    UdsClient& operator=(const UdsClient&) = delete;

    bool valid() const { return m_queue != nullptr; }

    void setTiming(uint32_t p2Ms, uint32_t p2StarMs);
    void timing(uint32_t& p2Ms, uint32_t& p2StarMs);
    void setTesterPresent(uint32_t periodMs);
    bool setFunctional(void* channel);
    int32_t addListener(void* channel);

    // One physical request. Returns the outcome, or -1 when the channel
    // refused the request (`sendCode` then holds the library code).
    int32_t request(const uint8_t* data, uint32_t size, std::vector<uint8_t>& response, ZIRVOX_UdsResult& result,
                    int32_t& sendCode);
    // A functional request: every answer within P2 (P2* after a pending one).
    int32_t requestFunctional(const uint8_t* data, uint32_t size, ZIRVOX_UdsAnswer* answers, uint32_t max,
                              int32_t& sendCode);

    // The session the client believes active: tester present runs unless it is the default.
    void sessionChanged(uint8_t session);

private:
    using Clock = std::chrono::steady_clock;

    // Caller holds m_mutex.
    int32_t exchange(const uint8_t* data, uint32_t size, std::vector<uint8_t>& response, ZIRVOX_UdsResult& result,
                     int32_t& sendCode);
    // Waits for the confirmation of the message just sent on `queue`;
    // 0 when it came, else the transport error.
    int32_t waitSent(void* queue, uint32_t size, Clock::time_point& sentAt);
    void drain(void* queue);
    // Whether a message has begun to arrive on the channel's receiving side.
    bool receiving() const;
    void testerPresentLoop();

    void* const m_channel;
    const bool m_ownsChannel; // opened for the client (ZIRVOX_DOCAN_openChannel): closed with it
    void* m_queue = nullptr;
    void* m_functional = nullptr;      // guarded by m_mutex
    void* m_functionalQueue = nullptr; // guarded by m_mutex
    struct Listener {
        void* channel;
        void* queue;
    };
    std::vector<Listener> m_listeners; // guarded by m_mutex

    // Serialises the requests of every thread and the tester present.
    std::mutex m_mutex;
    uint32_t m_p2 = 50;            // guarded by m_mutex
    uint32_t m_p2Star = 5000;      // guarded by m_mutex
    bool m_nonDefault = false;     // guarded by m_mutex
    Clock::time_point m_lastSent;  // guarded by m_mutex
    std::vector<uint8_t> m_buffer; // guarded by m_mutex: one received message

    std::atomic<uint32_t> m_testerPeriod{2000};
    std::mutex m_stopMutex;
    std::condition_variable m_stopCv;
    bool m_stop = false; // guarded by m_stopMutex
    std::thread m_tester;
};

} // namespace zirvo::ext
