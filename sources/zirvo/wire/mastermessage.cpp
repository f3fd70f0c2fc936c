/*
 * Builds and reads messages kept as one byte vector, with a six-byte header in front of the
 * payload. Writers grow the vector as needed, and writeBytes also keeps the length field in step
 * with that growth, while the header setters leave it to the caller. Readers take a payload
 * position, add the header size and check bounds before touching a byte. Strings and device
 * records are read as a chain in which each call returns the position where the next one starts.
 */
#include "mastermessage.h"

#include <algorithm>
#include <cstring>

namespace zirvo {

namespace {

// Payload position p is message offset p + 6.
constexpr uint32_t HeaderSize = 6;
// The length field is 16 bits: no message is longer.
constexpr uint32_t MaxMessageSize = 0xFFFF;

// The sum is formed in 64 bits so that a large offset cannot wrap round and pass the test.
bool holds(const std::vector<uint8_t>& bytes, uint32_t offset, uint32_t width)
{
    return static_cast<uint64_t>(offset) + width <= bytes.size();
}

uint32_t readLittleEndian(const std::vector<uint8_t>& bytes, uint32_t offset, uint32_t width)
{
    // A caller cannot tell this 0 from a stored 0, so readString calls holds itself before it
    // trusts a length.
    if (!holds(bytes, offset, width)) {
        return 0;
    }
    uint32_t value = 0;
    for (uint32_t i = 0; i < width; ++i) {
        value |= static_cast<uint32_t>(bytes[offset + i]) << (8 * i);
    }
    return value;
}

// Does no bounds check: the caller must have grown the vector to at least offset + 2 bytes.
void putU16(std::vector<uint8_t>& bytes, uint32_t offset, uint16_t value)
{
    bytes[offset] = static_cast<uint8_t>(value & 0xFF);
    bytes[offset + 1] = static_cast<uint8_t>(value >> 8);
}

} // namespace

MasterMessage::MasterMessage(const void* bytes, uint32_t count)
{
    // A count of 65536 gives 0 and leaves the message empty, while 65537 copies one byte.
    const uint32_t n = count % 0x10000u;
    if (bytes != nullptr && n > 0) {
        const auto* first = static_cast<const uint8_t*>(bytes);
        m_bytes.assign(first, first + n);
    }
}

// Only ever enlarges: bytes already present stay, new ones are zero.
void MasterMessage::growTo(uint32_t size)
{
    if (m_bytes.size() < size) {
        m_bytes.resize(size, 0);
    }
}

void MasterMessage::setLength(uint16_t value)
{
    growTo(2);
    putU16(m_bytes, 0, value);
}

void MasterMessage::setVersion(uint16_t value)
{
    growTo(4);
    putU16(m_bytes, 2, value);
}

// On an empty message this creates the whole header with length and version 0. The length field is
// not raised to 6 by this call.
void MasterMessage::setCommand(uint16_t value)
{
    growTo(6);
    putU16(m_bytes, 4, value);
}

uint16_t MasterMessage::length() const
{
    return static_cast<uint16_t>(readLittleEndian(m_bytes, 0, 2));
}

uint16_t MasterMessage::version() const
{
    return static_cast<uint16_t>(readLittleEndian(m_bytes, 2, 2));
}

uint16_t MasterMessage::command() const
{
    return static_cast<uint16_t>(readLittleEndian(m_bytes, 4, 2));
}

const char* MasterMessage::data() const
{
    return reinterpret_cast<const char*>(m_bytes.data());
}

void MasterMessage::writeBytes(uint16_t offset, const void* bytes, uint16_t count)
{
    const uint32_t end = static_cast<uint32_t>(offset) + count;
    if (m_bytes.size() < end) {
        growTo(end);
        // A message of a single byte holds only the low byte of the field.
        const uint16_t length = static_cast<uint16_t>(end);
        // Byte 0 exists here, because the size was below `end` and so `end` is at least 1.
        m_bytes[0] = static_cast<uint8_t>(length & 0xFF);
        if (m_bytes.size() >= 2) {
            m_bytes[1] = static_cast<uint8_t>(length >> 8);
        }
    }
    // A null source with a nonzero count still grows the message, and the added bytes stay zero.
    if (count > 0 && bytes != nullptr) {
        std::memcpy(m_bytes.data() + offset, bytes, count);
    }
}

uint16_t MasterMessage::writeString(const std::string& text, uint16_t position)
{
    const uint32_t lengthOffset = static_cast<uint32_t>(position) + HeaderSize;
    if (text.empty()) {
        // Length 0 and two zero bytes that the next field overwrites; the
        // length field of the message stays as it is.
        growTo(lengthOffset + 4);
        // Growing leaves bytes that were already there alone, so they are cleared here. At
        // position 0 this zeroes offsets 6 to 9 and returns 2, which puts the next field at offset
        // 8.
        std::memset(m_bytes.data() + lengthOffset, 0, 4);
        return static_cast<uint16_t>(position + 2);
    }
    // The message cannot grow past 65535 bytes: a longer text is cut so that
    // the string and its length field stay consistent.
    const uint32_t textOffset = lengthOffset + 2;
    // Without room for even the terminating NUL nothing is written, and the unchanged position
    // tells the caller so.
    if (textOffset + 1 > MaxMessageSize) {
        return position;
    }
    // One byte is kept back for the NUL. At position 0 the text starts at offset 8, so at most
    // 65526 characters fit.
    const uint32_t characters = std::min<uint32_t>(static_cast<uint32_t>(text.size()), MaxMessageSize - textOffset - 1);
    const uint16_t stringLength = static_cast<uint16_t>(characters + 1);
    const uint8_t lengthBytes[2] = {static_cast<uint8_t>(stringLength & 0xFF), static_cast<uint8_t>(stringLength >> 8)};
    writeBytes(static_cast<uint16_t>(lengthOffset), lengthBytes, 2);
    std::string withNul(text.data(), characters);
    withNul.push_back('\0');
    // The second write covers the end of the string and so settles the message length. "abc" at
    // position 0 of a bare header stores length 4 at offset 6 and the text at 8 to 11; the message
    // is then 12 bytes long and the result is 6.
    writeBytes(static_cast<uint16_t>(textOffset), withNul.data(), stringLength);
    return static_cast<uint16_t>(position + 2 + stringLength);
}

uint16_t MasterMessage::readString(std::string& out, uint16_t position) const
{
    const uint32_t offset = static_cast<uint32_t>(position) + HeaderSize;
    const uint32_t size = static_cast<uint32_t>(m_bytes.size());
    if (offset >= size || !holds(m_bytes, offset, 2)) {
        return 0;
    }
    const uint16_t stringLength = static_cast<uint16_t>(readLittleEndian(m_bytes, offset, 2));
    if (stringLength == 0) {
        out.clear();
    } else {
        // A length running past the end of the message is no string.
        if (!holds(m_bytes, offset + 2, stringLength)) {
            return 0;
        }
        // The stored length counts the NUL, so the NUL becomes part of `out`: "abc" sent with
        // length 4 gives a string of size 4.
        out.assign(reinterpret_cast<const char*>(m_bytes.data() + offset + 2), stringLength);
    }
    return static_cast<uint16_t>(position + 2 + stringLength);
}

uint32_t MasterMessage::readU32(uint16_t position) const
{
    return readLittleEndian(m_bytes, static_cast<uint32_t>(position) + HeaderSize, 4);
}

uint16_t MasterMessage::readU16(uint16_t position) const
{
    return static_cast<uint16_t>(readLittleEndian(m_bytes, static_cast<uint32_t>(position) + HeaderSize, 2));
}

uint8_t MasterMessage::readU8(uint16_t position) const
{
    return static_cast<uint8_t>(readLittleEndian(m_bytes, static_cast<uint32_t>(position) + HeaderSize, 1));
}

int32_t MasterMessage::readDeviceRecord(DeviceRecord& record, uint16_t position) const
{
    // The strings can only be found in this order, since each one's length gives the start of the
    // next. The negative result names the string that failed, and the fields read before it stay
    // filled in.
    uint16_t next = readString(record.text1, position);
    if (next == 0) {
        return -1;
    }
    next = readString(record.productNumber, next);
    if (next == 0) {
        return -2;
    }
    next = readString(record.serialNumber, next);
    if (next == 0) {
        return -3;
    }
    next = readString(record.text4, next);
    if (next == 0) {
        return -4;
    }
    // This form carries no fifth string, so a fixed value is set; readDeviceRecordV2 overwrites it
    // with the string it reads.
    record.text5 = "10";
    // The fixed tail is 1 + 1 + 2 + 4 + 4 = 12 bytes, which is what the result adds to `next`.
    // Numbers that lie outside the message read as 0.
    const uint32_t q = static_cast<uint32_t>(next) + HeaderSize;
    record.byte1 = static_cast<uint8_t>(readLittleEndian(m_bytes, q, 1));
    record.cardProtocolVersion = static_cast<uint8_t>(readLittleEndian(m_bytes, q + 1, 1));
    record.word1 = static_cast<uint16_t>(readLittleEndian(m_bytes, q + 2, 2));
    record.number1 = readLittleEndian(m_bytes, q + 4, 4);
    record.number2 = readLittleEndian(m_bytes, q + 8, 4);
    return static_cast<int32_t>(next) + 12;
}

int32_t MasterMessage::readDeviceRecordV2(DeviceRecord& record, uint16_t position) const
{
    const int32_t r = readDeviceRecord(record, position);
    // A negative result passes this test, as -1 turns into position 65535. That is offset 65541,
    // past the end of a message of at most 65535 bytes, so the string read fails and the caller
    // gets -5.
    if (static_cast<uint16_t>(r) == 0) {
        return r;
    }
    const uint16_t next = readString(record.text5, static_cast<uint16_t>(r));
    if (next == 0) {
        return -5;
    }
    return next;
}

void MasterMessage::resetDeviceRecord(DeviceRecord& record)
{
    record.text1.clear();
    record.productNumber.clear();
    record.serialNumber.clear();
    record.number1 = 0;
    record.number2 = 0;
    record.text4.clear();
    record.cardProtocolVersion = 0;
    record.word1 = 0;
    record.byte1 = 0;
    record.text5.clear();
}

} // namespace zirvo
