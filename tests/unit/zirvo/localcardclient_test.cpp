// The card client's pipes against an in-test peer over real sockets.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <thread>

#include "bytes.h"
#include "canbus.h"
#include "fakepeer.h"
#include "localcardclient.h"
#include "propbus.h"
#include "routing_support.h"
#include "testutil.h"
#include "zirvo.h"

using namespace zirvo;
using namespace std::chrono_literals;
using zirvotest::Bytes;
using zirvotest::FakePipe;
using zirvotest::PeerConnection;

using zirvotest::arrayOf;
using zirvotest::bytesOf;

namespace {

std::atomic<int> g_events{0};
void countEvent(void*, void*)
{
    g_events.fetch_add(1);
}

const Bytes busStateEvent{12, 0, 5, 5, 0, 0, 0, 0, 0, 1, 2, 3};

class LocalCardClientTest : public ::testing::Test {
protected:
    zirvotest::TempPipeDir m_dir;
    FakePipe m_command{m_dir.pipe("io.zirvo.PN1SN1")};
    FakePipe m_events{m_dir.pipe("io.zirvo.PN1SN1.events")};
    LocalCardClient m_client{"PN1", "SN1", 2};

    // Serves one request on connection `index`: reads it, waits `delay`,
    // answers `answer`; returns what was received.
    std::thread answerLater(size_t index, Bytes answer, std::chrono::milliseconds delay, Bytes* received)
    {
        return std::thread([=, this] {
            PeerConnection* c = m_command.connection(index);
            ASSERT_NE(c, nullptr);
            *received = c->readSome(10s);
            std::this_thread::sleep_for(delay); // a slow service
            c->send(answer);
        });
    }
};

} // namespace

TEST_F(LocalCardClientTest, RequestIsWrittenAndAnswerReturned)
{
    ASSERT_TRUE(m_client.connect());
    EXPECT_TRUE(m_client.isConnected());
    Bytes received;
    std::thread peer = answerLater(0, {4, 0, 0, 0, 2}, 0ms, &received);
    const Kalvento::ByteArray answer = m_client.sendRequest(arrayOf({4, 0, 0xFE, 0xCA}));
    peer.join();
    EXPECT_EQ(received, (Bytes{4, 0, 0xFE, 0xCA}));
    EXPECT_EQ(bytesOf(answer), (Bytes{4, 0, 0, 0, 2}));
}

TEST_F(LocalCardClientTest, EmptyRequestIsNotWritten)
{
    ASSERT_TRUE(m_client.connect());
    EXPECT_TRUE(m_client.sendRequest(Kalvento::ByteArray()).isEmpty());
    Bytes received;
    std::thread peer = answerLater(0, {4, 1, 0, 0}, 0ms, &received);
    m_client.sendRequest(arrayOf({4, 1, 0xFE, 0xCA, 0}));
    peer.join();
    EXPECT_EQ(received, (Bytes{4, 1, 0xFE, 0xCA, 0})); // the first bytes seen
}

TEST_F(LocalCardClientTest, AnswerWithinTheSecondTryIsUsed)
{
    ASSERT_TRUE(m_client.connect());
    Bytes received;
    std::thread peer = answerLater(0, {4, 5, 0, 0, 1}, 700ms, &received);
    EXPECT_EQ(bytesOf(m_client.sendRequest(arrayOf({4, 5, 0xFE, 0xCA, 0}))), (Bytes{4, 5, 0, 0, 1}));
    peer.join();
}

