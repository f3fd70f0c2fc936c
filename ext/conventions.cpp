// The conventions every application shares, written once: the pipe
// directory, why no service answers, the device list read whole, and finding
// a device by the name a person gives it.

#include "conventions.h"

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "apiguard.h"
#include "globalclientname.h"
#include "kalvento/pipepath.h"
#include "zirvo_ext.h"
#include "zirvolib.h"

using zirvo::guarded;
using zirvo::storeError;

namespace zirvo::ext {

namespace {

// The record's fields are fixed-width arrays: the text ends at the first null or at the field's
// width, so a field filled to its last byte is read without running past it.
std::string fieldText(const char* field, std::size_t width)
{
    return std::string(field, strnlen(field, width));
}

// False for an empty text, which would otherwise pass the loop unchecked. Only the plain digits 0
// to 9 count, whatever the locale.
bool allDigits(const std::string& text)
{
    if (text.empty()) {
        return false;
    }
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// What a device name says, or a reason why it says nothing.
struct DeviceName {
    // Index fills in `index` and keeps the same digits in `serial`; Serial leaves `product` empty;
    // ProductSerial fills in both texts and leaves `index` at 0.
    enum class Kind { Index,
                      Serial,
                      ProductSerial };
    Kind kind = Kind::Serial;
    std::size_t index = 0;
    std::string product;
    std::string serial;
};

// Judges the text alone, without asking for any device. "AB/12" gives product "AB" and serial
// "12"; "/12", "AB/" and "AB/1/2" are refused, since both sides must be there and the serial may
// hold no second slash. On false, `name` may be partly filled in and only `error` counts.
bool parseDeviceName(const std::string& text, DeviceName& name, std::string& error)
{
    if (text.empty()) {
        error = "the device is missing (an index, a serial number or PRODUCT/SERIAL)";
        return false;
    }
    const auto slash = text.find('/');
    if (slash != std::string::npos) {
        name.kind = DeviceName::Kind::ProductSerial;
        name.product = text.substr(0, slash);
        name.serial = text.substr(slash + 1);
        if (name.product.empty() || name.serial.empty() || name.serial.find('/') != std::string::npos) {
            error = "device '" + text + "' is not PRODUCT/SERIAL";
            return false;
        }
        return true;
    }
    // Set before the index test on purpose: findDevice compares it as a serial when the index lies
    // past the end of the list.
    name.serial = text;
    // An index: up to 6 digits without a leading zero ("000123" is a serial).
    if (allDigits(text) && (text.size() == 1 || text[0] != '0') && text.size() <= 6) {
        name.kind = DeviceName::Kind::Index;
        // Six digits at most, so the value ends at 999999 and the conversion can't overflow.
        name.index = static_cast<std::size_t>(std::strtoul(text.c_str(), nullptr, 10));
        return true;
    }
    name.kind = DeviceName::Kind::Serial;
    return true;
}

// Size query and copy in one: a null buffer or too little room writes only the needed size, never
// a part of the text. The caller asks, makes room and calls again; `size` itself must not be null.
int32_t copyText(const std::string& text, char* buffer, uint32_t* size)
{
    if (size == nullptr) {
        return ZIRVO_ERR_PARAM;
    }
    // The size counts the ending null: "abc" needs 4.
    const auto needed = static_cast<uint32_t>(text.size() + 1);
    if (buffer == nullptr || *size < needed) {
        *size = needed;
        return ZIRVO_ERR_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, text.c_str(), needed);
    *size = needed;
    return ZIRVO_OK;
}

} // namespace

std::string masterPipePath()
{
    return Kalvento::pipeDirectory() + "/" + globalClientName::instance()->clientName() + "muxdll.service";
}

std::string noServiceText()
{
    // The library treats a peer of another user as no pipe at all; the owner
    // of the socket file tells that case apart from an empty directory.
    const std::string path = masterPipePath();
    struct stat info { };
    // lstat looks at the entry itself, so a symbolic link at this path is no socket here and gets
    // the general sentence below. Root's socket is left out because a service of root is accepted,
    // so its owner can't be the reason.
    if (::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_uid != ::getuid() &&
        info.st_uid != 0) {
        return "a service of another user (uid " + std::to_string(info.st_uid) + ") answered at " + path +
            ", and only a service of this user or root is used (start velmorad as this user, or set "
            "ZIRVO_PIPE_DIR to the pipe directory of such a service)";
    }
    return "velmorad does not answer in " + Kalvento::pipeDirectory() +
        " (start velmorad, or set ZIRVO_PIPE_DIR to its pipe directory)";
}

// parseDeviceName takes this form back, as long as neither field holds a slash, so a name listed
// in an error can be given to findDevice.
std::string deviceName(const ZIRVO_DeviceInfo& info)
{
    return fieldText(info.productNumber, sizeof info.productNumber) + "/" +
        fieldText(info.serialNumber, sizeof info.serialNumber);
}

int32_t readDevices(std::vector<ZIRVO_DeviceInfo>& devices, std::string& error)
{
    devices.clear();
    if (ZIRVO_isServiceRunning() != 1) {
        error = "no service running: " + noServiceText();
        return ZIRVO_ERR_NO_SERVICE;
    }
    // The list may grow between the two requests when a device arrives: ask
    // again with the larger count until it fits.
    for (int attempt = 0; attempt < 5; ++attempt) {
        uint32_t count = 0;
        int32_t result = ZIRVO_getDeviceList(nullptr, &count);
        if (result == ZIRVO_ERR_NO_SERVICE) {
            error = "no service running: " + noServiceText();
            return result;
        }
        // Without an array the request is only a question for the count, so "buffer too small" is
        // an expected answer here and not a failure.
        if (result != ZIRVO_ERR_BUFFER_TOO_SMALL && result != ZIRVO_OK) {
            error = std::string("the device list could not be read: ") + std::to_string(result) + " (" +
                ZIRVOX_errorName(result) + ")";
            return result;
        }
        if (count == 0) {
            return ZIRVO_OK;
        }
        devices.assign(count, ZIRVO_DeviceInfo{});
        // Goes in as the room in the array and comes back as the number of records filled in.
        uint32_t capacity = count;
        result = ZIRVO_getDeviceList(devices.data(), &capacity);
        if (result == ZIRVO_OK) {
            // A device may also have left since the count was taken: with room for 3 and 2 filled
            // in, the blank third record is cut off.
            devices.resize(capacity);
            return ZIRVO_OK;
        }
        if (result != ZIRVO_ERR_BUFFER_TOO_SMALL) {
            devices.clear();
            error = std::string("the device list could not be read: ") + std::to_string(result) + " (" +
                ZIRVOX_errorName(result) + ")";
            return result;
        }
    }
    devices.clear();
    error = "the device list keeps changing; try again";
    return ZIRVO_ERR_COMM;
}

// `info` and `index` may be null and are written only once the device is open, so a failure leaves
// them as they were.
void* findDevice(const std::string& text, ZIRVO_DeviceInfo* info, uint32_t* index, int32_t& code,
                 std::string& error)
{
    DeviceName name;
    if (!parseDeviceName(text, name, error)) {
        code = ZIRVO_ERR_PARAM;
        return nullptr;
    }
    std::vector<ZIRVO_DeviceInfo> devices;
    code = readDevices(devices, error);
    if (code != ZIRVO_OK) {
        return nullptr;
    }
    std::vector<std::size_t> matches;
    // An index beyond the list is tried as a serial instead: with two devices, "1" is the second
    // one, while "4711" is searched among the serial numbers.
    if (name.kind == DeviceName::Kind::Index && name.index < devices.size()) {
        matches.push_back(name.index);
    } else {
        for (std::size_t i = 0; i < devices.size(); ++i) {
            const auto& record = devices[i];
            const bool serialMatches = fieldText(record.serialNumber, sizeof record.serialNumber) == name.serial;
            // A bare serial matches under any product; PRODUCT/SERIAL must match in both fields.
            const bool productMatches = name.kind != DeviceName::Kind::ProductSerial ||
                fieldText(record.productNumber, sizeof record.productNumber) == name.product;
            if (serialMatches && productMatches) {
                matches.push_back(i);
            }
        }
    }
    if (matches.empty()) {
        std::string known;
        for (std::size_t i = 0; i < devices.size(); ++i) {
            known += (i != 0 ? ", " : "") + std::to_string(i) + " = " + deviceName(devices[i]);
        }
        error = "unknown device '" + text + "' (" +
            (devices.empty() ? std::string("the service has no device") : "devices: " + known) + ")";
        code = ZIRVO_ERR_NO_MORE_DEVICE;
        return nullptr;
    }
    // An index gives a single match, but a bare serial can occur under two products. Neither is
    // picked, as the caller could get the wrong device.
    if (matches.size() > 1) {
        error = "device '" + text + "' is ambiguous: write PRODUCT/SERIAL";
        code = ZIRVO_ERR_PARAM;
        return nullptr;
    }
    const ZIRVO_DeviceInfo& found = devices[matches.front()];
    // Opened by the record's own numbers and not by its position, which may have shifted since the
    // list was read.
    void* const device = ZIRVO_getDeviceBySN(found.productNumber, found.serialNumber);
    if (device == nullptr) {
        code = ZIRVO_getLastError();
        // A null device must not go out with a success code, so a last error of ZIRVO_OK is
        // replaced.
        if (code == ZIRVO_OK) {
            code = ZIRVO_ERR_NO_MORE_DEVICE;
        }
        error = "device " + deviceName(found) + " could not be opened: " + ZIRVO_getLastErrorString();
        return nullptr;
    }
    if (info != nullptr) {
        *info = found;
    }
    if (index != nullptr) {
        *index = static_cast<uint32_t>(matches.front());
    }
    code = ZIRVO_OK;
    return device;
}

} // namespace zirvo::ext

using namespace zirvo::ext;

ZIRVO_API int32_t ZIRVOX_getPipeDirectory(char* buffer, uint32_t* size)
{
    return guarded<int32_t>(ZIRVO_ERR_PARAM, [&] { return copyText(Kalvento::pipeDirectory(), buffer, size); });
}

// The sentence is built anew on each call, so it can grow between the size query and the copy; the
// caller then gets "too small" again with the new size.
ZIRVO_API int32_t ZIRVOX_describeNoService(char* buffer, uint32_t* size)
{
    return guarded<int32_t>(ZIRVO_ERR_PARAM, [&] { return copyText(noServiceText(), buffer, size); });
}

ZIRVO_API int32_t ZIRVOX_getDevices(ZIRVO_DeviceInfo** devices, uint32_t* count)
{
    static constexpr const char* function = "ZIRVOX_getDevices";
    return guarded<int32_t>(ZIRVO_ERR_COMM, [&]() -> int32_t {
        if (devices == nullptr || count == nullptr) {
            return storeError(ZIRVO_ERR_PARAM, function, " : devices and count can't be null");
        }
        *devices = nullptr;
        *count = 0;
        // The outputs are already null and 0 here, so each failure below leaves nothing to free.
        // An empty list is a success with the same null and 0.
        std::vector<ZIRVO_DeviceInfo> list;
        std::string error;
        const int32_t code = readDevices(list, error);
        if (code != ZIRVO_OK) {
            return storeError(code, function, (" : " + error).c_str());
        }
        if (!list.empty()) {
            // Taken with malloc because ZIRVOX_freeDevices gives it back with free; the array
            // belongs to the caller from here on.
            auto* array = static_cast<ZIRVO_DeviceInfo*>(std::malloc(list.size() * sizeof(ZIRVO_DeviceInfo)));
            if (array == nullptr) {
                return storeError(ZIRVO_ERR_COMM, function, " : no memory");
            }
            std::memcpy(array, list.data(), list.size() * sizeof(ZIRVO_DeviceInfo));
            *devices = array;
            *count = static_cast<uint32_t>(list.size());
        }
        return storeError(ZIRVO_OK, function, " : ok");
    });
}

// Null is fine, so the result of an empty list can be passed in as well.
ZIRVO_API void ZIRVOX_freeDevices(ZIRVO_DeviceInfo* devices)
{
    std::free(devices);
}

ZIRVO_API void* ZIRVOX_findDevice(const char* name, ZIRVO_DeviceInfo* info, uint32_t* index, char* message,
                                  uint32_t messageSize)
{
    static constexpr const char* function = "ZIRVOX_findDevice";
    return guarded<void*>(nullptr, [&]() -> void* {
        // Emptied first, so that after a success the caller doesn't read an old sentence.
        if (message != nullptr && messageSize > 0) {
            message[0] = '\0';
        }
        int32_t code = ZIRVO_OK;
        std::string error;
        void* device = nullptr;
        if (name == nullptr) {
            code = ZIRVO_ERR_PARAM;
            error = "the device is missing (an index, a serial number or PRODUCT/SERIAL)";
        } else {
            device = findDevice(name, info, index, code, error);
        }
        if (device == nullptr) {
            copyMessage(error, message, messageSize);
            // The full sentence goes to the last error, while `message` may hold it cut to the
            // caller's buffer.
            storeError(code, function, (" : " + error).c_str());
            return nullptr;
        }
        storeError(ZIRVO_OK, function, " : ok");
        return device;
    });
}
