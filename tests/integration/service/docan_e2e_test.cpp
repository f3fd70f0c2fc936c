// End-to-end: DoCAN transfers through the real velmorad, driven over its
// card sockets by a raw client, with the events decoded the way the library
// decodes them for card protocol 3 and for protocol 1.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "childoutput.h"
#include "rawclient.h"
#include "velmorad_process.h"

using namespace servicetest;
using zirvotest::runShell;
using zirvotest::VelmoradProcess;

namespace {

struct Target {
    std::string product;
    std::string serial;
    int protocol;
};

class DoCanLink {
public:
    DoCanLink(const VelmoradProcess& service, const Target& t)
        : m_protocol(t.protocol)
    {
        const std::string pipe = "io.zirvo." + t.product + t.serial;
        EXPECT_TRUE(m_card.connect(service.pipe(pipe)));
        EXPECT_TRUE(m_events.connect(service.pipe(pipe + ".events")));
    }

    Bytes request(int family, int command, std::initializer_list<int> body, const Bytes& tail = {})
    {
        Bytes b = m_protocol == 3 ? bytes({family, command, 3, 0}) : bytes({family, command, 0xFE, 0xCA});
        for (int v : body) {
            b.push_back(static_cast<uint8_t>(v));
        }
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    }
    // One exchange; the answer's status word (0xFFFF when none came).
    uint16_t status(const Bytes& request, size_t payload = 0, Bytes* answer = nullptr)
    {
        EXPECT_TRUE(m_card.send(request));
        const Bytes a = m_card.readCardAnswer(payload);
        if (answer != nullptr) {
            *answer = a;
        }
        return a.size() >= 4 ? u16At(a, 2) : 0xFFFF;
    }

    void configure(int lc, int bus, int flags, uint32_t source, uint32_t destination)
    {
        Bytes ids;
        for (uint32_t v : {source, destination}) {
            for (int i = 0; i < 4; ++i) {
                ids.push_back(static_cast<uint8_t>(v >> (8 * i)));
            }
        }
        ids.insert(ids.end(), {0, 0, 0, 0});
        ASSERT_EQ(status(request(6, 8, {lc, bus, flags, 0xCC}, ids)), 0);
    }
    // Both CAN buses and DoCAN on them active. Tester on bus 0: LC 0 sends
    // on 0x7E0, LC 3 receives 0x7E8. ECU on bus 1: LC 1 receives 0x7E0, LC 2
    // answers on 0x7E8.
    void testerAndEcu()
    {
        for (int bus : {0, 1}) {
            ASSERT_EQ(status(request(4, 1, {bus})), 0);
            ASSERT_EQ(status(request(6, 1, {bus})), 0);
        }
        configure(0, 0, 0x03, 0x7E0, 0x7E8);
        configure(3, 0, 0x01, 0x7E0, 0x7E8);
        configure(1, 1, 0x01, 0x7E8, 0x7E0);
        configure(2, 1, 0x03, 0x7E8, 0x7E0);
    }
    uint16_t send(int lc, const Bytes& message)
    {
        const auto n = static_cast<uint32_t>(message.size());
        Bytes tail = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                      static_cast<uint8_t>(n >> 24)};
        tail.insert(tail.end(), message.begin(), message.end());
        return status(request(6, 4, {lc, 0xDE, 0xFE, 0xCA}, tail));
    }

    struct Event {
        int family = 0;
        int type = 0;
        uint64_t timestamp = 0;
        Bytes body;
    };
    Event next()
    {
        const Bytes m = m_events.readMessage();
        Event e;
        const size_t header = m_protocol == 3 ? 12 : 8;
        if (m.size() < header) {
            ADD_FAILURE() << "no event arrived";
            return e;
        }
        e.family = m[2];
        e.type = m[3];
        e.timestamp = u32At(m, 4) | (header == 12 ? static_cast<uint64_t>(u32At(m, 8)) << 32 : 0);
        e.body.assign(m.begin() + static_cast<std::ptrdiff_t>(header), m.end());
        return e;
    }

    int protocol() const { return m_protocol; }

private:
    int m_protocol;
    RawClient m_card;
    RawClient m_events;
};

// What the library makes of DoCAN events: per logical channel, the pieces
// of each message, the whole messages, the frame times.
struct Decoded {
    std::map<int, Bytes> pending;
    std::map<int, std::vector<Bytes>> messages;
    std::map<int, std::vector<int>> types;
    std::map<int, std::vector<uint64_t>> frameTimes; // first, next and complete pieces
    std::map<int, int> errors;
    int plainFrames = 0;

