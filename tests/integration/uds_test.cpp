// UDS end to end: the library's client on the tester's bus against the ECUs
// velmorad simulates on the same wire. Each service positive and negative,
// the timing rules (response pending, late answers, P2* from the session,
// the suppress bit, a wrong service identifier), tester present against S3,
// the security lock-out, a download across the block counter's wrap read
// back from the ECU's memory, the ECU unplugged mid-transfer, and a
// functional request answered by two ECUs.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"
#include "velmorad_process.h"
#include "zirvo.h"
#include "zirvo.hpp"
#include "zirvo_ext.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string ecuFile(const std::string& name)
{
    std::ifstream in(std::string(ZIRVO_SOURCE_DIR) + "/examples/ecu/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The tester (ZV-4100 000123 bus 0) and the ECU host (ZV-ECU 1 bus 0) share
// the wire "bench". The host carries the example engine ECU, with a short S3
// for the tests, and a body ECU that answers functional requests too.
std::string config()
{
    std::string engine = ecuFile("engine.json");
    const std::string s3 = "\"s3Ms\": 5000";
    engine.replace(engine.find(s3), s3.size(), "\"s3Ms\": 800");
    const std::string body = R"({"name": "body", "request": "0x7E1", "response": "0x7E9", "functional": "0x7DF",
        "dids": [{"id": "0xF190", "text": "ZVR0BENCH00000001"}]})";
    // On a wire-timed network of its own (the tester's bus 1): an ECU with a
    // DID whose answer takes longer on the wire than P2.
    const std::string far = R"({"name": "far", "bus": 1, "dids": [{"id": "0xF1B0", "hex": ")" +
        std::string(3000, 'A') + R"("}]})";
    return R"({"devices": [
        {"productNumber": "ZV-4100", "serialNumber": "000123"},
        {"productNumber": "ZV-ECU", "serialNumber": "1", "canBuses": 2, "ecus": [)" +
        engine + "," + body + "," + far + R"(]}],
      "networks": [{"name": "bench", "buses": [{"product": "ZV-4100", "serial": "000123", "bus": 0},
                                               {"product": "ZV-ECU", "serial": "1", "bus": 0}]},
                   {"name": "slow", "timing": "wire",
                    "buses": [{"product": "ZV-4100", "serial": "000123", "bus": 1},
                              {"product": "ZV-ECU", "serial": "1", "bus": 1}]}]})";
}

std::string toHex(const Bytes& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

int32_t xorKey(void* context, uint8_t, const uint8_t* seed, uint32_t seedSize, uint8_t* key, uint32_t, uint32_t* size)
{
    const uint8_t mask = *static_cast<uint8_t*>(context);
    for (uint32_t i = 0; i < seedSize; ++i) {
        key[i] = seed[i] ^ mask;
    }
    *size = seedSize;
    return 0;
}

class UdsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(zirvotest::waitFor([&] { return ZIRVO_getDeviceBySN("ZV-4100", "000123") != nullptr; }));
        m_device = ZIRVO_getDeviceBySN("ZV-4100", "000123");
        m_can = ZIRVO_CAN_getBusByHardwareId(m_device, 0);
        m_docan = ZIRVO_DOCAN_getBusByHardwareId(m_device, 0);
        ASSERT_EQ(ZIRVO_CAN_Bus_activate(m_can), 0);
        ASSERT_EQ(ZIRVO_DOCAN_Bus_activate(m_docan), 0);
        m_channel = channel(0x7E0, 0x7E8, 3);
        ASSERT_NE(m_channel, nullptr);
        m_client = ZIRVOX_UDS_Client_open(m_channel);
        ASSERT_NE(m_client, nullptr) << ZIRVO_getLastErrorString();
    }

    void TearDown() override
    {
        if (m_client != nullptr) {
            ZIRVOX_UDS_Client_close(m_client);
        }
        for (void* c : m_channels) {
            ZIRVO_DOCAN_releaseChannel(c);
        }
        ZIRVO_CAN_Bus_deactivate(m_can, 1);
    }

    void* channel(uint32_t source, uint32_t destination, int32_t direction)
    {
        void* c = ZIRVO_DOCAN_getChannel(m_docan);
        if (c == nullptr) {
            return nullptr;
        }
        m_channels.push_back(c);
        const DoCanAddress s{0, source};
        const DoCanAddress d{0, destination};
        if (ZIRVO_DOCAN_setSource(c, &s, 0, 0) != 0 || ZIRVO_DOCAN_setDestination(c, &d, 0, 0) != 0 ||
            ZIRVO_DOCAN_Channel_setup(c, direction, 0, 0) != 0) {
            return nullptr;
        }
        return c;
    }

    std::string ctl(const std::string& line) { return m_service.control(line); }
    void fault(const std::string& json) { ASSERT_EQ(ctl("ecu fault ZV-ECU 1 engine " + json), "ok"); }

    int32_t raw(const Bytes& request, Bytes& response, ZIRVOX_UdsResult& result)
    {
        response.assign(4096, 0);
        const int32_t outcome = ZIRVOX_UDS_request(m_client, request.data(), static_cast<uint32_t>(request.size()),
                                                   response.data(), 4096, &result);
        response.resize(std::min<size_t>(result.size, 4096));
        return outcome;
    }

    void unlock()
    {
        uint8_t mask = 0xA5;
        ZIRVOX_UdsResult r{};
        ASSERT_EQ(ZIRVOX_UDS_securityAccess(m_client, 1, &xorKey, &mask, &r), ZIRVOX_UDS_POSITIVE) << int(r.nrc);
    }

    zirvotest::VelmoradProcess m_service{config()};
    void* m_device = nullptr;
    void* m_can = nullptr;
    void* m_docan = nullptr;
    void* m_channel = nullptr;
    void* m_client = nullptr;
    std::vector<void*> m_channels;
};

