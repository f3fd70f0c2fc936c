// Compiled as strict C++17: the extension header must need nothing else.
#include <zirvo_ext.h>

static_assert(sizeof(ZIRVOX_CanRecord) == 104);
static_assert(sizeof(ZIRVOX_DoCanRecord) == 32);
static_assert(sizeof(ZIRVOX_QueueStats) == 32);

int zirvo_header_ext_cxx17_check();

int zirvo_header_ext_cxx17_check()
{
    return static_cast<int>(ZIRVOX_getVersion() != 0);
}