TEST_F(LocalCardClientTest, AnswerAfterBothTriesIsDroppedNotTakenByTheNextRequest)
{
    ASSERT_TRUE(m_client.connect());
    Bytes received;
    std::thread peer = answerLater(0, {4, 5, 0, 0, 1}, 1500ms, &received);
    EXPECT_TRUE(m_client.sendRequest(arrayOf({4, 5, 0xFE, 0xCA, 0})).isEmpty());
    peer.join(); // the late answer is on its way or already buffered

    PeerConnection* c = m_command.connection(0);
    ASSERT_TRUE(zirvotest::waitFor([&] { return m_client.bufferedResponseBytes() > 0; }));
    std::thread second([&] {
        const Bytes request = c->readSome(10s);
        ASSERT_FALSE(request.empty());
        c->send({4, 7, 0, 0, 9});
    });
    EXPECT_EQ(bytesOf(m_client.sendRequest(arrayOf({4, 7, 0xFE, 0xCA, 0}))), (Bytes{4, 7, 0, 0, 9}));
    second.join();
}

TEST_F(LocalCardClientTest, ReconnectsAfterTheServiceClosedThePipes)
{
    ASSERT_TRUE(m_client.connect());
    ASSERT_NE(m_command.connection(0), nullptr);
    ASSERT_NE(m_events.connection(0), nullptr);
    m_command.closeConnections();
    m_events.closeConnections();
    ASSERT_TRUE(zirvotest::waitFor([&] { return !m_client.isConnected() && !m_client.eventsConnected(); }));

    Bytes received;
    std::thread peer = answerLater(1, {4, 0, 0, 0, 1}, 0ms, &received);
    EXPECT_EQ(bytesOf(m_client.sendRequest(arrayOf({4, 0, 0xFE, 0xCA}))), (Bytes{4, 0, 0, 0, 1}));
    peer.join();
    EXPECT_EQ(received, (Bytes{4, 0, 0xFE, 0xCA}));
    EXPECT_TRUE(m_client.eventsConnected());
    // The client's connect returns once the connection is queued on the
    // listening pipe; the fake accepts it on its own thread a moment later.
    EXPECT_NE(m_events.connection(1), nullptr);
    EXPECT_EQ(m_events.connectionCount(), 2u);
}

TEST_F(LocalCardClientTest, EventsAreDeliveredOnceAlsoAfterReconnection)
{
    CanBus bus(0, &m_client, nullptr);
    bus.callbacks().append(&countEvent, nullptr);
    routingtest::RoutingSink sink;
    sink.routing.addCanBus(&bus);
    m_client.setEventSink(&sink);
    g_events = 0;
    ASSERT_TRUE(m_client.connect());
    PeerConnection* first = m_events.connection(0);
    ASSERT_NE(first, nullptr);
    first->send(busStateEvent);
    ASSERT_TRUE(zirvotest::waitFor([] { return g_events.load() == 1; }));

    m_events.closeConnections();
    ASSERT_TRUE(zirvotest::waitFor([&] { return !m_client.eventsConnected(); }));
    ASSERT_TRUE(m_client.ensureConnected());
    PeerConnection* second = m_events.connection(1);
    ASSERT_NE(second, nullptr);
    second->send(busStateEvent);
    second->send(busStateEvent);
    ASSERT_TRUE(zirvotest::waitFor([] { return g_events.load() == 3; }));
    // A duplicate handler would show up as extra deliveries of the last two.
    m_client.close();
    EXPECT_EQ(g_events.load(), 3);
}

TEST_F(LocalCardClientTest, RetiredClientDoesNotConnect)
{
    m_client.setRetired(true);
    EXPECT_FALSE(m_client.connect());
    EXPECT_TRUE(m_client.sendRequest(arrayOf({4, 0, 0xFE, 0xCA})).isEmpty());
    EXPECT_EQ(m_command.connectionCount(), 0u);
}

TEST(LocalCardClientNames, PipeNamesFromTheServiceAreChecked)
{
    zirvotest::TempPipeDir dir;
    // A serial number that would climb out of the pipe directory.
    LocalCardClient client("..", "/etc", 2);
    EXPECT_FALSE(client.connect());
    EXPECT_FALSE(client.isConnected());
}

// ---- answers read whole, late answers, bounded writes ----

