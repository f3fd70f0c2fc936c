#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kalvento/bytearray.h"
#include "mastermessage.h"
#include "zirvo.h"

namespace zirvo {

// Master-channel command numbers.
namespace MasterCommand {
constexpr uint16_t DeviceCount = 1;
constexpr uint16_t DeviceInfo = 2;
constexpr uint16_t DeviceList = 4;
constexpr uint16_t UsbInfo = 5;
constexpr uint16_t DeviceArrival = 6;
constexpr uint16_t DeviceRemoval = 7;
constexpr uint16_t ServiceVersion = 8;
constexpr uint16_t DeviceRefresh = 9;
constexpr uint16_t DeviceEvent10 = 10;
constexpr uint16_t FriendlyName = 11;
constexpr uint16_t DeviceByHardId = 12;
} // namespace MasterCommand

// Requests and answers of the master channel, protocol version 1. Pure:
// bytes in, values out (two decoders store an error, as noted).
class ProtocolMaster {
public:
    ProtocolMaster();
    virtual ~ProtocolMaster();

    // 1 for a null count; 2 with the listed number stored at count when
    // records is null or count is below it; otherwise 0 (records filled,
    // count untouched).
    virtual int32_t decodeDeviceList(const Kalvento::ByteArray& answer, ZIRVO_DeviceInfo* records,
                                     uint32_t* count) const;
    // 0 when the record decodes, -1 when it does not, -2 for a wrong command.
    virtual int32_t decodeDeviceInfo(const Kalvento::ByteArray& answer, DeviceRecord& record) const;

    uint16_t version() const { return m_version; }

    Kalvento::ByteArray buildDeviceCount() const;
    Kalvento::ByteArray buildDeviceInfo(const char* productNumber, const char* serialNumber) const;
    Kalvento::ByteArray buildDeviceList() const;
    Kalvento::ByteArray buildUsbInfo(const char* productNumber, const char* serialNumber) const;
    Kalvento::ByteArray buildServiceVersion() const;
    Kalvento::ByteArray buildDeviceRefresh() const;
    Kalvento::ByteArray buildFriendlyName(const char* productNumber, const char* serialNumber) const;

    // The count; -1 for a right command with a size other than 8; -2 for a
    // wrong command.
    int32_t decodeDeviceCount(const Kalvento::ByteArray& answer) const;
    // 0 for command 5 (values stored only from a 12-byte answer, each into
    // a non-null output); 6 for a wrong command.
    int32_t decodeUsbInfo(const Kalvento::ByteArray& answer, uint16_t* value1, uint16_t* value2,
                          uint16_t* value3) const;
    // The version, or -1 with error 6 stored (wrong command or size).
    int32_t decodeServiceVersion(const Kalvento::ByteArray& answer) const;
    // 0, or 6 with error 6 stored for a wrong command.
    int32_t decodeDeviceRefresh(const Kalvento::ByteArray& answer) const;
    // The string as read (its NUL included); empty for a wrong command or
    // when no string can be read.
    std::string decodeFriendlyName(const Kalvento::ByteArray& answer) const;

    // Public form of a record: each text at most 63 characters and a NUL.
    static void fillDeviceInfo(const DeviceRecord& record, ZIRVO_DeviceInfo& info);

protected:
    explicit ProtocolMaster(uint16_t version);
    Kalvento::ByteArray build(uint16_t command, uint16_t provisionalLength, const char* first = nullptr,
                              const char* second = nullptr, int strings = 0) const;
    int32_t decodeList(const Kalvento::ByteArray& answer, ZIRVO_DeviceInfo* records, uint32_t* count,
                       bool v2) const;
    int32_t decodeRecord(const Kalvento::ByteArray& answer, DeviceRecord& record, uint16_t command,
                         bool v2) const;

private:
    uint16_t m_version;
};

// Protocol version 2: records carry a fifth string; adds the lookup by
// hardware identifier.
class ProtocolMasterV2 : public ProtocolMaster {
public:
    ProtocolMasterV2();
    ~ProtocolMasterV2() override;

    int32_t decodeDeviceList(const Kalvento::ByteArray& answer, ZIRVO_DeviceInfo* records,
                             uint32_t* count) const override;
    int32_t decodeDeviceInfo(const Kalvento::ByteArray& answer, DeviceRecord& record) const override;

    Kalvento::ByteArray buildDeviceByHardId(const char* hardwareId) const;
    int32_t decodeDeviceByHardId(const Kalvento::ByteArray& answer, DeviceRecord& record) const;
};

// 1 -> ProtocolMaster, 2 -> ProtocolMasterV2, anything else -> null.
std::unique_ptr<ProtocolMaster> createMasterProtocol(uint16_t version);

} // namespace zirvo
