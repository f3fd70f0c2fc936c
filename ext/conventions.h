#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "zirvo.h"

namespace zirvo::ext {

// The path of the service's master pipe in the pipe directory.
std::string masterPipePath();

// Why no service answers: a service of another user at the master pipe (the
// library refuses such a peer), or none at all; names the pipe directory.
std::string noServiceText();

// "PRODUCT/SERIAL" of a record.
std::string deviceName(const ZIRVO_DeviceInfo& info);

// The whole device list, asked again while it grows; ZIRVO_OK or the
// failure with its sentence in `error`.
int32_t readDevices(std::vector<ZIRVO_DeviceInfo>& devices, std::string& error);

// A device by list index, serial or PRODUCT/SERIAL, opened; null with the
// code and the sentence on failure.
void* findDevice(const std::string& name, ZIRVO_DeviceInfo* info, uint32_t* index, int32_t& code,
                 std::string& error);

// Copies `text` into a caller's message buffer, cut to fit, always ended.
inline void copyMessage(const std::string& text, char* message, uint32_t size)
{
    if (message == nullptr || size == 0) {
        return;
    }
    const std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(message, text.data(), n);
    message[n] = '\0';
}

} // namespace zirvo::ext
