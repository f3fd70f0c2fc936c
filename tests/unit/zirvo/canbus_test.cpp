// CanBus against a scripted card client: what each method sends, how it
// reads the answer, the filter bookkeeping, list queries and callbacks.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include <unistd.h>

#include "canbus.h"
#include "canframe.h"
#include "canframeevent.h"
#include "debugcapture.h"
#include "docan_support.h"
#include "testutil.h"

using namespace zirvo;
using docantest::Bytes;
using docantest::put16;
using docantest::put32;

namespace {

// An answer of the CAN family: command, status word, payload.
Bytes answer(uint8_t command, uint16_t status = 0, const Bytes& payload = {})
{
    // The four header bytes are family 4, the command and the status word. The payload follows
    // directly, so `answer(4, 2)` is the complete refusal of command 4 with status 2.
    Bytes a;
    a.reserve(4 + payload.size());
    a.push_back(4);
    a.push_back(command);
    put16(a, status);
    a.insert(a.end(), payload.begin(), payload.end());
    return a;
}

Bytes u32(uint32_t v)
{
    Bytes b;
    put32(b, v);
    return b;
}

// Runs each test once per protocol version given as the parameter. `reply()` scripts the answers,
// `mark()` sets the starting point and `sent()` returns what went out since then; a test that
// counts requests therefore calls `mark()` right before the step it looks at.
class CanBusTest : public ::testing::TestWithParam<uint16_t> {
protected:
    CanBusTest()
        : m_test(docantest::makeDevice(GetParam(), 2, 0))
    {
        // Bus 1 is used so that the bus byte in the expected requests is 1 and stands out from the
        // zero bytes around it.
        m_bus = m_test.device->canBusByHardwareId(1);
        mark(); // leave out the device's enumeration
    }

    // Requests of family 4 since the device was built (or the last mark).
    std::vector<Bytes> sent() const
    {
        std::vector<Bytes> out;
        // The mark is an index and not an iterator, so it stays valid while the client's request
        // list grows.
        for (size_t i = m_mark; i < m_test.client->requests.size(); ++i) {
            if (m_test.client->requests[i][0] == 4) {
                out.push_back(m_test.client->requests[i]);
            }
        }
        return out;
    }
    void mark() { m_mark = m_test.client->requests.size(); }
    // Every CAN request is answered with `reply(request)`.
    void reply(std::function<Bytes(const Bytes&)> f)
    {
        // The script keeps its own copy of `f`, so a temporary lambda may be passed. Whatever that
        // lambda captured by reference must still outlive the requests it answers.
        m_test.client->script = [f](const Bytes& request) -> std::optional<Bytes> {
            if (request[0] != 4) {
                return std::nullopt;
            }
            return f(request);
        };
    }
    // The header bytes of a protocol-1/2 or protocol-3 request.
    Bytes header(uint8_t command) const
    {
        // Protocol 3 puts 3, 0 after family and command; the older layout has the bytes 0xFE, 0xCA
        // there. Tests build their expected requests on this, so one body serves both versions.
        return GetParam() == 3 ? Bytes{4, command, 3, 0} : Bytes{4, command, 0xFE, 0xCA};
    }