    // Returns the logical channel of the event, -1 for others.
    int feed(const DoCanLink::Event& e, int protocol)
    {
        if (e.family == 5) {
            plainFrames += e.type == 1 || e.type == 2;
            return -1;
        }
        if (e.family != 7) {
            return -1;
        }
        const int role = e.type > 5 ? e.type - 5 : e.type;
        size_t record = 0; // offset of the frame record in the body
        size_t from = 0;   // first message byte in the frame's data
        size_t count = 0;  // message bytes
        int lc = 0;
        if (protocol == 3) {
            lc = e.body.at(0);
            if (role == 5) {
                errors[lc] = e.body.at(1);
                pending[lc].clear();
                types[lc].push_back(e.type);
                return lc;
            }
            record = role == 2 ? 8 : 4;
            from = e.body.at(1);
            count = e.body.at(2);
        } else {
            record = e.type <= 4 ? 0 : (e.type == 7 ? 8 : 4);
            from = e.type <= 4 ? 0 : e.body.at(0);
        }
        const uint8_t n = e.body.at(record + 7);
        EXPECT_EQ(e.body.size(), record + 8 + n);
        const Bytes data(e.body.begin() + static_cast<std::ptrdiff_t>(record + 8), e.body.end());
        if (protocol != 3) {
            lc = e.body.at(record + 5);
            count = data.size() - from; // the library takes the data to its end
        } else {
            EXPECT_EQ(e.body.at(record + 5), lc) << "logical channel in the record";
        }
        types[lc].push_back(e.type);
        if (role == 3) {
            return lc;
        }
        EXPECT_LE(from + count, data.size());
        if (role == 2) {
            pending[lc].clear();
        }
        pending[lc].insert(pending[lc].end(), data.begin() + static_cast<std::ptrdiff_t>(from),
                           data.begin() + static_cast<std::ptrdiff_t>(from + count));
        frameTimes[lc].push_back(e.timestamp);
        if (role == 1) {
            messages[lc].push_back(std::move(pending[lc]));
            pending[lc].clear();
        }
        return lc;
    }
};

Bytes pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<uint8_t>(seed + i * 13);
    }
    return b;
}

} // namespace

TEST(DoCanService, DiagnosticExchangeArrivesWholeOnBothSides)
{
    VelmoradProcess service;
    ASSERT_EQ(service.control("plug ZV-9 42 1"), "ok plugged ZV-9 42");
    for (const Target& t : {Target{"ZV-4100", "000123", 3}, Target{"ZV-9", "42", 1}}) {
        SCOPED_TRACE("card protocol " + std::to_string(t.protocol));
        DoCanLink link(service, t);
        Decoded d;
        ASSERT_NO_FATAL_FAILURE(link.testerAndEcu());
        ASSERT_EQ(link.status(link.request(6, 12, {3, 3, 4})), 0); // tester: BS 4
        ASSERT_EQ(link.status(link.request(6, 12, {3, 2, 2})), 0); // STmin 2 ms

        const Bytes requestMessage = {0x22, 0xF1, 0x90};
        const Bytes response = pattern(300, 0x62);
        ASSERT_EQ(link.send(0, requestMessage), 0);
        ASSERT_EQ(link.send(2, response), 0);
        for (int i = 0; i < 400 && (d.messages[3].empty() || d.messages[2].empty() || d.messages[1].empty() || d.messages[0].empty());
             ++i) {
            const DoCanLink::Event e = link.next();
            if (e.family == 0) {
                break; // nothing came
            }
            d.feed(e, t.protocol);
        }
        EXPECT_EQ(d.messages[1], std::vector<Bytes>{requestMessage});
        EXPECT_EQ(d.messages[3], std::vector<Bytes>{response});
        EXPECT_EQ(d.messages[0], std::vector<Bytes>{requestMessage}); // the senders' confirmations
        EXPECT_EQ(d.messages[2], std::vector<Bytes>{response});
        EXPECT_EQ(d.plainFrames, 0);
        // 300 bytes: first frame and 42 consecutive frames, flow control
        // every 4 (protocol 1 and 2 carry no receive-side flow control events).
        const size_t flows = 1 + 41 / 4;
        EXPECT_EQ(std::count(d.types[2].begin(), d.types[2].end(), 3), static_cast<long>(flows));
        EXPECT_EQ(std::count(d.types[3].begin(), d.types[3].end(), 8), t.protocol == 3 ? static_cast<long>(flows) : 0);
        ASSERT_EQ(d.frameTimes[3].size(), 43u);
        for (size_t i = 2; i < d.frameTimes[3].size(); ++i) {
            EXPECT_GE(d.frameTimes[3][i] - d.frameTimes[3][i - 1], 2000u) << "consecutive frame " << i;
        }

        // The state of a logical channel: set up, transmitting, idle.
        Bytes answer;
        ASSERT_EQ(link.status(link.request(6, 9, {2}), 14, &answer), 0);
        EXPECT_EQ(answer[5], 0x03);
    }
}

