#pragma once

// A card client without pipes or threads whose answers come from a script
// on the calling thread, and a Device built on it: shared by the unit tests
// and the fuzz targets.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "bytes.h"
#include "cardclient.h"
#include "device.h"
#include "kalvento/bytearray.h"

namespace zirvotest {

// Answers each request on the calling thread: `script` first (nullopt falls
// back), then a well-formed default answer echoing family and command with
// status 0, the device's counts (CAN buses, DoCAN logical channels, PROP
// buses) and plausible DoCAN bodies.
class ScriptedCardClient : public zirvo::CardClient {
public:
    using Bytes = std::vector<uint8_t>;

    ScriptedCardClient(uint16_t version, uint8_t canBuses, uint8_t logicalChannels, uint8_t propBuses = 0)
        : m_canBuses(canBuses),
          m_logicalChannels(logicalChannels),
          m_propBuses(propBuses)
    {
        createProtocols(version);
    }

    bool connect() override { return true; }
    bool isConnected() const override { return true; }
    int32_t writeRequest(const Kalvento::ByteArray& request) override
    {
        m_last = bytesOf(request);
        requests.push_back(m_last);
        return request.size();
    }
    Kalvento::ByteArray readResponse() override
    {
        if (script) {
            if (std::optional<Bytes> answer = script(m_last)) {
                return arrayOf(*answer);
            }
        }
        return arrayOf(defaultAnswer(m_last));
    }

    Bytes defaultAnswer(const Bytes& request) const
    {
        if (request.size() < 2) {
            return {};
        }
        Bytes a{request[0], request[1], 0, 0};
        if (request[1] == 0) {
            switch (request[0]) {
            case 4: a.push_back(m_canBuses); break;
            case 6: a.push_back(m_logicalChannels); break;
            case 14: a.push_back(m_propBuses); break;
            default: a.push_back(0); break;
            }
        } else if (request[0] == 6) {
            switch (request[1]) {
            case 3: a.push_back(2); break; // bus state: active
            case 9:
                if (request.size() > 4) {
                    a.insert(a.end(), {request[4], 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
                }
                break;
            case 11: a.insert(a.end(), {0x34, 0x12, 1, 0, 2, 0, 3, 0}); break; // 0x1234, 1, 2, 3
            case 13: a.push_back(0x42); break;
            default: break;
            }
        }
        return a;
    }

    // Requests of family 6 since mark() (the device's enumeration is marked
    // off by makeScriptedDevice).
    std::vector<Bytes> docanRequests() const
    {
        std::vector<Bytes> out;
        for (size_t i = m_mark; i < requests.size(); ++i) {
            if (!requests[i].empty() && requests[i][0] == 6) {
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
    uint8_t m_propBuses;
    Bytes m_last;
    size_t m_mark = 0;
};

struct ScriptedDevice {
    std::unique_ptr<zirvo::Device> device;
    ScriptedCardClient* client = nullptr;
};

// `script`, when given, answers from the first request on (the device's
// enumeration included).
inline ScriptedDevice makeScriptedDevice(uint16_t version, uint8_t canBuses, uint8_t logicalChannels,
                                         uint8_t propBuses = 0,
                                         std::function<std::optional<ScriptedCardClient::Bytes>(
                                             const ScriptedCardClient::Bytes&)>
                                             script = {})
{
    auto client = std::make_unique<ScriptedCardClient>(version, canBuses, logicalChannels, propBuses);
    ScriptedCardClient* raw = client.get();
    raw->script = std::move(script);
    zirvo::DeviceRecord record;
    record.productNumber = "PN";
    record.serialNumber = "SN";
    record.cardProtocolVersion = static_cast<uint8_t>(version);
    ScriptedDevice d;
    d.device = std::make_unique<zirvo::Device>(record, std::move(client));
    d.client = raw;
    raw->mark();
    return d;
}

} // namespace zirvotest
