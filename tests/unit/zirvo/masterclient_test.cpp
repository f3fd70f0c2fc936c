// The master channel's handshake, registration and answers against an
// in-test peer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "bytes.h"
#include "fakepeer.h"
#include "localmasterclient.h"
#include "testutil.h"

using namespace zirvo;
using namespace std::chrono_literals;
using zirvotest::Bytes;
using zirvotest::FakePipe;
using zirvotest::PeerConnection;

using zirvotest::arrayOf;
using zirvotest::bytesOf;

namespace {

// A master command pipe that answers the hello with `offer`, records the
// library's choice and answers it with `agreement` (when not empty).
struct HandshakePeer {
    Bytes offer;
    Bytes agreement;
    std::mutex lock;
    Bytes choice; // guarded by lock

    // The returned handler captures this, so the peer has to outlive the FakePipe that runs it.
    // Any hello other than 57 19 ends the handler before an offer is sent.
    FakePipe::Server server()
    {
        return [this](PeerConnection& c) {
            if (c.readExactly(2, 10s) != Bytes{0x57, 0x19}) {
                return;
            }
            c.send(offer);
            // The wait is bounded because a client that rejects the offer writes nothing; got is
            // then empty and no agreement follows.
            const Bytes got = c.readExactly(4, 1500ms);
            {
                // The choice is stored before the agreement is sent, so once the client has acted
                // on the agreement, written() already has the choice.
                std::lock_guard<std::mutex> guard(lock);
                choice = got;
            }
            if (!got.empty() && !agreement.empty()) {
                c.send(agreement);
            }
            while (!c.closedByPeer()) {
                c.readSome(50ms);
            }
        };
    }
    Bytes written()
    {
        std::lock_guard<std::mutex> guard(lock);
        return choice;
    }
};

// One row of the table: what the peer sends and what the client must make of it. The expected
// choice is kept apart from the final version because a client can write a choice and still fail:
// agrees3 writes version 2 but ends with no protocol.
struct HandshakeCase {
    const char* name;
    Bytes offer;
    Bytes agreement;
    bool connects;
    Bytes expectedChoice;     // empty: nothing written after the hello
    uint16_t protocolVersion; // 0: none
};

class MasterHandshakeTest : public ::testing::TestWithParam<HandshakeCase> { };

} // namespace

TEST_P(MasterHandshakeTest, AgreesOrFails)
{
    const HandshakeCase& c = GetParam();
    zirvotest::TempPipeDir dir;
    // Locals are destroyed in reverse order: the client first, then the pipes, then the peer that
    // the command handler points to. Keep the peer above its pipe.
    HandshakePeer peer{c.offer, c.agreement, {}, {}};
    FakePipe command(dir.pipe("io.zirvo.muxdll.service"), peer.server());
    FakePipe events(dir.pipe("io.zirvo.muxdll.service.events"));
    LocalMasterClient client;

    EXPECT_EQ(client.connect(), c.connects);
    EXPECT_EQ(client.isConnected(), c.connects);
    EXPECT_EQ(peer.written(), c.expectedChoice);
    // A failed handshake leaves protocol() null, which is mapped to 0 to match the table.
    const auto protocol = client.protocol();
    EXPECT_EQ(protocol ? protocol->version() : 0, c.protocolVersion);
    if (c.connects) {
        // A successful connect also opens the event pipe and registers there in the same four-byte
        // form as the choice: 57 19 02 00 for v1to2. The cast keeps the low byte, which is enough
        // for versions below 256.
        PeerConnection* registration = events.connection(0);
        ASSERT_NE(registration, nullptr);
        EXPECT_EQ(registration->readExactly(4, 10s),
                  (Bytes{0x57, 0x19, static_cast<uint8_t>(c.protocolVersion), 0}));
    }
}