namespace {

void put32(Bytes& bytes, uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

uint32_t le32(const Bytes& bytes, size_t offset)
{
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | bytes[offset + static_cast<size_t>(i)];
    }
    return value;
}

// A PROP command (family 14, command 4) carrying `data`, and an answer to
// it carrying `size` answer bytes.
Bytes propRequest(const Bytes& data)
{
    Bytes request{14, 4, 0xFE, 0xCA};
    put32(request, 0);
    put32(request, static_cast<uint32_t>(data.size()));
    request.insert(request.end(), data.begin(), data.end());
    return request;
}

Bytes propAnswer(size_t size, uint8_t seed)
{
    Bytes answer{14, 4, 0, 0};
    put32(answer, 0);
    put32(answer, static_cast<uint32_t>(size));
    for (size_t i = 0; i < size; ++i) {
        answer.push_back(static_cast<uint8_t>(seed + i * 13 + i / 509));
    }
    return answer;
}

// The CAN speed of bus `bus` (command 5) and its answer: a value of its own
// for every bus, so an answer given to the wrong request shows.
Bytes speedRequest(uint8_t bus)
{
    return {4, 5, 0xFE, 0xCA, bus};
}

Bytes speedAnswer(uint8_t bus)
{
    Bytes answer{4, 5, 0, 0};
    put32(answer, 500000u + bus * 1000u);
    answer.push_back(0);
    return answer;
}

// Reads one of the requests above: the header, then what its layout says.
Bytes readRequest(PeerConnection& c)
{
    Bytes request = c.readExactly(4, 10s);
    if (request.size() < 4) {
        return {};
    }
    Bytes rest = c.readExactly(request[0] == 14 ? 8 : 1, 10s);
    request.insert(request.end(), rest.begin(), rest.end());
    if (request[0] == 14 && request.size() == 12) {
        rest = c.readExactly(le32(request, 8), 10s);
        request.insert(request.end(), rest.begin(), rest.end());
    }
    return request;
}

// Sends `bytes` in random pieces, now and then pausing so that the client
// sees an answer in part.
bool sendInPieces(PeerConnection& c, const Bytes& bytes, std::mt19937& random, size_t maxPiece = 8192)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        const size_t piece = std::min(bytes.size() - sent, std::uniform_int_distribution<size_t>(1, maxPiece)(random));
        if (!c.send(Bytes(bytes.begin() + static_cast<long>(sent), bytes.begin() + static_cast<long>(sent + piece)))) {
            return false;
        }
        sent += piece;
        if (random() % 4 == 0) {
            std::this_thread::sleep_for(1ms); // a slow service
        }
    }
    return true;
}

} // namespace

TEST_F(LocalCardClientTest, AnswersOfEverySizeAreReadWholeHoweverSplit)
{
    Bytes supportedClock{4, 14, 0, 0};
    put32(supportedClock, 3);
    for (uint32_t clock : {16000000u, 40000000u, 80000000u}) {
        put32(supportedClock, clock);
    }
    const struct {
        Bytes request;
        Bytes answer;
        size_t maxPiece;
    } exchanges[] = {
        {speedRequest(1), speedAnswer(1), 1},        // fixed size, byte by byte
        {speedRequest(2), {4, 5, 1, 0}, 1},          // a refusal is the header alone
        {{4, 14, 0xFE, 0xCA, 0}, supportedClock, 3}, // a counted list
        {propRequest({1}), propAnswer(0, 1), 5},
        {propRequest({2}), propAnswer(1, 2), 2},
        {propRequest({3}), propAnswer(1012, 3), 700}, // 1024 bytes in all: one read
        {propRequest({4}), propAnswer(1013, 4), 1024},
        {propRequest({5}), propAnswer(65537, 5), 8192},
        {propRequest(Bytes(300000, 6)), propAnswer(300000, 6), 65536},
        {propRequest({7}), propAnswer(1 << 20, 7), 65536}, // larger than the receive ring
    };
    ASSERT_TRUE(m_client.connect());
    std::thread peer([&] {
        std::mt19937 random(10);
        PeerConnection* c = m_command.connection(0);
        ASSERT_NE(c, nullptr);
        for (const auto& e : exchanges) {
            ASSERT_EQ(readRequest(*c), e.request);
            ASSERT_TRUE(sendInPieces(*c, e.answer, random, e.maxPiece));
        }
    });
    for (const auto& e : exchanges) {
        const Bytes answer = bytesOf(m_client.sendRequest(arrayOf(e.request)));
        EXPECT_EQ(answer.size(), e.answer.size());
        EXPECT_TRUE(answer == e.answer) << "answer of " << e.answer.size() << " bytes";
    }
    peer.join();
    EXPECT_EQ(m_client.bufferedResponseBytes(), 0);
    EXPECT_EQ(m_command.connectionCount(), 1u);
}