TEST(DoCanService, OversizedSendIsRefusedAndTheConnectionGoesOn)
{
    VelmoradProcess service;
    DoCanLink link(service, Target{"ZV-4100", "000123", 3});
    link.configure(0, 0, 0x03, 0x7E0, 0x7E8);
    // One byte past the largest card data block: refused (2) after the
    // service has dropped all of it, and the next request is served.
    EXPECT_EQ(link.send(0, Bytes((1u << 20) + 1, 0x55)), 2);
    Bytes answer;
    ASSERT_EQ(link.status(link.request(6, 9, {0}), 14, &answer), 0);
    EXPECT_EQ(answer[5], 0x03); // set up, transmitting: nothing of the block was taken as requests
}

// One client cannot queue more DoCAN messages than the memory budget holds,
// however many logical channels it spreads them over: past it a send is
// refused as a full queue (4), and the service goes on.
TEST(DoCanService, TransmitQueuesOfAllChannelsStayWithinTheBudget)
{
    VelmoradProcess service(R"({"devices": [{"productNumber": "ZV-4100", "serialNumber": "000123",
                                             "docanChannels": 16}]})",
                            {"--memory-budget", std::to_string(8u << 20)});
    DoCanLink link(service, Target{"ZV-4100", "000123", 3});
    ASSERT_EQ(link.status(link.request(4, 1, {0})), 0);
    ASSERT_EQ(link.status(link.request(6, 1, {0})), 0);
    const Bytes large((1u << 20) - 64, 0x5A);
    size_t accepted = 0;
    uint16_t last = 0;
    for (int lc = 0; lc < 16 && last == 0; ++lc) {
        // Transmitters whose flow control never comes: their messages wait.
        link.configure(lc, 0, 0x03, 0x700 + lc, 0x780 + lc);
        for (int i = 0; i < 4 && (last = link.send(lc, large)) == 0; ++i) {
            ++accepted;
        }
    }
    EXPECT_EQ(last, 4) << "a send beyond the budget is refused";
    EXPECT_GE(accepted, 4u);
    EXPECT_LE(accepted, 8u) << "more than 8 MiB queued";
    Bytes answer;
    EXPECT_EQ(link.status(link.request(6, 9, {0}), 14, &answer), 0) << "the service goes on";
}

TEST(DoCanService, ErrorsAndClearingReachTheClient)
{
    VelmoradProcess service;
    DoCanLink link(service, Target{"ZV-4100", "000123", 3});
    Decoded d;
    // DoCAN needs the CAN bus and DoCAN on it.
    link.configure(0, 0, 0x03, 0x7E0, 0x7E8);
    EXPECT_EQ(link.send(0, {1, 2, 3}), 1);
    for (int bus : {0, 1}) {
        ASSERT_EQ(link.status(link.request(4, 1, {bus})), 0);
        ASSERT_EQ(link.status(link.request(6, 1, {bus})), 0);
    }
    // Nobody answers the first frame: N_Bs (timing 2) of 50 ms runs out.
    ASSERT_EQ(link.status(link.request(6, 10, {0, 0xDA, 0xFA, 0xDA, 0, 0, 100, 0, 50, 0, 100, 0})), 0);
    ASSERT_EQ(link.send(0, pattern(20, 1)), 0);
    for (int i = 0; i < 10 && d.errors.count(0) == 0 && !::testing::Test::HasFailure(); ++i) {
        d.feed(link.next(), 3);
    }
    EXPECT_EQ(d.errors[0], 2);
    EXPECT_EQ(d.plainFrames, 1); // the first frame, seen by bus 1 without a receiver

    // Clearing the channels ends a running transfer with "aborted" and
    // frees every logical channel.
    link.configure(1, 1, 0x01, 0x7E8, 0x7E0);
    ASSERT_EQ(link.status(link.request(6, 12, {1, 2, 127})), 0); // STmin 127 ms: seconds to go
    ASSERT_EQ(link.send(0, pattern(200, 2)), 0);
    for (int i = 0; i < 20 && d.types[1].empty() && !::testing::Test::HasFailure(); ++i) {
        d.feed(link.next(), 3); // until the receiver has the first frame
    }
    ASSERT_EQ(d.types[1], std::vector<int>{7});
    Bytes answer;
    ASSERT_EQ(link.status(link.request(6, 9, {0}), 14, &answer), 0);
    EXPECT_EQ(answer[5], 0x07); // set up, transmitting, busy
    ASSERT_EQ(link.status(link.request(6, 14, {})), 0);
    d.errors.clear();
    for (int i = 0; i < 20 && d.errors.size() < 2 && !::testing::Test::HasFailure(); ++i) {
        d.feed(link.next(), 3);
    }
    EXPECT_EQ(d.errors, (std::map<int, int>{{0, 9}, {1, 9}}));
    ASSERT_EQ(link.status(link.request(6, 9, {0}), 14, &answer), 0);
    EXPECT_EQ(answer[5], 0x00);
    EXPECT_TRUE(d.messages[1].empty());

    // A receiver told to refuse the next message answers with overflow.
    link.configure(0, 0, 0x03, 0x7E0, 0x7E8);
    link.configure(1, 1, 0x01, 0x7E8, 0x7E0);
    EXPECT_EQ(service.control("docan ZV-4100 000123 1 overflow 1"), "ok");
    EXPECT_EQ(service.control("docan ZV-4100 000123 1"),
              "ok setup=1 bus=1 flags=1 source=0x7E8 destination=0x7E0 txdl=8 padding=204 stmin=0 bs=0 busy=0");
    ASSERT_EQ(link.send(0, pattern(50, 3)), 0);
    d.errors.clear();
    for (int i = 0; i < 20 && d.errors.size() < 2 && !::testing::Test::HasFailure(); ++i) {
        d.feed(link.next(), 3);
    }
    EXPECT_EQ(d.errors, (std::map<int, int>{{0, 8}, {1, 8}}));
}

