// The simulated ECU's server logic with explicit times: the checks of its
// JSON description, the S3 time-out, the block counter's repeat and wrap,
// and the order in which faults apply.

#include <gtest/gtest.h>

#include <string>

#include "config.h"
#include "ecu.h"

namespace velmora {
namespace {

// EXPECT is used because ASSERT cannot return from a function with a result. A bad description
// thus marks the test as failed, and an ECU is still built from whatever was parsed.
Ecu makeEcu(const std::string& json)
{
    EcuConfig config;
    std::string error;
    EXPECT_TRUE(parseEcuJson(json, config, error)) << error;
    return Ecu(config);
}

// Sends a request addressed to this ECU alone and returns only the last message, so earlier
// "response pending" ones are dropped. Empty bytes mean that the ECU stayed silent. Times are in
// microseconds.
Bytes answer(Ecu& ecu, const Bytes& request, uint64_t now = 0)
{
    const auto out = ecu.handle(request, false, now);
    return out.empty() ? Bytes{} : out.back().message;
}

TEST(Ecu, RefusesBadDescriptions)
{
    // Several values lie just past a limit: 0x800 is one above the largest 11-bit identifier, "0"
    // is half a byte, and 0xFFFFFFF0 plus 256 runs over the end of the 32-bit address space.
    const struct {
        const char* json;
        const char* error;
    } cases[] = {
        {R"({"nmae": "x"})", "unknown key \"nmae\""},
        {R"({"request": "0x800"})", "ecu.request: must be an integer 0..2047"},
        {R"({"request": "0x7E0", "response": "0x7E0"})", "must differ"},
        {R"({"txdl": 9})", "ecu.txdl"},
        {R"({"security": [{"level": 2, "seed": "01", "mask": "01"}]})", "must be odd"},
        {R"({"security": [{"level": 1, "seed": "0"}]})", "whole hex bytes"},
        {R"({"dids": [{"id": 1, "hex": "zz"}]})", "must be hex bytes"},
        {R"({"sessions": [{"id": 1}, {"id": 1}]})", "names a session twice"},
        {R"({"download": {"address": "0xFFFFFFF0", "size": 256}})", "pass the end"},
        {R"({"faults": [{"kind": "slow"}]})", "must be pending, late"},
        {R"([1])", "must be an object"},
    };
    for (const auto& c : cases) {
        EcuConfig config;
        std::string error;
        EXPECT_FALSE(parseEcuJson(c.json, config, error)) << c.json;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.json << " -> " << error;
    }
    // In a config the ECU must sit on a bus the device has.
    ServiceConfig service;
    std::string error;
    // One CAN bus means that only bus 0 exists, so bus 1 is the first invalid number. The message
    // carries the path through the device to the ECU.
    EXPECT_FALSE(parseConfig(R"({"devices": [{"productNumber": "A", "serialNumber": "1", "canBuses": 1,
                                "ecus": [{"bus": 1}]}]})",
                             service, error));
    EXPECT_NE(error.find("devices[0].ecus[0].bus"), std::string::npos) << error;
}

