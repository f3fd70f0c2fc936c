// The exported CAN functions: handle checks in their order with the exact
// last-error texts, the value and code conventions, and the frame and event
// accessors.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "canbus.h"
#include "canframe.h"
#include "canframeevent.h"
#include "docan_support.h"
#include "zirvo.h"
#include "zirvoevent.h"
#include "zirvolib.h"

using docantest::Bytes;

namespace {

// Puts a marker into the last error so that "left untouched" is visible.
void markLastError()
{
    // Code 42 and the joined text "marker : set" match no code or text that the tables below
    // expect, so a leftover marker can't be taken for a real result.
    zirvo::storeError(42, "marker", " : set");
}

// Returning a std::string makes EXPECT_EQ compare characters and not addresses, and keeps the text
// as it was even if a later call stores a new one.
std::string lastText()
{
    return ZIRVO_getLastErrorString();
}

// One call with everything it should leave behind. The return value and the stored code are
// separate fields because they often differ: ZIRVO_CAN_Bus_speed on a null bus returns 0 but
// stores 8, and ZIRVO_CAN_getEventBusIndex returns 255 but stores 1.
struct NullCase {
    // Must be the full exported name: it labels failures and is also the first half of the
    // expected error text.
    const char* name;
    // Results are widened to 64 bits, so an expected -1 and an expected 0xFFFFFFFF stay different
    // values and a signed/unsigned mix-up fails the row.
    std::function<int64_t()> call;
    int64_t result;
    int32_t code;
    // Appended to the name without a separator, so it has to bring its own leading " : ".
    const char* suffix;
};

// Runs each row as marker, call, code, text. The call has to come before both last-error reads,
// and as only EXPECT checks are used, a failing row doesn't stop the rows after it.
void checkNullCases(const std::vector<NullCase>& cases)
{
    for (const NullCase& c : cases) {
        // Set again for each row. Many neighbouring rows expect the same code 8, so without this a
        // function that stores nothing would pass the code check on its predecessor's error.
        markLastError();
        EXPECT_EQ(c.call(), c.result) << c.name;
        EXPECT_EQ(ZIRVO_getLastError(), c.code) << c.name;
        EXPECT_EQ(lastText(), std::string(c.name) + c.suffix);
    }
}

const char* busNull = " : bus is null";

// Reduces a returned pointer to 0 or 1 so that it fits the integer result column. The rows using
// it expect 0, meaning a null return.
int64_t ptr(const void* p)
{
    return p == nullptr ? 0 : 1;
}

} // namespace

