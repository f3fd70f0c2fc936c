// Exported functions of the library frame: the last error and the versions.

#include "zirvo.h"
#include "zirvolib.h"

using zirvo::ZirvoLib;

extern "C" {

ZIRVO_API int32_t ZIRVO_getLastError(void)
{
    return ZirvoLib::instance()->lastError();
}

ZIRVO_API const char* ZIRVO_getLastErrorString(void)
{
    return ZirvoLib::instance()->lastErrorText();
}

ZIRVO_API const char* ZIRVO_getErrorString(void)
{
    return nullptr;
}

ZIRVO_API uint32_t ZIRVO_getVersion(void)
{
    return 0x01060B00u;
}

ZIRVO_API const char* ZIRVO_getVersionString(void)
{
    return "1.6.11";
}

} // extern "C"