TEST(Ecu, S3EndsTheSessionAndLocksSecurity)
{
    Ecu ecu = makeEcu(R"({"s3Ms": 1000, "sessions": [{"id": 1}, {"id": 3}],
                          "security": [{"level": 1, "seed": "0102", "mask": "FF"}]})");
    // The four bytes after the session are its timing: 0x0032 is 50 ms, and 0x01F4 is 500 in steps
    // of 10 ms, so 5 s.
    EXPECT_EQ(answer(ecu, {0x10, 0x03}, 0), (Bytes{0x50, 0x03, 0x00, 0x32, 0x01, 0xF4}));
    EXPECT_EQ(answer(ecu, {0x27, 0x01}, 900'000), (Bytes{0x67, 0x01, 0x01, 0x02}));
    // The key is the seed XOR the mask: 01 and 02 with FF give FE and FD. Requests 0.9 s apart
    // keep the session alive, because each one starts the 1 s again.
    EXPECT_EQ(answer(ecu, {0x27, 0x02, 0xFE, 0xFD}, 1'800'000), (Bytes{0x67, 0x02}));
    EXPECT_EQ(ecu.session(2'700'000), 3);
    EXPECT_EQ(ecu.session(2'800'001), 1); // 1 s after the last request
    // unlocked() takes no time of its own, so it is asked after session() has been given a time
    // past the limit.
    EXPECT_EQ(ecu.unlocked(), 0);
}

TEST(Ecu, BlockCounterRepeatWrapAndExit)
{
    Ecu ecu = makeEcu(R"({"download": {"address": 256, "size": 600, "maxBlockLength": 4}})");
    // 0x22 announces two bytes each for address and size: 0x0100 is 256 and 0x012C is 300. The
    // block limit of 4 includes the service byte and the counter, which leaves 2 data bytes, so
    // 150 blocks fill the download.
    EXPECT_EQ(answer(ecu, {0x34, 0x00, 0x22, 0x01, 0x00, 0x01, 0x2C}), (Bytes{0x74, 0x20, 0x00, 0x04}));
    for (int block = 1; block <= 150; ++block) {
        const auto counter = static_cast<uint8_t>(block);
        const Bytes request{0x36, counter, counter, static_cast<uint8_t>(counter ^ 0xFF)};
        ASSERT_EQ(answer(ecu, request), (Bytes{0x76, counter})) << block;
        if (block == 7) {
            // A tester that missed the answer sends the block again. The repeat must not advance
            // the counter or the write position, or block 8 would be refused.
            EXPECT_EQ(answer(ecu, request), (Bytes{0x76, counter})); // repeated: acknowledged again
        }
    }
    // After block 150 the counter would be 0x97. 0x99 is neither that nor a repeat, so the answer
    // is "wrong block sequence counter".
    EXPECT_EQ(answer(ecu, {0x36, 0x99, 1, 2}), (Bytes{0x7F, 0x36, 0x73}));
    EXPECT_EQ(answer(ecu, {0x37}), (Bytes{0x77}));
    // Blocks 1 to 6 fill the first 12 bytes, so this is block 7: its counter and the inverse, 7
    // and 0xF8.
    EXPECT_EQ(*ecu.memory(256 + 12, 2), (Bytes{7, 0xF8}));
    // A range that begins before the download area gives nothing at all, not the part that
    // overlaps.
    EXPECT_FALSE(ecu.memory(250, 10).has_value());

    // A limit of 3 leaves one data byte per block, so 256 bytes need 256 blocks and the counter
    // must pass from 0xFF to 0x00.
    Ecu wrap = makeEcu(R"({"download": {"address": 0, "size": 300, "maxBlockLength": 3}})");
    EXPECT_EQ(answer(wrap, {0x34, 0x00, 0x21, 0x00, 0x01, 0x00}), (Bytes{0x74, 0x20, 0x00, 0x03})); // 256 bytes
    Bytes last;
    for (int block = 1; block <= 255; ++block) {
        last = answer(wrap, {0x36, static_cast<uint8_t>(block), 0x5A});
    }
    EXPECT_EQ(last, (Bytes{0x76, 0xFF}));
    EXPECT_EQ(answer(wrap, {0x36, 0x01, 0x5A}), (Bytes{0x7F, 0x36, 0x73})); // after 0xFF comes 0x00
    EXPECT_EQ(answer(wrap, {0x36, 0x00, 0x5A}), (Bytes{0x76, 0x00}));
    EXPECT_EQ(answer(wrap, {0x36, 0x00, 0x5A}), (Bytes{0x76, 0x00}));       // repeated across the wrap
    // The counter is the right one this time, but no bytes are left to transfer, hence 0x71 and
    // not 0x73.
    EXPECT_EQ(answer(wrap, {0x36, 0x01, 0x5A}), (Bytes{0x7F, 0x36, 0x71})); // all 256 bytes are in
    EXPECT_EQ(answer(wrap, {0x37}), (Bytes{0x77}));
}

TEST(Ecu, FaultsApplyInOrderAndCountDown)
{
    Ecu ecu = makeEcu(R"({"dids": [{"id": 1, "hex": "AA"}], "faults": [
        {"kind": "pending", "service": 34, "repeat": 2, "delayMs": 10, "count": 1},
        {"kind": "busy", "count": 1}]})");
    // The first fault is for service 34, which is 0x22. It sends two "response pending" messages
    // 10 ms apart, from 1000 to 11000, and the real answer at 21000. The busy fault is not used up
    // by this request.
    const auto pending = ecu.handle({0x22, 0x00, 0x01}, false, 1000);
    ASSERT_EQ(pending.size(), 3u);
    EXPECT_EQ(pending[0].message, (Bytes{0x7F, 0x22, 0x78}));
    EXPECT_EQ(pending[1].at, 11000u);
    EXPECT_EQ(pending[2].message, (Bytes{0x62, 0x00, 0x01, 0xAA}));
    EXPECT_EQ(pending[2].at, 21000u);
    // The first fault has spent its count of 1, so the second, which names no service, applies
    // now. After it the ECU answers normally.
    EXPECT_EQ(answer(ecu, {0x22, 0x00, 0x01}), (Bytes{0x7F, 0x22, 0x21}));
    EXPECT_EQ(answer(ecu, {0x22, 0x00, 0x01}), (Bytes{0x62, 0x00, 0x01, 0xAA}));
    // Suppressed positive answers, kept negative ones; functional requests
    // drop "not supported" answers.
    EXPECT_TRUE(ecu.handle({0x3E, 0x80}, false, 0).empty());
    // 0x85 is session 5 with the suppress bit set. The bit silences only positive answers, so the
    // refusal is still sent.
    EXPECT_EQ(answer(ecu, {0x10, 0x85}), (Bytes{0x7F, 0x10, 0x12}));
    EXPECT_TRUE(ecu.handle({0xBA}, true, 0).empty());
}

} // namespace
} // namespace velmora
