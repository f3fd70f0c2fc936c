#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zirvo {

// A device as the service describes it on the master channel.
struct DeviceRecord {
    std::string text1;
    std::string productNumber;
    std::string serialNumber;
    uint32_t number1 = 0;
    uint32_t number2 = 0;
    std::string text4;
    uint8_t cardProtocolVersion = 0;
    uint16_t word1 = 0;
    uint8_t byte1 = 0;
    std::string text5;
};

// One message of the master channel: u16 length, u16 version, u16 command,
// then a payload of little-endian numbers and strings (u16 length counting
// the terminating NUL, then the bytes). Payload position p is message
// offset p + 6. Every read checks that the bytes lie inside the message and
// yields 0 / "no string" otherwise; nothing reads past the end.
class MasterMessage {
public:
    MasterMessage() = default;
    // Copies the first (count modulo 65536) bytes (any byte type).
    MasterMessage(const void* bytes, uint32_t count);

    void setLength(uint16_t value);
    void setVersion(uint16_t value);
    void setCommand(uint16_t value);
    uint16_t length() const;
    uint16_t version() const;
    uint16_t command() const;

    const char* data() const;
    uint32_t size() const { return static_cast<uint32_t>(m_bytes.size()); }

    // Copies `count` bytes to `offset`. A message shorter than offset + count
    // first grows to exactly that size, and that size becomes the length
    // field (as far as the message holds it); a longer one keeps its length
    // field. A count of 0 still grows the message.
    void writeBytes(uint16_t offset, const void* bytes, uint16_t count);
    uint16_t writeString(const std::string& text, uint16_t position);
    // Returns the next payload position, or 0 when there is no string at p.
    uint16_t readString(std::string& out, uint16_t position) const;
    uint32_t readU32(uint16_t position) const;
    uint16_t readU16(uint16_t position) const;
    uint8_t readU8(uint16_t position) const;

    // Version 1 record form; returns the next position or -1..-4.
    int32_t readDeviceRecord(DeviceRecord& record, uint16_t position) const;
    // Version 2 form (a fifth string follows); returns the next position or -5.
    int32_t readDeviceRecordV2(DeviceRecord& record, uint16_t position) const;
    static void resetDeviceRecord(DeviceRecord& record);

private:
    void growTo(uint32_t size);
    std::vector<uint8_t> m_bytes;
};

} // namespace zirvo