// Each service once answered positively and once negatively, checked by
// outcome, NRC and parsed content.
TEST_F(UdsTest, EachServicePositiveAndNegative)
{
    ZIRVOX_UdsResult r{};
    uint8_t value[64];
    uint32_t size = 0;

    EXPECT_EQ(ZIRVOX_UDS_readDid(m_client, 0xF190, value, sizeof value, &size, &r), ZIRVOX_UDS_POSITIVE);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(value), size), "ZVR0BENCH00000001");
    EXPECT_EQ(ZIRVOX_UDS_readDid(m_client, 0x1234, value, sizeof value, &size, &r), ZIRVOX_UDS_NEGATIVE);
    EXPECT_EQ(r.nrc, 0x31);
    EXPECT_STREQ(ZIRVOX_UDS_nrcName(r.nrc), "requestOutOfRange");

    const uint16_t two[] = {0xF190, 0xF18C};
    uint8_t records[128];
    ASSERT_EQ(ZIRVOX_UDS_readDids(m_client, two, 2, records, sizeof records, &size, &r), ZIRVOX_UDS_POSITIVE);
    EXPECT_EQ(size, 2u + 17 + 2 + 10);

    // Writing F199 needs the extended session.
    const uint8_t date[] = {0x20, 0x27, 0x01, 0x01};
    EXPECT_EQ(ZIRVOX_UDS_writeDid(m_client, 0xF199, date, 4, &r), ZIRVOX_UDS_NEGATIVE);
    EXPECT_EQ(r.nrc, 0x31);
    EXPECT_EQ(ZIRVOX_UDS_sessionControl(m_client, 0x03, &r), ZIRVOX_UDS_POSITIVE);
    uint32_t p2 = 0, p2Star = 0;
    ZIRVOX_UDS_Client_timing(m_client, &p2, &p2Star);
    EXPECT_EQ(p2, 40u);
    EXPECT_EQ(p2Star, 3000u);
    EXPECT_EQ(ZIRVOX_UDS_writeDid(m_client, 0xF199, date, 4, &r), ZIRVOX_UDS_POSITIVE);
    EXPECT_EQ(ZIRVOX_UDS_readDid(m_client, 0xF199, value, sizeof value, &size, &r), ZIRVOX_UDS_POSITIVE);
    EXPECT_EQ(Bytes(value, value + size), Bytes(date, date + 4));
    EXPECT_EQ(ZIRVOX_UDS_writeDid(m_client, 0xF190, date, 4, &r), ZIRVOX_UDS_NEGATIVE); // not writable
    EXPECT_EQ(ZIRVOX_UDS_writeDid(m_client, 0xF1A0, date, 4, &r), ZIRVOX_UDS_NEGATIVE);
    EXPECT_EQ(r.nrc, 0x33); // needs security level 1
    EXPECT_EQ(ZIRVOX_UDS_sessionControl(m_client, 0x05, &r), ZIRVOX_UDS_NEGATIVE);
    EXPECT_EQ(r.nrc, 0x12);

    uint32_t count = 0;
    uint8_t availability = 0;
    EXPECT_EQ(ZIRVOX_UDS_readDtcCount(m_client, 0x08, &count, &availability, &r), ZIRVOX_UDS_POSITIVE);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(availability, 0xFF);
    ZIRVOX_UdsDtc dtcs[8];
    ASSERT_EQ(ZIRVOX_UDS_readDtcs(m_client, 0x0A, 0, dtcs, 8, &count, nullptr, &r), ZIRVOX_UDS_POSITIVE);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(dtcs[0].code, 0x012345u);
    EXPECT_EQ(dtcs[0].status, 0x2F);
    ASSERT_EQ(ZIRVOX_UDS_readDtcs(m_client, 0x02, ZIRVOX_DTC_TEST_FAILED, dtcs, 8, &count, nullptr, &r),
              ZIRVOX_UDS_POSITIVE);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(dtcs[0].code, 0x012345u);
    EXPECT_STREQ(ZIRVOX_UDS_dtcStatusName(3), "confirmedDTC");
    EXPECT_EQ(ZIRVOX_UDS_clearDtcs(m_client, 0x123456, &r), ZIRVOX_UDS_NEGATIVE);
    EXPECT_EQ(r.nrc, 0x31);
    EXPECT_EQ(ZIRVOX_UDS_clearDtcs(m_client, 0xFFFFFF, &r), ZIRVOX_UDS_POSITIVE);
    EXPECT_EQ(ZIRVOX_UDS_readDtcCount(m_client, 0xFF, &count, nullptr, &r), ZIRVOX_UDS_POSITIVE);
    EXPECT_EQ(count, 0u);

    uint8_t status[16];
    EXPECT_EQ(ZIRVOX_UDS_routineControl(m_client, 0x03, 0x0203, nullptr, 0, status, 16, &size, &r),
              ZIRVOX_UDS_NEGATIVE);
    EXPECT_EQ(r.nrc, 0x24); // results before a start
    EXPECT_EQ(ZIRVOX_UDS_routineControl(m_client, 0x01, 0x0203, nullptr, 0, status, 16, &size, &r),
              ZIRVOX_UDS_POSITIVE);
    EXPECT_EQ(Bytes(status, status + size), (Bytes{0x01, 0xAB}));
    EXPECT_EQ(ZIRVOX_UDS_routineControl(m_client, 0x02, 0x0203, nullptr, 0, status, 16, &size, &r),
              ZIRVOX_UDS_POSITIVE);
    EXPECT_EQ(ZIRVOX_UDS_routineControl(m_client, 0x01, 0x7777, nullptr, 0, status, 16, &size, &r),
              ZIRVOX_UDS_NEGATIVE);
    EXPECT_EQ(r.nrc, 0x31);

    EXPECT_EQ(ZIRVOX_UDS_communicationControl(m_client, 0x03, 0x01, &r), ZIRVOX_UDS_POSITIVE);
    EXPECT_EQ(ZIRVOX_UDS_communicationControl(m_client, 0x09, 0x01, &r), ZIRVOX_UDS_NEGATIVE);
    EXPECT_EQ(ZIRVOX_UDS_controlDtcSetting(m_client, 0x02, &r), ZIRVOX_UDS_POSITIVE);
    EXPECT_EQ(ZIRVOX_UDS_controlDtcSetting(m_client, 0x07, &r), ZIRVOX_UDS_NEGATIVE);
    EXPECT_EQ(r.nrc, 0x12);
    EXPECT_EQ(ZIRVOX_UDS_testerPresent(m_client, 0, &r), ZIRVOX_UDS_POSITIVE);
    EXPECT_EQ(r.responseSid, 0x7E);

    EXPECT_EQ(ZIRVOX_UDS_ecuReset(m_client, 0x07, &r), ZIRVOX_UDS_NEGATIVE);
    EXPECT_EQ(ZIRVOX_UDS_ecuReset(m_client, 0x01, &r), ZIRVOX_UDS_POSITIVE);
    EXPECT_NE(ctl("ecu show ZV-ECU 1 engine").find("session=1"), std::string::npos);

    Bytes response;
    EXPECT_EQ(raw({0x85}, response, r), ZIRVOX_UDS_NEGATIVE);
    EXPECT_EQ(r.nrc, 0x13);
    EXPECT_EQ(raw({0xBA}, response, r), ZIRVOX_UDS_NEGATIVE);
    EXPECT_EQ(r.nrc, 0x11);
}

