/*
 * Builds the requests to the service that reports devices and decodes its answers. Requests go
 * through build, which fills a MasterMessage and copies it out; answers are wrapped in a
 * MasterMessage, whose fields are read by body position, counted from behind a 6-byte header.
 * Records are first read into a DeviceRecord, and for lists copied on into the caller's fixed-size
 * structures. Version 2 reuses the same helpers with another record layout. The decoders do not
 * share one set of codes, so read each result by its own method's rules.
 */
#include "protocolmaster.h"

#include <cstring>

#include "fieldcodec.h"
#include "zirvolib.h"

namespace zirvo {

namespace {

MasterMessage toMessage(const Kalvento::ByteArray& answer)
{
    return MasterMessage(answer.constData(), lengthOf(answer));
}

// Copies the C-string part of `text` (it may carry the NUL read from the
// wire) into a 64-byte field: at most 63 characters, then a NUL.
void copyText(char (&field)[64], const std::string& text)
{
    // Clearing the whole field supplies the closing NUL and leaves no old bytes behind a shorter
    // text.
    std::memset(field, 0, sizeof field);
    const size_t length = ::strnlen(text.data(), std::min<size_t>(text.size(), sizeof field - 1));
    std::memcpy(field, text.data(), length);
}

} // namespace

ProtocolMaster::ProtocolMaster()
    : m_version(1) { }

ProtocolMaster::ProtocolMaster(uint16_t version)
    : m_version(version) { }

ProtocolMaster::~ProtocolMaster() = default;

Kalvento::ByteArray ProtocolMaster::build(uint16_t command, uint16_t provisionalLength, const char* first,
                                          const char* second, int strings) const
{
    MasterMessage message;
    // Requests without strings keep this length, 6 for the bare header; with strings it is
    // replaced once they are written.
    message.setLength(provisionalLength);
    message.setVersion(m_version);
    message.setCommand(command);
    uint16_t position = 0;
    // The string count, not a null pointer, decides what is written: a null argument still goes
    // out as an empty string, so one after it keeps its place.
    if (strings >= 1) {
        position = message.writeString(std::string(first != nullptr ? first : ""), position);
    }
    if (strings >= 2) {
        position = message.writeString(std::string(second != nullptr ? second : ""), position);
    }
    // The position is where the last string ended in the body, so strings ending at 20 give a
    // message length of 26.
    if (strings >= 1) {
        message.setLength(static_cast<uint16_t>(position + 6));
    }
    const uint32_t length = std::min<uint32_t>(message.length(), message.size());
    return Kalvento::ByteArray(message.data(), length);
}

Kalvento::ByteArray ProtocolMaster::buildDeviceCount() const
{
    return build(MasterCommand::DeviceCount, 6);
}

Kalvento::ByteArray ProtocolMaster::buildDeviceInfo(const char* productNumber, const char* serialNumber) const
{
    return build(MasterCommand::DeviceInfo, 10, productNumber, serialNumber, 2);
}

Kalvento::ByteArray ProtocolMaster::buildDeviceList() const
{
    return build(MasterCommand::DeviceList, 6);
}

Kalvento::ByteArray ProtocolMaster::buildUsbInfo(const char* productNumber, const char* serialNumber) const
{
    return build(MasterCommand::UsbInfo, 10, productNumber, serialNumber, 2);
}

Kalvento::ByteArray ProtocolMaster::buildServiceVersion() const
{
    return build(MasterCommand::ServiceVersion, 6);
}

Kalvento::ByteArray ProtocolMaster::buildDeviceRefresh() const
{
    return build(MasterCommand::DeviceRefresh, 6);
}

Kalvento::ByteArray ProtocolMaster::buildFriendlyName(const char* productNumber, const char* serialNumber) const
{
    return build(MasterCommand::FriendlyName, 16, productNumber, serialNumber, 2);
}

int32_t ProtocolMaster::decodeDeviceCount(const Kalvento::ByteArray& answer) const
{
    const MasterMessage message = toMessage(answer);
    // Failures are negative because 0 to 65535 are valid counts: -2 for another command, -1 for a
    // wrong size. The expected 8 bytes are the header and one u16.
    if (message.command() != MasterCommand::DeviceCount) {
        return -2;
    }
    if (message.size() != 8) {
        return -1;
    }
    return message.readU16(0);
}

int32_t ProtocolMaster::decodeRecord(const Kalvento::ByteArray& answer, DeviceRecord& record, uint16_t command,
                                     bool v2) const
{
    const MasterMessage message = toMessage(answer);
    if (message.command() != command) {
        return -2;
    }
    const int32_t result = v2 ? message.readDeviceRecordV2(record, 0) : message.readDeviceRecord(record, 0);
    // Only the low 16 bits count, read as signed. A result of 40 succeeds, while 0 or 0x8000,
    // which becomes -32768, gives -1.
    return static_cast<int16_t>(result) > 0 ? 0 : -1;
}

int32_t ProtocolMaster::decodeDeviceInfo(const Kalvento::ByteArray& answer, DeviceRecord& record) const
{
    return decodeRecord(answer, record, MasterCommand::DeviceInfo, false);
}

int32_t ProtocolMaster::decodeList(const Kalvento::ByteArray& answer, ZIRVO_DeviceInfo* records, uint32_t* count,
                                   bool v2) const
{
    if (count == nullptr) {
        return 1;
    }
    const MasterMessage message = toMessage(answer);
    const uint16_t n = message.readU16(0);
    // Callers can ask for the size first: with room for 2 records and 5 in the answer, nothing is
    // copied, *count becomes 5 and 2 is returned.
    if (records == nullptr || *count < n) {
        *count = n;
        return 2;
    }
    DeviceRecord record;
    MasterMessage::resetDeviceRecord(record);
    // The u16 record count fills body positions 0 and 1, so the first record starts at 2.
    uint16_t position = 2;
    for (uint16_t i = 0; i < n; ++i) {
        // A successful read returns the position behind the record, which is where the next one
        // starts.
        const int32_t result = v2 ? message.readDeviceRecordV2(record, position) : message.readDeviceRecord(record, position);
        if (static_cast<int16_t>(result) > 0) {
            fillDeviceInfo(record, records[i]);
            // text5 is handed on from version-2 records only; for version 1 it is zeroed, whether
            // or not the record could be read.
            if (!v2) {
                std::memset(records[i].text5, 0, sizeof records[i].text5);
            }
        } else if (!v2) {
            std::memset(records[i].text5, 0, sizeof records[i].text5);
        }
        position = static_cast<uint16_t>(result);
    }
    return 0;
}

int32_t ProtocolMaster::decodeDeviceList(const Kalvento::ByteArray& answer, ZIRVO_DeviceInfo* records,
                                         uint32_t* count) const
{
    return decodeList(answer, records, count, false);
}

int32_t ProtocolMaster::decodeUsbInfo(const Kalvento::ByteArray& answer, uint16_t* value1, uint16_t* value2,
                                      uint16_t* value3) const
{
    const MasterMessage message = toMessage(answer);
    if (message.command() != MasterCommand::UsbInfo) {
        return 6;
    }
    // The header and three u16 values make 12 bytes. Each output may be null on its own.
    if (message.size() == 12) {
        if (value1 != nullptr) {
            *value1 = message.readU16(0);
        }
        if (value2 != nullptr) {
            *value2 = message.readU16(2);
        }
        if (value3 != nullptr) {
            *value3 = message.readU16(4);
        }
    }
    return 0;
}

int32_t ProtocolMaster::decodeServiceVersion(const Kalvento::ByteArray& answer) const
{
    const MasterMessage message = toMessage(answer);
    if (message.command() != MasterCommand::ServiceVersion) {
        // The return value carries the version, so the reason is left with storeError and the
        // caller sees just -1.
        storeError(6, "ProtocolMaster::getServiceVersionRsp", " : comm fail with service.");
        return -1;
    }
    if (message.size() != 10) {
        storeError(6, "ProtocolMaster::getServiceVersionRsp", " : wrong size.");
        return -1;
    }
    return static_cast<int32_t>(message.readU32(0));
}

int32_t ProtocolMaster::decodeDeviceRefresh(const Kalvento::ByteArray& answer) const
{
    const MasterMessage message = toMessage(answer);
    if (message.command() != MasterCommand::DeviceRefresh) {
        return storeError(6, "ProtocolMaster::deviceRefreshRsp", " : comm fail with service.");
    }
    return 0;
}

std::string ProtocolMaster::decodeFriendlyName(const Kalvento::ByteArray& answer) const
{
    const MasterMessage message = toMessage(answer);
    if (message.command() != MasterCommand::FriendlyName) {
        return std::string();
    }
    std::string name;
    // A result of 0 means that no string was read; the caller gets the same empty text as for a
    // wrong command.
    if (message.readString(name, 0) == 0) {
        return std::string();
    }
    return name;
}

void ProtocolMaster::fillDeviceInfo(const DeviceRecord& record, ZIRVO_DeviceInfo& info)
{
    copyText(info.text1, record.text1);
    copyText(info.productNumber, record.productNumber);
    copyText(info.serialNumber, record.serialNumber);
    info.number1 = record.number1;
    info.number2 = record.number2;
    copyText(info.text4, record.text4);
    info.byte1 = record.byte1;
    copyText(info.text5, record.text5);
}

// The 2 is written into each request by build, and the decoders below ask for the version-2 record
// layout.
ProtocolMasterV2::ProtocolMasterV2()
    : ProtocolMaster(2) { }

ProtocolMasterV2::~ProtocolMasterV2() = default;

int32_t ProtocolMasterV2::decodeDeviceList(const Kalvento::ByteArray& answer, ZIRVO_DeviceInfo* records,
                                           uint32_t* count) const
{
    return decodeList(answer, records, count, true);
}

int32_t ProtocolMasterV2::decodeDeviceInfo(const Kalvento::ByteArray& answer, DeviceRecord& record) const
{
    return decodeRecord(answer, record, MasterCommand::DeviceInfo, true);
}

Kalvento::ByteArray ProtocolMasterV2::buildDeviceByHardId(const char* hardwareId) const
{
    // With a string count of 1 the null second argument is not looked at.
    return build(MasterCommand::DeviceByHardId, 10, hardwareId, nullptr, 1);
}

int32_t ProtocolMasterV2::decodeDeviceByHardId(const Kalvento::ByteArray& answer, DeviceRecord& record) const
{
    return decodeRecord(answer, record, MasterCommand::DeviceByHardId, true);
}

std::unique_ptr<ProtocolMaster> createMasterProtocol(uint16_t version)
{
    // Versions here end at 2, unlike those of the card protocols, so a 3 gives null and the result
    // must be checked.
    if (version == 1) {
        return std::make_unique<ProtocolMaster>();
    }
    if (version == 2) {
        return std::make_unique<ProtocolMasterV2>();
    }
    return nullptr;
}

} // namespace zirvo