    docantest::TestDevice m_test;
    CanBus* m_bus = nullptr;
    size_t m_mark = 0;
};

INSTANTIATE_TEST_SUITE_P(Protocols, CanBusTest, ::testing::Values(uint16_t{1}, uint16_t{3}));

TEST_P(CanBusTest, FiltersUseConsecutiveSlotsPerKindAndAreAnnouncedBeforeActivation)
{
    ASSERT_NE(m_bus, nullptr);
    // Status 2 for command 20 refuses each filter, yet `addFilter` gives 0 and the table counts go
    // up. The table on this side is filled regardless of what the card says.
    reply([](const Bytes& r) { return answer(r[1], r[1] == 20 ? 2 : 0); }); // every filter refused
    EXPECT_EQ(m_bus->addFilter(1, 3, 0, 0x100, 0x7FF), 0);
    EXPECT_EQ(m_bus->addFilter(1, 0, 1, 0x200, 0x7F0), 0);
    EXPECT_EQ(m_bus->addFilter(0, 2, 1, 0x10, 0x20), 0);
    EXPECT_EQ(m_bus->filterTableCount(1), 2);
    EXPECT_EQ(m_bus->filterTableCount(0), 1);

    auto s = sent();
    ASSERT_EQ(s.size(), 3u);
    // bus, flags, u16 slot, u32 code, u32 mask
    Bytes first = header(20);
    // Slots are counted separately for each kind: the two filters of kind 1 get slots 0 and 1, and
    // the one of kind 0 starts at slot 0 again.
    first.insert(first.end(), {1, 0x11, 0, 0});
    put32(first, 0x100);
    put32(first, 0x7FF);
    EXPECT_EQ(s[0], first);
    EXPECT_EQ(s[1][5], 0x07); // kind 1, flag, type 0
    EXPECT_EQ(s[1][6], 1);    // slot 1 of kind 1
    EXPECT_EQ(s[2][5], 0x0E); // kind 0, flag, type 2
    EXPECT_EQ(s[2][6], 0);    // slot 0 of kind 0

    mark();
    EXPECT_EQ(m_bus->activate(), 0);
    s = sent();
    ASSERT_EQ(s.size(), 3u);
    Bytes standard = header(18);
    // Activation first sends command 18 for each kind that has filters: bus, kind and a u16 count.
    // Here that is kind 0 with 1 and kind 1 with 2, taken from the local table. Command 1 follows
    // last, so the counts are announced before the bus goes active.
    standard.insert(standard.end(), {1, 0, 1, 0});
    Bytes extended = header(18);
    extended.insert(extended.end(), {1, 1, 2, 0});
    EXPECT_EQ(s[0], standard);
    EXPECT_EQ(s[1], extended);
    Bytes activate = header(1);
    activate.push_back(1);
    EXPECT_EQ(s[2], activate);

    // Deactivation and a second activation keep the table.
    EXPECT_EQ(m_bus->deactivate(false), 0);
    mark();
    m_bus->activate();
    // Again two counts and the activation itself, so `deactivate(false)` dropped no filter.
    EXPECT_EQ(sent().size(), 3u);
}

TEST_P(CanBusTest, FilterFlagsForEveryType)
{
    reply([](const Bytes& r) { return answer(r[1]); });
    // The flags byte is a sum: bit 0 for kind 1, bit 1 for a flag of 1, and 0x04, 0x08, 0x0C or
    // 0x10 for types 0 to 3. Kind 1, type 1, flag 1 gives 0x01 + 0x02 + 0x08 = 0x0B. Type 4 and
    // the out-of-range values add nothing.
    const struct {
        int32_t kind, type, flag;
        uint8_t flags;
    } cases[] = {
        {0, 0, 0, 0x04},
        {0, 1, 0, 0x08},
        {0, 2, 1, 0x0E},
        {1, 3, 0, 0x11},
        {1, 4, 1, 0x03},
        {7, -1, 2, 0x00},
        {1, 1, 1, 0x0B},
    };
    for (const auto& c : cases) {
        mark();
        m_bus->addFilter(c.kind, c.type, c.flag, 0, 0);
        // A fatal check, because the next line indexes the first request.
        ASSERT_EQ(sent().size(), 1u);
        EXPECT_EQ(sent()[0][5], c.flags) << c.kind << " " << c.type << " " << c.flag;
    }
}

TEST_P(CanBusTest, ClearFiltersStopsAtTheFirstFailureButEmptiesTheTable)
{
    reply([](const Bytes& r) { return answer(r[1]); });
    EXPECT_EQ(m_bus->clearFilters(), 0);
    EXPECT_TRUE(sent().empty()); // empty table: nothing sent

    m_bus->addFilter(0, 0, 0, 1, 1);
    m_bus->addFilter(1, 0, 0, 1, 1);
    mark();
    // Status 4 now meets command 18, which also carries the clearing as a count of 0. The failure
    // on kind 0 ends the sending, but the local tables of both kinds are emptied all the same.
    reply([](const Bytes& r) { return answer(r[1], r[1] == 18 ? 4 : 0); });
    EXPECT_EQ(m_bus->clearFilters(), ZIRVO_ERR_BUS_STATUS_4);
    const auto s = sent();
    ASSERT_EQ(s.size(), 1u); // the second kind is not tried
    EXPECT_EQ(s[0][5], 0);
    EXPECT_EQ(s[0][6], 0); // count 0
    EXPECT_EQ(m_bus->filterTableCount(0), 0);
    EXPECT_EQ(m_bus->filterTableCount(1), 0);

    // Activation announces nothing any more; a new filter starts at slot 0.
    reply([](const Bytes& r) { return answer(r[1]); });
    mark();
    m_bus->activate();
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0][1], 1);
    mark();
    m_bus->addFilter(1, 0, 0, 1, 1);
    // The slot number follows the table size, so it restarts at 0 once the table has been emptied,
    // even though the card refused the clearing.
    EXPECT_EQ(sent()[0][6], 0);
}

