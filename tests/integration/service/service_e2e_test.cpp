// End-to-end: the real velmorad driven over its sockets by a raw client.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "childoutput.h"
#include "rawclient.h"
#include "velmorad_process.h"

using namespace servicetest;
using zirvotest::VelmoradProcess;

namespace {

// Card pipe names are "io.zirvo." plus the product number and the serial number run together, so
// product "OLD" with serial "7" is served at "io.zirvo.OLD7". The events pipe has the same name
// with ".events" appended.
const std::string kCard = "io.zirvo.ZV-4100000123";
const std::string kMaster = "io.zirvo.muxdll.service";

// Master message with string fields.
Bytes masterMsg(uint16_t version, uint16_t command, std::initializer_list<std::string> strings = {})
{
    // The first two bytes hold the place of the total length, which is known only once the strings
    // are in. Version and command follow as little-endian words, so the strings start at offset 6.
    Bytes b = bytes({0, 0, version & 0xFF, version >> 8, command & 0xFF, command >> 8});
    for (const auto& s : strings) {
        // A non-empty string's length counts its closing NUL: "ZV-9" goes out as 5, 0, the four
        // characters, 0. An empty string is just the length 0, with no NUL behind it.
        const size_t l = s.empty() ? 0 : s.size() + 1;
        b.push_back(static_cast<uint8_t>(l));
        b.push_back(static_cast<uint8_t>(l >> 8));
        b.insert(b.end(), s.begin(), s.end());
        if (l) {
            b.push_back(0);
        }
    }
    // The length covers the whole message, its own two bytes included: masterMsg(2, 1) has no
    // strings and starts with 6, 0.
    b[0] = static_cast<uint8_t>(b.size());
    b[1] = static_cast<uint8_t>(b.size() >> 8);
    return b;
}

// Connects to the master command pipe and agrees `version`.
RawClient masterClient(const VelmoradProcess& service, uint16_t version)
{
    // The four steps must stay in this order: greeting, offer (lowest version 1, highest 2),
    // choice, echo of the choice. EXPECT is used because ASSERT cannot return from a function with
    // a result, so a failed handshake is recorded and the client is still handed back. Returning
    // it passes on the descriptor; RawClient cannot be copied.
    RawClient c(service.pipe(kMaster));
    EXPECT_TRUE(c.send(bytes({0x57, 0x19})));
    EXPECT_EQ(c.read(6), bytes({0x57, 0x19, 1, 0, 2, 0}));
    EXPECT_TRUE(c.send(bytes({0x57, 0x19, version, 0})));
    EXPECT_EQ(c.read(4), bytes({0x57, 0x19, version, 0}));
    return c;
}

// The status word sits at offset 2 of the answer, where a request carries its version word. A
// short or missing answer gives 0xFFFF, so a timeout cannot pass for success, which is 0.
uint16_t status(const Bytes& answer)
{
    return answer.size() >= 4 ? u16At(answer, 2) : 0xFFFF;
}

// A card event split into its header fields and body.
struct Event {
    uint8_t family = 0;
    uint8_t type = 0;
    uint64_t timestamp = 0;
    Bytes body;
};

// Takes the next message off the connection, whatever its type, so a test must read events in the
// order they are sent. Protocol 3 has a 64-bit timestamp and its body starts at offset 12; for the
// older protocols the timestamp is 32 bits and the body starts at offset 8. When nothing usable
// arrives the test is marked failed and an Event with zero fields and an empty body comes back.
Event readEvent(RawClient& c, int cardProtocol = 3)
{
    const Bytes m = c.readMessage();
    Event e;
    const size_t header = cardProtocol == 3 ? 12 : 8;
    if (m.size() < header) {
        ADD_FAILURE() << "no event arrived";
        return e;
    }
    e.family = m[2];
    e.type = m[3];
    e.timestamp = u32At(m, 4);
    if (header == 12) {
        e.timestamp |= static_cast<uint64_t>(u32At(m, 8)) << 32;
    }
    e.body.assign(m.begin() + static_cast<std::ptrdiff_t>(header), m.end());
    return e;
}

// The frame record of a type-1/2 event: id, bus, 0, flags, length, data.
Bytes frameBody(uint32_t id, int bus, int flags, const Bytes& data)
{
    // Flags and length are one byte each here, while sendFrame() writes them as two.
    // frameBody(0x123, 1, 0x20, {7}) gives 23 01 00 00, 01, 00, 20, 01, 07: eight bytes and then
    // the data.
    Bytes b;
    le32(b, id);
    b.push_back(static_cast<uint8_t>(bus));
    b.push_back(0);
    b.push_back(static_cast<uint8_t>(flags));
    b.push_back(static_cast<uint8_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// Fixture: the default device with its command and events pipes open.
class CardTest : public ::testing::Test {
protected:
    // The events pipe is opened before a test activates a bus, so that the bus-state event
    // activate() waits for has a reader.
    void SetUp() override
    {
        ASSERT_TRUE(card.connect(service.pipe(kCard)));
        ASSERT_TRUE(events.connect(service.pipe(kCard + ".events")));
    }

    // answerPayload counts the bytes behind the 4-byte header. If it is too small, the rest of the
    // answer stays buffered and is taken for the start of the next one; if it is too large, the
    // read waits out its bound of ten seconds.
    Bytes exchange(const Bytes& request, size_t answerPayload)
    {
        EXPECT_TRUE(card.send(request));
        return card.readCardAnswer(answerPayload);
    }

    uint16_t exchangeStatus(const Bytes& request) { return status(exchange(request, 0)); }

    // Activates a bus and consumes its bus-state event.
    void activate(int bus)
    {
        // The bus-state event (type 5) is taken off here so that the next readEvent() sees what
        // the test itself causes. Events still unread from earlier steps would be mistaken for it.
        // A failed ASSERT leaves this helper but not the calling test.
        ASSERT_EQ(exchangeStatus(req(4, 1, {bus})), 0);
        const Event e = readEvent(events);
        ASSERT_EQ(e.type, 5);
        ASSERT_EQ(e.body[0], bus);
    }

    // Declared before the clients and therefore destroyed after them: both connections are closed
    // before the service object goes away.
    VelmoradProcess service;
    RawClient card;
    RawClient events;
};

} // namespace

// ---------------------------------------------------------------- master channel

TEST(ServiceMaster, HandshakeAgreesOfferedVersionsAndRefusesOthers)
{
    VelmoradProcess service;
    struct Case {
        Bytes first;  // what the client sends first
        Bytes choice; // then
        Bytes answer; // last answer expected (empty: none)
        bool closes;  // the service closes the connection afterwards
    };
    // The offer is versions 1 to 2. Choosing 3 is answered with version 0 and then closed; a wrong
    // first word, in either the choice or the greeting, is closed without an answer.
    const Case cases[] = {
        {bytes({0x57, 0x19}), bytes({0x57, 0x19, 2, 0}), bytes({0x57, 0x19, 2, 0}), false},
        {bytes({0x57, 0x19}), bytes({0x57, 0x19, 1, 0}), bytes({0x57, 0x19, 1, 0}), false},
        {bytes({0x57, 0x19}), bytes({0x57, 0x19, 3, 0}), bytes({0x57, 0x19, 0, 0}), true},
        {bytes({0x57, 0x19}), bytes({0x12, 0x34, 2, 0}), {}, true},
        {bytes({0x19, 0x57}), {}, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.first) + testing::PrintToString(c.choice));
        RawClient m(service.pipe(kMaster));
        ASSERT_TRUE(m.send(c.first));
        if (!c.choice.empty()) {
            EXPECT_EQ(m.read(6), bytes({0x57, 0x19, 1, 0, 2, 0}));
            ASSERT_TRUE(m.send(c.choice));
        }
        if (!c.answer.empty()) {
            EXPECT_EQ(m.read(4), c.answer);
        }
        if (c.closes) {
            EXPECT_TRUE(m.closedByPeer());
        } else {
            // On a connection that stays open, command 1 shows that the agreed version is in
            // force: the reply carries that version in bytes 2 and 3.
            ASSERT_TRUE(m.send(masterMsg(c.answer[2], 1)));
            EXPECT_EQ(m.readMessage(), bytes({8, 0, c.answer[2], 0, 1, 0, 1, 0}));
        }
    }
}

// With the range narrowed to 1..1 the offer names 1 twice, and version 2, which the default
// configuration accepts, is refused with version 0.
TEST(ServiceMaster, OffersTheConfiguredVersions)
{
    VelmoradProcess service(R"({"masterVersions": {"lowest": 1, "highest": 1}})");
    RawClient m(service.pipe(kMaster));
    ASSERT_TRUE(m.send(bytes({0x57, 0x19})));
    EXPECT_EQ(m.read(6), bytes({0x57, 0x19, 1, 0, 1, 0}));
    ASSERT_TRUE(m.send(bytes({0x57, 0x19, 2, 0})));
    EXPECT_EQ(m.read(4), bytes({0x57, 0x19, 0, 0}));
}

// Two connections to one service, agreed on different versions, are asked side by side, so the
// version must be kept per connection and must shape the replies.
TEST(ServiceMaster, AnswersEveryCommand)
{
    VelmoradProcess service;
    RawClient v2 = masterClient(service, 2);
    RawClient v1 = masterClient(service, 1);

    // The default device's record, version 2 form.
    Bytes record = masterMsg(2, 0, {"ZV-4100 virtual CAN FD interface", "ZV-4100", "000123", "1.0.0"});
    // masterMsg() is used here just to encode the four strings. Its 6-byte header is cut off,
    // which leaves the bare start of a device record.
    record.erase(record.begin(), record.begin() + 6);
    const Bytes numbers = bytes({1, 3, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0});
    record.insert(record.end(), numbers.begin(), numbers.end());
    // Copied before the last string is added, because version 1 records end with the numbers.
    // Version 2 adds "10" as 3, 0, '1', '0', 0.
    const Bytes recordV1 = record;
    record.insert(record.end(), {3, 0, '1', '0', 0});

    auto ask = [](RawClient& c, const Bytes& request) {
        EXPECT_TRUE(c.send(request));
        return c.readMessage();
    };
    // Drops length, version and command; the message must hold at least those six bytes.
    auto payloadOf = [](const Bytes& m) { return Bytes(m.begin() + 6, m.end()); };

    EXPECT_EQ(ask(v2, masterMsg(2, 1)), bytes({8, 0, 2, 0, 1, 0, 1, 0}));

    // The list reply is a 16-bit count, here 1, followed by the records one after another.
    Bytes list = bytes({1, 0});
    list.insert(list.end(), record.begin(), record.end());
    EXPECT_EQ(payloadOf(ask(v2, masterMsg(2, 4))), list);
    Bytes listV1 = bytes({1, 0});
    listV1.insert(listV1.end(), recordV1.begin(), recordV1.end());
    EXPECT_EQ(payloadOf(ask(v1, masterMsg(1, 4))), listV1);

    EXPECT_EQ(payloadOf(ask(v2, masterMsg(2, 2, {"ZV-4100", "000123"}))), record);
    // A device that is not found is answered with the bare 6-byte header, not with an error code.
    // Commands 5 and 12 do the same.
    EXPECT_EQ(ask(v2, masterMsg(2, 2, {"ZV-4100", "999"})), bytes({6, 0, 2, 0, 2, 0}));

    EXPECT_EQ(ask(v2, masterMsg(2, 5, {"ZV-4100", "000123"})), bytes({12, 0, 2, 0, 5, 0, 0x56, 0x7A, 0, 0x41, 0, 1}));
    EXPECT_EQ(ask(v2, masterMsg(2, 5, {"nope", "1"})).size(), 6u);
    EXPECT_EQ(ask(v2, masterMsg(2, 8)), bytes({10, 0, 2, 0, 8, 0, 0, 0, 0, 1}));
    EXPECT_EQ(ask(v2, masterMsg(2, 9)), bytes({6, 0, 2, 0, 9, 0}));

    Bytes name = masterMsg(2, 11, {"ZV-4100 bench 000123"});
    EXPECT_EQ(ask(v2, masterMsg(2, 11, {"ZV-4100", "000123"})), name);
    // Command 11 differs from the other lookups: an unknown device gives an empty string, so the
    // reply is 8 bytes long with a zero length word as its payload.
    EXPECT_EQ(ask(v2, masterMsg(2, 11, {"nope", "1"})), bytes({8, 0, 2, 0, 11, 0, 0, 0}));

    EXPECT_EQ(payloadOf(ask(v2, masterMsg(2, 12, {"zv-ZV-4100-000123"}))), record);
    EXPECT_EQ(ask(v2, masterMsg(2, 12, {"unknown"})), bytes({6, 0, 2, 0, 12, 0}));
    // The same name that version 2 resolves just above gives a bare header on the version 1
    // connection, as an unknown command does.
    EXPECT_EQ(ask(v1, masterMsg(1, 12, {"zv-ZV-4100-000123"})), bytes({6, 0, 1, 0, 12, 0}));
    EXPECT_EQ(ask(v2, masterMsg(2, 77)), bytes({6, 0, 2, 0, 77, 0}));
}

TEST(ServiceMaster, PlugAndUnplugReachRegisteredEventsConnections)
{
    VelmoradProcess service;
    RawClient unregistered(service.pipe(kMaster + ".events"));
    RawClient v2(service.pipe(kMaster + ".events"));
    RawClient v1(service.pipe(kMaster + ".events"));
    // On an events connection the choice is sent at once, without greeting or offer. Nothing is
    // sent back for it: the first message read below is already the plug event.
    ASSERT_TRUE(v2.send(bytes({0x57, 0x19, 2, 0})));
    ASSERT_TRUE(v1.send(bytes({0x57, 0x19, 1, 0})));
    // The registrations are read before the control command: the service
    // handles one connection's bytes in arrival order, and the control
    // round trip below happens after both sends.
    ASSERT_EQ(service.control("list"), "ok 1 ZV-4100/000123/3");

    ASSERT_EQ(service.control("plug ZV-9 42 1"), "ok plugged ZV-9 42");
    // Version 2 events carry a third string behind product and serial; version 1 events stop after
    // the serial.
    EXPECT_EQ(v2.readMessage(), masterMsg(2, 6, {"ZV-9", "42", "10"}));
    EXPECT_EQ(v1.readMessage(), masterMsg(1, 6, {"ZV-9", "42"}));
    EXPECT_EQ(service.control("list"), "ok 2 ZV-4100/000123/3 ZV-9/42/1");

    ASSERT_EQ(service.control("event10 ZV-9 42"), "ok");
    EXPECT_EQ(v2.readMessage(), masterMsg(2, 10, {"ZV-9", "42", "10"}));

    EXPECT_EQ(v1.readMessage(), masterMsg(1, 10, {"ZV-9", "42"}));

    ASSERT_EQ(service.control("unplug ZV-9 42"), "ok");
    EXPECT_EQ(v2.readMessage(), masterMsg(2, 7, {"ZV-9", "42", "10"}));
    EXPECT_EQ(v1.readMessage(), masterMsg(1, 7, {"ZV-9", "42"}));
    EXPECT_EQ(service.control("list"), "ok 1 ZV-4100/000123/3");
    // Events are written to every connection in the same step, so by now an
    // unregistered connection would hold them already.
    EXPECT_TRUE(unregistered.quietFor(std::chrono::milliseconds(0)));

    // Plugged again, the device comes back as it was; a JSON object
    // describes a whole device.
    ASSERT_EQ(service.control("plug ZV-9 42"), "ok plugged ZV-9 42");
    EXPECT_EQ(v2.readMessage(), masterMsg(2, 6, {"ZV-9", "42", "10"}));
    // The value of "text5" is what version 2 events carry as their third string, in place of the
    // "10" seen for the devices plugged by words.
    ASSERT_EQ(service.control(R"(plug {"productNumber": "J", "serialNumber": "1", "cardProtocol": 2, "text5": "x"})"),
              "ok plugged J 1");
    EXPECT_EQ(v2.readMessage(), masterMsg(2, 6, {"J", "1", "x"}));
    // ZV-9 is listed with protocol 1 again although the second plug command did not give one. J
    // shows the protocol 2 from its JSON object.
    EXPECT_EQ(service.control("list"), "ok 3 ZV-4100/000123/3 ZV-9/42/1 J/1/2");
    // rfind(text, 0) looks at position 0 only, so a result of 0 means that the reply starts with
    // the text. A device already plugged is refused, and so is a product number with a slash, the
    // character that separates the fields in the list reply.
    EXPECT_EQ(service.control("plug J 1").rfind("error", 0), 0u);
    EXPECT_EQ(service.control("plug a/b 1").rfind("error", 0), 0u);
}

// ---------------------------------------------------------------- control socket

// A reply never carries a raw control character nor a huge echo, so the
// next command gets its own reply.
TEST(ServiceControl, RepliesAreOneLineWhateverTheyEcho)
{
    VelmoradProcess service;
    const std::string key = service.control(R"(plug {"productNumber": "A", "serialNumber": "1", "x\nok plugged": 1})");
    // The raw string holds the JSON escape for a newline, so the parsed key contains a real one.
    // The reply must show it as the four characters \x0A; sent raw, it would end the line early
    // and "ok plugged" would be read as the reply to the next command.
    EXPECT_EQ(key, "error device: unknown key \"x\\x0Aok plugged\"");
    EXPECT_EQ(service.control("list").rfind("ok ", 0), 0u) << "the next command got its own reply";
    std::string line(60000, 'w');
    line += "\x1b[2J";
    const std::string word = service.control(line);
    EXPECT_EQ(word.rfind("error unknown command www", 0), 0u) << word.substr(0, 80);
    // The 60000 characters must be cut for the echo. The escape byte stands at the very end of the
    // line, so it must not turn up in the reply either.
    EXPECT_LT(word.size(), 200u);
    EXPECT_EQ(word.find('\x1b'), std::string::npos);
}

// The help text is compared word for word and then also used as the list of commands to try, so a
// command added to the service needs its form added here.
TEST(ServiceControl, HelpListsEveryCommandAndEachOneIsServed)
{
    VelmoradProcess service;
    const std::string help = service.control("help");
    EXPECT_EQ(help,
              "ok commands: list | plug <product> <serial> [cardProtocol] | plug {json} | unplug <product> <serial> | "
              "event10 <product> <serial> | bus <product> <serial> <bus> | "
              "inject <product> <serial> <bus> <id> [hexdata|-] [ext] [fd] [brs] | "
              "buserror <product> <serial> <bus> <code> | chipstate <product> <serial> <bus> <0|1|2> | "
              "docan <product> <serial> <lc> [wait|overflow <count>] | "
              "flood <product> <serial> <bus> <count> [length] | "
              "replay <file> <network> [--loop] [--speed <factor>] | replay stop <network> | "
              "record <network> <file> | record stop <network> | delay <target> <ms> [count] | "
              "drop <target> [count] | garbage <target> [count] | wrongcmd <target> [count] | close <target> | "
              "raw <target> <hex> | ecu load <product> <serial> <file>|{json} | ecu unload <product> <serial> <name> | "
              "ecu show <product> <serial> [name] | ecu fault <product> <serial> <name> {json}|clear | "
              "ecu memory <product> <serial> <name> <address> <length> | "
              "counters | quit   (target: master | <product> <serial>)");
    EXPECT_EQ(service.control("help me"), help);
    EXPECT_EQ(service.control("   "), "error empty command");
    EXPECT_EQ(service.control("frobnicate 1 2"), "error unknown command frobnicate");

    // Every command the help names is served (quit aside, which would end
    // the service), with or without its arguments.
    const std::string list = help.substr(help.find(':') + 1, help.find("   (") - help.find(':') - 1);
    size_t at = 0;
    while (at < list.size()) {
        // Forms are split at a bar with spaces around it, so alternatives such as <0|1|2> stay in
        // one piece. The last form has no bar behind it: end becomes the list's size, and stepping
        // three further ends the loop.
        const size_t end = std::min(list.find(" | ", at), list.size());
        const std::string form = list.substr(at, end - at);
        at = end + 3;
        const size_t first = form.find_first_not_of(' ');
        // Just the first word is sent, so "replay stop" and "ecu show" are tried as "replay" and
        // "ecu". A complaint about missing arguments passes; the reply must merely not call the
        // command unknown.
        const std::string name = form.substr(first, form.find(' ', first) - first);
        if (name != "quit") {
            EXPECT_EQ(service.control(name).rfind("error unknown command", 0), std::string::npos) << name;
        }
    }
}

// ---------------------------------------------------------------- card channel

TEST_F(CardTest, CountsAndSettingsRoundTrip)
{
    // Command 0 of a family asks how many units the device has: 2 CAN buses, 8 DoCAN logical
    // channels and 1 PROP bus. The index limits in the status table below follow from these
    // counts.
    EXPECT_EQ(exchange(req(4, 0), 1), bytes({4, 0, 0, 0, 2}));
    EXPECT_EQ(exchange(req(6, 0), 1), bytes({6, 0, 0, 0, 8}));
    EXPECT_EQ(exchange(req(14, 0), 1), bytes({14, 0, 0, 0, 1}));

    // speed 250000 = 90 D0 03 00
    EXPECT_EQ(exchangeStatus(req(4, 4, {1, 0x50, 0xAC, 0x00, 0x90, 0xD0, 0x03, 0x00})), 0);
    EXPECT_EQ(exchange(req(4, 5, {1}), 5), bytes({4, 5, 0, 0, 0x90, 0xD0, 0x03, 0x00, 0}));
    // Bus 0 still reads 0x0007A120 = 500000, so the speed set on bus 1 belongs to that bus alone.
    EXPECT_EQ(exchange(req(4, 5, {0}), 5), bytes({4, 5, 0, 0, 0x20, 0xA1, 0x07, 0x00, 0}));
    // expert timing: prescaler 10, segments 13 and 2, sjw 2 at 80 MHz = 500 kbit/s
    EXPECT_EQ(exchangeStatus(req(4, 8, {1, 0xCA, 10, 0, 13, 0, 2, 0, 2, 0})), 0);
    EXPECT_EQ(exchange(req(4, 9, {1}), 8), bytes({4, 9, 0, 0, 10, 0, 13, 0, 2, 0, 2, 0}));
    // The speed read back follows from the timing: 80 MHz / (10 * (1 + 13 + 2)) = 500000, the 1
    // being the fixed sync segment. It replaces the 250000 set before.
    EXPECT_EQ(exchange(req(4, 5, {1}), 5), bytes({4, 5, 0, 0, 0x20, 0xA1, 0x07, 0x00, 0}));

    EXPECT_EQ(exchangeStatus(req(4, 25, {0, 2})), 0);
    EXPECT_EQ(exchange(req(4, 26, {0}), 1), bytes({4, 26, 0, 0, 2}));
    EXPECT_EQ(exchangeStatus(req(4, 22, {0, 1})), 0);
    EXPECT_EQ(exchange(req(4, 23, {0}), 1), bytes({4, 23, 0, 0, 1}));
    EXPECT_EQ(exchangeStatus(req(4, 18, {0, 1, 3, 0})), 0);
    EXPECT_EQ(exchange(req(4, 19, {0, 1}), 2), bytes({4, 19, 0, 0, 3, 0}));
    // The count of 3 was set for filter type 1; type 0 on the same bus must still read 0.
    EXPECT_EQ(exchange(req(4, 19, {0, 0}), 2), bytes({4, 19, 0, 0, 0, 0}));
    EXPECT_EQ(exchangeStatus(req(4, 28, {0, 0xCA, 0xFE, 0xCA, 0, 0, 0, 0})), 0);
    EXPECT_EQ(exchange(req(4, 29, {0}), 4), bytes({4, 29, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(exchange(req(4, 27, {0}), 12), bytes({4, 27, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 120, 0, 0, 0}));

    // DoCAN settings are kept per logical channel.
    EXPECT_EQ(exchangeStatus(req(6, 12, {3, 2, 0x05})), 0);
    EXPECT_EQ(exchange(req(6, 13, {3, 2}), 1), bytes({6, 13, 0, 0, 5}));
    EXPECT_EQ(exchange(req(6, 13, {4, 2}), 1), bytes({6, 13, 0, 0, 0}));
    EXPECT_EQ(exchangeStatus(req(6, 10, {1, 0xDA, 0xFA, 0xDA, 1, 0, 2, 0, 3, 0, 4, 0})), 0);
    EXPECT_EQ(exchange(req(6, 11, {1}), 8), bytes({6, 11, 0, 0, 1, 0, 2, 0, 3, 0, 4, 0}));
    EXPECT_EQ(exchangeStatus(req(6, 8, {2, 1, 0x03, 0xCC, 0x41, 0x07, 0, 0, 0x49, 0x07, 0, 0, 0, 0, 0, 0})), 0);
    // The answer is no echo of the request: the 0x03 comes before the 1, the 0xCC byte reads 0,
    // and the payload is 14 bytes where the request had 16.
    EXPECT_EQ(exchange(req(6, 9, {2}), 14),
              bytes({6, 9, 0, 0, 2, 0x03, 1, 0, 0x41, 0x07, 0, 0, 0x49, 0x07, 0, 0, 0, 0}));
    EXPECT_EQ(exchangeStatus(req(6, 1, {1})), 0);
    EXPECT_EQ(exchange(req(6, 3, {1}), 1), bytes({6, 3, 0, 0, 2}));

    // PROP bus: activate, state, a command with its deterministic answer.
    EXPECT_EQ(exchangeStatus(req(14, 1, {0})), 0);
    EXPECT_EQ(exchange(req(14, 3, {0}), 1), bytes({14, 3, 0, 0, 2}));
    // The answer repeats the length 3 and the data, with the first byte raised by 0x40: 0x10
    // becomes 0x50. Eight bytes of fields and three of data make the payload of 11.
    EXPECT_EQ(exchange(req(14, 4, {0, 0, 0, 0, 3, 0, 0, 0, 0x10, 0x20, 0x30}), 11),
              bytes({14, 4, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0x50, 0x20, 0x30}));
    EXPECT_EQ(exchangeStatus(req(10, 0, {0, 0, 0, 0, 1, 0, 0, 0})), 0);
}

TEST_F(CardTest, StatusWordsFollowTheTable)
{
    struct Case {
        const char* what;
        Bytes request;
        uint16_t status;
    };
    // No bus is activated in this test, which the rows on inactive buses depend on. Status 2
    // answers an index or value out of range; status 1 answers a request that the present state
    // does not allow, and also the overlong classic frame.
    const Case cases[] = {
        {"speed 0", req(4, 4, {0, 0x50, 0xAC, 0, 0, 0, 0, 0}), 2},
        {"bus index beyond the device", req(4, 5, {7}), 2},
        {"unknown mode", req(4, 25, {0, 3}), 2},
        {"filter slot beyond the announced count", req(4, 20, {0, 0x05, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 2},
        {"filter count beyond the slots", req(4, 18, {0, 0, 33, 0}), 2},
        {"unsupported clock", req(4, 15, {0, 0xCA, 0xFE, 0xCA, 1, 0, 0, 0}), 2},
        {"classic frame longer than 8", sendFrame(0, 0x10, 0x20, Bytes(9, 1)), 1},
        {"send on an inactive bus", sendFrame(0, 0x10, 0x20, {1}), 1},
        {"state of an inactive bus", req(4, 30, {0}), 1},
        {"periodic slot beyond the slots", req(4, 34, {0, 16, 1, 0, 10, 0, 0, 0, 1, 0, 0, 0, 0x20, 0, 0, 0}), 2},
        {"DoCAN send of no bytes", req(6, 4, {0, 0xDE, 0xFE, 0xCA, 0, 0, 0, 0}), 2},
        {"DoCAN send on a logical channel not set up", req(6, 4, {0, 0xDE, 0xFE, 0xCA, 1, 0, 0, 0, 0x3E}), 1},
        {"DoCAN send on a logical channel beyond the pool", req(6, 4, {8, 0xDE, 0xFE, 0xCA, 1, 0, 0, 0, 0x3E}), 2},
        {"DoCAN TxDL not a CAN FD length", req(6, 12, {0, 0, 9}), 2},
        {"PROP command on an inactive bus", req(14, 4, {0, 0, 0, 0, 0, 0, 0, 0}), 1},
        {"Ethernet port beyond the device", req(10, 0, {1, 0, 0, 0, 1, 0, 0, 0}), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes answer = exchange(c.request, 0);
        // A refused request gets the header alone, even where the successful answer has a payload.
        // Extra bytes would stay buffered and break the comparison in the next row.
        ASSERT_EQ(answer.size(), 4u);
        EXPECT_EQ(answer[0], c.request[0]);
        EXPECT_EQ(answer[1], c.request[1]);
        EXPECT_EQ(status(answer), c.status);
    }
    // An unknown command cannot be framed: it is answered "not supported"
    // and the connection keeps serving.
    EXPECT_EQ(exchange(req(4, 99, {0}), 0), bytes({4, 99, 3, 0}));
    EXPECT_EQ(exchange(req(9, 1), 0), bytes({9, 1, 3, 0}));
    // A normal request after the two refused ones shows that requests and answers are still in
    // step.
    EXPECT_EQ(exchange(req(4, 0), 1), bytes({4, 0, 0, 0, 2}));
}

TEST_F(CardTest, FrameCrossesTheWireWithConfirmation)
{
    activate(0);
    activate(1);
    const Bytes data = bytes({1, 2, 3, 4, 5, 6, 7, 8});
    ASSERT_EQ(exchangeStatus(sendFrame(0, 0x123, 0x20, data)), 0);
    // The receiver's event, then the sender's confirmation (protocol 3 carries
    // the data in both).
    Event rx = readEvent(events);
    EXPECT_EQ(rx.family, 5);
    EXPECT_EQ(rx.type, 2);
    // The event names the bus that saw the frame: 1 for the receiver here, 0 for the sender's
    // confirmation below.
    EXPECT_EQ(rx.body, frameBody(0x123, 1, 0x20, data));
    Event tx = readEvent(events);
    EXPECT_EQ(tx.type, 1);
    EXPECT_EQ(tx.body, frameBody(0x123, 0, 0x20, data));
    EXPECT_GE(tx.timestamp, rx.timestamp);

    // Extended CAN FD frame with bit-rate switch; the identifier is masked.
    const Bytes fd(12, 0xAB);
    ASSERT_EQ(exchangeStatus(sendFrame(1, 0xFFFFFFFF, 0x2D, fd)), 0);
    rx = readEvent(events);
    // This frame goes the other way, from bus 1 to bus 0. Of the 32 identifier bits sent, the 29
    // of an extended identifier remain: 0x1FFFFFFF.
    EXPECT_EQ(rx.body, frameBody(0x1FFFFFFF, 0, 0x2D, fd));
    tx = readEvent(events);
    EXPECT_EQ(tx.type, 1);
    EXPECT_GE(tx.timestamp, rx.timestamp);

    // Deactivation reports the bus state with the load the traffic made.
    ASSERT_EQ(exchangeStatus(req(4, 2, {0})), 0);
    const Event state = readEvent(events);
    EXPECT_EQ(state.type, 5);
    ASSERT_EQ(state.body.size(), 4u);
    EXPECT_EQ(state.body[0], 0);
    EXPECT_EQ(state.body[1], 3); // stopped
}

TEST_F(CardTest, FiltersKeepFramesFromTheReceiver)
{
    activate(0);
    activate(1);
    // Bus 1 takes only the standard identifier 0x100 (type 0: code and mask).
    ASSERT_EQ(exchangeStatus(req(4, 20, {1, 0x04, 0, 0, 0x00, 0x01, 0, 0, 0xFF, 0x07, 0, 0})), 0);
    // Puts one filter of type 0 in use on bus 1, the slot 0 written above with code 0x100 and mask
    // 0x7FF. 0x123 & 0x7FF is 0x123, not the code, so that frame is held back; 0x100 matches.
    ASSERT_EQ(exchangeStatus(req(4, 18, {1, 0, 1, 0})), 0);
    ASSERT_EQ(exchangeStatus(sendFrame(0, 0x123, 0x20, {1})), 0);
    ASSERT_EQ(exchangeStatus(sendFrame(0, 0x100, 0x20, {2})), 0);
    // 0x123 is confirmed to the sender but never reaches bus 1.
    Event e = readEvent(events);
    // A receiver's event would come before the confirmation, so a type 1 event in first place
    // shows that bus 1 was given nothing.
    EXPECT_EQ(e.type, 1);
    EXPECT_EQ(e.body, frameBody(0x123, 0, 0x20, {1}));
    e = readEvent(events);
    EXPECT_EQ(e.type, 2);
    EXPECT_EQ(e.body, frameBody(0x100, 1, 0x20, {2}));
    EXPECT_EQ(readEvent(events).type, 1);
}

TEST_F(CardTest, LoneNodeGetsAnAcknowledgeErrorAndGoesErrorPassive)
{
    activate(0);
    // Bus 1 is not active: nobody acknowledges.
    for (int i = 0; i < 16; ++i) {
        // The request itself succeeds with status 0; that nobody acknowledged the frame is told by
        // the type 3 event alone. Each such error adds 8 to the transmit error counter, and 16 * 8
        // = 128 is where error passive begins.
        ASSERT_EQ(exchangeStatus(sendFrame(0, 0x10, 0x20, {})), 0);
        const Event e = readEvent(events);
        ASSERT_EQ(e.type, 3);
        ASSERT_EQ(e.body, bytes({0, 3}));
    }
    // After 16 acknowledge errors the transmit error counter reached 128.
    const Event chip = readEvent(events);
    EXPECT_EQ(chip.type, 4);
    EXPECT_EQ(chip.body, bytes({0, 1}));
    EXPECT_EQ(exchange(req(4, 30, {0}), 1), bytes({4, 30, 0, 0, 1}));

    // Once another node listens, the frame goes through.
    activate(1);
    // A frame sent successfully takes 1 off the counter, 128 to 127, which is enough to leave
    // error passive. The chip-state event comes after the receiver's event and the confirmation.
    ASSERT_EQ(exchangeStatus(sendFrame(0, 0x10, 0x20, {})), 0);
    EXPECT_EQ(readEvent(events).type, 2);
    EXPECT_EQ(readEvent(events).type, 1);
    // The successful frame brought the counter below 128 again.
    EXPECT_EQ(readEvent(events).body, bytes({0, 0}));
    // And a node that is bus off refuses to send until bus-on.
    ASSERT_EQ(service.control("chipstate ZV-4100 000123 0 2"), "ok");
    EXPECT_EQ(readEvent(events).body, bytes({0, 2}));
    // Bus off has its own status, 4, distinct from the 1 that an inactive bus gives.
    EXPECT_EQ(exchangeStatus(sendFrame(0, 0x10, 0x20, {})), 4);
    EXPECT_EQ(exchangeStatus(req(4, 31, {0})), 0);
    EXPECT_EQ(readEvent(events).body, bytes({0, 0}));
    EXPECT_EQ(exchangeStatus(sendFrame(0, 0x10, 0x20, {})), 0);
}

TEST_F(CardTest, PeriodicFramesRunUntilStopped)
{
    activate(0);
    activate(1);
    // From offset 4 the request holds bus 0, slot 5, the on flag, a zero byte, the period of 10
    // ms, identifier 0x555, flags, length 2 and the data. The copies below change offsets 5
    // (slot), 6 (on flag) and 8 (period).
    Bytes start = req(4, 34, {0, 5, 1, 0, 10, 0, 0, 0, 0x55, 0x05, 0, 0, 0x20, 0, 2, 0, 0xBE, 0xEF});
    ASSERT_EQ(exchangeStatus(start), 0);
    Bytes second = start;
    second[5] = 6;
    second[8] = 200; // 200 ms
    ASSERT_EQ(exchangeStatus(second), 0);
    // Command 33 counts the slots running on the bus.
    EXPECT_EQ(exchange(req(4, 33, {0}), 1), bytes({4, 33, 0, 0, 2}));

    uint64_t last = 0;
    int received = 0;
    // Both slots send identifier 0x555, so the check holds whichever slot an event came from.
    // Confirmations are read too, but just the received frames count towards the five. A timeout
    // gives type 0 and ends the test at the ASSERT.
    while (received < 5) {
        const Event e = readEvent(events);
        ASSERT_TRUE(e.type == 1 || e.type == 2);
        EXPECT_EQ(u32At(e.body, 0), 0x555u);
        EXPECT_GE(e.timestamp, last);
        last = e.timestamp;
        received += e.type == 2 ? 1 : 0;
    }
    Bytes stop = start;
    // The same request with its on flag at 0 stops the slot; the 200 ms slot keeps running.
    stop[6] = 0;
    ASSERT_EQ(exchangeStatus(stop), 0);
    EXPECT_EQ(exchange(req(4, 33, {0}), 1), bytes({4, 33, 0, 0, 1}));
    // Deactivation stops the remaining slot.
    ASSERT_EQ(exchangeStatus(req(4, 2, {0})), 0);
    EXPECT_EQ(exchange(req(4, 33, {0}), 1), bytes({4, 33, 0, 0, 0}));
}

TEST_F(CardTest, TwoClientsAtOnce)
{
    RawClient card2(service.pipe(kCard));
    RawClient events2(service.pipe(kCard + ".events"));
    // Interleaved requests are answered on their own connections.
    ASSERT_TRUE(card.send(req(4, 5, {0})));
    ASSERT_TRUE(card2.send(req(4, 16, {1})));
    // The answers are read in the opposite order to the requests, which works only if each arrives
    // on the connection that asked. The value is 0x04C4B400 = 80000000, the 80 MHz clock.
    EXPECT_EQ(card2.readCardAnswer(4), bytes({4, 16, 0, 0, 0x00, 0xB4, 0xC4, 0x04}));
    EXPECT_EQ(card.readCardAnswer(5), bytes({4, 5, 0, 0, 0x20, 0xA1, 0x07, 0x00, 0}));
    // Both events connections see the bus-state event.
    ASSERT_EQ(exchangeStatus(req(4, 1, {1})), 0);
    EXPECT_EQ(readEvent(events).type, 5);
    EXPECT_EQ(readEvent(events2).type, 5);
    // A client that vanishes halfway through a request disturbs nobody.
    {
        // The inner scope closes this connection after five bytes of a SendFrame request, leaving
        // the service with an unfinished one.
        RawClient broken(service.pipe(kCard));
        ASSERT_TRUE(broken.send(bytes({4, 32, 3, 0, 0})));
    }
    EXPECT_EQ(exchange(req(4, 0), 1), bytes({4, 0, 0, 0, 2}));
}

TEST_F(CardTest, FaultsFromTheControlSocket)
{
    ASSERT_EQ(service.control("drop ZV-4100 000123"), "ok");
    ASSERT_TRUE(card.send(req(4, 5, {0})));
    // The first answer was dropped: what comes is the answer to the second.
    EXPECT_EQ(exchange(req(4, 0), 1), bytes({4, 0, 0, 0, 2}));
    ASSERT_EQ(service.control("wrongcmd ZV-4100 000123"), "ok");
    // The fault changes the command byte from 0 to 1 and leaves the rest of the answer as it was.
    EXPECT_EQ(exchange(req(4, 0), 1), bytes({4, 1, 0, 0, 2}));
    ASSERT_EQ(service.control("garbage ZV-4100 000123"), "ok");
    // The answer keeps its length of 5 bytes, so the connection stays in step for the requests
    // that follow.
    EXPECT_EQ(exchange(req(4, 0), 1), bytes({0xA5, 0xA5, 0xA5, 0xA5, 0xA5}));
    // A delayed answer holds back the ones after it, so the order stays.
    ASSERT_EQ(service.control("delay ZV-4100 000123 30"), "ok");
    ASSERT_TRUE(card.send(req(4, 16, {0})));
    // The delayed answer is 8 bytes long and comes first, so this exchange, which asks for 5
    // bytes, gets its beginning. The next two reads take its last 3 bytes and then the 5 of the
    // second answer.
    EXPECT_EQ(exchange(req(4, 0), 1), bytes({4, 16, 0, 0, 0x00}));
    EXPECT_EQ(card.read(3), bytes({0xB4, 0xC4, 0x04}));
    EXPECT_EQ(card.read(5), bytes({4, 0, 0, 0, 2}));
    ASSERT_EQ(service.control("raw ZV-4100 000123 0a000104"), "ok 1");
    // The bytes go to the events connection as they are. They are read by count because their
    // first word announces a message of 10 bytes, and readEvent() would wait for the six that
    // never follow.
    EXPECT_EQ(events.read(4), bytes({0x0A, 0, 1, 4}));
    activate(1);
    ASSERT_EQ(service.control("inject ZV-4100 000123 1 7df 0201"), "ok");
    EXPECT_EQ(readEvent(events).body, frameBody(0x7DF, 1, 0x20, {2, 1}));
    // The reply counts the connections closed, here the card and the events connection.
    ASSERT_EQ(service.control("close ZV-4100 000123"), "ok 2");
    EXPECT_TRUE(card.closedByPeer());
    EXPECT_TRUE(events.closedByPeer());
}

TEST_F(CardTest, FloodDeliversEveryEventInOrder)
{
    const int count = 20000;
    std::string reply;
    // The flood command runs on a thread of its own so that this one can take the events off while
    // the command is still waiting for its reply.
    std::thread controller([&] { reply = service.control("flood ZV-4100 000123 1 " + std::to_string(count)); });
    uint64_t expected = 0;
    for (int i = 0; i < count; ++i) {
        const Event e = readEvent(events);
        // Eight bytes of record fields and eight of data make a frame body of 16.
        if (e.body.size() != 16 || e.type != 2) {
            ADD_FAILURE() << "event " << i << " malformed";
            break;
        }
        // The data of each flood frame is a 64-bit little-endian counter starting at 0, so a lost,
        // repeated or reordered event shows as a wrong number.
        const uint64_t seq = u32At(e.body, 8) | (static_cast<uint64_t>(u32At(e.body, 12)) << 32);
        ASSERT_EQ(seq, expected++);
    }
    // The reply is written by the other thread, so it may be looked at only after the join.
    controller.join();
    EXPECT_EQ(reply, "ok flood " + std::to_string(count));
}

TEST(ServiceCardProtocol1, LegacyHeadersAndEvents)
{
    VelmoradProcess service(R"({"devices": [{"productNumber": "OLD", "serialNumber": "7", "cardProtocol": 1}]})");
    RawClient card(service.pipe("io.zirvo.OLD7"));
    RawClient events(service.pipe("io.zirvo.OLD7.events"));
    auto exchange = [&](const Bytes& r, size_t n) {
        EXPECT_TRUE(card.send(r));
        return card.readCardAnswer(n);
    };
    // The bus-on request of protocols 1 and 2 carries a 32-bit bus index.
    EXPECT_EQ(exchange(bytes({4, 1, 0xFE, 0xCA, 0}), 0), bytes({4, 1, 0, 0}));
    EXPECT_EQ(readEvent(events, 1).type, 5);
    EXPECT_EQ(exchange(bytes({4, 1, 0xFE, 0xCA, 1}), 0), bytes({4, 1, 0, 0}));
    EXPECT_EQ(readEvent(events, 1).type, 5);
    // Here the bus index takes four bytes, where the protocol 3 request in the error-passive test
    // has one.
    EXPECT_EQ(exchange(bytes({4, 31, 0xFE, 0xCA, 1, 0, 0, 0}), 0), bytes({4, 31, 0, 0}));
    Bytes frame = sendFrame(0, 0x7FF, 0x20, {9, 8});
    // sendFrame() writes the protocol 3 version word; these two bytes replace it with what the
    // other requests to this device carry there.
    frame[2] = 0xFE;
    frame[3] = 0xCA;
    EXPECT_EQ(exchange(frame, 0), bytes({4, 32, 0, 0}));
    // 8-byte headers; the confirmation carries the length but no data.
    const Bytes rx = events.readMessage();
    // 8 bytes of header, 8 of record and 2 of data. The confirmation below is 16 bytes long
    // because the data is left out, although its length field still says 2.
    EXPECT_EQ(rx.size(), 18u);
    EXPECT_EQ(Bytes(rx.begin() + 8, rx.end()), frameBody(0x7FF, 1, 0x20, {9, 8}));
    const Bytes tx = events.readMessage();
    EXPECT_EQ(Bytes(tx.begin(), tx.begin() + 4), bytes({16, 0, 5, 1}));
    EXPECT_EQ(Bytes(tx.begin() + 8, tx.end()), bytes({0xFF, 0x07, 0, 0, 0, 0, 0x20, 2}));
}

// ---------------------------------------------------------------- start, stop, bad input

TEST(ServiceProcess, RemovesStaleSocketsAndItsOwnOnStop)
{
    VelmoradProcess service;
    service.stop();
    EXPECT_EQ(service.lastStatus(), 0);
    struct stat st { };
    EXPECT_NE(::stat(service.pipe(kMaster).c_str(), &st), 0) << "socket left behind";
    // A socket file nobody listens on, as a killed service leaves it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, service.pipe(kMaster).c_str());
    // bind() creates the socket file, and closing the descriptor does not remove it. A service
    // that did not clear it away could not bind the same path again, so the restart below would
    // fail.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    service.restart();
    RawClient m = masterClient(service, 2);
    ASSERT_TRUE(m.send(masterMsg(2, 1)));
    EXPECT_EQ(m.readMessage(), bytes({8, 0, 2, 0, 1, 0, 1, 0}));
}

TEST(ServiceProcess, RefusesUnsafeDirectoriesAndBadConfigs)
{
    zirvotest::TempPipeDir open;
    ASSERT_EQ(::chmod(open.path().c_str(), 0777), 0);
    EXPECT_THROW(VelmoradProcess("", {"--pipe-dir", open.path()}), std::runtime_error);
    // A private directory reached through a symbolic link of another user.
    zirvotest::TempPipeDir base;
    ASSERT_EQ(::mkdir(base.pipe("private").c_str(), 0700), 0);
    ASSERT_EQ(::symlink("private", base.pipe("link").c_str()), 0);
    // lchown() changes the owner of the link itself and not of the private directory behind it, so
    // the link is what must cause the refusal.
    ASSERT_EQ(::lchown(base.pipe("link").c_str(), 65534, 65534), 0);
    EXPECT_THROW(VelmoradProcess("", {"--pipe-dir", base.pipe("link")}), std::runtime_error);
    // In order: broken JSON, a slash in a product number, a protocol above 3, the same device
    // twice, bus 2 on a device whose buses are 0 and 1, a misspelt key, and a newline in a network
    // name.
    const char* bad[] = {
        "{",
        R"({"devices": [{"productNumber": "a/b", "serialNumber": "1"}]})",
        R"({"devices": [{"productNumber": "A", "serialNumber": "1", "cardProtocol": 4}]})",
        R"({"devices": [{"productNumber": "A", "serialNumber": "1"}, {"productNumber": "A", "serialNumber": "1"}]})",
        R"({"networks": [{"name": "w", "buses": [{"product": "ZV-4100", "serial": "000123", "bus": 2}]}]})",
        R"({"devcies": []})",
        R"({"networks": [{"name": "a\nok fake", "buses": []}]})",
    };
    for (const char* config : bad) {
        SCOPED_TRACE(config);
        // The braces matter: with parentheses the statement would declare a new variable named
        // config instead of starting a service with this one.
        EXPECT_THROW(VelmoradProcess{config}, std::runtime_error);
    }
}

// A config that is not a regular file of a sane size is refused at once:
// neither read until memory runs out nor waited on.
TEST(ServiceProcess, RefusesConfigsThatAreNotRegularFiles)
{
    zirvotest::TempPipeDir dir;
    const std::string fifo = dir.pipe("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string large = dir.pipe("large.json");
    {
        const int fd = ::open(large.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 64 << 20), 0); // sparse: 64 MiB of NUL bytes
        ::close(fd);
    }
    // An endless device, a pipe nobody writes to, a directory and an oversized file. Opening the
    // pipe for reading in the ordinary way would block until a writer came.
    for (const std::string& path : {std::string("/dev/zero"), fifo, dir.path(), large}) {
        SCOPED_TRACE(path);
        auto child = zirvotest::spawnWithOutput(
            {VelmoradProcess::binary(), "--pipe-dir", dir.pipe("p"), "--config", path}, true);
        std::string text;
        // The predicate never accepts the text, so reading ends when the output closes or when the
        // 20 seconds are over.
        const auto end = zirvotest::readOutput(child.output, text,
                                               std::chrono::steady_clock::now() + std::chrono::seconds(20),
                                               [](const std::string&) { return false; });
        ::close(child.output);
        // A child that is still running is killed first; otherwise waitpid() below could wait for
        // ever.
        if (end != zirvotest::OutputEnd::Closed) {
            ::kill(child.pid, SIGKILL);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
        EXPECT_EQ(end, zirvotest::OutputEnd::Closed) << "still running";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << text;
        EXPECT_NE(text.find("cannot read config"), std::string::npos) << text;
    }
}

TEST(ServiceProcess, MalformedMasterInputClosesOnlyThatConnection)
{
    VelmoradProcess service;
    RawClient bad = masterClient(service, 2);
    // The length field says 3, less than the 6-byte header it belongs to, so no valid message can
    // be cut out of the stream.
    ASSERT_TRUE(bad.send(bytes({3, 0, 2, 0, 1, 0})));
    EXPECT_TRUE(bad.closedByPeer());
    RawClient good = masterClient(service, 2);
    ASSERT_TRUE(good.send(masterMsg(2, 1)));
    EXPECT_EQ(good.readMessage(), bytes({8, 0, 2, 0, 1, 0, 1, 0}));
}

// One frame crosses from a device with protocol 3 to one with protocol 2. Each side is read in its
// own format, and both buses have index 0 on their own device.
TEST(ServiceProcess, NetworksWireBusesOfSeveralDevices)
{
    VelmoradProcess service(R"({"devices": [
        {"productNumber": "A", "serialNumber": "1", "canBuses": 1},
        {"productNumber": "B", "serialNumber": "2", "canBuses": 1, "cardProtocol": 2}],
      "networks": [{"name": "bench", "buses": [{"product": "A", "serial": "1", "bus": 0},
                                               {"product": "B", "serial": "2", "bus": 0}]}]})");
    RawClient a(service.pipe("io.zirvo.A1"));
    RawClient aEvents(service.pipe("io.zirvo.A1.events"));
    RawClient b(service.pipe("io.zirvo.B2"));
    RawClient bEvents(service.pipe("io.zirvo.B2.events"));
    ASSERT_TRUE(a.send(req(4, 1, {0})));
    EXPECT_EQ(status(a.readCardAnswer(0)), 0);
    ASSERT_TRUE(b.send(bytes({4, 1, 0xFE, 0xCA, 0})));
    EXPECT_EQ(status(b.readCardAnswer(0)), 0);
    // Both buses were activated before this: without B listening, A would get an acknowledge error
    // instead of a confirmation.
    ASSERT_TRUE(a.send(sendFrame(0, 0x42, 0x20, {7})));
    EXPECT_EQ(status(a.readCardAnswer(0)), 0);
    EXPECT_EQ(readEvent(aEvents).type, 5);
    EXPECT_EQ(readEvent(bEvents, 2).type, 5);
    const Event rx = readEvent(bEvents, 2);
    EXPECT_EQ(rx.type, 2);
    EXPECT_EQ(rx.body, frameBody(0x42, 0, 0x20, {7}));
    EXPECT_EQ(readEvent(aEvents).type, 1);
}
