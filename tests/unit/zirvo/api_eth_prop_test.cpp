// The exported Ethernet and PROP functions over a scripted card client:
// the requests they send, the answer handling of the PROP command, the
// callbacks and the stubs. None of them touches the last error.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "docan_support.h"
#include "ethernetbus.h"
#include "propbus.h"
#include "testutil.h"
#include "zirvo.h"
#include "zirvolib.h"

using docantest::Bytes;
using docantest::put32;

namespace {

// Fixture for the tests below. The scripted client records the requests of families 14 and 10 in
// `m_sent` and answers them through `m_reply`; the marker stored at the end of the constructor is
// compared again in the destructor, so each test also proves that its calls left the last error
// alone.
class ApiEthProp : public ::testing::Test {
protected:
    ApiEthProp()
    {
        auto client = std::make_unique<docantest::ScriptedCardClient>(3, 1, 0);
        m_client = client.get();
        // Two PROP buses at enumeration; later requests answered by `m_reply`.
        m_client->script = [this](const Bytes& r) -> std::optional<Bytes> {
            // Byte 0 is the family and byte 1 the command. The enumeration query 14/0 is answered
            // here without being recorded, so `m_sent` is still empty when a test body starts.
            if (r[0] == 14 && r[1] == 0) {
                return Bytes{14, 0, 0, 0, 2};
            }
            // Without an `m_reply` the request gets a bare success: its own family and command
            // followed by status 0, with no payload.
            if (r[0] == 14 || r[0] == 10) {
                m_sent.push_back(r);
                return m_reply ? m_reply(r) : Bytes{r[0], r[1], 0, 0};
            }
            return std::nullopt;
        };
        zirvo::DeviceRecord record;
        record.productNumber = "PN";
        record.serialNumber = "SN";
        record.cardProtocolVersion = 3;
        m_device = std::make_unique<zirvo::Device>(record, std::move(client));
        // The enumeration reported two buses, so id 1 is the last valid one. It shows up as the
        // value 1 in the fifth byte of the expected PROP requests.
        m_prop = ZIRVO_PROP_getBusByHardwareId(m_device.get(), 1);
        m_eth = ZIRVO_ETH_getBusByHardwareId(m_device.get(), 0);
        // This has to be the last step: an error stored while the device is built or the buses are
        // looked up would otherwise replace the marker.
        zirvo::storeError(42, "marker", " : set");
    }
    // Runs after each test body while the device still exists, since members are destroyed after
    // the destructor body. The two stored texts are expected back joined.
    ~ApiEthProp() override { EXPECT_STREQ(ZIRVO_getLastErrorString(), "marker : set"); }

