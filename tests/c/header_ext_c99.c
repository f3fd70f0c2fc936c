/* Compiled as strict C99: the extension header must need nothing else. */
#include <zirvo_ext.h>

int zirvo_header_ext_c99_check(void);

int zirvo_header_ext_c99_check(void)
{
    ZIRVOX_CanRecord can;
    ZIRVOX_DoCanRecord docan;
    ZIRVOX_QueueStats stats;
    (void)can;
    (void)docan;
    (void)stats;
    return (int)(sizeof can + sizeof docan + sizeof stats) + ZIRVO_CAN_EVENT_RX + ZIRVO_DOCAN_ERROR_TIMEOUT_BS;
}