TEST_P(CanBusTest, ByteMappingsOfRejectAckAndMode)
{
    reply([](const Bytes& r) { return answer(r[1]); });
    // Types 0, 1 and 2 map to 3, 1 and 2, and the flag repeats that value in the upper half of the
    // byte: type 2 gives 0x02 without it and 0x22 with it. Unknown types are not refused; they go
    // out as 0.
    const struct {
        int32_t type;
        bool flag;
        uint8_t sent;
    } rejects[] = {{0, false, 0x03}, {1, false, 0x01}, {2, false, 0x02}, {0, true, 0x33}, {1, true, 0x11}, {2, true, 0x22}, {5, true, 0x00}, {-1, false, 0x00}};
    for (const auto& c : rejects) {
        mark();
        EXPECT_EQ(m_bus->reject(c.type, c.flag), 0);
        ASSERT_EQ(sent().size(), 1u);
        EXPECT_EQ(sent()[0], (Bytes{header(21)[0], 21, header(21)[2], header(21)[3], 1, c.sent}));
    }
    // A value of 1 is sent as 2. The other values tried, 7 and -1 among them, are sent as 1 just
    // like 0.
    const struct {
        int32_t enabled;
        uint8_t sent;
    } acks[] = {{1, 2}, {0, 1}, {7, 1}, {-1, 1}};
    for (const auto& c : acks) {
        mark();
        EXPECT_EQ(m_bus->setAckEnabled(c.enabled), 0);
        ASSERT_EQ(sent().size(), 1u);
        EXPECT_EQ(sent()[0].back(), c.sent) << c.enabled;
    }
    // Modes 1, 2 and 4 are sent; the others are refused without a request.
    for (int32_t mode : {1, 2, 4}) {
        mark();
        EXPECT_EQ(m_bus->setMode(mode), 0);
        ASSERT_EQ(sent().size(), 1u);
        EXPECT_EQ(sent()[0].back(), mode);
    }
    // 256 + 1 has the low byte of a valid mode, so its refusal shows that the whole value is
    // checked before it is narrowed to the byte that is sent.
    for (int32_t mode : {0, 3, 5, 8, 256 + 1, -1}) {
        mark();
        EXPECT_EQ(m_bus->setMode(mode), ZIRVO_ERR_PARAM) << mode;
        EXPECT_TRUE(sent().empty()) << mode;
    }
}

TEST_P(CanBusTest, ValueQueriesMapTheAnswerAndGiveZeroOnFailure)
{
    // One row per query: the command it must send, the payload it is answered with and the value
    // it must return. The common `int64_t` result lets methods with different return types share
    // the table.
    struct Case {
        uint8_t command;
        Bytes payload;
        std::function<int64_t(CanBus&)> call;
        int64_t expected;
    };
    const std::vector<Case> cases = {
        {30, {0}, [](CanBus& b) { return b.state(); }, 1},
        {30, {1}, [](CanBus& b) { return b.state(); }, 2},
        {30, {9}, [](CanBus& b) { return b.state(); }, 3},
        {3, {2}, [](CanBus& b) { return b.isActivated(); }, 1},
        {3, {1}, [](CanBus& b) { return b.isActivated(); }, 0},
        {23, {2}, [](CanBus& b) { return b.ackEnabled(); }, 1},
        {23, {1}, [](CanBus& b) { return b.ackEnabled(); }, 0},
        {26, {4}, [](CanBus& b) { return b.mode(); }, 4},
        {26, {3}, [](CanBus& b) { return b.mode(); }, 0},
        {24, {7}, [](CanBus& b) { return b.supportedModes(); }, 7},
        {33, {200}, [](CanBus& b) { return b.getPeriodicCount(); }, 200},
        {5, {0x20, 0xA1, 0x07, 0, 0}, [](CanBus& b) { return b.speed(); }, 500000},
        {7, {0x80, 0x84, 0x1E, 0, 0}, [](CanBus& b) { return b.dataSpeed(); }, 2000000},
        {16, u32(80000000), [](CanBus& b) { return b.clock(); }, 80000000},
        // An answer shorter than its layout is a failure, never read past.
        {5, {0x20, 0xA1, 0x07, 0}, [](CanBus& b) { return b.speed(); }, 0},
        {16, {1, 2}, [](CanBus& b) { return b.clock(); }, 0},
    };
    for (const Case& c : cases) {
        // The payload is given only to the expected command. A query that sent a different one
        // would get a bare success and miss its value.
        reply([&](const Bytes& r) { return r[1] == c.command ? answer(c.command, 0, c.payload) : answer(r[1]); });
        mark();
        EXPECT_EQ(c.call(*m_bus), c.expected) << int(c.command);
        ASSERT_EQ(sent().size(), 1u);
        EXPECT_EQ(sent()[0][1], c.command);
        // Refused, unanswered or answered for another command: 0.
        reply([&](const Bytes&) { return answer(c.command, 1, c.payload); });
        EXPECT_EQ(c.call(*m_bus), 0) << int(c.command);
        reply([&](const Bytes&) { return Bytes{}; });
        EXPECT_EQ(c.call(*m_bus), 0) << int(c.command);
        reply([&](const Bytes&) { return answer(static_cast<uint8_t>(c.command + 1), 0, c.payload); });
        EXPECT_EQ(c.call(*m_bus), 0) << int(c.command);
    }
}