// Security: the right key unlocks; a wrong one gives 0x35, the attempt limit
// 0x36 and a seed asked for within the delay 0x37; after the delay it works.
TEST_F(UdsTest, SecurityAccessAndLockOut)
{
    ZIRVOX_UdsResult r{};
    uint8_t wrong = 0x00;
    uint8_t right = 0xA5;
    EXPECT_EQ(ZIRVOX_UDS_securityAccess(m_client, 1, &xorKey, &wrong, &r), ZIRVOX_UDS_NEGATIVE);
    EXPECT_EQ(r.nrc, 0x35);
    EXPECT_EQ(ZIRVOX_UDS_securityAccess(m_client, 1, &xorKey, &wrong, &r), ZIRVOX_UDS_NEGATIVE);
    EXPECT_EQ(r.nrc, 0x35);
    EXPECT_EQ(ZIRVOX_UDS_securityAccess(m_client, 1, &xorKey, &wrong, &r), ZIRVOX_UDS_NEGATIVE);
    EXPECT_EQ(r.nrc, 0x36);
    EXPECT_STREQ(ZIRVOX_UDS_nrcName(0x36), "exceedNumberOfAttempts");
    EXPECT_EQ(ZIRVOX_UDS_securityAccess(m_client, 1, &xorKey, &right, &r), ZIRVOX_UDS_NEGATIVE);
    EXPECT_EQ(r.nrc, 0x37);
    EXPECT_TRUE(zirvotest::waitFor(
        [&] { return ZIRVOX_UDS_securityAccess(m_client, 1, &xorKey, &right, &r) == ZIRVOX_UDS_POSITIVE; },
        std::chrono::seconds(5)));
    EXPECT_NE(ctl("ecu show ZV-ECU 1 engine").find("security=1"), std::string::npos);
    const uint8_t value[] = {1, 2, 3, 4};
    EXPECT_EQ(ZIRVOX_UDS_writeDid(m_client, 0xF1A0, value, 4, &r), ZIRVOX_UDS_POSITIVE);
    // Asked again while unlocked: a zero seed, no key needed.
    EXPECT_EQ(ZIRVOX_UDS_securityAccess(m_client, 1, &xorKey, &wrong, &r), ZIRVOX_UDS_POSITIVE);
}