// Calls the bus and device functions with a null handle. Functions that return a code give back
// the same number they store, such as 8 and 8, while those that return a value give 0 or -1 and
// leave the reason in the last error. The rows with two null arguments show which check comes
// first: sendFrame yields 8 with a real frame, but 1 when the frame is null too.
TEST(ApiCan, NullBusAndDeviceHandles)
{
    // Real storage for the output parameters, so that in the rows using it the null bus is the
    // only bad argument.
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    uint16_t pair[2] = {};
    ZIRVO_CAN_Id id{};
    // A real frame is needed to get past the frame check, which comes first; with a null one the
    // sendFrame and sendPeriodic rows would report 1 and never show the bus error.
    void* frame = ZIRVO_CAN_Frame_new();
    const std::vector<NullCase> cases = {
        {"ZIRVO_CAN_Bus_activate", [] { return ZIRVO_CAN_Bus_activate(nullptr); }, 8, 8, busNull},
        {"ZIRVO_CAN_Bus_deactivate", [] { return ZIRVO_CAN_Bus_deactivate(nullptr, 1); }, 8, 8, busNull},
        {"ZIRVO_CAN_Bus_isActivated", [] { return ZIRVO_CAN_Bus_isActivated(nullptr); }, 0, 8, busNull},
        {"ZIRVO_CAN_Bus_state", [] { return ZIRVO_CAN_Bus_state(nullptr); }, 0, 8, busNull},
        {"ZIRVO_CAN_Bus_BusOn", [] { return ZIRVO_CAN_Bus_BusOn(nullptr); }, 8, 8, busNull},
        {"ZIRVO_CAN_Bus_setSpeed", [] { return ZIRVO_CAN_Bus_setSpeed(nullptr, 1); }, 8, 8, busNull},
        {"ZIRVO_CAN_Bus_speed", [] { return ZIRVO_CAN_Bus_speed(nullptr); }, 0, 8, busNull},
        {"ZIRVO_CAN_Bus_setDataSpeed", [] { return ZIRVO_CAN_Bus_setDataSpeed(nullptr, 1); }, 8, 8, busNull},
        {"ZIRVO_CAN_Bus_dataSpeed", [] { return ZIRVO_CAN_Bus_dataSpeed(nullptr); }, 0, 8, busNull},
        {"ZIRVO_CAN_Bus_setSpeedExpert", [] { return ZIRVO_CAN_Bus_setSpeedExpert(nullptr, 1, 2, 3, 4); }, 8, 8,
         busNull},
        {"ZIRVO_CAN_Bus_speedExpert", [&] { return ZIRVO_CAN_Bus_speedExpert(nullptr, &u16, &u16, &u16, &u16); }, 8,
         8, busNull},
        {"ZIRVO_CAN_Bus_setDataSpeedExpert", [] { return ZIRVO_CAN_Bus_setDataSpeedExpert(nullptr, 1, 2, 3, 4); },
         8, 8, busNull},
        {"ZIRVO_CAN_Bus_dataSpeedExpert",
         [&] { return ZIRVO_CAN_Bus_dataSpeedExpert(nullptr, &u16, &u16, &u16, &u16); }, 8, 8, busNull},
        {"ZIRVO_CAN_Bus_speedLimit", [&] { return ZIRVO_CAN_Bus_speedLimit(nullptr, &u32, pair, pair, pair, pair); },
         8, 8, busNull},
        {"ZIRVO_CAN_Bus_speedDataLimit",
         [&] { return ZIRVO_CAN_Bus_speedDataLimit(nullptr, &u32, pair, pair, pair, pair); }, 8, 8, busNull},
        {"ZIRVO_CAN_Bus_setClock", [] { return ZIRVO_CAN_Bus_setClock(nullptr, 1); }, 8, 8, busNull},
        {"ZIRVO_CAN_Bus_clock", [] { return ZIRVO_CAN_Bus_clock(nullptr); }, 0, 8, busNull},
        {"ZIRVO_CAN_Bus_supportedClock", [&] { return ZIRVO_CAN_Bus_supportedClock(nullptr, &u32, &u32); }, 8, 8,
         busNull},
        {"ZIRVO_CAN_Bus_setTermination", [] { return ZIRVO_CAN_Bus_setTermination(nullptr, 1); }, 8, 8, busNull},
        {"ZIRVO_CAN_Bus_getTermination", [&] { return ZIRVO_CAN_Bus_getTermination(nullptr, &u32); }, 8, 8,
         busNull},
        {"ZIRVO_CAN_Bus_supportedTermination",
         [&] { return ZIRVO_CAN_Bus_supportedTermination(nullptr, &u32, &u32); }, 8, 8, busNull},
        {"ZIRVO_CAN_Bus_addFilter", [] { return ZIRVO_CAN_Bus_addFilter(nullptr, 1, 1, 1, 1, 1); }, 8, 8, busNull},
        {"ZIRVO_CAN_Bus_clearFilters", [] { return ZIRVO_CAN_Bus_clearFilters(nullptr); }, 8, 8, busNull},
        {"ZIRVO_CAN_Bus_filtersCount", [&] { return ZIRVO_CAN_Bus_filtersCount(nullptr, 1, &u16); }, 8, 8,
         busNull},
        {"ZIRVO_CAN_Bus_supportedFilters",
         [&] { return ZIRVO_CAN_Bus_supportedFilters(nullptr, &u16, pair, &u32); }, 8, 8, busNull},
        {"ZIRVO_CAN_Bus_reject", [] { return ZIRVO_CAN_Bus_reject(nullptr, 0, 1); }, 8, 8, busNull},
        {"ZIRVO_CAN_Bus_setAckEnabled", [] { return ZIRVO_CAN_Bus_setAckEnabled(nullptr, 1); }, 8, 8, busNull},
        {"ZIRVO_CAN_Bus_ackEnabled", [] { return ZIRVO_CAN_Bus_ackEnabled(nullptr); }, 0, 8, busNull},
        {"ZIRVO_CAN_Bus_supportedModes", [] { return ZIRVO_CAN_Bus_supportedModes(nullptr); }, 0, 8, busNull},
        {"ZIRVO_CAN_Bus_setMode", [] { return ZIRVO_CAN_Bus_setMode(nullptr, 1); }, 8, 8, busNull},
        {"ZIRVO_CAN_Bus_mode", [] { return ZIRVO_CAN_Bus_mode(nullptr); }, 0, 8, busNull},
        {"ZIRVO_CAN_Bus_getPeriodicCount", [] { return ZIRVO_CAN_Bus_getPeriodicCount(nullptr); }, 0, 8, busNull},
        {"ZIRVO_CAN_Bus_sendPeriodic", [&] { return ZIRVO_CAN_Bus_sendPeriodic(nullptr, frame, 0, 1, 10); }, 8, 8,
         busNull},
        {"ZIRVO_CAN_sendFrame", [&] { return ZIRVO_CAN_sendFrame(nullptr, frame); }, 8, 8, busNull},
        {"ZIRVO_CAN_registerCallback", [] { return ZIRVO_CAN_registerCallback(nullptr, nullptr, nullptr); }, 8, 8,
         busNull},
        {"ZIRVO_CAN_deregisterCallback", [] { return ZIRVO_CAN_deregisterCallback(nullptr, nullptr); }, 8, 8,
         busNull},
        // The bus index reports a null bus with code 1.
        {"ZIRVO_CAN_getBusIndex", [] { return ZIRVO_CAN_getBusIndex(nullptr); }, -1, 1, busNull},
        {"ZIRVO_CAN_getBusCount", [] { return ZIRVO_CAN_getBusCount(nullptr); }, -1, 1, " : device is null"},
        {"ZIRVO_CAN_getBusByHardwareId", [] { return ptr(ZIRVO_CAN_getBusByHardwareId(nullptr, 0)); }, 0, 1,
         " : device is null"},
        // The frame is checked before the bus.
        {"ZIRVO_CAN_sendFrame", [] { return ZIRVO_CAN_sendFrame(nullptr, nullptr); }, 1, 1, " : frame is null"},
        {"ZIRVO_CAN_Bus_sendPeriodic", [] { return ZIRVO_CAN_Bus_sendPeriodic(nullptr, nullptr, 0, 0, 0); }, 1, 1,
         " : frame is null"},
        {"ZIRVO_CAN_setNotification", [] { return ZIRVO_CAN_setNotification(nullptr, nullptr); }, 4, 4,
         " : not implemented"},
    };
    checkNullCases(cases);
    (void)id;
    // Deleted only after the table has run, because the lambdas hold the frame variable by
    // reference.
    ZIRVO_CAN_Frame_delete(frame);
}