TEST_P(CanBusTest, CodesOfTheServiceAndShortAnswers)
{
    // All rows go through `setSpeed`, which is command 4. An answer below the four header bytes
    // gives 13, a mismatch of family or command gives 7 even with status 0, and status 9, which
    // has no row of its own in the mapping, gives 6.
    const struct {
        Bytes reply;
        int32_t code;
    } cases[] = {
        {{}, 255},         // no answer
        {{4, 4, 0}, 13},   // header unreadable
        {answer(4, 2), 1}, // invalid parameter
        {answer(4, 1), 15},
        {answer(4, 3), 4},
        {answer(4, 4), 16},
        {answer(4, 9), 6},
        {answer(5, 0), 7},       // answer to another command
        {Bytes{14, 4, 0, 0}, 7}, // another family
        {answer(4, 0), 0},
    };
    for (const auto& c : cases) {
        reply([&](const Bytes&) { return c.reply; });
        EXPECT_EQ(m_bus->setSpeed(250000), c.code);
    }
    // Outputs stay untouched unless the code is 0; a short payload is 255.
    uint16_t t[4] = {9, 9, 9, 9};
    // Three of the four u16 values, six bytes instead of eight. The values that did arrive are not
    // handed out either.
    reply([](const Bytes& r) { return answer(r[1], 0, {1, 0, 2, 0, 3, 0}); });
    EXPECT_EQ(m_bus->speedExpert(&t[0], &t[1], &t[2], &t[3]), 255);
    EXPECT_EQ(t[0], 9);
    reply([](const Bytes& r) { return answer(r[1], 0, {1, 0, 2, 0, 3, 0, 4, 0}); });
    EXPECT_EQ(m_bus->dataSpeedExpert(&t[0], &t[1], &t[2], &t[3]), 0);
    EXPECT_EQ((std::vector<uint16_t>{t[0], t[1], t[2], t[3]}), (std::vector<uint16_t>{1, 2, 3, 4}));
    uint32_t termination = 5;
    // The refusal carries a complete payload of 120, so the unchanged 5 shows that the status
    // decides and not the presence of data.
    reply([](const Bytes& r) { return answer(r[1], 2, u32(120)); });
    EXPECT_EQ(m_bus->getTermination(&termination), 1);
    EXPECT_EQ(termination, 5u);
}

