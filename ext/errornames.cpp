// Names and readable texts of the result codes.

#include "zirvo_ext.h"

namespace {

// Turns a numeric result code into its constant's name or a readable sentence. Both exported
// functions pass the code to one search over a constant table and take a field of the row found,
// or a fixed fallback string when none matches. Nothing here changes at run time, so calls need no
// lock or order.
struct CodeText {
    int32_t code;
    const char* name;
    const char* text;
};

// Rows may stand in any order, as the search compares them one by one; if two shared a code, the
// first would win. A code left out here still compiles and gets the fallback strings.
constexpr CodeText kCodes[] = {
    {ZIRVO_OK, "ZIRVO_OK", "The operation succeeded."},
    {ZIRVO_ERR_PARAM, "ZIRVO_ERR_PARAM",
     "An argument was null or invalid, or the service refused the request as invalid."},
    {ZIRVO_ERR_BUFFER_TOO_SMALL, "ZIRVO_ERR_BUFFER_TOO_SMALL",
     "The buffer or list given cannot hold the answer."},
    {ZIRVO_ERR_TIMEOUT, "ZIRVO_ERR_TIMEOUT", "The service gave no usable answer in time."},
    {ZIRVO_ERR_NOT_IMPLEMENTED, "ZIRVO_ERR_NOT_IMPLEMENTED",
     "The function or request is not implemented, reserved or deprecated."},
    {ZIRVO_ERR_NO_MORE_DEVICE, "ZIRVO_ERR_NO_MORE_DEVICE", "The device list has no further device."},
    {ZIRVO_ERR_COMM, "ZIRVO_ERR_COMM",
     "The service's answer had the wrong command or size, or a status the library does not know."},
    {ZIRVO_ERR_NO_SERVICE, "ZIRVO_ERR_NO_SERVICE", "No connection to the service could be made."},
    {ZIRVO_ERR_BUS_NULL, "ZIRVO_ERR_BUS_NULL", "A bus or channel handle is null or not held by its device."},
    {ZIRVO_ERR_CARD_STATUS, "ZIRVO_ERR_CARD_STATUS", "The device refused the request."},
    {ZIRVO_ERR_CHANNEL_NOT_SET, "ZIRVO_ERR_CHANNEL_NOT_SET",
     "The DoCAN channel has no logical channel attached."},
    {ZIRVO_ERR_NO_LOGICAL_CHANNEL, "ZIRVO_ERR_NO_LOGICAL_CHANNEL",
     "No free logical channel was left for the DoCAN channel."},
    {ZIRVO_ERR_SERVICE_OUTDATED, "ZIRVO_ERR_SERVICE_OUTDATED",
     "The request needs a newer service than the one running."},
    {ZIRVO_ERR_BAD_RESPONSE, "ZIRVO_ERR_BAD_RESPONSE", "The device's answer could not be read."},
    {ZIRVO_ERR_BUS_STATUS_1, "ZIRVO_ERR_BUS_STATUS_1", "The bus is not activated."},
    {ZIRVO_ERR_BUS_STATUS_4, "ZIRVO_ERR_BUS_STATUS_4",
     "The bus is busy or off and refused the request (status 4)."},
    {ZIRVO_ERR_NO_ANSWER, "ZIRVO_ERR_NO_ANSWER", "The service did not answer the bus request."},
};

// The result points into the static table, or is null for a code without a row, so callers test it
// before use.
const CodeText* lookup(int32_t code)
{
    for (const CodeText& entry : kCodes) {
        if (entry.code == code) {
            return &entry;
        }
    }
    return nullptr;
}

} // namespace

// Never returns null. The string is a literal that the caller must not free: ZIRVO_ERR_TIMEOUT
// gives "ZIRVO_ERR_TIMEOUT", a code without a row "unknown".
ZIRVO_API const char* ZIRVOX_errorName(int32_t code)
{
    const CodeText* entry = lookup(code);
    return entry != nullptr ? entry->name : "unknown";
}

ZIRVO_API const char* ZIRVOX_errorText(int32_t code)
{
    const CodeText* entry = lookup(code);
    return entry != nullptr ? entry->text : "The code is not one this library returns.";
}