// The timing rules, one ECU fault each.
TEST_F(UdsTest, TimingRules)
{
    ZIRVOX_UdsResult r{};
    uint8_t value[64];
    uint32_t size = 0;
    struct Case {
        const char* fault;
        int32_t outcome;
        uint32_t pending;
        uint8_t nrc;
    };
    const Case cases[] = {
        {R"({"kind": "pending", "repeat": 3, "delayMs": 30, "count": 1})", ZIRVOX_UDS_POSITIVE, 3, 0},
        {R"({"kind": "late", "delayMs": 300, "count": 1})", ZIRVOX_UDS_TIMEOUT, 0, 0},
        {R"({"kind": "wrongSid", "count": 1})", ZIRVOX_UDS_WRONG_SID, 0, 0},
        {R"({"kind": "noAnswer", "count": 1})", ZIRVOX_UDS_TIMEOUT, 0, 0},
        {R"({"kind": "busy", "count": 1})", ZIRVOX_UDS_NEGATIVE, 0, 0x21},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        fault(c.fault);
        EXPECT_EQ(ZIRVOX_UDS_readDid(m_client, 0xF190, value, sizeof value, &size, &r), c.outcome);
        EXPECT_EQ(r.pending, c.pending);
        EXPECT_EQ(r.nrc, c.nrc);
        // The late answer must not be taken for the next request's.
        std::this_thread::sleep_for(std::chrono::milliseconds(c.outcome == ZIRVOX_UDS_TIMEOUT ? 400 : 0));
        EXPECT_EQ(ZIRVOX_UDS_readDid(m_client, 0xF190, value, sizeof value, &size, &r), ZIRVOX_UDS_POSITIVE);
    }

    // P2* comes from the session's answer: 3000 ms in the extended session,
    // so a final answer 3500 ms after response pending is a time-out there.
    ASSERT_EQ(ZIRVOX_UDS_sessionControl(m_client, 0x03, &r), ZIRVOX_UDS_POSITIVE);
    ZIRVOX_UDS_Client_setTesterPresent(m_client, 200);
    fault(R"({"kind": "pending", "service": 34, "repeat": 1, "delayMs": 3500, "count": 1})");
    EXPECT_EQ(ZIRVOX_UDS_readDid(m_client, 0xF190, value, sizeof value, &size, &r), ZIRVOX_UDS_TIMEOUT);
    EXPECT_EQ(r.pending, 1u);

    // Suppress bit: no positive answer awaited, a negative one reported.
    Bytes response;
    EXPECT_EQ(raw({0x3E, 0x80}, response, r), ZIRVOX_UDS_POSITIVE);
    EXPECT_EQ(r.size, 0u);
    EXPECT_EQ(raw({0x10, 0x85}, response, r), ZIRVOX_UDS_NEGATIVE);
    EXPECT_EQ(r.nrc, 0x12);
}