TEST_P(CanBusTest, SettingRequestsCarryTheirValues)
{
    reply([](const Bytes& r) { return answer(r[1]); });
    // The values go out low byte first: 500000 is 0x0007A120 and ends the first payload as 20 A1
    // 07 00, and 0x303 becomes 3, 3. A kind of 5 in `filtersCount` is sent as 0.
    const struct {
        std::function<int32_t(CanBus&)> call;
        Bytes payload; // after the header
    } cases[] = {
        {[](CanBus& b) { return b.setSpeed(500000); }, {1, 0x50, 0xAC, 0, 0x20, 0xA1, 0x07, 0}},
        {[](CanBus& b) { return b.setDataSpeed(2000000); }, {1, 0x50, 0xCA, 0, 0x80, 0x84, 0x1E, 0}},
        {[](CanBus& b) { return b.setSpeedExpert(1, 2, 0x303, 4); }, {1, 0xCA, 1, 0, 2, 0, 3, 3, 4, 0}},
        {[](CanBus& b) { return b.setDataSpeedExpert(5, 6, 7, 8); }, {1, 0xCA, 5, 0, 6, 0, 7, 0, 8, 0}},
        {[](CanBus& b) { return b.setClock(40000000); }, {1, 0xCA, 0xFE, 0xCA, 0x00, 0x5A, 0x62, 0x02}},
        {[](CanBus& b) { return b.setTermination(120); }, {1, 0xCA, 0xFE, 0xCA, 120, 0, 0, 0}},
        {[](CanBus& b) {
             uint16_t n = 0;
             return b.filtersCount(1, &n);
         },
         {1, 1}},
        {[](CanBus& b) {
             uint16_t n = 0;
             return b.filtersCount(5, &n);
         },
         {1, 0}},
        {[](CanBus& b) { return b.deactivate(false); }, {1}},
    };
    for (const auto& c : cases) {
        mark();
        // The result is ignored on purpose: `filtersCount` expects a value that this bare success
        // does not carry, and only the request matters here.
        c.call(*m_bus);
        const auto s = sent();
        ASSERT_EQ(s.size(), 1u);
        // The first four bytes depend on the protocol, so they are skipped and one table fits both
        // versions.
        EXPECT_EQ(Bytes(s[0].begin() + 4, s[0].end()), c.payload);
    }
    mark();
    EXPECT_EQ(m_bus->busOn(), 0);
    // Under protocol 3 the request is the header and the bus byte; the older layout has three more
    // bytes.
    EXPECT_EQ(sent()[0].size(), GetParam() == 3 ? 5u : 8u);
}

TEST_P(CanBusTest, SpeedLimitPairsAreReordered)
{
    // The answer holds the limit as a u32 and then the pairs P0 to P3, 20 bytes in all. The
    // outputs take them in the order P0, P3, P1, P2, so 40 and 41, the last on the wire, land in
    // `second`.
    Bytes payload = u32(1000000);
    for (uint16_t v : {10, 11, 20, 21, 30, 31, 40, 41}) { // P0..P3
        put16(payload, v);
    }
    reply([&](const Bytes& r) { return answer(r[1], 0, payload); });
    for (bool data : {false, true}) {
        uint32_t limit = 0;
        uint16_t first[2] = {}, second[2] = {}, third[2] = {}, fourth[2] = {};
        mark();
        const int32_t code = data ? m_bus->speedDataLimit(&limit, first, second, third, fourth)
                                  : m_bus->speedLimit(&limit, first, second, third, fourth);
        EXPECT_EQ(code, 0);
        EXPECT_EQ(sent()[0][1], data ? 13 : 12);
        EXPECT_EQ(limit, 1000000u);
        EXPECT_EQ(first[0], 10);
        EXPECT_EQ(first[1], 11);
        EXPECT_EQ(second[0], 40); // P3
        EXPECT_EQ(second[1], 41);
        EXPECT_EQ(third[0], 20);  // P1
        EXPECT_EQ(fourth[0], 30); // P2
        EXPECT_EQ(fourth[1], 31);
    }
    // A payload one byte short writes nothing.
    payload.pop_back();
    // The reply lambda refers to `payload` itself, so removing a byte shortens the next answer to
    // 19 bytes without a new script.
    uint32_t limit = 7;
    uint16_t p[4][2] = {};
    EXPECT_EQ(m_bus->speedLimit(&limit, p[0], p[1], p[2], p[3]), 255);
    EXPECT_EQ(limit, 7u);
}

