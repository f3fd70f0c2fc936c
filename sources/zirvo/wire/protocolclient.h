#pragma once

#include <cstdint>
#include <memory>

#include "kalvento/bytearray.h"

namespace zirvo {

// Size of the card message header that starts every request and response on
// a card's command pipe: family, command, u16 version word / status word.
constexpr uint32_t cardHeaderSize = 4;

// Family bytes of the card channel.
namespace CardFamily {
constexpr uint8_t General = 1;    // events: skipped by the card client
constexpr uint8_t Can = 4;        // requests
constexpr uint8_t CanEvent = 5;   // events
constexpr uint8_t DoCan = 6;      // requests
constexpr uint8_t DoCanEvent = 7; // events
constexpr uint8_t Ethernet = 10;  // requests
constexpr uint8_t Prop = 14;      // requests
} // namespace CardFamily

// The header of one event message on a card's events pipe, in host order.
// The fields sit at the wire offsets (0, 2, 3, 4, 8), so the record can be
// filled with unpackFields and the size list 2, 1, 1, 4 (versions 1 and 2)
// or 2, 1, 1, 4, 4 (version 3). timestampHigh stays 0 for versions 1 and 2.
struct CardEventHeader {
    uint16_t totalLength = 0;
    uint8_t family = 0;
    uint8_t code = 0;
    uint32_t timestamp = 0;
    uint32_t timestampHigh = 0;

    // The full time stamp: high half (version 3 only) over the low half.
    uint64_t timestamp64() const
    {
        return (static_cast<uint64_t>(timestampHigh) << 32) | timestamp;
    }
};

// What an event decoder did with the message whose header was read.
enum class EventDecoding : uint8_t {
    Incomplete, // the declared body is not all buffered yet: nothing consumed
    Skipped,    // the body was consumed and gave no event (skipped type, or
                // a body too short for its layout)
    Decoded,    // the body was consumed and the event filled in
};

// Base of every protocol class of the card channel: holds the card protocol
// version, writes and checks the card message header, maps the service's
// status word to a library code and reads event headers. Holds no mutable
// state: one object may serve several threads at once.
class ProtocolClient {
public:
    explicit ProtocolClient(uint16_t version);
    virtual ~ProtocolClient();

    // Service status word -> library result code (base table: 0->0, 2->9,
    // 3..6->1, 255->7, anything else->6). Derived classes replace it.
    virtual int32_t toErrorCode(uint16_t status) const;

    uint16_t version() const { return m_version; }

    // The u16 word of a request header: 0xCAFE for versions 1 and 2,
    // otherwise the version itself.
    uint16_t versionWord() const;

    // Writes family, command and the version word into destination[0..3];
    // false when destination is null.
    bool writeHeader(uint8_t family, uint8_t command, char* destination) const;

    // 13 when the response holds fewer than 4 live bytes; otherwise the
    // status word (255 when family or command differ) through toErrorCode.
    int32_t checkResponse(const Kalvento::ByteArray& response, uint8_t command, uint8_t family) const;
    // An answer as the family parsers see it: 255 when it is empty, 13 when
    // fewer than the four header bytes are there, checkResponse otherwise.
    int32_t checkAnswer(const Kalvento::ByteArray& answer, uint8_t command, uint8_t family) const;

    // Header + payload packed with packFields(sizes, count, payload). Empty
    // ByteArray when the header or payload cannot be written. With count 0
    // the request is the bare header.
    Kalvento::ByteArray buildRequest(uint8_t family, uint8_t command, const uint8_t* sizes = nullptr,
                                     uint8_t count = 0, const void* payload = nullptr) const;

    // Unpacks payload fields from offset 4 of a response into `host`; false
    // when the response is too short or an argument is missing.
    static bool readPayload(const Kalvento::ByteArray& response, const uint8_t* sizes, uint8_t count,
                            void* host);

    static uint32_t eventHeaderSize();   // 8
    static uint32_t eventHeaderSizeV3(); // 12

    // Header from the first live bytes; all zero when fewer are buffered.
    CardEventHeader decodeEventHeader(const Kalvento::ByteArray& bytes) const;
    CardEventHeader decodeEventHeaderV3(const Kalvento::ByteArray& bytes) const;

private:
    uint16_t m_version;
};

// A ProtocolClient for versions 1 to 3, null for any other.
std::unique_ptr<ProtocolClient> createProtocolClient(uint16_t version);

} // namespace zirvo