// Tester present keeps the extended session past S3 (800 ms); without it the
// ECU drops back to the default session.
TEST_F(UdsTest, TesterPresentKeepsTheSession)
{
    ZIRVOX_UdsResult r{};
    ZIRVOX_UDS_Client_setTesterPresent(m_client, 250);
    ASSERT_EQ(ZIRVOX_UDS_sessionControl(m_client, 0x03, &r), ZIRVOX_UDS_POSITIVE);
    std::this_thread::sleep_for(std::chrono::milliseconds(2000)); // S3 two and a half times over
    EXPECT_NE(ctl("ecu show ZV-ECU 1 engine").find("session=3"), std::string::npos);
    ZIRVOX_UDS_Client_setTesterPresent(m_client, 0);
    EXPECT_TRUE(zirvotest::waitFor(
        [&] { return ctl("ecu show ZV-ECU 1 engine").find("session=1") != std::string::npos; },
        std::chrono::seconds(5)));
}

struct Progress {
    std::atomic<uint32_t> calls{0};
    std::atomic<uint32_t> done{0};
};

void onProgress(void* context, uint32_t done, uint32_t)
{
    auto* p = static_cast<Progress*>(context);
    ++p->calls;
    p->done = done;
}

// 100 kB in blocks of 0x400 + 2: 100 blocks... with a block length of 258
// the counter passes 0xFF and wraps to 0x00; the ECU's memory holds the bytes.
TEST_F(UdsTest, DownloadAcrossTheCounterWrap)
{
    ZIRVOX_UdsResult r{};
    ASSERT_EQ(ctl("ecu unload ZV-ECU 1 engine"), "ok");
    std::string engine = ecuFile("engine.json");
    const std::string block = "\"maxBlockLength\": \"0x402\"";
    engine.replace(engine.find(block), block.size(), "\"maxBlockLength\": 258");
    std::string line;
    for (char c : engine) {
        line += c == '\n' ? ' ' : c;
    }
    ASSERT_EQ(ctl("ecu load ZV-ECU 1 " + line), "ok ecu engine");

    Bytes data(100000);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 7 + i / 251);
    }
    EXPECT_EQ(ZIRVOX_UDS_download(m_client, 0x10000, data.data(), 16, nullptr, nullptr, &r), ZIRVOX_UDS_NEGATIVE);
    EXPECT_EQ(r.nrc, 0x22); // programming session and security needed
    ASSERT_EQ(ZIRVOX_UDS_sessionControl(m_client, 0x02, &r), ZIRVOX_UDS_POSITIVE);
    unlock();
    Progress progress;
    ASSERT_EQ(ZIRVOX_UDS_download(m_client, 0x10000, data.data(), static_cast<uint32_t>(data.size()), &onProgress,
                                  &progress, &r),
              ZIRVOX_UDS_POSITIVE)
        << int(r.nrc) << " " << int(r.sid);
    EXPECT_EQ(progress.calls, (100000u + 255) / 256);
    EXPECT_GT(progress.calls, 256u);
    EXPECT_EQ(progress.done, 100000u);
    std::string memory;
    for (size_t at = 0; at < data.size(); at += 50000) {
        const std::string reply = ctl("ecu memory ZV-ECU 1 engine " + std::to_string(0x10000 + at) + " 50000");
        ASSERT_EQ(reply.rfind("ok ", 0), 0u) << reply.substr(0, 80);
        memory += reply.substr(3);
    }
    EXPECT_EQ(memory, toHex(data));
    // Outside the target memory the ECU refuses the download.
    EXPECT_EQ(ZIRVOX_UDS_download(m_client, 0x200000, data.data(), 16, nullptr, nullptr, &r), ZIRVOX_UDS_NEGATIVE);
    EXPECT_EQ(r.nrc, 0x31);
}

