// Compiled as C++17: the public header must work for C++ callers too.
#include <zirvo.h>

#include <type_traits>

static_assert(std::is_same_v<decltype(&ZIRVO_getVersion), uint32_t (*)()>);
static_assert(std::is_same_v<decltype(&ZIRVO_CAN_Frame_setFDF), int32_t (*)(void*, int32_t, int32_t, int32_t)>);
static_assert(sizeof(ZIRVO_DeviceInfo) == 332 && sizeof(ZIRVO_EventInfo) == 24);

int zirvo_header_cxx17_check()
{
    ZIRVO_EventCallback callback = nullptr;
    return callback == nullptr ? ZIRVO_ERR_NO_ANSWER : ZIRVO_OK;
}