// Covers the functions that take a frame, an event or a bus state. Code 1 is stored throughout,
// but the returned failure value depends on the function: -1 for a size, 0 for flags and pointers,
// 255 for the event's bus index and 0xFFFFFFFF for the bus state readings.
TEST(ApiCan, NullFrameEventAndBusState)
{
    const char* frameNull = " : frame is null";
    ZIRVO_CAN_Id id{};
    // Passed with size 1, so pointer and size agree and only the frame is wrong in the first
    // table.
    uint8_t byte = 0;
    const std::vector<NullCase> cases = {
        {"ZIRVO_CAN_Frame_newCopy", [] { return ptr(ZIRVO_CAN_Frame_newCopy(nullptr)); }, 0, 1, frameNull},
        {"ZIRVO_CAN_Frame_delete",
         [] {
             // The lambda supplies the 0 itself, so for this row only the stored code and text say
             // anything about the function.
             ZIRVO_CAN_Frame_delete(nullptr);
             return 0;
         },
         0, 1, frameNull},
        {"ZIRVO_CAN_Frame_dataSize", [] { return ZIRVO_CAN_Frame_dataSize(nullptr); }, -1, 1, frameNull},
        {"ZIRVO_CAN_Frame_data", [&] { return ZIRVO_CAN_Frame_data(nullptr, &byte, 1); }, 1, 1, frameNull},
        {"ZIRVO_CAN_Frame_setData", [&] { return ZIRVO_CAN_Frame_setData(nullptr, &byte, 1); }, 1, 1, frameNull},
        {"ZIRVO_CAN_Frame_id", [&] { return ZIRVO_CAN_Frame_id(nullptr, &id); }, 1, 1, frameNull},
        {"ZIRVO_CAN_Frame_setId", [&] { return ZIRVO_CAN_Frame_setId(nullptr, &id); }, 1, 1, frameNull},
        {"ZIRVO_CAN_Frame_frameType", [] { return ZIRVO_CAN_Frame_frameType(nullptr); }, 0, 1, frameNull},
        {"ZIRVO_CAN_Frame_setFrameType", [] { return ZIRVO_CAN_Frame_setFrameType(nullptr, 1); }, 1, 1, frameNull},
        {"ZIRVO_CAN_Frame_fdf", [] { return ZIRVO_CAN_Frame_fdf(nullptr); }, 0, 1, frameNull},
        {"ZIRVO_CAN_Frame_brs", [] { return ZIRVO_CAN_Frame_brs(nullptr); }, 0, 1, frameNull},
        {"ZIRVO_CAN_Frame_esi", [] { return ZIRVO_CAN_Frame_esi(nullptr); }, 0, 1, frameNull},
        {"ZIRVO_CAN_Frame_setFDF", [] { return ZIRVO_CAN_Frame_setFDF(nullptr, 1, 1, 1); }, 1, 1, frameNull},
        {"ZIRVO_CAN_Event_frame", [] { return ptr(ZIRVO_CAN_Event_frame(nullptr)); }, 0, 1, " : event is null"},
        {"ZIRVO_CAN_getEventBusIndex", [] { return ZIRVO_CAN_getEventBusIndex(nullptr); }, 255, 1,
         " : event is null"},
        {"ZIRVO_CAN_getEventBusInfo", [] { return ptr(ZIRVO_CAN_getEventBusInfo(nullptr)); }, 0, 1,
         " : event is null"},
        {"ZIRVO_CAN_Event_chipState", [] { return ZIRVO_CAN_Event_chipState(nullptr); }, 0xFFFFFFFF, 1,
         " : busState is null"},
        {"ZIRVO_CAN_Event_busLoad", [] { return ZIRVO_CAN_Event_busLoad(nullptr); }, 0xFFFFFFFF, 1,
         " : busState is null"},
        {"ZIRVO_CAN_Event_busError", [] { return ZIRVO_CAN_Event_busError(nullptr); }, 0xFFFFFFFF, 1,
         " : busState is null"},
    };
    checkNullCases(cases);

    // A frame with a null record is reported as a null frame too.
    void* frame = ZIRVO_CAN_Frame_new();
    // With a live frame the remaining argument checks become reachable. A null buffer with size 5
    // and a real buffer with size -1 give the same code 1, so only the text tells them apart. A
    // null buffer with size 0 is accepted, as the frame test further down shows.
    checkNullCases({
        {"ZIRVO_CAN_Frame_id", [&] { return ZIRVO_CAN_Frame_id(frame, nullptr); }, 1, 1, frameNull},
        {"ZIRVO_CAN_Frame_setId", [&] { return ZIRVO_CAN_Frame_setId(frame, nullptr); }, 1, 1, frameNull},
        {"ZIRVO_CAN_Frame_data", [&] { return ZIRVO_CAN_Frame_data(frame, nullptr, 5); }, 1, 1,
         " : size !=0 and data is null"},
        {"ZIRVO_CAN_Frame_setData", [&] { return ZIRVO_CAN_Frame_setData(frame, nullptr, 5); }, 1, 1,
         " : size !=0 and data is null"},
        {"ZIRVO_CAN_Frame_data", [&] { return ZIRVO_CAN_Frame_data(frame, &byte, -1); }, 1, 1,
         " : size is negative"},
        {"ZIRVO_CAN_Frame_setData", [&] { return ZIRVO_CAN_Frame_setData(frame, &byte, -1); }, 1, 1,
         " : size is negative"},
    });
    ZIRVO_CAN_Frame_delete(frame);
}