// The ECU's host unplugged while a download runs: the download ends with a
// transport failure (or a time-out), never as a success, and in bounded time.
TEST_F(UdsTest, EcuUnpluggedDuringTransfer)
{
    ZIRVOX_UdsResult r{};
    ASSERT_EQ(ZIRVOX_UDS_sessionControl(m_client, 0x02, &r), ZIRVOX_UDS_POSITIVE);
    unlock();
    Bytes data(1u << 20, 0x5A);
    Progress progress;
    std::atomic<int32_t> outcome{-2};
    std::thread download([&] {
        outcome = ZIRVOX_UDS_download(m_client, 0x10000, data.data(), static_cast<uint32_t>(data.size()),
                                      &onProgress, &progress, &r);
    });
    EXPECT_TRUE(zirvotest::waitFor([&] { return progress.calls > 20; }));
    EXPECT_EQ(ctl("unplug ZV-ECU 1"), "ok");
    download.join();
    EXPECT_TRUE(outcome == ZIRVOX_UDS_TRANSPORT || outcome == ZIRVOX_UDS_TIMEOUT) << outcome;
    if (outcome == ZIRVOX_UDS_TRANSPORT) {
        EXPECT_NE(r.transportError, 0);
    }
    EXPECT_LT(progress.done, data.size());
}

// A functional request reaches both ECUs; each answer is collected.
TEST_F(UdsTest, FunctionalRequestAnsweredByTwoEcus)
{
    void* functional = channel(0x7DF, 0x7E8, 1);
    void* body = channel(0x7E1, 0x7E9, 2);
    ASSERT_NE(functional, nullptr);
    ASSERT_NE(body, nullptr);
    ASSERT_EQ(ZIRVOX_UDS_Client_setFunctional(m_client, functional), 0);
    ASSERT_EQ(ZIRVOX_UDS_Client_addListener(m_client, body), 1);
    ZIRVOX_UdsAnswer answers[4];
    const uint8_t present[] = {0x3E, 0x00};
    ASSERT_EQ(ZIRVOX_UDS_requestFunctional(m_client, present, 2, answers, 4), 2);
    EXPECT_EQ(answers[0].outcome, ZIRVOX_UDS_POSITIVE);
    EXPECT_EQ(answers[1].outcome, ZIRVOX_UDS_POSITIVE);
    EXPECT_EQ(answers[0].listener + answers[1].listener, 1);
    // The VIN of both, each a multi-frame answer.
    const uint8_t vin[] = {0x22, 0xF1, 0x90};
    ASSERT_EQ(ZIRVOX_UDS_requestFunctional(m_client, vin, 3, answers, 4), 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(answers[i].size, 20);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(answers[i].data) + 3, 17), "ZVR0BENCH00000001");
    }
    // Functional requests are single frames only.
    const uint8_t eight[] = {0x22, 0xF1, 0x90, 0xF1, 0x8C, 0xF1, 0x99, 0x00};
    EXPECT_EQ(ZIRVOX_UDS_requestFunctional(m_client, eight, 8, answers, 4), -1);
    // Unknown services stay unanswered when functionally addressed.
    const uint8_t unknown[] = {0xBA};
    EXPECT_EQ(ZIRVOX_UDS_requestFunctional(m_client, unknown, 1, answers, 4), 0);
}