TEST_P(CanBusTest, ListQueriesReportTheNeededCount)
{
    Bytes clocks = u32(3);
    for (uint32_t c : {20000000u, 40000000u, 80000000u}) {
        put32(clocks, c);
    }
    reply([&](const Bytes& r) { return answer(r[1], 0, clocks); });

    uint32_t values[3] = {};
    // In and out: the capacity of the array on entry, the number of entries the card has on
    // return. A caller that gets the too-small code can size its array from it and ask again.
    uint32_t count = 2;
    EXPECT_EQ(m_bus->supportedClock(values, &count), ZIRVO_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(values[0], 0u);
    count = 2; // the capacity is looked at before the array
    EXPECT_EQ(m_bus->supportedClock(nullptr, &count), ZIRVO_ERR_BUFFER_TOO_SMALL);
    // With enough capacity a null array is accepted and nothing is copied, so the code alone does
    // not tell that values were written.
    count = 3;
    EXPECT_EQ(m_bus->supportedClock(nullptr, &count), 0);
    count = 3;
    EXPECT_EQ(m_bus->supportedClock(values, &count), 0);
    EXPECT_EQ(values[2], 80000000u);
    mark();
    // Without a count there is no capacity to compare, and the call is refused before a request
    // goes out.
    EXPECT_EQ(m_bus->supportedClock(values, nullptr), ZIRVO_ERR_PARAM);
    EXPECT_TRUE(sent().empty());

    // Terminations: a null array only asks for the count.
    Bytes terminations = u32(2);
    put32(terminations, 0);
    put32(terminations, 120);
    reply([&](const Bytes& r) { return answer(r[1], 0, terminations); });
    // Unlike the clock query, a null array is a success here even with a capacity of 0. Given a
    // real array, the capacity is checked as usual.
    count = 0;
    EXPECT_EQ(m_bus->supportedTermination(nullptr, &count), 0);
    EXPECT_EQ(count, 2u);
    count = 1;
    EXPECT_EQ(m_bus->supportedTermination(values, &count), ZIRVO_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 2u);
    count = 2;
    EXPECT_EQ(m_bus->supportedTermination(values, &count), 0);
    EXPECT_EQ(values[1], 120u);
    EXPECT_EQ(m_bus->supportedTermination(values, nullptr), ZIRVO_ERR_PARAM);

    // Filters: entries of two values, the filter word.
    Bytes filters;
    // In this answer the count and the filter word are both u16, and each entry is a pair of u16
    // values. The capacity counts entries, so 2 entries need room for 4 values.
    put16(filters, 2);
    put16(filters, 0x000F);
    for (uint16_t v : {0, 32, 1, 16}) {
        put16(filters, v);
    }
    reply([&](const Bytes& r) { return answer(r[1], 0, filters); });
    uint16_t word = 0;
    uint16_t entries[4] = {};
    count = 1;
    EXPECT_EQ(m_bus->supportedFilters(&word, entries, &count), ZIRVO_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 2u);
    count = 2;
    EXPECT_EQ(m_bus->supportedFilters(&word, entries, &count), 0);
    EXPECT_EQ(word, 0x000F);
    EXPECT_EQ((std::vector<uint16_t>(entries, entries + 4)), (std::vector<uint16_t>{0, 32, 1, 16}));

    // A refused list query gives 6 and a count of 0.
    reply([](const Bytes& r) { return answer(r[1], 1); });
    count = 3;
    EXPECT_EQ(m_bus->supportedClock(values, &count), ZIRVO_ERR_COMM);
    EXPECT_EQ(count, 0u);
    // A list longer than the answer holds is 255 with count 0.
    reply([](const Bytes& r) { return answer(r[1], 0, u32(1000)); });
    // The answer announces 1000 entries and holds none of them. The announced number must not
    // reach the caller, who might size a buffer by it.
    count = 3;
    EXPECT_EQ(m_bus->supportedClock(values, &count), 255);
    EXPECT_EQ(count, 0u);
}

TEST_P(CanBusTest, SupportedTerminationLogsTheAnswer)
{
    zirvotest::DebugCapture capture;
    reply([](const Bytes& r) { return answer(r[1], 0, u32(0)); });
    uint32_t count = 0;
    m_bus->supportedTermination(nullptr, &count);
    EXPECT_TRUE(capture.contains("CanBus::supportedTermination:318 "));
}

TEST_P(CanBusTest, SupportedTerminationLogLineIsExact)
{
    // The capture has to exist before the call whose output it collects.
    zirvotest::DebugCapture capture;
    reply([](const Bytes& r) { return answer(r[1], 0, u32(0)); });
    uint32_t count = 0;
    m_bus->supportedTermination(nullptr, &count);
    // The whole line: function, line 318, the answer as hex text (each byte
    // "0xNN ", so it ends in a blank), the blank after the message part,
    // " - ", the thread id: three blanks before the dash.
    const std::string expected = "CanBus::supportedTermination:318 0x04 0x1B 0x00 0x00 0x00 0x00 0x00 0x00   - " + std::to_string(static_cast<long long>(::gettid())) + "\n";
    bool found = false;
    // The match is looked for among all captured lines, so other debug output does not disturb it,
    // but the line itself must agree to the last character.
    for (const std::string& line : capture.lines()) {
        found = found || line == expected;
    }
    EXPECT_TRUE(found) << expected;
}

TEST_P(CanBusTest, FramesGoOutWithTheirRecords)
{
    reply([](const Bytes& r) { return answer(r[1]); });
    CanFrame frame;
    frame.setId(ZIRVO_CAN_Id{1, 0x12345678});
    frame.setFDF(1, 0, 1);
    const uint8_t data[3] = {0xDE, 0xAD, 0x01};
    frame.setData(data, 3);
    mark();
    EXPECT_EQ(m_bus->sendFrame(frame), 0);
    Bytes expected = header(32);
    // After the bus come the id with its low byte first, 0x12345678 as 78 56 34 12, then two flag
    // bytes, the length 3 as a u16 and the three data bytes.
    expected.insert(expected.end(), {1, 0, 0, 0, 0x78, 0x56, 0x34, 0x12, 0x2D, 0, 3, 0, 0xDE, 0xAD, 0x01});
    EXPECT_EQ(sent()[0], expected);

    mark();
    EXPECT_EQ(m_bus->sendPeriodic(frame, 3, 1, 100), 0);
    Bytes periodic = header(34);
    // The periodic request puts its own arguments 3, 1 and 100 before the frame. From the id on,
    // the bytes are the same as in the single send.
    periodic.insert(periodic.end(), {1, 3, 1, 0, 100, 0, 0, 0, 0x78, 0x56, 0x34, 0x12, 0x2D, 0, 3, 0, 0xDE, 0xAD, 0x01});
    EXPECT_EQ(sent()[0], periodic);

    reply([](const Bytes& r) { return answer(r[1], 1); });
    EXPECT_EQ(m_bus->sendFrame(frame), ZIRVO_ERR_BUS_STATUS_1);
}

// ---- callbacks ----

struct Calls {
    // The number of the callback that ran and the context it got, in the order of the calls.
    std::vector<std::pair<int, void*>> seen;
};

// Points to a local of the running test. The callbacks use it unchecked, so it has to be set
// before the first delivery.
Calls* g_calls = nullptr;

void first(void*, void* context)
{
    g_calls->seen.emplace_back(1, context);
}

void second(void*, void* context)
{
    g_calls->seen.emplace_back(2, context);
}

TEST_P(CanBusTest, CallbacksRunInOrderAndDeregisterTheLatest)
{
    Calls calls;
    g_calls = &calls;
    int a = 0, b = 0, c = 0;
    EXPECT_EQ(m_bus->registerCallback(&first, &a), 0);
    EXPECT_EQ(m_bus->registerCallback(&second, &b), 0);
    // Registering `first` again makes a second entry with its own context. The removal below goes
    // by function alone and takes the newer one, so `&c` disappears and `&a` keeps its place ahead
    // of `&b`.
    EXPECT_EQ(m_bus->registerCallback(&first, &c), 0);
    EXPECT_EQ(m_bus->registerCallback(nullptr, &c), 0); // not stored
    CanFrameEvent event;
    m_bus->handleEvent(&event);
    EXPECT_EQ(calls.seen, (std::vector<std::pair<int, void*>>{{1, &a}, {2, &b}, {1, &c}}));

    calls.seen.clear();
    EXPECT_EQ(m_bus->deregisterCallback(&first), 0);  // the later one
    EXPECT_EQ(m_bus->deregisterCallback(nullptr), 0); // nothing matches
    m_bus->handleEvent(&event);
    EXPECT_EQ(calls.seen, (std::vector<std::pair<int, void*>>{{1, &a}, {2, &b}}));

    // deactivate(true) drops them all, even when the service refuses.
    reply([](const Bytes& r) { return answer(r[1], 2); });
    // The code reports the refusal by the card, yet the callbacks are gone: whoever asked for
    // their removal may rely on it whatever the result is.
    EXPECT_EQ(m_bus->deactivate(true), ZIRVO_ERR_PARAM);
    calls.seen.clear();
    m_bus->handleEvent(&event);
    EXPECT_TRUE(calls.seen.empty());
    g_calls = nullptr;
}

struct SelfRemoving {
    CanBus* bus = nullptr;
    int calls = 0;
    static void callback(void*, void* context)
    {
        auto* self = static_cast<SelfRemoving*>(context);
        ++self->calls;
        // This runs inside `handleEvent`, on the delivering thread. A removal that waited for the
        // running delivery here would wait for itself and never return.
        self->bus->deregisterCallback(&SelfRemoving::callback);
    }
};

TEST_P(CanBusTest, CallbackMayRemoveItselfDuringDelivery)
{
    SelfRemoving self;
    self.bus = m_bus;
    Calls calls;
    g_calls = &calls;
    m_bus->registerCallback(&SelfRemoving::callback, &self);
    // Registered after the self-removing entry, so it is still ahead in the walk when that entry
    // disappears. It must see both events, the first one included.
    m_bus->registerCallback(&second, nullptr);
    CanFrameEvent event;
    m_bus->handleEvent(&event);
    m_bus->handleEvent(&event);
    EXPECT_EQ(self.calls, 1);
    EXPECT_EQ(calls.seen.size(), 2u); // the walk in progress went on
    g_calls = nullptr;
}

std::atomic<int> g_delivered{0};

void countDelivery(void*, void*)
{
    g_delivered.fetch_add(1);
}

TEST_P(CanBusTest, RegistrationRacesNoDelivery)
{
    // Deliveries on one thread while another registers, deregisters and
    // clears: the sanitizer builds catch any unguarded access.
    reply([](const Bytes& r) { return answer(r[1]); });
    g_delivered = 0;
    std::atomic<bool> stop{false};
    std::thread events([&] {
        CanFrameEvent event;
        while (!stop.load()) {
            m_bus->handleEvent(&event);
        }
    });
    // Registration happens in each round and removal in every third, so the list grows and shrinks
    // under the running deliveries. Rounds 0, 500, 1000 and 1500 also empty it through
    // `deactivate(true)`.
    for (int i = 0; i < 2000; ++i) {
        m_bus->registerCallback(&countDelivery, nullptr);
        if (i % 3 == 0) {
            m_bus->deregisterCallback(&countDelivery);
        }
        if (i % 500 == 0) {
            m_bus->deactivate(true);
        }
    }
    // Makes sure that an entry is registered while the test waits for a delivery, however the
    // threads were scheduled during the loop.
    m_bus->registerCallback(&countDelivery, nullptr);
    ASSERT_TRUE(zirvotest::waitFor([] { return g_delivered.load() > 0; }));
    stop = true;
    events.join();
}

struct Blocking {
    // The event thread sets `entered` once it is inside the callback and then spins on `release`.
    // `finished` is its last access to the object, which lives on the stack of the test.
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    static void callback(void*, void* context)
    {
        auto* self = static_cast<Blocking*>(context);
        self->entered = true;
        while (!self->release.load()) {
            std::this_thread::yield();
        }
        self->finished = true;
    }
};

TEST_P(CanBusTest, RemovalFromAnotherThreadWaitsForTheDeliveryInProgress)
{
    reply([](const Bytes& r) { return answer(r[1]); });
    // Both ways of removing a callback have to give the same guarantee. Each round uses a fresh
    // `Blocking` object, so the entry of the first round must be gone before the second starts.
    for (bool viaDeactivate : {false, true}) {
        Blocking blocking;
        m_bus->registerCallback(&Blocking::callback, &blocking);
        std::thread events([&] {
            CanFrameEvent event;
            m_bus->handleEvent(&event);
        });
        ASSERT_TRUE(zirvotest::waitFor([&] { return blocking.entered.load(); }));
        // Tells that the remover is about to call the removal. Whether the release comes before or
        // during that call, the removal may return only after the callback has finished.
        std::atomic<bool> removing{false};
        bool finishedWhenReturned = false;
        std::thread remover([&] {
            removing = true;
            if (viaDeactivate) {
                m_bus->deactivate(true);
            } else {
                m_bus->deregisterCallback(&Blocking::callback);
            }
            finishedWhenReturned = blocking.finished.load();
        });
        ASSERT_TRUE(zirvotest::waitFor([&] { return removing.load(); }));
        // Comes before the joins, since the event thread leaves the callback only after the
        // release and the remover waits for that.
        blocking.release = true;
        remover.join();
        events.join();
        // The callback's context may be freed once the removal returned.
        EXPECT_TRUE(finishedWhenReturned) << viaDeactivate;
        EXPECT_EQ(m_bus->callbacks().size(), 0u);
    }
}

TEST(CanBusNoProtocol, UnknownCardProtocolGivesNoAnswer)
{
    // Declared before the bus, which holds a pointer to it, so it is destroyed after the bus.
    docantest::ScriptedCardClient client(9, 1, 0); // no protocol objects
    CanBus bus(0, &client, nullptr);
    EXPECT_EQ(bus.setSpeed(1), 255);
    EXPECT_EQ(bus.speed(), 0u);
    // Adding still gives 0 because the filter is kept on this side. It also matters for the next
    // line: clearing an empty table sends nothing and gives 0, so without this entry the 255 would
    // not appear.
    EXPECT_EQ(bus.addFilter(1, 0, 0, 0, 0), 0);
    EXPECT_EQ(bus.clearFilters(), 255);
    EXPECT_TRUE(client.requests.empty());
}

} // namespace
