#pragma once

// The master channel: the version handshake and the requests of the command
// pipe, the registration on the events pipe, and the device events.

#include <cstdint>
#include <string>
#include <vector>

#include "codec.h"
#include "device.h"

namespace velmora {

// What the master requests are answered from.
struct MasterDirectory {
    std::vector<const DeviceConfig*> devices; // plugged devices, in list order
    uint32_t serviceVersion = 0;
};

// Answers one master request under the agreed protocol version. Unknown
// devices or hardware identifiers, and unknown commands, answer with the
// request's command and no payload; command 12 exists only in version 2.
Bytes answerMasterRequest(const MasterMessage& request, uint16_t version, const MasterDirectory& directory);

// Device event 6, 7 or 10: product and serial number, and with version 2
// also text5.
Bytes encodeMasterDeviceEvent(uint16_t command, uint16_t version, const DeviceRecord& record);

// One connection on the master command pipe.
class MasterSession {
public:
    MasterSession(uint16_t lowest, uint16_t highest)
        : m_lowest(lowest),
          m_highest(highest) { }

    struct Output {
        Bytes bytes;
        bool isAnswer = false; // an answer to a request (faults apply), not a handshake step
        MasterMessage request; // the request answered
    };
    enum class Result { Continue,
                        Close,
                        CloseAfterWrite };

    // Consumes whole steps from the front of `in` and appends what to write.
    // A first message other than the magic, a bad second handshake step or a
    // request whose length field is below 6 closes the connection; a version
    // choice outside the offered range is answered with version 0, then the
    // connection closes.
    Result feed(Bytes& in, const MasterDirectory& directory, std::vector<Output>& out);

    uint16_t version() const { return m_version; }
    bool handshakeDone() const { return m_stage == Stage::Requests; }

private:
    enum class Stage { Magic,
                       Choice,
                       Requests };

    uint16_t m_lowest;
    uint16_t m_highest;
    Stage m_stage = Stage::Magic;
    uint16_t m_version = 0;
};

// One connection on the master events pipe: it registers with the magic and
// the agreed version (4 bytes); from then on it receives device events.
class MasterEventsSession {
public:
    // False when the registration is malformed (the connection closes).
    // Bytes after the registration are ignored.
    bool feed(Bytes& in);
    uint16_t version() const { return m_version; } // 0 until registered

private:
    uint16_t m_version = 0;
};

std::string describeMasterMessage(std::span<const uint8_t> message);

} // namespace velmora