// The C++ client: the same services, a negative response thrown as
// NegativeResponse with its code and name, other outcomes as RequestFailed.
TEST_F(UdsTest, CppClient)
{
    ZIRVOX_UDS_Client_close(m_client);
    m_client = nullptr;
    zirvo::uds::Client client(m_channel);
    const zirvo::Bytes vin = client.readDid(0xF190);
    EXPECT_EQ(std::string(vin.begin(), vin.end()), "ZVR0BENCH00000001");
    EXPECT_EQ(client.readDids({0xF190, 0xF18C}).size(), 2u + 17 + 2 + 10);

    struct Case {
        const char* what;
        std::function<void()> call;
        uint8_t nrc;
    };
    const Case negatives[] = {
        {"readDid", [&] { client.readDid(0x1234); }, 0x31},
        {"writeDid", [&] { client.writeDid(0xF190, {1}); }, 0x31},
        {"session", [&] { client.sessionControl(0x09); }, 0x12},
        {"reset", [&] { client.ecuReset(0x09); }, 0x12},
        {"routine", [&] { client.routineControl(0x03, 0xFF00); }, 0x24},
        {"clear", [&] { client.clearDtcs(0x111111); }, 0x31},
        {"communication", [&] { client.communicationControl(0x07, 1); }, 0x12},
        {"dtcSetting", [&] { client.controlDtcSetting(0x05); }, 0x12},
        {"security", [&] { client.securityAccess(1, [](uint8_t, const zirvo::Bytes& seed) { return seed; }); }, 0x35},
        {"download", [&] { client.download(0x10000, zirvo::Bytes(10, 1)); }, 0x22},
        {"raw", [&] { client.request({0xBA}); }, 0x11},
    };
    for (const Case& c : negatives) {
        SCOPED_TRACE(c.what);
        try {
            c.call();
            ADD_FAILURE() << "no NegativeResponse";
        } catch (const zirvo::uds::NegativeResponse& e) {
            EXPECT_EQ(e.nrc(), c.nrc);
            EXPECT_STREQ(e.name(), ZIRVOX_UDS_nrcName(c.nrc));
        }
    }

    client.sessionControl(0x02);
    EXPECT_EQ(client.timing().first, std::chrono::milliseconds(50));
    client.securityAccess(1, [](uint8_t, const zirvo::Bytes& seed) {
        zirvo::Bytes key = seed;
        for (uint8_t& b : key) {
            b ^= 0xA5;
        }
        return key;
    });
    uint32_t last = 0;
    client.download(0x10000, zirvo::Bytes(3000, 0x42), [&](uint32_t done, uint32_t) { last = done; });
    EXPECT_EQ(last, 3000u);
    EXPECT_EQ(client.routineControl(0x01, 0x0203), (zirvo::Bytes{0x01, 0xAB}));
    EXPECT_EQ(client.dtcCount(0x08), 2u);
    const auto dtcs = client.dtcs(0xFF, true);
    ASSERT_EQ(dtcs.size(), 3u);
    EXPECT_TRUE(dtcs[0].has(ZIRVOX_DTC_CONFIRMED));
    client.clearDtcs();
    EXPECT_TRUE(client.dtcs(0xFF).empty());
    client.testerPresent();
    client.communicationControl(0x00, 0x01);
    client.controlDtcSetting(0x01);
    client.ecuReset(0x01);
    fault(R"({"kind": "noAnswer", "count": 1})");
    try {
        client.readDid(0xF190);
        ADD_FAILURE() << "no RequestFailed";
    } catch (const zirvo::uds::RequestFailed& e) {
        EXPECT_EQ(e.outcome(), ZIRVOX_UDS_TIMEOUT);
    }
}

