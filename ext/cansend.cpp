// Sending a CAN frame with back-pressure: a full transmit queue on an active
// bus is waited out (up to the caller's time limit) instead of reported as
// "bus busy or off".

#include <chrono>
#include <thread>

#include "apiguard.h"
#include "zirvo_ext.h"
#include "zirvolib.h"

using zirvo::guarded;
using zirvo::storeError;

namespace {

// ZIRVO_CAN_Bus_state: 1 error active, 2 error passive (both take frames), 3 bus off.
bool takesFrames(int32_t state)
{
    return state == 1 || state == 2;
}

} // namespace

ZIRVO_API int32_t ZIRVOX_CAN_sendWaiting(void* bus, void* frame, int32_t timeoutMs)
{
    static constexpr const char* function = "ZIRVOX_CAN_sendWaiting";
    return guarded<int32_t>(ZIRVO_ERR_COMM, [&]() -> int32_t {
        using Clock = std::chrono::steady_clock;
        const auto deadline = timeoutMs < 0 ? Clock::time_point::max()
                                            : Clock::now() + std::chrono::milliseconds(timeoutMs);
        auto pause = std::chrono::microseconds(200);
        while (true) {
            const int32_t code = ZIRVO_CAN_sendFrame(bus, frame);
            if (code != ZIRVO_ERR_BUS_STATUS_4) {
                return code;
            }
            // The service refuses a frame both when its transmit queue is
            // full and when the bus is off; only the state tells them apart.
            if (!takesFrames(ZIRVO_CAN_Bus_state(bus))) {
                return storeError(ZIRVO_ERR_BUS_STATUS_4, function, " : bus busy or off");
            }
            if (Clock::now() >= deadline) {
                return storeError(ZIRVO_ERR_TIMEOUT, function,
                                  " : transmit queue full: no room within the time limit (the bus is active "
                                  "and the wire is slower than the sender)");
            }
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::microseconds(5000));
        }
    });
}
