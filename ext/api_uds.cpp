// The exported ZIRVOX_UDS_ functions: each checks its arguments, builds its
// service's request, runs it through the client and checks and parses the
// response. No exception leaves them.

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "apiguard.h"
#include "udsclient.h"
#include "zirvo_ext.h"
#include "zirvolib.h"

using zirvo::guarded;
using zirvo::storeError;
using zirvo::ext::UdsClient;

namespace {

// Handles are numbers that are never given out twice; closing takes the
// client out, while calls under way keep it alive.
class UdsRegistry {
public:
    // The registry is made on the first call, and C++ makes that initialisation thread-safe. As it
    // is never destroyed, exported functions called while the process shuts down still find a
    // working map and mutex.
    static UdsRegistry& instance()
    {
        static UdsRegistry* const registry = new UdsRegistry; // lives as long as the library
        return *registry;
    }
    // Takes over the client and returns the only key under which the other functions can reach it.
    // The handle is a number dressed as a pointer and must never be dereferenced.
    void* add(std::shared_ptr<UdsClient> client)
    {
        std::lock_guard lock(m_mutex);
        // The step comes before the use, so the first handle is 0x7D500010 and the next
        // 0x7D500020. The counter does not go back when a client is taken out, so a stale handle
        // finds nothing instead of a newer client.
        m_next += 16;
        void* handle = reinterpret_cast<void*>(m_next);
        m_clients[handle] = std::move(client);
        return handle;
    }
    // Returns a copy of the shared_ptr made under the lock. The caller then works without the
    // registry lock, and a close on another thread cannot destroy the client in the middle of a
    // request. An unknown or null handle gives an empty pointer.
    std::shared_ptr<UdsClient> find(void* handle)
    {
        std::lock_guard lock(m_mutex);
        auto it = m_clients.find(handle);
        return it == m_clients.end() ? nullptr : it->second;
    }
    // Removes the entry and hands its reference to the caller, so the handle is dead for later
    // calls at once. If that was the last reference, the client is destroyed in the caller, after
    // m_mutex is released, and a slow shutdown does not block other handles.
    std::shared_ptr<UdsClient> take(void* handle)
    {
        std::lock_guard lock(m_mutex);
        auto it = m_clients.find(handle);
        if (it == m_clients.end()) {
            return nullptr;
        }
        auto client = std::move(it->second);
        m_clients.erase(it);
        return client;
    }

private:
    std::mutex m_mutex;
    std::map<void*, std::shared_ptr<UdsClient>> m_clients; // guarded by m_mutex
    uintptr_t m_next = 0x7D500000;                         // guarded by m_mutex
};

// Returned for bad arguments and unknown handles, and passed to guarded as the fallback value. It
// is negative, like the failures of the client's request, so callers can tell it from an outcome
// with a plain sign test.
constexpr int32_t kInvalid = -1;

// Appends the low 16 bits of v, high byte first, as UDS orders its numbers. Higher bits are
// dropped without notice, which put32 relies on.
void put16(std::vector<uint8_t>& b, uint32_t v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

// Big-endian as well: 0x12345678 is appended as 12 34, then 56 78. The second call passes v whole
// because put16 ignores its upper half.
void put32(std::vector<uint8_t>& b, uint32_t v)
{
    put16(b, v >> 16);
    put16(b, v);
}

// One request of a service function; the response stays in `response`.
struct Call {
    const char* function;
    std::shared_ptr<UdsClient> client;
    // Stands in when the caller passes no result, so the code below can write through `result`
    // without a null test.
    ZIRVOX_UdsResult local{};
    // Either the caller's struct or `local` in this same object. A copied Call would still point
    // into the one it was copied from, so keep a Call in the scope where it was made.
    ZIRVOX_UdsResult* result;
    std::vector<uint8_t> response;

    // Looks the handle up and holds the client for the whole service call. The result is cleared
    // before the client is tested, so a caller who passes a closed handle reads zeroed fields and
    // not leftovers of an earlier call.
    Call(const char* f, void* handle, ZIRVOX_UdsResult* out)
        : function(f),
          client(UdsRegistry::instance().find(handle)),
          result(out != nullptr ? out : &local)
    {
        *result = ZIRVOX_UdsResult{};
        if (!client) {
            storeError(ZIRVO_ERR_PARAM, function, " : client is not open");
        }
    }
    // Must be tested before run, which uses the client without a check of its own.
    explicit operator bool() const { return client != nullptr; }

    // Sends one request and waits for its outcome, filling `response` and `result`. A service with
    // several exchanges calls it again on the same Call, so afterwards both describe the latest
    // exchange only.
    int32_t run(const std::vector<uint8_t>& request)
    {
        int32_t code = 0;
        const int32_t outcome = client->request(request.data(), static_cast<uint32_t>(request.size()), response,
                                                *result, code);
        // Only a request that was not taken is stored as a library error. A negative response or a
        // timeout is an ordinary outcome, told by the return value and the result.
        if (outcome < 0) {
            storeError(code, function, " : the channel did not take the request");
        }
        return outcome;
    }
    // A positive answer shorter than its service's fixed part, or one whose
    // echo does not match, does not answer the request.
    int32_t wrong()
    {
        // The client has already written its own outcome into the result, so it is replaced here
        // to keep the struct and the return value in agreement.
        result->outcome = ZIRVOX_UDS_WRONG_SID;
        return ZIRVOX_UDS_WRONG_SID;
    }
    // For arguments refused by the service function itself. The text is appended to the function
    // name, hence the leading " : " in the suffixes.
    int32_t invalid(const char* suffix)
    {
        storeError(ZIRVO_ERR_PARAM, function, suffix);
        return kInvalid;
    }
};

// Copies at most `capacity` bytes but reports the full length n. With 10 bytes and a capacity of
// 4, the caller gets the first 4 and a size of 10, and so can see the cut and ask again with a
// larger buffer. Both `to` and `size` may be null.
void copyOut(const uint8_t* from, size_t n, uint8_t* to, uint32_t capacity, uint32_t* size)
{
    // The tests also keep memcpy away from null pointers, which it may not be given even for a
    // length of 0; an empty vector's data() can be null.
    if (to != nullptr && capacity > 0 && n > 0) {
        std::memcpy(to, from, std::min<size_t>(n, capacity));
    }
    if (size != nullptr) {
        *size = static_cast<uint32_t>(n);
    }
}

struct NrcText {
    uint8_t code;
    const char* name;
    const char* text;
};

// Codes must be unique, since the first match wins. An entry also decides what counts as reserved:
// a code up to 0x94 that is absent here is reported as ISOSAERESRVD. The strings are literals, so
// the pointers handed to callers stay valid and must not be freed.
constexpr NrcText kNrcs[] = {
    {0x10, "generalReject", "The ECU rejected the request for no more specific reason."},
    {0x11, "serviceNotSupported", "The ECU does not support the requested service."},
    {0x12, "subFunctionNotSupported", "The ECU does not support the requested subfunction."},
    {0x13, "incorrectMessageLengthOrInvalidFormat", "The request's length or format is wrong."},
    {0x14, "responseTooLong", "The response would be longer than the transport allows."},
    {0x21, "busyRepeatRequest", "The ECU is busy; repeat the request later."},
    {0x22, "conditionsNotCorrect", "The ECU's conditions do not allow the request now."},
    {0x24, "requestSequenceError", "The request came out of the expected order."},
    {0x25, "noResponseFromSubnetComponent", "A component behind the ECU did not answer in time."},
    {0x26, "failurePreventsExecutionOfRequestedAction", "A failure stops the ECU from carrying out the request."},
    {0x31, "requestOutOfRange", "A parameter of the request is out of range or not supported."},
    {0x33, "securityAccessDenied", "The request needs a security level that is not unlocked."},
    {0x34, "authenticationRequired", "The request needs authentication first."},
    {0x35, "invalidKey", "The key sent does not match the seed."},
    {0x36, "exceedNumberOfAttempts", "Too many wrong keys: security access is locked for a delay."},
    {0x37, "requiredTimeDelayNotExpired", "Security access is refused until its delay has passed."},
    {0x38, "secureDataTransmissionRequired", "The request must be sent through secure data transmission."},
    {0x39, "secureDataTransmissionNotAllowed", "The request may not be sent through secure data transmission."},
    {0x3A, "secureDataVerificationFailed", "The secured data could not be verified."},
    {0x50, "certificateVerificationFailedInvalidTimePeriod", "The certificate is outside its time period."},
    {0x51, "certificateVerificationFailedInvalidSignature", "The certificate's signature is invalid."},
    {0x52, "certificateVerificationFailedInvalidChainOfTrust", "The certificate's chain of trust is invalid."},
    {0x53, "certificateVerificationFailedInvalidType", "The certificate's type is invalid."},
    {0x54, "certificateVerificationFailedInvalidFormat", "The certificate's format is invalid."},
    {0x55, "certificateVerificationFailedInvalidContent", "The certificate's content is invalid."},
    {0x56, "certificateVerificationFailedInvalidScope", "The certificate's scope is invalid."},
    {0x57, "certificateVerificationFailedInvalidCertificate", "The certificate is invalid or revoked."},
    {0x58, "ownershipVerificationFailed", "The proof of ownership failed."},
    {0x59, "challengeCalculationFailed", "The ECU could not compute the challenge."},
    {0x5A, "settingAccessRightsFailed", "The ECU could not set the access rights."},
    {0x5B, "sessionKeyCreationDerivationFailed", "The ECU could not create or derive the session key."},
    {0x5C, "configurationDataUsageFailed", "The ECU could not use the configuration data."},
    {0x5D, "deAuthenticationFailed", "The de-authentication failed."},
    {0x70, "uploadDownloadNotAccepted", "The ECU does not accept the upload or download."},
    {0x71, "transferDataSuspended", "The data transfer was stopped."},
    {0x72, "generalProgrammingFailure", "Erasing or programming the memory failed."},
    {0x73, "wrongBlockSequenceCounter", "The block sequence counter is not the expected one."},
    {0x78, "requestCorrectlyReceivedResponsePending", "The request was received; the response will follow."},
    {0x7E, "subFunctionNotSupportedInActiveSession", "The subfunction is not supported in the active session."},
    {0x7F, "serviceNotSupportedInActiveSession", "The service is not supported in the active session."},
    {0x81, "rpmTooHigh", "The engine speed is too high."},
    {0x82, "rpmTooLow", "The engine speed is too low."},
    {0x83, "engineIsRunning", "The engine is running."},
    {0x84, "engineIsNotRunning", "The engine is not running."},
    {0x85, "engineRunTimeTooLow", "The engine has not run long enough."},
    {0x86, "temperatureTooHigh", "The temperature is too high."},
    {0x87, "temperatureTooLow", "The temperature is too low."},
    {0x88, "vehicleSpeedTooHigh", "The vehicle speed is too high."},
    {0x89, "vehicleSpeedTooLow", "The vehicle speed is too low."},
    {0x8A, "throttlePedalTooHigh", "The throttle or pedal is too high."},
    {0x8B, "throttlePedalTooLow", "The throttle or pedal is too low."},
    {0x8C, "transmissionRangeNotInNeutral", "The transmission range is not in neutral."},
    {0x8D, "transmissionRangeNotInGear", "The transmission range is not in gear."},
    {0x8F, "brakeSwitchNotClosed", "The brake switch is not closed (brake pedal not pressed)."},
    {0x90, "shifterLeverNotInPark", "The shifter lever is not in park."},
    {0x91, "torqueConverterClutchLocked", "The torque converter clutch is locked."},
    {0x92, "voltageTooHigh", "The voltage is too high."},
    {0x93, "voltageTooLow", "The voltage is too low."},
    {0x94, "resourceTemporarilyNotAvailable", "A resource the request needs is not available for now."},
};

// A linear search, so it does not depend on the table's order. The parameter is wider than a byte,
// and it is compared unshortened: 0x110 does not match 0x10.
const NrcText* nrcEntry(int32_t nrc)
{
    for (const NrcText& n : kNrcs) {
        if (n.code == nrc) {
            return &n;
        }
    }
    return nullptr;
}

// Whether the standard reserves the code (ISOSAERESRVD) rather than leaving it
// to vehicle makers (0x95-0xEF, 0xF0-0xFE).
bool reservedNrc(int32_t nrc)
{
    // Defined by absence from the table: 0x8E lies in the range without an entry and is reserved,
    // while 0x8F has one and is not.
    return nrc >= 0x00 && nrc <= 0x94 && nrcEntry(nrc) == nullptr;
}

} // namespace

// Makes a client on a channel the caller already has and returns its handle, or null with the
// reason stored as the last error. The client is built without the flag that openOn passes for a
// channel of its own.
ZIRVO_API void* ZIRVOX_UDS_Client_open(void* channel)
{
    static constexpr const char* function = "ZIRVOX_UDS_Client_open";
    return guarded<void*>(nullptr, [&]() -> void* {
        if (channel == nullptr) {
            storeError(ZIRVO_ERR_BUS_NULL, function, " : channel is null");
            return nullptr;
        }
        auto client = std::make_shared<UdsClient>(channel);
        // The constructor reports a failed setup through valid(), so it must be asked before the
        // client gets a handle.
        if (!client->valid()) {
            storeError(ZIRVO_ERR_PARAM, function, " : no queue could be opened on the channel");
            return nullptr;
        }
        void* handle = UdsRegistry::instance().add(std::move(client));
        storeError(ZIRVO_OK, function, " : ok");
        return handle;
    });
}

// Opens an ISO-TP channel on the bus and a client on top of it that owns the channel, so the
// caller has one handle to close instead of two.
ZIRVO_API void* ZIRVOX_UDS_Client_openOn(void* bus, const ZIRVOX_DoCanSettings* settings)
{
    static constexpr const char* function = "ZIRVOX_UDS_Client_openOn";
    return guarded<void*>(nullptr, [&]() -> void* {
        if (bus == nullptr) {
            storeError(ZIRVO_ERR_BUS_NULL, function, " : bus is null");
            return nullptr;
        }
        if (settings == nullptr) {
            storeError(ZIRVO_ERR_PARAM, function, " : settings are null");
            return nullptr;
        }
        // Works on a copy, so the caller's settings stay as they are. The direction is forced
        // because the client both sends requests and receives answers on this one channel.
        ZIRVOX_DoCanSettings both = *settings;
        both.direction = ZIRVOX_DOCAN_BOTH;
        void* channel = ZIRVOX_DOCAN_openChannel(bus, &both, nullptr, 0);
        if (channel == nullptr) {
            return nullptr; // its failure is the last error
        }
        // The `true` hands the channel to the client, which from here on closes it, on the failure
        // path below as well as after a normal close.
        auto client = std::make_shared<UdsClient>(channel, true);
        if (!client->valid()) {
            client.reset(); // closes the channel
            // Stored after the reset, so this message is the last error the caller reads, whatever
            // closing the channel does to it.
            storeError(ZIRVO_ERR_PARAM, function, " : no queue could be opened on the channel");
            return nullptr;
        }
        void* handle = UdsRegistry::instance().add(std::move(client));
        storeError(ZIRVO_OK, function, " : ok");
        return handle;
    });
}

// A second close of the same handle finds nothing and returns kInvalid. Calls that looked the
// client up earlier hold their own reference and can finish.
ZIRVO_API int32_t ZIRVOX_UDS_Client_close(void* client)
{
    return guarded<int32_t>(kInvalid, [&] {
        std::shared_ptr<UdsClient> c = UdsRegistry::instance().take(client);
        return c ? 0 : kInvalid; // the client ends with the last call under way
    });
}

ZIRVO_API int32_t ZIRVOX_UDS_Client_setTiming(void* client, uint32_t p2Ms, uint32_t p2StarMs)
{
    return guarded<int32_t>(kInvalid, [&] {
        auto c = UdsRegistry::instance().find(client);
        // The upper limits are the largest values a session response can carry: P2 is 16 bits in
        // steps of 1 ms, so 65535, and P2* is 16 bits in steps of 10 ms, so 655350. Zero is
        // refused, as it would leave no time to wait.
        if (!c || p2Ms < 1 || p2Ms > 65535 || p2StarMs < 1 || p2StarMs > 655350) {
            return kInvalid;
        }
        c->setTiming(p2Ms, p2StarMs);
        return 0;
    });
}

// Reads back the times in force, which may be those of the last sessionControl and not the ones
// given to setTiming. Both pointers are required.
ZIRVO_API int32_t ZIRVOX_UDS_Client_timing(void* client, uint32_t* p2Ms, uint32_t* p2StarMs)
{
    return guarded<int32_t>(kInvalid, [&] {
        auto c = UdsRegistry::instance().find(client);
        if (!c || p2Ms == nullptr || p2StarMs == nullptr) {
            return kInvalid;
        }
        c->timing(*p2Ms, *p2StarMs);
        return 0;
    });
}

ZIRVO_API int32_t ZIRVOX_UDS_Client_setTesterPresent(void* client, uint32_t periodMs)
{
    return guarded<int32_t>(kInvalid, [&] {
        auto c = UdsRegistry::instance().find(client);
        if (!c) {
            return kInvalid;
        }
        c->setTesterPresent(periodMs);
        return 0;
    });
}

ZIRVO_API int32_t ZIRVOX_UDS_Client_setFunctional(void* client, void* channel)
{
    return guarded<int32_t>(kInvalid, [&] {
        auto c = UdsRegistry::instance().find(client);
        // The tests run left to right, so the client is reached only with a live handle and a
        // channel that is not null. Each of the three failures gives the same kInvalid.
        return c && channel != nullptr && c->setFunctional(channel) ? 0 : kInvalid;
    });
}

ZIRVO_API int32_t ZIRVOX_UDS_Client_addListener(void* client, void* channel)
{
    return guarded<int32_t>(kInvalid, [&] {
        auto c = UdsRegistry::instance().find(client);
        // The client's own return value is passed through, unlike setFunctional, which reduces it
        // to 0 or kInvalid.
        return c && channel != nullptr ? c->addListener(channel) : kInvalid;
    });
}

// Sends the caller's bytes as they are and does not check an echo. A session change sent this way
// skips the steps sessionControl adds after a positive answer: this function adopts no timing from
// the response and does not call sessionChanged.
ZIRVO_API int32_t ZIRVOX_UDS_request(void* client, const uint8_t* request, uint32_t size, uint8_t* response,
                                     uint32_t capacity, ZIRVOX_UdsResult* result)
{
    return guarded<int32_t>(kInvalid, [&] {
        Call call("ZIRVOX_UDS_request", client, result);
        if (!call) {
            return kInvalid;
        }
        // A null response buffer is allowed with a capacity of 0, for callers who want only the
        // outcome. Requests are limited to 1 MiB.
        if (request == nullptr || size == 0 || size > (1u << 20) || (response == nullptr && capacity > 0)) {
            return call.invalid(" : request or response buffer is invalid");
        }
        const int32_t outcome = call.run(std::vector<uint8_t>(request, request + size));
        // The bytes are handed over for every outcome that is not negative, so a caller also gets
        // what arrived with a negative response. If the request was not taken, the caller's buffer
        // is not touched.
        if (outcome >= 0) {
            copyOut(call.response.data(), call.response.size(), response, capacity, nullptr);
        }
        return outcome;
    });
}

// Sends one request on the functional channel and collects answers from possibly several ECUs. It
// does not use Call, as there is no single response or result to fill.
ZIRVO_API int32_t ZIRVOX_UDS_requestFunctional(void* client, const uint8_t* request, uint32_t size,
                                               ZIRVOX_UdsAnswer* answers, uint32_t maxAnswers)
{
    static constexpr const char* function = "ZIRVOX_UDS_requestFunctional";
    return guarded<int32_t>(kInvalid, [&] {
        auto c = UdsRegistry::instance().find(client);
        if (!c) {
            storeError(ZIRVO_ERR_PARAM, function, " : client is not open");
            return kInvalid;
        }
        // A functional request must fit one single frame (classic CAN: 7 bytes).
        if (request == nullptr || size == 0 || size > 62 || (answers == nullptr && maxAnswers > 0)) {
            // 62 bytes is what a single frame holds at most on CAN FD with 64 data bytes. On a
            // channel with shorter frames a request of 20 bytes passes this test, and the client
            // then refuses it with ZIRVO_ERR_PARAM, which selects the message below.
            storeError(ZIRVO_ERR_PARAM, function, " : request or answer list is invalid");
            return kInvalid;
        }
        int32_t code = 0;
        const int32_t n = c->requestFunctional(request, size, answers, maxAnswers, code);
        if (n < 0) {
            storeError(code, function,
                       code == ZIRVO_ERR_PARAM ? " : the request does not fit one single frame"
                                               : " : the functional channel did not send the request");
        }
        return n;
    });
}

// Changes the diagnostic session and adopts the timing the ECU reports for it, so later requests
// through this client wait as long as the new session allows.
ZIRVO_API int32_t ZIRVOX_UDS_sessionControl(void* client, uint8_t session, ZIRVOX_UdsResult* result)
{
    return guarded<int32_t>(kInvalid, [&] {
        Call call("ZIRVOX_UDS_sessionControl", client, result);
        if (!call) {
            return kInvalid;
        }
        const int32_t outcome = call.run({0x10, session});
        if (outcome != ZIRVOX_UDS_POSITIVE) {
            return outcome;
        }
        const std::vector<uint8_t>& r = call.response;
        // An empty response with a positive outcome means the caller set the suppress bit (0x80)
        // in `session`. There is then no timing to read, and the times in force stay.
        if (!r.empty()) {
            // The ECU echoes the subfunction without the suppress bit, hence the mask: for 0x83
            // the echo is 0x03. Six bytes cover the SID, the echo and the two timing values. The
            // check comes before setTiming, so a mismatched answer changes nothing in the client.
            if (r.size() < 6 || r[1] != (session & 0x7F)) {
                return call.wrong();
            }
            // For the bytes 00 32 01 F4, P2 is 0x0032 = 50 ms and P2* is 0x01F4 = 500 steps of 10
            // ms, so 5000 ms.
            const uint32_t p2 = static_cast<uint32_t>(r[2] << 8 | r[3]);
            const uint32_t p2Star = static_cast<uint32_t>(r[4] << 8 | r[5]) * 10;
            // A P2 of 0 would leave no time at all: keep at least 1 ms.
            call.client->setTiming(std::max<uint32_t>(p2, 1), std::max<uint32_t>(p2Star, 1));
        }
        // Reached for a checked answer and for a suppressed one, so the client learns of the new
        // session either way.
        call.client->sessionChanged(session);
        return outcome;
    });
}

// Resets the ECU and brings the client's idea of the session back in line with it.
ZIRVO_API int32_t ZIRVOX_UDS_ecuReset(void* client, uint8_t resetType, ZIRVOX_UdsResult* result)
{
    return guarded<int32_t>(kInvalid, [&] {
        Call call("ZIRVOX_UDS_ecuReset", client, result);
        if (!call) {
            return kInvalid;
        }
        const int32_t outcome = call.run({0x11, resetType});
        if (outcome != ZIRVOX_UDS_POSITIVE) {
            return outcome;
        }
        // An empty response is accepted, as the suppress bit may be set in resetType; otherwise
        // the echo must match without that bit.
        if (!call.response.empty() && (call.response.size() < 2 || call.response[1] != (resetType & 0x7F))) {
            return call.wrong();
        }
        // An ECU starts in the default session (0x01) after a reset, whatever session was active
        // before, so the client is told as if that session had been requested.
        call.client->sessionChanged(0x01);
        return outcome;
    });
}

// Runs both halves of the exchange: it asks for the seed with the odd level, lets the callback
// compute the key, and sends the key with the even number after it. Level 0x01 thus sends 27 01
// and then 27 02 with the key. The callback runs on the calling thread between the two requests,
// without the registry lock.
ZIRVO_API int32_t ZIRVOX_UDS_securityAccess(void* client, uint8_t level, ZIRVOX_UdsKeyCallback key, void* context,
                                            ZIRVOX_UdsResult* result)
{
    return guarded<int32_t>(kInvalid, [&] {
        Call call("ZIRVOX_UDS_securityAccess", client, result);
        if (!call) {
            return kInvalid;
        }
        // Even numbers are the sendKey subfunctions and would start the exchange in the middle.
        // The upper limit also keeps the suppress bit out, so an empty answer is wrong here and
        // not a suppressed one.
        if (key == nullptr || level % 2 == 0 || level > 0x41) {
            return call.invalid(" : level must be odd (0x01..0x41) and the key callback set");
        }
        int32_t outcome = call.run({0x27, level});
        if (outcome != ZIRVOX_UDS_POSITIVE) {
            return outcome;
        }
        const std::vector<uint8_t> r = call.response;
        if (r.size() < 2 || r[1] != level) {
            return call.wrong();
        }
        // The seed is what follows the SID and the echo. It has its own storage, because the next
        // run overwrites call.response.
        const std::vector<uint8_t> seed(r.begin() + 2, r.end());
        // UDS answers a level that is already unlocked with a seed of zeros. A seed without bytes
        // passes this test too, since all_of is true for an empty range. In both cases the
        // callback is not called and no key is sent.
        if (std::all_of(seed.begin(), seed.end(), [](uint8_t b) { return b == 0; })) {
            return outcome; // already unlocked
        }
        // The callback may write up to 256 bytes and must set keySize and return 0.
        std::vector<uint8_t> computed(256);
        uint32_t keySize = 0;
        // The size test protects the insert below, which would read past the buffer if the
        // callback claimed more than it was given room for. On this failure the return value is
        // kInvalid, while the result still describes the seed exchange.
        if (key(context, level, seed.data(), static_cast<uint32_t>(seed.size()), computed.data(),
                static_cast<uint32_t>(computed.size()), &keySize) != 0 ||
            keySize > computed.size()) {
            return call.invalid(" : the key callback gave no key");
        }
        std::vector<uint8_t> request{0x27, static_cast<uint8_t>(level + 1)};
        request.insert(request.end(), computed.begin(), computed.begin() + keySize);
        outcome = call.run(request);
        // level + 1 is an int, and with levels up to 0x41 it is at most 0x42, so the comparison
        // with the echoed byte has no overflow to consider.
        if (outcome == ZIRVOX_UDS_POSITIVE && (call.response.size() < 2 || call.response[1] != level + 1)) {
            return call.wrong();
        }
        return outcome;
    });
}

ZIRVO_API int32_t ZIRVOX_UDS_testerPresent(void* client, int32_t suppress, ZIRVOX_UdsResult* result)
{
    return guarded<int32_t>(kInvalid, [&] {
        Call call("ZIRVOX_UDS_testerPresent", client, result);
        if (!call) {
            return kInvalid;
        }
        // With suppress set, the subfunction byte carries the suppress bit and the ECU stays
        // silent on success; otherwise it is 0x00 and an answer is expected.
        return call.run({0x3E, static_cast<uint8_t>(suppress != 0 ? ZIRVOX_UDS_SUPPRESS : 0)});
    });
}

// Reads one data record and returns it without its SID and DID. For DID 0xF190 the request is 22
// F1 90; an answer of 62 F1 90 and 17 further bytes gives a size of 17.
ZIRVO_API int32_t ZIRVOX_UDS_readDid(void* client, uint16_t did, uint8_t* value, uint32_t capacity, uint32_t* size,
                                     ZIRVOX_UdsResult* result)
{
    return guarded<int32_t>(kInvalid, [&] {
        Call call("ZIRVOX_UDS_readDid", client, result);
        if (!call) {
            return kInvalid;
        }
        // A null value with a capacity of 0 is a valid way to ask only for the record's size.
        if (value == nullptr && capacity > 0) {
            return call.invalid(" : value is null");
        }
        std::vector<uint8_t> request{0x22};
        put16(request, did);
        const int32_t outcome = call.run(request);
        if (outcome != ZIRVOX_UDS_POSITIVE) {
            return outcome;
        }
        const std::vector<uint8_t>& r = call.response;
        // Both bytes of the echoed DID are compared, so a late answer for another DID is not taken
        // as this one's value. The check also makes sure that the three bytes skipped below exist.
        if (r.size() < 3 || r[1] != (did >> 8) || r[2] != (did & 0xFF)) {
            return call.wrong();
        }
        copyOut(r.data() + 3, r.size() - 3, value, capacity, size);
        return outcome;
    });
}

// Reads several DIDs with one request. The answer does not say where one record ends and the next
// begins, so the block is returned whole and the caller splits it by the lengths it knows.
ZIRVO_API int32_t ZIRVOX_UDS_readDids(void* client, const uint16_t* dids, uint32_t count, uint8_t* records,
                                      uint32_t capacity, uint32_t* size, ZIRVOX_UdsResult* result)
{
    return guarded<int32_t>(kInvalid, [&] {
        Call call("ZIRVOX_UDS_readDids", client, result);
        if (!call) {
            return kInvalid;
        }
        // 127 DIDs make a request of 1 + 2 * 127 = 255 bytes.
        if (dids == nullptr || count == 0 || count > 127 || (records == nullptr && capacity > 0)) {
            return call.invalid(" : DID list or record buffer is invalid");
        }
        std::vector<uint8_t> request{0x22};
        for (uint32_t i = 0; i < count; ++i) {
            put16(request, dids[i]);
        }
        const int32_t outcome = call.run(request);
        if (outcome != ZIRVOX_UDS_POSITIVE) {
            return outcome;
        }
        const std::vector<uint8_t>& r = call.response;
        // Only the first DID sits at a known place, right after the SID, so it is the only echo
        // that can be checked here.
        if (r.size() < 3 || r[1] != (dids[0] >> 8) || r[2] != (dids[0] & 0xFF)) {
            return call.wrong();
        }
        // Unlike readDid, this skips just the SID: each record handed out still begins with its
        // two DID bytes, which the caller needs to split them.
        copyOut(r.data() + 1, r.size() - 1, records, capacity, size);
        return outcome;
    });
}

ZIRVO_API int32_t ZIRVOX_UDS_writeDid(void* client, uint16_t did, const uint8_t* data, uint32_t size,
                                      ZIRVOX_UdsResult* result)
{
    return guarded<int32_t>(kInvalid, [&] {
        Call call("ZIRVOX_UDS_writeDid", client, result);
        if (!call) {
            return kInvalid;
        }
        // The 3 bytes taken off are the SID and the DID, so the finished request stays within the
        // same 1 MiB that ZIRVOX_UDS_request allows.
        if (data == nullptr || size == 0 || size > (1u << 20) - 3) {
            return call.invalid(" : data is invalid");
        }
        std::vector<uint8_t> request{0x2E};
        put16(request, did);
        request.insert(request.end(), data, data + size);
        const int32_t outcome = call.run(request);
        // The positive answer repeats the DID but not the data, so it confirms which record was
        // written, not what it now holds.
        if (outcome == ZIRVOX_UDS_POSITIVE &&
            (call.response.size() < 3 || call.response[1] != (did >> 8) || call.response[2] != (did & 0xFF))) {
            return call.wrong();
        }
        return outcome;
    });
}

// Asks for the number of trouble codes whose status matches the mask. `availability`, which may be
// null, receives the status bits the ECU supports.
ZIRVO_API int32_t ZIRVOX_UDS_readDtcCount(void* client, uint8_t mask, uint32_t* count, uint8_t* availability,
                                          ZIRVOX_UdsResult* result)
{
    return guarded<int32_t>(kInvalid, [&] {
        Call call("ZIRVOX_UDS_readDtcCount", client, result);
        if (!call) {
            return kInvalid;
        }
        if (count == nullptr) {
            return call.invalid(" : count is null");
        }
        const int32_t outcome = call.run({0x19, 0x01, mask});
        if (outcome != ZIRVOX_UDS_POSITIVE) {
            return outcome;
        }
        const std::vector<uint8_t>& r = call.response;
        // The answer is SID, subfunction, availability mask, format byte and a 16-bit count. The
        // format byte r[3] is not passed on. For 59 01 FF 01 00 05 the count is 5. The outputs are
        // written only after this check.
        if (r.size() < 6 || r[1] != 0x01) {
            return call.wrong();
        }
        if (availability != nullptr) {
            *availability = r[2];
        }
        *count = static_cast<uint32_t>(r[4] << 8 | r[5]);
        return outcome;
    });
}

// Lists trouble codes, either those matching a status mask (0x02) or all that the ECU supports
// (0x0A). At most `max` entries are stored, but *count receives the number the ECU sent, so a
// count above max tells the caller the list was cut.
ZIRVO_API int32_t ZIRVOX_UDS_readDtcs(void* client, uint8_t subfunction, uint8_t mask, ZIRVOX_UdsDtc* dtcs,
                                      uint32_t max, uint32_t* count, uint8_t* availability,
                                      ZIRVOX_UdsResult* result)
{
    return guarded<int32_t>(kInvalid, [&] {
        Call call("ZIRVOX_UDS_readDtcs", client, result);
        if (!call) {
            return kInvalid;
        }
        if ((subfunction != 0x02 && subfunction != 0x0A) || count == nullptr || (dtcs == nullptr && max > 0)) {
            return call.invalid(" : subfunction must be 0x02 or 0x0A, count and list set");
        }
        std::vector<uint8_t> request{0x19, subfunction};
        // Subfunction 0x0A has no mask parameter; adding one would make the request's length
        // wrong. The argument `mask` is ignored then.
        if (subfunction == 0x02) {
            request.push_back(mask);
        }
        const int32_t outcome = call.run(request);
        if (outcome != ZIRVOX_UDS_POSITIVE) {
            return outcome;
        }
        const std::vector<uint8_t>& r = call.response;
        // After the three fixed bytes come records of four bytes, so any remainder means a damaged
        // or foreign answer. Three bytes alone are valid and mean no codes; 11 bytes hold (11 - 3)
        // / 4 = 2 records.
        if (r.size() < 3 || r[1] != subfunction || (r.size() - 3) % 4 != 0) {
            return call.wrong();
        }
        if (availability != nullptr) {
            *availability = r[2];
        }
        const uint32_t n = static_cast<uint32_t>((r.size() - 3) / 4);
        for (uint32_t i = 0; i < n && i < max; ++i) {
            const uint8_t* p = r.data() + 3 + 4 * i;
            dtcs[i] = ZIRVOX_UdsDtc{};
            // Three bytes of code, high byte first, then the status: 12 34 56 2F becomes code
            // 0x123456 with status 0x2F.
            dtcs[i].code = static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
            dtcs[i].status = p[3];
        }
        *count = n;
        return outcome;
    });
}

// Takes a bit position from 0 to 7, not a mask: the status bit with the value 0x08 is position 3,
// "confirmedDTC". Anything outside the range gives "unknown".
ZIRVO_API const char* ZIRVOX_UDS_dtcStatusName(int32_t bit)
{
    static const char* const names[] = {"testFailed",
                                        "testFailedThisOperationCycle",
                                        "pendingDTC",
                                        "confirmedDTC",
                                        "testNotCompletedSinceLastClear",
                                        "testFailedSinceLastClear",
                                        "testNotCompletedThisOperationCycle",
                                        "warningIndicatorRequested"};
    return bit >= 0 && bit < 8 ? names[bit] : "unknown";
}

ZIRVO_API int32_t ZIRVOX_UDS_clearDtcs(void* client, uint32_t group, ZIRVOX_UdsResult* result)
{
    return guarded<int32_t>(kInvalid, [&] {
        Call call("ZIRVOX_UDS_clearDtcs", client, result);
        if (!call) {
            return kInvalid;
        }
        // The group travels as three bytes, so a larger number would lose its top byte in the
        // casts below and clear a different group from the one asked for.
        if (group > 0xFFFFFF) {
            return call.invalid(" : group has more than 24 bits");
        }
        // The group goes out high byte first: 0x123456 is sent as 14 12 34 56. The positive answer
        // to this service is its SID alone, so there is no echo to compare.
        return call.run({0x14, static_cast<uint8_t>(group >> 16), static_cast<uint8_t>(group >> 8),
                         static_cast<uint8_t>(group)});
    });
}

// Starts, stops or queries a routine, as `type` selects, with optional data after the routine's
// number. What follows the echo in the answer is returned as the status.
ZIRVO_API int32_t ZIRVOX_UDS_routineControl(void* client, uint8_t type, uint16_t routine, const uint8_t* data,
                                            uint32_t size, uint8_t* status, uint32_t capacity, uint32_t* statusSize,
                                            ZIRVOX_UdsResult* result)
{
    return guarded<int32_t>(kInvalid, [&] {
        Call call("ZIRVOX_UDS_routineControl", client, result);
        if (!call) {
            return kInvalid;
        }
        if ((data == nullptr && size > 0) || size > 4096 || (status == nullptr && capacity > 0)) {
            return call.invalid(" : option or status buffer is invalid");
        }
        std::vector<uint8_t> request{0x31, type};
        put16(request, routine);
        // With a size of 0, data may be null, so the pointer is not used at all.
        if (size > 0) {
            request.insert(request.end(), data, data + size);
        }
        const int32_t outcome = call.run(request);
        if (outcome != ZIRVOX_UDS_POSITIVE) {
            return outcome;
        }
        const std::vector<uint8_t>& r = call.response;
        if (r.empty()) {
            // Sets the status size to 0, if the caller asked for it, so no stale length remains.
            // The status buffer is not touched.
            copyOut(nullptr, 0, status, 0, statusSize);
            return outcome; // suppressed
        }
        // The type is echoed without the suppress bit, the routine number in full. In 71 01 02 03
        // 00 the echo is type 0x01 and routine 0x0203, and one status byte, 00, is left.
        if (r.size() < 4 || r[1] != (type & 0x7F) || r[2] != (routine >> 8) || r[3] != (routine & 0xFF)) {
            return call.wrong();
        }
        copyOut(r.data() + 4, r.size() - 4, status, capacity, statusSize);
        return outcome;
    });
}

ZIRVO_API int32_t ZIRVOX_UDS_communicationControl(void* client, uint8_t type, uint8_t communication,
                                                  ZIRVOX_UdsResult* result)
{
    return guarded<int32_t>(kInvalid, [&] {
        Call call("ZIRVOX_UDS_communicationControl", client, result);
        if (!call) {
            return kInvalid;
        }
        const int32_t outcome = call.run({0x28, type, communication});
        // An empty answer is what a set suppress bit in `type` leads to and counts as success. One
        // that is present must echo the type without that bit.
        if (outcome == ZIRVOX_UDS_POSITIVE && !call.response.empty() &&
            (call.response.size() < 2 || call.response[1] != (type & 0x7F))) {
            return call.wrong();
        }
        return outcome;
    });
}

ZIRVO_API int32_t ZIRVOX_UDS_controlDtcSetting(void* client, uint8_t type, ZIRVOX_UdsResult* result)
{
    return guarded<int32_t>(kInvalid, [&] {
        Call call("ZIRVOX_UDS_controlDtcSetting", client, result);
        if (!call) {
            return kInvalid;
        }
        const int32_t outcome = call.run({0x85, type});
        // Follows the same rule as communicationControl: no bytes at all is a suppressed answer,
        // while a lone SID or a different type is a wrong one.
        if (outcome == ZIRVOX_UDS_POSITIVE && !call.response.empty() &&
            (call.response.size() < 2 || call.response[1] != (type & 0x7F))) {
            return call.wrong();
        }
        return outcome;
    });
}

// Writes a block of data to the ECU's memory in one call: it requests the download, sends the data
// in blocks of the size the ECU allows, and ends the transfer. The first step without a matching
// positive answer stops it, and the result then describes that step. A session or security level
// the ECU demands must be set up beforehand.
ZIRVO_API int32_t ZIRVOX_UDS_download(void* client, uint32_t address, const uint8_t* data, uint32_t size,
                                      ZIRVOX_UdsProgress progress, void* context, ZIRVOX_UdsResult* result)
{
    return guarded<int32_t>(kInvalid, [&] {
        Call call("ZIRVOX_UDS_download", client, result);
        if (!call) {
            return kInvalid;
        }
        if (data == nullptr || size == 0) {
            return call.invalid(" : data is invalid");
        }
        // 0x00 means neither compression nor encryption. 0x44 announces four bytes each for the
        // size and the address, which must agree with the two put32 calls that follow.
        std::vector<uint8_t> request{0x34, 0x00, 0x44};
        put32(request, address);
        put32(request, size);
        int32_t outcome = call.run(request);
        if (outcome != ZIRVOX_UDS_POSITIVE) {
            return outcome;
        }
        const std::vector<uint8_t>& r = call.response;
        // The high half of r[1] says how many bytes the block length has. In 74 20 0F 02 it is 2,
        // so the length is 0x0F02 = 3842. A missing byte gives 0, which the next test refuses.
        const size_t lengthBytes = r.size() >= 2 ? r[1] >> 4 : 0;
        if (lengthBytes < 1 || lengthBytes > 4 || r.size() < 2 + lengthBytes) {
            return call.wrong();
        }
        // Read out in full before the first block is sent, because `r` refers to call.response,
        // which each run fills anew.
        uint64_t maxBlock = 0;
        for (size_t i = 0; i < lengthBytes; ++i) {
            maxBlock = maxBlock << 8 | r[2 + i];
        }
        // This keeps the chunk at 1 byte or more; with 0 the loop below would never advance. For a
        // block length of 3842 the chunk is 3840, and 10000 bytes go out as 3840, 3840 and 2320.
        if (maxBlock < 3) {
            return call.wrong(); // no room for a single data byte
        }
        // The block counts SID and counter; the transport takes at most 1 MiB.
        const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(maxBlock, 1u << 20) - 2);
        // UDS numbers the first block 1, not 0.
        uint8_t counter = 1;
        uint32_t done = 0;
        std::vector<uint8_t> block;
        while (done < size) {
            // The loop condition keeps size - done above 0, so the subtraction cannot wrap; the
            // last block takes what is left.
            const uint32_t n = std::min(chunk, size - done);
            // assign drops the previous block but keeps the vector's storage, so the blocks after
            // the first need no new allocation.
            block.assign({0x36, counter});
            block.insert(block.end(), data + done, data + done + n);
            outcome = call.run(block);
            if (outcome != ZIRVOX_UDS_POSITIVE) {
                return outcome;
            }
            // The echoed counter shows which block was accepted. It is compared before `done` and
            // the counter move on, so both count only confirmed blocks.
            if (call.response.size() < 2 || call.response[1] != counter) {
                return call.wrong();
            }
            done += n;
            // The zero belongs to the sequence: block 255 carries 0xFF, block 256 carries 0x00 and
            // block 257 carries 0x01.
            ++counter; // 0xFF wraps to 0x00
            if (progress != nullptr) {
                // Called on the calling thread after each confirmed block, so the time it takes
                // delays the next one. The last call has done equal to size, but the transfer is
                // not yet ended then.
                progress(context, done, size);
            }
        }
        // Ends the transfer, only after every block was confirmed. Its outcome is that of the
        // whole download, so data that arrived in full still counts as failed if the ECU refuses
        // here.
        return call.run({0x37});
    });
}