// P2 bounds the start of the answer, not its end: a 1503-byte answer that
// takes about 50 ms on a 500 kbit/s wire is no time-out with a P2 of 20 ms.
TEST_F(UdsTest, LongAnswerOnASlowWire)
{
    void* can1 = ZIRVO_CAN_getBusByHardwareId(m_device, 1);
    void* docan1 = ZIRVO_DOCAN_getBusByHardwareId(m_device, 1);
    ASSERT_EQ(ZIRVO_CAN_Bus_activate(can1), 0);
    ASSERT_EQ(ZIRVO_DOCAN_Bus_activate(docan1), 0);
    void* c = ZIRVO_DOCAN_getChannel(docan1);
    ASSERT_NE(c, nullptr);
    m_channels.push_back(c);
    const DoCanAddress s{0, 0x7E0};
    const DoCanAddress d{0, 0x7E8};
    ASSERT_EQ(ZIRVO_DOCAN_setSource(c, &s, 0, 0), 0);
    ASSERT_EQ(ZIRVO_DOCAN_setDestination(c, &d, 0, 0), 0);
    ASSERT_EQ(ZIRVO_DOCAN_Channel_setup(c, 3, 0, 0), 0);
    void* client = ZIRVOX_UDS_Client_open(c);
    ASSERT_NE(client, nullptr);
    ZIRVOX_UDS_Client_setTiming(client, 20, 2000);
    std::vector<uint8_t> value(2000);
    uint32_t size = 0;
    ZIRVOX_UdsResult r{};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ZIRVOX_UDS_readDid(client, 0xF1B0, value.data(), 2000, &size, &r), ZIRVOX_UDS_POSITIVE);
    EXPECT_EQ(size, 1500u);
    EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(35)); // longer than P2 on the wire
    ZIRVOX_UDS_Client_close(client);
    ZIRVO_CAN_Bus_deactivate(can1, 1);
}

// A client that opens its own channel on given addresses (the body ECU's),
// closed with it.
TEST_F(UdsTest, ClientOnGivenAddresses)
{
    const int32_t unused = ZIRVO_DOCAN_getUnusedChannelCount(m_device);
    ZIRVOX_DoCanSettings settings{};
    settings.source = 0x7E1;
    settings.destination = 0x7E9;
    settings.padding = 0xCC;
    void* client = ZIRVOX_UDS_Client_openOn(m_docan, &settings);
    ASSERT_NE(client, nullptr) << ZIRVO_getLastErrorString();
    uint8_t value[32];
    uint32_t size = 0;
    ZIRVOX_UdsResult r{};
    EXPECT_EQ(ZIRVOX_UDS_readDid(client, 0xF190, value, sizeof value, &size, &r), ZIRVOX_UDS_POSITIVE);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(value), size), "ZVR0BENCH00000001");
    EXPECT_EQ(ZIRVOX_UDS_readDid(client, 0xF18C, value, sizeof value, &size, &r), ZIRVOX_UDS_NEGATIVE); // engine's only
    EXPECT_EQ(ZIRVOX_UDS_Client_close(client), 0);
    EXPECT_EQ(ZIRVO_DOCAN_getUnusedChannelCount(m_device), unused);
    EXPECT_EQ(ZIRVOX_UDS_Client_openOn(nullptr, &settings), nullptr);
}

TEST(UdsNames, NrcAndOutcomeNames)
{
    EXPECT_STREQ(ZIRVOX_UDS_nrcName(0x78), "requestCorrectlyReceivedResponsePending");
    EXPECT_STREQ(ZIRVOX_UDS_nrcName(0x7F), "serviceNotSupportedInActiveSession");
    EXPECT_STREQ(ZIRVOX_UDS_nrcName(0x15), "ISOSAERESRVD");
    EXPECT_STREQ(ZIRVOX_UDS_nrcName(0xF3), "vehicleManufacturerSpecificConditionsNotCorrect");
    EXPECT_STREQ(ZIRVOX_UDS_nrcName(-4), "unknown");
    EXPECT_STREQ(ZIRVOX_UDS_outcomeName(ZIRVOX_UDS_WRONG_SID), "ZIRVOX_UDS_WRONG_SID");
    EXPECT_EQ(ZIRVOX_UDS_readDid(nullptr, 0xF190, nullptr, 0, nullptr, nullptr), -1);
    EXPECT_EQ(ZIRVOX_UDS_Client_close(nullptr), -1);
}

} // namespace