// A PROP command whose large answer comes only after the request gave up;
// many requests follow, each of which must get its own answer. The late
// answer has begun (or not) when the request gives up, and is complete (or
// not) when the next request starts.
struct LateAnswerCase {
    const char* name;
    size_t answerSize;
    size_t sentBeforeGivingUp;
    bool wholeBeforeTheNextRequest;
};

class LateAnswer : public LocalCardClientTest, public ::testing::WithParamInterface<LateAnswerCase> { };

TEST_P(LateAnswer, IsNeverTakenForALaterAnswer)
{
    const LateAnswerCase& param = GetParam();
    const Bytes late = propAnswer(param.answerSize, 9);
    std::atomic<bool> gaveUp{false};
    std::atomic<bool> lateSent{false};
    std::atomic<int> connections{0};
    FakePipe command(m_dir.pipe("io.zirvo.PN2SN2"), [&](PeerConnection& c) {
        std::mt19937 random(static_cast<unsigned>(connections.fetch_add(1)));
        while (true) {
            const Bytes request = readRequest(c);
            if (request.empty()) {
                return;
            }
            if (request[0] != 14) {
                c.send(speedAnswer(request[4]));
                continue;
            }
            c.send(Bytes(late.begin(), late.begin() + static_cast<long>(param.sentBeforeGivingUp)));
            if (!zirvotest::waitFor([&] { return gaveUp.load(); }, 30s)) {
                return;
            }
            sendInPieces(c, Bytes(late.begin() + static_cast<long>(param.sentBeforeGivingUp), late.end()), random);
            lateSent = true;
        }
    });
    FakePipe events(m_dir.pipe("io.zirvo.PN2SN2.events"));
    LocalCardClient client("PN2", "SN2", 2);
    ASSERT_TRUE(client.connect());

    const Kalvento::ByteArray first = client.sendRequest(arrayOf(propRequest({0x10, 0x20})));
    EXPECT_EQ(bytesOf(first), Bytes(late.begin(), late.begin() + static_cast<long>(param.sentBeforeGivingUp)));
    gaveUp = true;
    if (param.wholeBeforeTheNextRequest) {
        ASSERT_TRUE(zirvotest::waitFor([&] {
            return lateSent.load() &&
                client.bufferedResponseBytes() == static_cast<int64_t>(late.size() - param.sentBeforeGivingUp);
        }));
    }
    for (int i = 0; i < 300; ++i) {
        const auto bus = static_cast<uint8_t>(i % 200);
        ASSERT_EQ(bytesOf(client.sendRequest(arrayOf(speedRequest(bus)))), speedAnswer(bus)) << "request " << i;
    }
    if (param.wholeBeforeTheNextRequest) {
        // Found whole: dropped to its end, the pipe kept.
        EXPECT_EQ(command.connectionCount(), 1u);
    }
    client.close();
}