    // Borrowed: the client was moved into `m_device`, so this pointer is valid only as long as the
    // device is.
    docantest::ScriptedCardClient* m_client = nullptr;
    std::unique_ptr<zirvo::Device> m_device;
    void* m_prop = nullptr;
    void* m_eth = nullptr;
    std::vector<Bytes> m_sent;
    // Called for each recorded request, so locals that a lambda captures by reference must live
    // until it is replaced or no more requests are sent.
    std::function<Bytes(const Bytes&)> m_reply;
};

// A command-4 answer: status, u32 unused, u32 announced length, bytes.
Bytes commandAnswer(uint32_t announced, const Bytes& bytes, uint16_t status = 0)
{
    // The status goes out low byte first: status 1 gives 14, 4, 1, 0.
    Bytes a{14, 4, static_cast<uint8_t>(status), static_cast<uint8_t>(status >> 8)};
    put32(a, 0);
    // The announced length is independent of `bytes.size()`, which lets a test announce 10 bytes
    // and deliver 8.
    put32(a, announced);
    a.insert(a.end(), bytes.begin(), bytes.end());
    return a;
}

TEST_F(ApiEthProp, LookupsAndNullHandles)
{
    EXPECT_EQ(ZIRVO_PROP_supported(m_device.get()), 1);
    EXPECT_EQ(ZIRVO_PROP_supported(nullptr), 0);
    ASSERT_NE(m_prop, nullptr);
    EXPECT_EQ(ZIRVO_PROP_getBusByHardwareId(m_device.get(), 2), nullptr);
    EXPECT_EQ(ZIRVO_PROP_getBusByHardwareId(nullptr, 0), nullptr);
    ASSERT_NE(m_eth, nullptr);
    EXPECT_EQ(ZIRVO_ETH_getBusByHardwareId(m_device.get(), 1), nullptr);
    EXPECT_EQ(ZIRVO_ETH_getBusByHardwareId(nullptr, 0), nullptr);

    // Valid buffers and a length of 1 leave the null handle as the sole reason for refusal. The
    // PROP calls report it as 8, the Ethernet setters as 1, and the state query as 0.
    uint8_t byte = 0;
    int64_t length = 1;
    EXPECT_EQ(ZIRVO_PROP_Bus_activate(nullptr), 8);
    EXPECT_EQ(ZIRVO_PROP_Bus_deactivate(nullptr), 8);
    EXPECT_EQ(ZIRVO_PROP_Bus_isActivated(nullptr), 0);
    EXPECT_EQ(ZIRVO_PROP_registerCallback(nullptr, nullptr, nullptr), 8);
    EXPECT_EQ(ZIRVO_PROP_deregisterCallback(nullptr, nullptr), 8);
    EXPECT_EQ(ZIRVO_PROP_sendCommand(nullptr, &byte, 1, &byte, &length), 8);
    EXPECT_EQ(ZIRVO_ETH_setEthernetDiagLineState(nullptr, 1), 1);
    EXPECT_EQ(ZIRVO_ETH_setNotification(nullptr, 5), 1);
    EXPECT_TRUE(m_sent.empty());
}

TEST_F(ApiEthProp, Stubs)
{
    // The results are fixed by kind of function: the Ethernet getters of data, frame and phy give
    // -1, the Ethernet operations 4, the PROP event getters 0. The empty `m_sent` at the end shows
    // that no request was made on the way.
    EXPECT_EQ(ZIRVO_ETH_getEthernetDiagLineState(m_eth), 0);
    EXPECT_EQ(ZIRVO_ETH_getEvent(m_eth), nullptr);
    EXPECT_EQ(ZIRVO_ETH_Event_getData(nullptr), -1);
    EXPECT_EQ(ZIRVO_ETH_Event_getDataSize(nullptr), -1);
    EXPECT_EQ(ZIRVO_ETH_Event_getFrame(nullptr), -1);
    EXPECT_EQ(ZIRVO_ETH_getPhy(m_eth), -1);
    EXPECT_EQ(ZIRVO_ETH_setPhy(m_eth, 1), 4);
    EXPECT_EQ(ZIRVO_ETH_sendFrame(m_eth, nullptr, 0), 4);
    EXPECT_EQ(ZIRVO_ETH_registerCallback(m_eth, nullptr, nullptr), 4);
    EXPECT_EQ(ZIRVO_ETH_deregisterCallback(m_eth, nullptr), 4);
    EXPECT_EQ(ZIRVO_ETH_Event_delete(nullptr), 4);
    EXPECT_EQ(ZIRVO_ETH_close(m_eth), 4);
    EXPECT_EQ(ZIRVO_PROP_Event_getData(nullptr), 0);
    EXPECT_EQ(ZIRVO_PROP_Event_getDataSize(nullptr), 0);
    EXPECT_TRUE(m_sent.empty());
}

TEST_F(ApiEthProp, EthernetDiagLineState)
{
    EXPECT_EQ(ZIRVO_ETH_setEthernetDiagLineState(m_eth, 0x102), 0);
    ASSERT_EQ(m_sent.size(), 1u);
    EXPECT_EQ(m_sent[0], (Bytes{10, 0, 3, 0, 0, 0, 0, 0, 2, 0, 0, 0})); // low 8 bits of the state
    // An empty answer stands for silence. This function reports it as 13, while PROP activation
    // reports 255 for the same case.
    m_reply = [](const Bytes&) { return Bytes{}; };
    EXPECT_EQ(ZIRVO_ETH_setEthernetDiagLineState(m_eth, 1), 13); // no answer
    m_reply = [](const Bytes&) { return Bytes{10, 0, 2, 0}; };
    EXPECT_EQ(ZIRVO_ETH_setEthernetDiagLineState(m_eth, 1), 9);

    // `m_reply` still refuses with status 2 here, yet the call gives 0: the value is kept in the
    // bus object, negative ones included, and the result does not depend on the card.
    EXPECT_EQ(ZIRVO_ETH_setNotification(m_eth, -7), 0);
    EXPECT_EQ(static_cast<zirvo::EthernetBus*>(m_eth)->notification(), -7);
}

TEST_F(ApiEthProp, ActivationAndState)
{
    EXPECT_EQ(ZIRVO_PROP_Bus_activate(m_prop), 0);
    EXPECT_EQ(ZIRVO_PROP_Bus_deactivate(m_prop), 0);
    ASSERT_EQ(m_sent.size(), 2u);
    EXPECT_EQ(m_sent[0], (Bytes{14, 1, 3, 0, 1}));
    EXPECT_EQ(m_sent[1], (Bytes{14, 2, 3, 0, 1}));

    // Only status 0 with a payload of 2 counts as activated. Other payloads, a missing payload, a
    // refusal and silence all read as 0, so a caller cannot tell an inactive bus from a failed
    // query.
    const struct {
        Bytes answer;
        int32_t activated;
    } states[] = {
        {{14, 3, 0, 0, 2}, 1},
        {{14, 3, 0, 0, 1}, 0},
        {{14, 3, 0, 0, 7}, 0},
        {{}, 0},
        {{14, 3, 0, 0}, 0},
        {{14, 3, 2, 0, 2}, 0},
    };
    for (const auto& s : states) {
        m_reply = [&](const Bytes&) { return s.answer; };
        EXPECT_EQ(ZIRVO_PROP_Bus_isActivated(m_prop), s.activated);
    }
    m_reply = [](const Bytes&) { return Bytes{}; };
    EXPECT_EQ(ZIRVO_PROP_Bus_activate(m_prop), 255);
    m_reply = [](const Bytes&) { return Bytes{14, 2, 0, 0}; }; // another command
    EXPECT_EQ(ZIRVO_PROP_Bus_activate(m_prop), 7);
}

TEST_F(ApiEthProp, SendCommand)
{
    const uint8_t data[3] = {0xA1, 0xB2, 0xC3};
    uint8_t answer[8] = {};
    // In and out: the capacity of the answer buffer on entry, the number of answer bytes after a
    // success. Here 8 goes in and 6 comes out.
    int64_t length = 8;

    m_reply = [](const Bytes&) { return commandAnswer(6, {1, 2, 3, 4, 5, 6}); };
    EXPECT_EQ(ZIRVO_PROP_sendCommand(m_prop, data, 3, answer, &length), 0);
    ASSERT_EQ(m_sent.size(), 1u);
    // After the header come the bus id 1, the data length 3 as a u32 with its low byte first, and
    // then the data itself.
    EXPECT_EQ(m_sent[0], (Bytes{14, 4, 3, 0, 1, 0, 0, 0, 3, 0, 0, 0, 0xA1, 0xB2, 0xC3}));
    EXPECT_EQ(length, 6);
    // Seven bytes are compared although six were answered: the last one must still be 0, so
    // nothing is written past the answer.
    EXPECT_EQ(Bytes(answer, answer + 7), (Bytes{1, 2, 3, 4, 5, 6, 0}));

    // Too small: as many bytes as fit, the length unchanged, 2.
    uint8_t small[4] = {};
    // The six-byte reply is still in place, so a capacity of 4 is two bytes short.
    length = 4;
    EXPECT_EQ(ZIRVO_PROP_sendCommand(m_prop, data, 3, small, &length), 2);
    EXPECT_EQ(length, 4);
    EXPECT_EQ(Bytes(small, small + 4), (Bytes{1, 2, 3, 4}));

    // A buffer length of 0 or less: 6, after the request went out.
    const size_t before = m_sent.size();
    length = 0;
    EXPECT_EQ(ZIRVO_PROP_sendCommand(m_prop, data, 3, small, &length), 6);
    // The request count rises by one, so code 6 does not mean that the card never saw the command.
    EXPECT_EQ(m_sent.size(), before + 1);

    // A refusal gives its mapped status; silence, or an answer cut short of
    // its announced length or of its length field, the no-answer code. No
    // answer bytes either way.
    const struct {
        // The refusal that carries two answer bytes shows that the status is judged before the
        // payload. In the last entry the header is fine, but only two of the eight bytes before
        // the answer data are there.
        Bytes reply;
        int32_t code;
    } failures[] = {
        {Bytes{14, 4, 1, 0}, ZIRVO_ERR_COMM}, // bus not active
        {Bytes{14, 4, 2, 0}, ZIRVO_ERR_CARD_STATUS},
        {Bytes{14, 4, 3, 0}, ZIRVO_ERR_PARAM},
        {commandAnswer(2, {1, 2}, 1), ZIRVO_ERR_COMM},
        {Bytes{14, 3, 0, 0}, ZIRVO_ERR_NO_SERVICE}, // the answer to another command
        {Bytes{14, 4}, ZIRVO_ERR_BAD_RESPONSE},
        {Bytes{}, ZIRVO_ERR_NO_ANSWER},
        {commandAnswer(10, Bytes(8, 1)), ZIRVO_ERR_NO_ANSWER},
        {Bytes{14, 4, 0, 0, 0, 0}, ZIRVO_ERR_NO_ANSWER},
    };
    for (const auto& f : failures) {
        m_reply = [&](const Bytes&) { return f.reply; };
        // Set again in each round because a failure leaves 0 behind, and a capacity of 0 would
        // give code 6 instead of the code under test.
        length = 8;
        EXPECT_EQ(ZIRVO_PROP_sendCommand(m_prop, data, 3, answer, &length), f.code);
        EXPECT_EQ(length, 0);
    }

    // Missing pointers and a negative data length: 1, nothing sent.
    const size_t sent = m_sent.size();
    length = 8;
    EXPECT_EQ(ZIRVO_PROP_sendCommand(m_prop, nullptr, 3, answer, &length), 1);
    EXPECT_EQ(ZIRVO_PROP_sendCommand(m_prop, data, 3, nullptr, &length), 1);
    EXPECT_EQ(ZIRVO_PROP_sendCommand(m_prop, data, 3, answer, nullptr), 1);
    EXPECT_EQ(ZIRVO_PROP_sendCommand(m_prop, data, -1, answer, &length), 1);
    EXPECT_EQ(m_sent.size(), sent);
}

void* g_context = nullptr;
void propCallback(void*, void* context)
{
    g_context = context;
}

TEST_F(ApiEthProp, CallbacksDeregisterTheLatest)
{
    auto* bus = static_cast<zirvo::PropBus*>(m_prop);
    int first = 0, second = 0;
    // The same function with two contexts makes two entries. Removal matches on the function alone
    // and takes the newest, so `&first` remains; the null registration is accepted but adds
    // nothing.
    EXPECT_EQ(ZIRVO_PROP_registerCallback(m_prop, &propCallback, &first), 0);
    EXPECT_EQ(ZIRVO_PROP_registerCallback(m_prop, &propCallback, &second), 0);
    EXPECT_EQ(ZIRVO_PROP_registerCallback(m_prop, nullptr, &second), 0); // not stored
    EXPECT_EQ(ZIRVO_PROP_deregisterCallback(m_prop, &propCallback), 0);
    EXPECT_EQ(ZIRVO_PROP_deregisterCallback(m_prop, nullptr), 0);
    ASSERT_EQ(bus->callbacks().size(), 1u);
    bus->callbacks().call(nullptr);
    EXPECT_EQ(g_context, &first); // the first registration is left
}

// A callback that runs until it is released.
struct HeldCallback {
    // The flags form a handshake: the callback raises `entered`, spins until the test sets
    // `release`, and sets `finished` as its last access to the object.
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    static void run(void*, void* context)
    {
        auto* self = static_cast<HeldCallback*>(context);
        self->entered = true;
        while (!self->release.load()) {
            std::this_thread::yield();
        }
        self->finished = true;
    }
};

TEST_F(ApiEthProp, DeregistrationFromAnotherThreadReturnsAfterTheRunningCallback)
{
    auto* bus = static_cast<zirvo::PropBus*>(m_prop);
    HeldCallback held;
    ASSERT_EQ(ZIRVO_PROP_registerCallback(m_prop, &HeldCallback::run, &held), 0);
    std::thread delivering([&] { bus->callbacks().call(nullptr); });
    // The removal must not start before the callback is running, or it could take the entry out
    // first and there would be nothing to wait for.
    ASSERT_TRUE(zirvotest::waitFor([&] { return held.entered.load(); }));

    std::atomic<bool> returned{false};
    // A plain bool is enough: the remover thread writes it, and the test reads it after `join()`,
    // which orders the two accesses.
    bool finishedWhenReturned = false;
    std::thread remover([&] {
        EXPECT_EQ(ZIRVO_PROP_deregisterCallback(m_prop, &HeldCallback::run), 0);
        finishedWhenReturned = held.finished.load();
        returned = true;
    });
    // A removal that does not wait returns at once, with the callback still
    // running; one that waits is still inside when the time is up.
    EXPECT_FALSE(zirvotest::waitFor([&] { return returned.load(); }, std::chrono::milliseconds(300)));
    // The release has to precede both joins, because the callback spins until it is set and the
    // removal waits for the callback.
    held.release = true;
    remover.join();
    delivering.join();
    // The callback's context may be freed once the removal returned.
    EXPECT_TRUE(finishedWhenReturned);
    EXPECT_EQ(bus->callbacks().size(), 0u);
}

} // namespace