// A diagnostic exchange recorded as a pcapng capture: tshark's own ISO-TP
// and UDS dissectors take it apart (the request, the flow control, the
// segmented answer reassembled, the service and its reply).
TEST(DoCanService, RecordedExchangeIsDecodedByTsharkIsoTpAndUds)
{
    std::string out;
    if (!runShell("command -v tshark >/dev/null", out)) {
        GTEST_SKIP() << "tshark (Debian) is not installed";
    }
    VelmoradProcess service;
    const std::string capture = service.pipeDir() + "/diag.pcapng";
    ASSERT_EQ(service.control("record local:ZV-4100000123 " + capture), "ok record " + capture);
    DoCanLink link(service, Target{"ZV-4100", "000123", 3});
    ASSERT_NO_FATAL_FAILURE(link.testerAndEcu());
    // ReadDataByIdentifier F190 (the VIN) and its 20-byte positive answer.
    const Bytes request = {0x22, 0xF1, 0x90};
    Bytes answer = {0x62, 0xF1, 0x90};
    for (char c : std::string("WZV41000000123456")) {
        answer.push_back(static_cast<uint8_t>(c));
    }
    ASSERT_EQ(link.send(0, request), 0);
    ASSERT_EQ(link.send(2, answer), 0);
    Decoded d;
    for (int i = 0; i < 100 && (d.messages[3].empty() || d.messages[1].empty()); ++i) {
        const DoCanLink::Event e = link.next();
        if (e.family == 0) {
            break;
        }
        d.feed(e, 3);
    }
    ASSERT_EQ(d.messages[3], std::vector<Bytes>{answer});
    ASSERT_EQ(service.control("record stop local:ZV-4100000123"), "ok record stopped frames=5");

    // The identifiers ISO-TP runs on, and UDS above it ("Decode As").
    const std::string tshark = "tshark -r " + capture +
        " -o iso15765.can.ids:0x7E0,0x7E8 -d iso15765.subdissector,uds 2>/dev/null"
        " -T fields -E separator=, -e frame.interface_name -e can.id -e iso15765.message_type"
        " -e iso15765.data_length -e uds.sid -e uds.reply -e uds.rdbi.data_identifier -e uds.rdbi.data_record";
    ASSERT_TRUE(runShell(tshark, out)) << out;
    // Single frame request; first frame, flow control, two consecutive
    // frames, the last one carrying the reassembled answer.
    EXPECT_EQ(out, "ZV-4100.000123.0,2016,0x00,3,0x22,0x00,0xf190,\n"
                   "ZV-4100.000123.1,2024,0x01,,,,,\n"
                   "ZV-4100.000123.0,2016,0x03,,,,,\n"
                   "ZV-4100.000123.1,2024,0x02,,,,,\n"
                   "ZV-4100.000123.1,2024,0x02,,0x22,0x01,0xf190,575a563431303030303030313233343536\n");
}
