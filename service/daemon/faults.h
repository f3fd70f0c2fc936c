#pragma once

// Faults armed through the control socket (`delay`, `drop`, `garbage`,
// `wrongcmd`): each applies to the next answers of the master pipe or of one
// device's card pipe.

#include <cstdint>

#include "codec.h"

namespace velmora {

struct Faults {
    uint32_t drop = 0;
    uint32_t garbage = 0;
    uint32_t wrongCommand = 0;
    uint32_t delay = 0;
    uint32_t delayMs = 0;

    // Applies the armed faults to one answer of the master pipe (`master`) or
    // of a card pipe at `now`, counting each down. False when the answer is
    // dropped; else it may have been changed, and `due` is when it may go
    // out (0: at once).
    bool apply(Bytes& answer, bool master, uint64_t now, uint64_t& due);
};

} // namespace velmora
