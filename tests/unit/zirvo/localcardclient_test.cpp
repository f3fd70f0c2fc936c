// The card client's pipes against an in-test peer over real sockets.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "canbus.h"
#include "fakepeer.h"
#include "localcardclient.h"
#include "testutil.h"

using namespace zirvo;
using namespace std::chrono_literals;
using zirvotest::Bytes;
using zirvotest::FakePipe;
using zirvotest::PeerConnection;

namespace {

Kalvento::ByteArray arrayOf(const Bytes& bytes)
{
    return Kalvento::ByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<int64_t>(bytes.size()));
}

Bytes bytesOf(const Kalvento::ByteArray& a)
{
    const auto* d = reinterpret_cast<const uint8_t*>(a.constData());
    return Bytes(d, d + a.size());
}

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
