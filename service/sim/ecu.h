#pragma once

// A simulated ECU: the diagnostic server (UDS) a DoCAN channel of a virtual
// device hosts. This unit is pure logic: it takes a whole request message
// with the time it arrived and returns the messages to answer with, each
// with the time it is due. The host (ecuhost) feeds it from the service's
// ISO-TP engine and sends what it returns. Time is in clock microseconds.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "codec.h"

namespace velmora {

// Negative response codes the ECU sends.
namespace Nrc {
constexpr uint8_t GeneralReject = 0x10;
constexpr uint8_t ServiceNotSupported = 0x11;
constexpr uint8_t SubFunctionNotSupported = 0x12;
constexpr uint8_t IncorrectLength = 0x13;
constexpr uint8_t BusyRepeatRequest = 0x21;
constexpr uint8_t ConditionsNotCorrect = 0x22;
constexpr uint8_t RequestSequenceError = 0x24;
constexpr uint8_t RequestOutOfRange = 0x31;
constexpr uint8_t SecurityAccessDenied = 0x33;
constexpr uint8_t InvalidKey = 0x35;
constexpr uint8_t ExceededAttempts = 0x36;
constexpr uint8_t TimeDelayNotExpired = 0x37;
constexpr uint8_t UploadDownloadNotAccepted = 0x70;
constexpr uint8_t TransferDataSuspended = 0x71;
constexpr uint8_t WrongBlockSequenceCounter = 0x73;
constexpr uint8_t ResponsePending = 0x78;
constexpr uint8_t SubFunctionNotSupportedInSession = 0x7E;
constexpr uint8_t ServiceNotSupportedInSession = 0x7F;
} // namespace Nrc

struct EcuSession {
    uint8_t id = 1;
    uint16_t p2Ms = 50;         // P2server_max, answered in milliseconds
    uint32_t p2StarMs = 5000;   // P2*server_max, answered in units of 10 ms
    std::set<uint8_t> services; // empty: every service the ECU knows
};

struct EcuDid {
    uint16_t id = 0;
    Bytes value;
    bool writable = false;
    std::set<uint8_t> sessions; // empty: every session
    uint8_t security = 0;       // level (its seed subfunction) that must be unlocked; 0 none
};

struct EcuDtc {
    uint32_t code = 0; // 24 bits
    uint8_t status = 0;
};

// Key rule: key = seed XOR mask, the mask repeated over the seed's length.
struct EcuSecurity {
    uint8_t level = 1; // the odd requestSeed subfunction; sendKey is level + 1
    Bytes seed;
    Bytes mask;
    uint8_t attempts = 3;     // wrong keys before 0x36 and the delay
    uint32_t delayMs = 10000; // after too many wrong keys, seeds are refused (0x37) this long
};

struct EcuRoutine {
    uint16_t id = 0;
    Bytes result; // routine status record of start and of the results request
    std::set<uint8_t> sessions;
    uint8_t security = 0;
};

struct EcuDownload {
    uint32_t address = 0;
    uint32_t size = 0;               // memory bytes; 0: no download target
    uint16_t maxBlockLength = 0x402; // answered maxNumberOfBlockLength (SID and counter included)
    std::set<uint8_t> sessions;
    uint8_t security = 0;
};

// A test fault on the answers of one service (or of every one).
struct EcuFault {
    enum class Kind { Pending,
                      Late,
                      WrongSid,
                      NoAnswer,
                      Busy };
    Kind kind = Kind::Pending;
    std::optional<uint8_t> service; // none: every service
    uint32_t count = 0;             // requests it still applies to; 0 without end
    uint32_t repeat = 1;            // Pending: number of 0x78 answers before the real one
    uint32_t delayMs = 0;           // Late: the answer's delay; Pending: the gap between answers
};

struct EcuConfig {
    std::string name = "ecu";
    uint8_t bus = 0; // CAN bus of the host device whose wire the ECU sits on
    uint32_t request = 0x7E0;
    uint32_t response = 0x7E8;
    std::optional<uint32_t> functional = 0x7DF;
    bool extendedIds = false;
    uint8_t txDl = 8;
    uint8_t padding = 0xCC;
    uint8_t blockSize = 0;
    uint8_t stMin = 0;
    uint32_t s3Ms = 5000;
    uint8_t dtcAvailabilityMask = 0xFF;
    std::vector<EcuSession> sessions; // the first is the default session
    std::vector<EcuDid> dids;
    std::vector<EcuDtc> dtcs;
    std::vector<EcuSecurity> security;
    std::vector<EcuRoutine> routines;
    EcuDownload download;
    std::vector<EcuFault> faults;
};

// Parses one ECU object (the config's `ecus` entries and `ctl ecu load`).
bool parseEcuJson(const std::string& text, EcuConfig& out, std::string& error);
// Parses a fault object ({"kind": "pending", ...}).
bool parseEcuFaultJson(const std::string& text, EcuFault& out, std::string& error);

class Ecu {
public:
    struct Output {
        uint64_t at = 0; // clock microseconds
        Bytes message;
    };

