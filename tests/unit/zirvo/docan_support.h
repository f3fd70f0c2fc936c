#pragma once

// Shared by the DoCAN unit tests: a card client that answers requests from
// a script on the calling thread (no pipes, no threads), a Device built on
// it, and writers for DoCAN event messages.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "bytes.h"
#include "cardclient.h"
#include "device.h"
#include "kalvento/bytearray.h"
#include "mastermessage.h"

namespace docantest {

using Bytes = std::vector<uint8_t>;

inline Bytes toBytes(const Kalvento::ByteArray& a)
{
    return zirvotest::bytesOf(a);
}

inline Kalvento::ByteArray toArray(const Bytes& b)
{
    return zirvotest::arrayOf(b);
}

inline void put16(Bytes& b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

inline void put32(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

inline Bytes cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A frame record as events carry it: identifier, bus, byte 5, flags, N,
// data. Flag 0x20 (data follows) is set for protocol 3 by the caller.
inline Bytes frameRecord(uint32_t id, uint8_t bus, uint8_t flags, const Bytes& data, uint8_t byte5 = 0)
{
    Bytes r;
    put32(r, id);
    r.push_back(bus);
    r.push_back(byte5);
    r.push_back(flags);
    r.push_back(static_cast<uint8_t>(data.size()));
    return cat(r, data);
}

// Family-7 event messages with the 12-byte (protocol 3) or 8-byte header.
inline Bytes eventV3(uint8_t type, const Bytes& body, uint64_t timestamp = 0x1122334455667788ull)
{
    Bytes m;
    put16(m, static_cast<uint16_t>(12 + body.size()));
    m.push_back(7);
    m.push_back(type);
    put32(m, static_cast<uint32_t>(timestamp));
    put32(m, static_cast<uint32_t>(timestamp >> 32));
    return cat(m, body);
}

inline Bytes eventV12(uint8_t type, const Bytes& body, uint32_t timestamp = 0x01020304u)
{
    Bytes m;
    put16(m, static_cast<uint16_t>(8 + body.size()));
    m.push_back(7);
    m.push_back(type);
    put32(m, timestamp);
    return cat(m, body);
}

// Protocol-3 bodies: first segment (LC, offset, length, 0, u32 announced,
// record) and the others (LC, offset, length, 0, record).
inline Bytes firstSegmentV3(uint8_t lc, uint8_t offset, uint8_t length, uint32_t announced, const Bytes& record)
{
    Bytes b{lc, offset, length, 0};
    put32(b, announced);
    return cat(b, record);
}

inline Bytes pieceV3(uint8_t lc, uint8_t offset, uint8_t length, const Bytes& record)
{
    return cat(Bytes{lc, offset, length, 0}, record);
}

// A card client answering each request on the calling thread. The default
// answers echo family and command with status 0 and give the counts of the
// device and plausible bodies; `script` may answer first (nullopt: default).
class ScriptedCardClient : public zirvo::CardClient {
public:
    ScriptedCardClient(uint16_t version, uint8_t canBuses, uint8_t logicalChannels)
        : m_canBuses(canBuses),
          m_logicalChannels(logicalChannels)
    {
        createProtocols(version);
    }

    bool connect() override { return true; }
    bool isConnected() const override { return true; }
    int32_t writeRequest(const Kalvento::ByteArray& request) override
    {
        m_last = toBytes(request);
        requests.push_back(m_last);
        return request.size();
    }
    Kalvento::ByteArray readResponse() override
    {
        if (script) {
            if (std::optional<Bytes> answer = script(m_last)) {
                return toArray(*answer);
            }
        }
        return toArray(defaultAnswer(m_last));
    }

    Bytes defaultAnswer(const Bytes& request) const
    {
        Bytes a{request[0], request[1], 0, 0};
        if (request[1] == 0) {
            a.push_back(request[0] == 4 ? m_canBuses : request[0] == 6 ? m_logicalChannels
                                                                       : 0);
        } else if (request[0] == 6) {
            switch (request[1]) {
            case 3: a.push_back(2); break; // bus state: active
            case 9: a.insert(a.end(), {request[4], 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}); break;
            case 11: a.insert(a.end(), {0x34, 0x12, 1, 0, 2, 0, 3, 0}); break; // 0x1234, 1, 2, 3
            case 13: a.push_back(0x42); break;
            default: break;
            }
        }
        return a;
    }

    // Requests of family 6 after the device's enumeration.
    std::vector<Bytes> docanRequests() const
    {
        std::vector<Bytes> out;
        for (size_t i = m_mark; i < requests.size(); ++i) {
            if (requests[i][0] == 6) {
                out.push_back(requests[i]);
            }
        }
        return out;
    }
    void mark() { m_mark = requests.size(); }

    std::function<std::optional<Bytes>(const Bytes&)> script;
    std::vector<Bytes> requests;

private:
    uint8_t m_canBuses;
    uint8_t m_logicalChannels;
    Bytes m_last;
    size_t m_mark = 0;
};

struct TestDevice {
    std::unique_ptr<zirvo::Device> device;
    ScriptedCardClient* client = nullptr;
};

inline TestDevice makeDevice(uint16_t version, uint8_t canBuses, uint8_t logicalChannels)
{
    auto client = std::make_unique<ScriptedCardClient>(version, canBuses, logicalChannels);
    ScriptedCardClient* raw = client.get();
    zirvo::DeviceRecord record;
    record.productNumber = "PN";
    record.serialNumber = "SN";
    record.cardProtocolVersion = version;
    TestDevice d;
    d.device = std::make_unique<zirvo::Device>(record, std::move(client));
    d.client = raw;
    raw->mark();
    return d;
}

} // namespace docantest
