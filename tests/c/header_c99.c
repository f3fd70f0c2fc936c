/* Compiled as strict C99: the public header must need nothing else. */
#include <zirvo.h>

int zirvo_header_c99_check(void);

int zirvo_header_c99_check(void)
{
    ZIRVO_DeviceInfo info;
    ZIRVO_EventInfo event;
    ZIRVO_CAN_Id id;
    ZIRVO_CAN_BusState state;
    DoCanAddress address;
    ZIRVO_EventCallback callback = 0;
    (void)info;
    (void)event;
    (void)id;
    (void)state;
    (void)address;
    (void)callback;
    return (int)(sizeof info + sizeof event + sizeof id + sizeof state + sizeof address);
}
