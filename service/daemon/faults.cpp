/*
 * Spends armed fault counts on one answer: a drop ends the call and leaves the other counts
 * untouched, while a delay can combine with altered bytes.
 */
#include "faults.h"

#include <algorithm>

namespace velmora {

bool Faults::apply(Bytes& answer, bool master, uint64_t now, uint64_t& due)
{
    due = 0;
    if (drop > 0) {
        --drop;
        return false;
    }
    // While garbage is armed, the wrongCommand count waits.
    if (garbage > 0) {
        --garbage;
        std::fill(answer.begin(), answer.end(), 0xA5);
    } else if (wrongCommand > 0) {
        --wrongCommand;
        if (master && answer.size() >= kMasterHeaderSize) {
            answer[4] = static_cast<uint8_t>(answer[4] + 1);
        } else if (!master && answer.size() >= 2) {
            answer[1] = static_cast<uint8_t>(answer[1] + 1);
        }
    }
    if (delay > 0) {
        --delay;
        // Microseconds: with now = 1000000, a delayMs of 250 gives 1250000.
        due = now + static_cast<uint64_t>(delayMs) * 1000;
    }
    return true;
}

} // namespace velmora