// Gives each test a fresh device with two CAN buses and a handle to the one with hardware id 1.
// Picking id 1 rather than 0 means an index that was lost or left at zero shows up in the checks.
class ApiCanBus : public ::testing::Test {
protected:
    // The device is built in the initializer list because the body already needs it to look up the
    // bus.
    ApiCanBus()
        : m_test(docantest::makeDevice(3, 2, 0))
    {
        m_bus = ZIRVO_CAN_getBusByHardwareId(m_test.device.get(), 1);
    }
    // Installs a script that answers each request with what f returns, replacing any earlier
    // script. The optional is always filled here: an empty Bytes is a reply of zero length and not
    // std::nullopt.
    void reply(std::function<Bytes(const Bytes&)> f)
    {
        // Captured by copy, since the script is called long after the parameter f has gone.
        m_test.client->script = [f](const Bytes& request) -> std::optional<Bytes> { return f(request); };
    }

    docantest::TestDevice m_test;
    // Obtained from the device and never freed by the fixture.
    void* m_bus = nullptr;
};

// Contrasts the two conventions on a valid bus whose exchanges fail. Functions returning a value
// overwrite the last error with " : ok", so a caller can't tell a failed read from a true 0;
// functions returning a code report the failure only through that code.
TEST_F(ApiCanBus, ValueFunctionsStoreOkCodeFunctionsLeaveTheLastError)
{
    // Stops here on a null handle, as every later check would otherwise fail with the null-bus
    // error and hide the cause.
    ASSERT_NE(m_bus, nullptr);
    reply([](const Bytes&) { return Bytes{}; }); // the service never answers

    // Value functions: " : ok" even though the exchange failed.
    const std::vector<std::pair<const char*, std::function<int64_t()>>> values = {
        {"ZIRVO_CAN_Bus_speed", [&] { return ZIRVO_CAN_Bus_speed(m_bus); }},
        {"ZIRVO_CAN_Bus_dataSpeed", [&] { return ZIRVO_CAN_Bus_dataSpeed(m_bus); }},
        {"ZIRVO_CAN_Bus_clock", [&] { return ZIRVO_CAN_Bus_clock(m_bus); }},
        {"ZIRVO_CAN_Bus_isActivated", [&] { return ZIRVO_CAN_Bus_isActivated(m_bus); }},
        {"ZIRVO_CAN_Bus_state", [&] { return ZIRVO_CAN_Bus_state(m_bus); }},
        {"ZIRVO_CAN_Bus_ackEnabled", [&] { return ZIRVO_CAN_Bus_ackEnabled(m_bus); }},
        {"ZIRVO_CAN_Bus_supportedModes", [&] { return ZIRVO_CAN_Bus_supportedModes(m_bus); }},
        {"ZIRVO_CAN_Bus_mode", [&] { return ZIRVO_CAN_Bus_mode(m_bus); }},
        {"ZIRVO_CAN_Bus_getPeriodicCount", [&] { return ZIRVO_CAN_Bus_getPeriodicCount(m_bus); }},
    };
    for (const auto& [name, call] : values) {
        markLastError();
        EXPECT_EQ(call(), 0) << name;
        EXPECT_EQ(ZIRVO_getLastError(), 0);
        EXPECT_EQ(lastText(), std::string(name) + " : ok");
    }

    // Code functions: the code is returned, the last error left alone.
    uint16_t u16 = 0;
    // Matches the four entries of values32, so the supportedClock row has consistent arguments and
    // fails only through the exchange.
    uint32_t count = 4;
    uint32_t values32[4] = {};
    const std::vector<std::pair<const char*, std::function<int64_t()>>> codes = {
        {"setSpeed", [&] { return ZIRVO_CAN_Bus_setSpeed(m_bus, 1); }},
        {"activate", [&] { return ZIRVO_CAN_Bus_activate(m_bus); }},
        {"deactivate", [&] { return ZIRVO_CAN_Bus_deactivate(m_bus, 0); }},
        {"BusOn", [&] { return ZIRVO_CAN_Bus_BusOn(m_bus); }},
        {"filtersCount", [&] { return ZIRVO_CAN_Bus_filtersCount(m_bus, 0, &u16); }},
        {"supportedClock", [&] { return ZIRVO_CAN_Bus_supportedClock(m_bus, values32, &count); }},
        {"reject", [&] { return ZIRVO_CAN_Bus_reject(m_bus, 0, 1); }},
    };
    for (const auto& [name, call] : codes) {
        markLastError();
        // Only asks for some nonzero code; the two lines below pin down that neither the stored
        // code nor the text moved.
        EXPECT_NE(call(), 0) << name;
        EXPECT_EQ(ZIRVO_getLastError(), 42) << name;
        EXPECT_EQ(lastText(), "marker : set") << name;
    }
    // One marker serves the next four calls, and the single text check after them shows that none
    // of the four stored anything.
    markLastError();
    EXPECT_EQ(ZIRVO_CAN_Bus_addFilter(m_bus, 1, 0, 0, 1, 1), 0); // hides the failure
    EXPECT_EQ(ZIRVO_CAN_registerCallback(m_bus, nullptr, nullptr), 0);
    EXPECT_EQ(ZIRVO_CAN_deregisterCallback(m_bus, nullptr), 0);
    // A null count gives 1 and keeps the marker, unlike a null bus, which does store an error.
    EXPECT_EQ(ZIRVO_CAN_Bus_supportedClock(m_bus, values32, nullptr), 1);
    EXPECT_EQ(lastText(), "marker : set");

    // setMode stores " : ok" first, then returns the refusal.
    markLastError();
    // Counted before the call, so the comparison afterwards shows that the refusal was decided
    // locally, without a request going out.
    const size_t before = m_test.client->requests.size();
    EXPECT_EQ(ZIRVO_CAN_Bus_setMode(m_bus, 0), 1);
    EXPECT_EQ(lastText(), "ZIRVO_CAN_Bus_setMode : ok");
    EXPECT_EQ(m_test.client->requests.size(), before);

    markLastError();
    EXPECT_EQ(ZIRVO_CAN_getBusIndex(m_bus), 1);
    EXPECT_EQ(lastText(), "ZIRVO_CAN_getBusIndex : ok");
    EXPECT_EQ(ZIRVO_CAN_getBusCount(m_test.device.get()), 2);
    // With two buses, id 2 matches neither. The lookup returns null yet stores " : ok", so callers
    // have to test the pointer and not the last error.
    EXPECT_EQ(ZIRVO_CAN_getBusByHardwareId(m_test.device.get(), 2), nullptr);
    EXPECT_EQ(lastText(), "ZIRVO_CAN_getBusByHardwareId : ok");
    // 257 has the low byte 1. If the id were cut to 8 bits before the lookup, this would wrongly
    // find bus 1.
    EXPECT_EQ(ZIRVO_CAN_getBusByHardwareId(m_test.device.get(), 256 + 1), nullptr);
}