// An offer is the two magic bytes, then the lowest and highest version as little-endian words,
// exactly six bytes. Offered 1 to 2, the client picks 2; offered 3 to 5, it still writes 2, and an
// agreement on 3 makes connect() fail. An agreement of three bytes fails too, while the extra 0xAA
// in v1to2 does no harm.
INSTANTIATE_TEST_SUITE_P(
    Cases, MasterHandshakeTest,
    ::testing::Values(
        HandshakeCase{"v1only", {0x57, 0x19, 1, 0, 1, 0}, {0x57, 0x19, 1, 0}, true, {0x57, 0x19, 1, 0}, 1},
        HandshakeCase{"v1to2", {0x57, 0x19, 1, 0, 2, 0}, {0x57, 0x19, 2, 0, 0xAA}, true, {0x57, 0x19, 2, 0}, 2},
        HandshakeCase{"agrees3", {0x57, 0x19, 3, 0, 5, 0}, {0x57, 0x19, 3, 0}, false, {0x57, 0x19, 2, 0}, 0},
        HandshakeCase{"lowAboveHigh", {0x57, 0x19, 2, 0, 1, 0}, {}, false, {}, 0},
        HandshakeCase{"fiveBytes", {0x57, 0x19, 1, 0, 2}, {}, false, {}, 0},
        HandshakeCase{"sevenBytes", {0x57, 0x19, 1, 0, 2, 0, 0}, {}, false, {}, 0},
        HandshakeCase{"badMagic", {0x19, 0x57, 1, 0, 2, 0}, {}, false, {}, 0},
        HandshakeCase{"shortAgreement", {0x57, 0x19, 1, 0, 2, 0}, {0x57, 0x19, 2}, false, {0x57, 0x19, 2, 0}, 0}),
    [](const ::testing::TestParamInfo<HandshakeCase>& info) { return std::string(info.param.name); });

// Nothing serves a pipe in this directory, so ensureConnected() has to report failure and leave no
// protocol behind.
TEST(MasterClientTest, NoServiceFailsAtOnce)
{
    zirvotest::TempPipeDir dir;
    LocalMasterClient client;
    EXPECT_FALSE(client.ensureConnected());
    EXPECT_EQ(client.protocol(), nullptr);
}

// The command pipe's handler does a version 2 handshake, then passes the connection to m_requests.
// Members are built in order and destroyed in reverse, so m_handshake and m_requests must stay
// above m_command, whose handler uses them. A test must set m_requests before it connects, as
// calling an empty std::function throws.
class MasterAnswerTest : public ::testing::Test {
protected:
    zirvotest::TempPipeDir m_dir;
    // Used for its two byte strings alone; its server() is not run here, so its choice stays
    // empty.
    HandshakePeer m_handshake{{0x57, 0x19, 1, 0, 2, 0}, {0x57, 0x19, 2, 0}, {}, {}};
    std::function<void(PeerConnection&)> m_requests;
    FakePipe m_command{m_dir.pipe("io.zirvo.muxdll.service"), [this](PeerConnection& c) {
                           if (c.readExactly(2, 10s).size() != 2) {
                               return;
                           }
                           c.send(m_handshake.offer);
                           if (c.readExactly(4, 10s).size() != 4) {
                               return;
                           }
                           c.send(m_handshake.agreement);
                           m_requests(c);
                       }};
    FakePipe m_events{m_dir.pipe("io.zirvo.muxdll.service.events")};
};

TEST_F(MasterAnswerTest, AnswerInOnePieceAndInTwo)
{
    Bytes big(300, 0x11);
    big[0] = 0x2C; // length field 300
    big[1] = 0x01;
    m_requests = [&](PeerConnection& c) {
        c.readSome(10s);
        c.send({8, 0, 2, 0, 1, 0, 3, 0});
        c.readSome(10s);
        // This piece already holds the length field, 2C 01 or 0x012C, so the client can tell that
        // 200 bytes are still due and must read on across the pause.
        c.send(Bytes(big.begin(), big.begin() + 100));
        std::this_thread::sleep_for(300ms); // the rest comes in a later piece
        c.send(Bytes(big.begin() + 100, big.end()));
        while (!c.closedByPeer()) {
            c.readSome(50ms);
        }
    };
    LocalMasterClient client;
    ASSERT_TRUE(client.connect());
    EXPECT_EQ(client.sendRequest(arrayOf({6, 0, 2, 0, 1, 0})).size(), 8);
    EXPECT_EQ(client.sendRequest(arrayOf({6, 0, 2, 0, 4, 0})).size(), 300);
}