// The table is asked first, then the ranges without entries of their own: 0x95 to 0xEF and 0xF0 to
// 0xFE. The returned string is a literal and is never null.
ZIRVO_API const char* ZIRVOX_UDS_nrcName(int32_t nrc)
{
    if (const NrcText* n = nrcEntry(nrc)) {
        return n->name;
    }
    if (nrc >= 0x95 && nrc <= 0xEF) {
        return "reservedForSpecificConditionsNotCorrect";
    }
    if (nrc >= 0xF0 && nrc <= 0xFE) {
        return "vehicleManufacturerSpecificConditionsNotCorrect";
    }
    // 0xFF is named separately because reservedNrc stops at 0x94. What remains is not a byte
    // value, such as -1 or 0x100.
    return reservedNrc(nrc) || nrc == 0xFF ? "ISOSAERESRVD" : "unknown";
}

// Joins the two ranges that nrcName keeps apart, as one sentence fits both. Of the byte values
// without an entry, the rest are described as reserved, 0xFF among them.
ZIRVO_API const char* ZIRVOX_UDS_nrcText(int32_t nrc)
{
    if (const NrcText* n = nrcEntry(nrc)) {
        return n->text;
    }
    if (nrc >= 0x95 && nrc <= 0xFE) {
        return "A condition that the vehicle maker defines is not correct.";
    }
    return nrc >= 0 && nrc <= 0xFF ? "A code the standard reserves." : "Not a negative response code.";
}

// Gives the constant's own spelling, for logs. A new outcome needs its case here; with the default
// branch in place it would otherwise turn up as "unknown".
ZIRVO_API const char* ZIRVOX_UDS_outcomeName(int32_t outcome)
{
    switch (outcome) {
    case ZIRVOX_UDS_POSITIVE: return "ZIRVOX_UDS_POSITIVE";
    case ZIRVOX_UDS_NEGATIVE: return "ZIRVOX_UDS_NEGATIVE";
    case ZIRVOX_UDS_TIMEOUT: return "ZIRVOX_UDS_TIMEOUT";
    case ZIRVOX_UDS_TRANSPORT: return "ZIRVOX_UDS_TRANSPORT";
    case ZIRVOX_UDS_WRONG_SID: return "ZIRVOX_UDS_WRONG_SID";
    default: return "unknown";
    }
}