INSTANTIATE_TEST_SUITE_P(
    LocalCardClient, LateAnswer,
    ::testing::Values(LateAnswerCase{"WholeBeforeTheNextRequest", 200000, 0, true},
                      LateAnswerCase{"BegunAndWholeBeforeTheNextRequest", 200000, 5000, true},
                      LateAnswerCase{"ArrivingWithTheNextRequests", 1 << 20, 0, false},
                      LateAnswerCase{"BegunAndArrivingWithTheNextRequests", 1 << 20, 3, false}),
    [](const ::testing::TestParamInfo<LateAnswerCase>& info) { return std::string(info.param.name); });

// A request larger than the socket buffers, to a service that takes none of
// it (frozen): the write gives up within the exchange's limit, the command
// reports no answer, and the next request goes out on a new pipe.
TEST_F(LocalCardClientTest, StalledWriteGivesUpAndTheNextRequestUsesANewPipe)
{
    ASSERT_TRUE(m_client.connect());
    PeerConnection* frozen = m_command.connection(0);
    ASSERT_NE(frozen, nullptr);
    PropBus bus(0, &m_client, nullptr);
    const Bytes data(4 << 20, 0x5A);
    uint8_t answer[16] = {};
    int64_t answerLength = sizeof answer;
    auto call = std::async(std::launch::async, [&] {
        return bus.sendCommand(data.data(), static_cast<int64_t>(data.size()), answer, &answerLength);
    });
    if (call.wait_for(60s) != std::future_status::ready) {
        frozen->close(); // lets a write that never gives up end, so the test can fail cleanly
        call.wait();
        FAIL() << "the write to a frozen service did not give up";
    }
    EXPECT_EQ(call.get(), ZIRVO_ERR_NO_ANSWER);
    EXPECT_EQ(answerLength, 0);

    Bytes received;
    std::thread peer = answerLater(1, speedAnswer(3), 0ms, &received);
    EXPECT_EQ(bytesOf(m_client.sendRequest(arrayOf(speedRequest(3)))), speedAnswer(3));
    peer.join();
    EXPECT_EQ(received, speedRequest(3));
}

// A command that the service leaves unanswered reports no answer, however
// short it is.
TEST_F(LocalCardClientTest, UnansweredPropCommandReportsNoAnswer)
{
    ASSERT_TRUE(m_client.connect());
    PropBus bus(0, &m_client, nullptr);
    const uint8_t data[2] = {1, 2};
    uint8_t answer[16] = {};
    int64_t answerLength = sizeof answer;
    EXPECT_EQ(bus.sendCommand(data, 2, answer, &answerLength), ZIRVO_ERR_NO_ANSWER);
    EXPECT_EQ(answerLength, 0);
    PeerConnection* c = m_command.connection(0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->readExactly(14, 10s), propRequest({1, 2}));
}

// The service leaves while a request waits for its answer: the request ends
// without waiting out its time, the lost pipe is noticed, and the next
// request goes out on a new pipe.
TEST_F(LocalCardClientTest, ServiceLeavingDuringARequestIsNoticedAndTheNextRequestReconnects)
{
    ASSERT_TRUE(m_client.connect());
    std::thread leaving([&] {
        PeerConnection* c = m_command.connection(0);
        ASSERT_NE(c, nullptr);
        c->readSome(10s);
        c->send({4, 5, 0}); // an answer begun, never ended
        c->close();
    });
    EXPECT_EQ(bytesOf(m_client.sendRequest(arrayOf(speedRequest(1)))), (Bytes{4, 5, 0}));
    leaving.join();
    ASSERT_TRUE(zirvotest::waitFor([&] { return !m_client.isConnected(); }));

    Bytes received;
    std::thread peer = answerLater(1, speedAnswer(2), 0ms, &received);
    EXPECT_EQ(bytesOf(m_client.sendRequest(arrayOf(speedRequest(2)))), speedAnswer(2));
    peer.join();
    EXPECT_EQ(received, speedRequest(2));
}