    explicit Ecu(EcuConfig config);

    const EcuConfig& config() const { return m_config; }
    // The answers to a request received at `now`, in order, with their due
    // times (none: no answer). `functional`: the request came on the
    // functional address.
    std::vector<Output> handle(const Bytes& request, bool functional, uint64_t now);

    void addFault(const EcuFault& fault) { m_config.faults.push_back(fault); }
    void clearFaults() { m_config.faults.clear(); }

    // State, for `ctl ecu show`.
    uint8_t session(uint64_t now);
    uint8_t unlocked() const { return m_unlocked; }
    // Memory of the download target from `address` (absolute), or nothing
    // when the range is outside it.
    std::optional<Bytes> memory(uint32_t address, uint32_t length) const;
    uint64_t requests() const { return m_requests; }

private:
    Bytes answer(const Bytes& r, uint64_t now);
    const EcuSession& current() const;
    const EcuSession* sessionById(uint8_t id) const;
    bool allowed(const std::set<uint8_t>& sessions, uint8_t securityLevel, uint8_t& nrc) const;
    void expireS3(uint64_t now);
    void backToDefault();

    Bytes sessionControl(const Bytes& r);
    Bytes ecuReset(const Bytes& r);
    Bytes securityAccess(const Bytes& r, uint64_t now);
    Bytes readDids(const Bytes& r);
    Bytes writeDid(const Bytes& r);
    Bytes readDtcs(const Bytes& r);
    Bytes clearDtcs(const Bytes& r);
    Bytes routineControl(const Bytes& r);
    Bytes requestDownload(const Bytes& r);
    Bytes transferData(const Bytes& r);
    Bytes transferExit(const Bytes& r);

    EcuConfig m_config;
    size_t m_session = 0;   // index into sessions
    uint8_t m_unlocked = 0; // unlocked security level (0 none)
    uint64_t m_lastRequest = 0;
    uint64_t m_requests = 0;
    // Security: the level whose seed was handed out and awaits its key,
    // wrong keys so far and the end of the delay, per level.
    std::optional<uint8_t> m_seedLevel;
    std::map<uint8_t, uint32_t> m_wrongKeys;
    std::map<uint8_t, uint64_t> m_delayUntil;
    std::set<uint16_t> m_startedRoutines;
    Bytes m_memory;
    // Download in progress.
    bool m_downloading = false;
    uint32_t m_nextAddress = 0; // offset into the memory
    uint32_t m_left = 0;
    uint8_t m_counter = 1;   // expected block sequence counter
    bool m_anyBlock = false; // a block was taken (the one before m_counter may come again)
    bool m_communication = true;
    bool m_dtcSetting = true;
};

} // namespace velmora