TEST_F(MasterAnswerTest, NoAnswerGivesEmptyAndDropsTheConnection)
{
    m_requests = [](PeerConnection& c) {
        while (!c.closedByPeer()) {
            c.readSome(50ms);
        }
    };
    LocalMasterClient client;
    ASSERT_TRUE(client.connect());
    // The peer only reads, so readResponse() has to give up by itself. Dropping the connection
    // then keeps a late answer from being read as the reply to a later request.
    EXPECT_TRUE(client.readResponse().isEmpty());
    EXPECT_FALSE(client.isConnected());
}

// An answer whose rest comes only after its request gave up: the rest must
// not be taken for the next answer, which comes on a new connection.
TEST_F(MasterAnswerTest, AnswerCutShortIsNotTakenForTheNextOne)
{
    Bytes big(300, 0x11);
    big[0] = 0x2C; // length field 300
    big[1] = 0x01;
    const Bytes second{8, 0, 2, 0, 4, 0, 9, 0};
    // The peer's threads end with the fixture's pipes: they hold copies.
    m_requests = [big, second, connections = std::make_shared<std::atomic<int>>(0)](PeerConnection& c) {
        // fetch_add returns the count before the addition, so the first connection sees 0 and
        // later ones take the else branch. The counter sits behind a shared_ptr because
        // std::function needs a lambda it can copy, and an atomic cannot be copied.
        if (connections->fetch_add(1) == 0) {
            c.readSome(10s);
            c.send(Bytes(big.begin(), big.begin() + 100));
            // The next request, if it comes on this pipe, gets the rest of
            // the first answer before its own.
            if (!c.readSome(10s).empty()) {
                c.send(Bytes(big.begin() + 100, big.end()));
                c.send(second);
            }
        } else {
            c.readSome(10s);
            c.send(second);
        }
        while (!c.closedByPeer()) {
            c.readSome(50ms);
        }
    };
    LocalMasterClient client;
    ASSERT_TRUE(client.connect());
    // The request returns what had arrived, 100 of the 300 bytes announced, so an answer that is
    // not empty may still be incomplete.
    EXPECT_EQ(client.sendRequest(arrayOf({6, 0, 2, 0, 1, 0})).size(), 100);
    ASSERT_TRUE(client.ensureConnected()); // as the core does before each request
    const Kalvento::ByteArray answer = client.sendRequest(arrayOf({6, 0, 2, 0, 4, 0}));
    // Had the first pipe been kept, this answer would start with the 200 leftover bytes of 0x11.
    EXPECT_EQ(Bytes(answer.constData(), answer.constData() + answer.size()), second);
}

// The handshake answers are taken whole, also when the pipe splits them.
TEST(MasterClientTest, HandshakeAnswersSplitInPieces)
{
    zirvotest::TempPipeDir dir;
    FakePipe command(dir.pipe("io.zirvo.muxdll.service"), [](PeerConnection& c) {
        if (c.readExactly(2, 10s).size() != 2) {
            return;
        }
        // The cut falls inside the low version word: 57 19 01 and 00 02 00 together offer versions
        // 1 to 2.
        c.send({0x57, 0x19, 1});
        std::this_thread::sleep_for(100ms); // the rest comes in a later piece
        c.send({0, 2, 0});
        if (c.readExactly(4, 10s).size() != 4) {
            return;
        }
        // Here the magic itself is cut in half, so a single byte must not be judged as a whole
        // agreement.
        c.send({0x57});
        std::this_thread::sleep_for(100ms);
        c.send({0x19, 2, 0});
        while (!c.closedByPeer()) {
            c.readSome(50ms);
        }
    });
    FakePipe events(dir.pipe("io.zirvo.muxdll.service.events"));
    LocalMasterClient client;
    ASSERT_TRUE(client.connect());
    ASSERT_NE(client.protocol(), nullptr);
    EXPECT_EQ(client.protocol()->version(), 2);
}