// Records the raw requests and compares their bytes with the arguments, to show how values wider
// than their field and unusual flag values are encoded.
TEST_F(ApiCanBus, ArgumentsReachTheRequest)
{
    std::vector<Bytes> seen;
    reply([&](const Bytes& r) {
        seen.push_back(r);
        // Echoes the first two request bytes and adds two zeros, which the calls below take as
        // success and return 0.
        return Bytes{r[0], r[1], 0, 0};
    });
    // 0x10001 is cut to 0x0001 and 0xFFFF4 to 0xFFF4. Both go out low byte first, so the last
    // eight bytes of the request read 1 0, 2 0, 3 0, F4 FF.
    EXPECT_EQ(ZIRVO_CAN_Bus_setSpeedExpert(m_bus, 0x10001, 2, 3, 0xFFFF4), 0); // low 16 bits
    // Asserted before indexing, and also shows that one call makes exactly one request.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], (Bytes{4, 8, 3, 0, 1, 0xCA, 1, 0, 2, 0, 3, 0, 0xF4, 0xFF}));
    // The 2 in the second argument arrives as 0x02 in the last byte. A third argument of 1 adds
    // 0x20, giving 0x22, while a third argument of 2 adds nothing even though it is nonzero.
    EXPECT_EQ(ZIRVO_CAN_Bus_reject(m_bus, 2, 2), 0); // only 1 sets the flag
    EXPECT_EQ(seen.back().back(), 0x02);
    EXPECT_EQ(ZIRVO_CAN_Bus_reject(m_bus, 2, 1), 0);
    EXPECT_EQ(seen.back().back(), 0x22);

    void* frame = ZIRVO_CAN_Frame_new();
    EXPECT_EQ(ZIRVO_CAN_Bus_sendPeriodic(m_bus, frame, 0x105, 1, -1), 0);
    // Compares the eight bytes from offset 4. The -1 fills the last four of them with 0xFF, its
    // 32-bit two's complement form.
    EXPECT_EQ(Bytes(seen.back().begin() + 4, seen.back().begin() + 12), (Bytes{1, 5, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(ZIRVO_CAN_sendFrame(m_bus, frame), 0);
    EXPECT_EQ(seen.back().size(), 16u);
    ZIRVO_CAN_Frame_delete(frame);
}

namespace {
int g_deactivateCalls = 0;
void countCall(void*, void*)
{
    ++g_deactivateCalls;
}
} // namespace

// The second argument is compared with 1 and not treated as a general true value: 2 deactivates
// but keeps the registered callback.
TEST_F(ApiCanBus, DeactivateClearsCallbacksOnlyForOne)
{
    // Answers every request with success, so the difference between the two calls comes from the
    // argument and not from a failed exchange.
    reply([](const Bytes& r) { return Bytes{r[0], r[1], 0, 0}; });
    // The handle is cast back to CanBus so that the test can look at the callback list itself.
    auto* bus = static_cast<zirvo::CanBus*>(m_bus);
    ZIRVO_CAN_registerCallback(m_bus, &countCall, nullptr);
    // Has to run while the callback is still registered; after the call with 1 the list would be
    // empty and this check would prove nothing.
    ZIRVO_CAN_Bus_deactivate(m_bus, 2);
    EXPECT_EQ(bus->callbacks().size(), 1u);
    ZIRVO_CAN_Bus_deactivate(m_bus, 1);
    EXPECT_EQ(bus->callbacks().size(), 0u);
}

// Takes one frame from its empty state through data, id and flag changes, then copies it and
// deletes the original. The marker set near the start survives until the first value function,
// which shows that all the calls in between store nothing.
TEST(ApiCanFrame, FrameFunctions)
{
    void* frame = ZIRVO_CAN_Frame_new();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(ZIRVO_CAN_Frame_dataSize(frame), 0);
    EXPECT_EQ(ZIRVO_CAN_Frame_frameType(frame), 0);
    EXPECT_EQ(ZIRVO_CAN_Frame_fdf(frame), 0);

    const uint8_t data[5] = {1, 2, 3, 4, 5};
    markLastError();
    EXPECT_EQ(ZIRVO_CAN_Frame_setData(frame, data, 5), 0);
    EXPECT_EQ(ZIRVO_CAN_Frame_dataSize(frame), 5);
    EXPECT_EQ(lastText(), "marker : set"); // code functions and dataSize store nothing
    uint8_t out[8] = {};
    // Asking for 6 bytes from a frame holding 5 gives code 3 and copies nothing, not even the 5
    // that exist; out[0] is still 0.
    EXPECT_EQ(ZIRVO_CAN_Frame_data(frame, out, 6), 3); // more than it holds
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(lastText(), "marker : set");
    EXPECT_EQ(ZIRVO_CAN_Frame_data(frame, nullptr, 0), 0);
    // Reading fewer bytes than the frame holds is allowed. The comparison covers four bytes so
    // that the untouched fourth one shows the copy stopped at 3.
    EXPECT_EQ(ZIRVO_CAN_Frame_data(frame, out, 3), 0);
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{1, 2, 3, 0}));
    // Size 0 makes the null pointer acceptable, and the call empties the frame instead of leaving
    // the old 5 bytes.
    EXPECT_EQ(ZIRVO_CAN_Frame_setData(frame, nullptr, 0), 0);
    EXPECT_EQ(ZIRVO_CAN_Frame_dataSize(frame), 0);

    // An extended CAN id has 29 bits, so the three top bits of 0xE0000123 lie outside it. They are
    // set on purpose, to see whether storing the id masks them.
    const ZIRVO_CAN_Id extended{1, 0xE0000123};
    EXPECT_EQ(ZIRVO_CAN_Frame_setId(frame, &extended), 0);
    // The last two arguments differ so that a swap would show: the 0 is read back through esi and
    // the 1 through brs.
    EXPECT_EQ(ZIRVO_CAN_Frame_setFDF(frame, 1, 0, 1), 0);
    EXPECT_EQ(ZIRVO_CAN_Frame_setFrameType(frame, 7), 0);
    EXPECT_EQ(lastText(), "marker : set");
    EXPECT_EQ(ZIRVO_CAN_Frame_fdf(frame), 1);
    EXPECT_EQ(lastText(), "ZIRVO_CAN_Frame_fdf : ok");
    EXPECT_EQ(ZIRVO_CAN_Frame_brs(frame), 1);
    EXPECT_EQ(ZIRVO_CAN_Frame_esi(frame), 0);
    EXPECT_EQ(ZIRVO_CAN_Frame_frameType(frame), 7);
    ZIRVO_CAN_Id read{};
    EXPECT_EQ(ZIRVO_CAN_Frame_id(frame, &read), 0);
    EXPECT_EQ(read.isExtendedId, 1u);
    EXPECT_EQ(read.id, 0xE0000123u); // as stored, top bits included

    void* copy = ZIRVO_CAN_Frame_newCopy(frame);
    EXPECT_EQ(lastText(), "ZIRVO_CAN_Frame_newCopy : ok");
    // Deleting the original first makes the reads below prove that the copy has its own storage.
    // Each of the two frames needs its own delete.
    ZIRVO_CAN_Frame_delete(frame);
    EXPECT_EQ(lastText(), "ZIRVO_CAN_Frame_delete : ok");
    EXPECT_EQ(ZIRVO_CAN_Frame_frameType(copy), 7);
    EXPECT_EQ(ZIRVO_CAN_Frame_brs(copy), 1);
    EXPECT_EQ(static_cast<zirvo::CanFrame*>(copy)->reserved(), 0xFF);
    ZIRVO_CAN_Frame_delete(copy);
}

// Fills an event through its class and reads it back through the exported accessors. The event
// handle gives access to the bus state, and the chip state, load and error functions take that bus
// state, not the event.
TEST(ApiCanEvent, EventAccessors)
{
    zirvo::CanFrameEvent event;
    event.setBusIndex(3);
    event.setChipState(2);
    event.setBusLoad(40);
    event.setBusError(0x1234);
    event.setSubtype(5);
    // Converted to the base class before it becomes a void pointer. A void pointer can only be
    // cast back correctly to the type it was made from, so the explicit step matters if the base
    // part lies at another address.
    void* handle = static_cast<zirvo::ZirvoEvent*>(&event);

    EXPECT_EQ(ZIRVO_CAN_getEventBusIndex(handle), 3);
    EXPECT_EQ(lastText(), "ZIRVO_CAN_getEventBusIndex : ok");
    ZIRVO_CAN_BusState* state = ZIRVO_CAN_getEventBusInfo(handle);
    // The same address is expected, so the accessor hands out the event's own state and not a
    // copy; the pointer is valid only as long as the event lives.
    ASSERT_EQ(state, event.busState());
    EXPECT_EQ(ZIRVO_CAN_Event_chipState(state), 2u);
    EXPECT_EQ(ZIRVO_CAN_Event_busLoad(state), 40u);
    EXPECT_EQ(ZIRVO_CAN_Event_busError(state), 0x1234u);
    EXPECT_EQ(lastText(), "ZIRVO_CAN_Event_busError : ok");
    EXPECT_EQ(ZIRVO_CAN_Event_frame(handle), event.frame());

    ZIRVO_EventInfo info{};
    // Covers the accepted range 1 to 5 and the values just outside it: 5 comes back as 5, while 6,
    // 0 and -1 all become 0.
    for (int32_t subtype : {0, 1, 2, 3, 4, 5, 6, -1}) {
        info.kind = 1; // only the subtype is read
        info.subtype = subtype;
        markLastError();
        EXPECT_EQ(ZIRVO_CAN_typeEvent(&info), subtype >= 1 && subtype <= 5 ? subtype : 0);
        EXPECT_EQ(lastText(), "marker : set");
    }
    // Null gives the same 0 as an unknown subtype, so the result alone doesn't separate the two.
    EXPECT_EQ(ZIRVO_CAN_typeEvent(nullptr), 0);
}
