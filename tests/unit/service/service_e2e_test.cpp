// End-to-end: the real velmorad driven over its sockets by a raw client.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "rawclient.h"
#include "velmorad_process.h"

using namespace servicetest;
using zirvotest::VelmoradProcess;

namespace {

// The card's pipe name joins product and serial number without a separator: ZV-4100 and 000123, as
// the control socket lists them.
const std::string kCard = "io.zirvo.ZV-4100000123";
const std::string kMaster = "io.zirvo.muxdll.service";

// Card request header with the protocol-3 version word.
Bytes req(int family, int command, std::initializer_list<int> payload = {})
{
    Bytes b = bytes({family, command, 0x03, 0x00});
    for (int v : payload) {
        b.push_back(static_cast<uint8_t>(v));
    }
    return b;
}

// Low byte first: 0x123 is appended as 23 01 00 00.
void le32(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

// After the header come the bus, padded to four bytes, a 32-bit identifier, 16-bit flags and a
// 16-bit data length, low byte first, and then the data.
Bytes sendFrame(int bus, uint32_t id, uint16_t flags, const Bytes& data)
{
    Bytes b = req(4, 32, {bus, 0, 0, 0});
    le32(b, id);
    b.push_back(static_cast<uint8_t>(flags));
    b.push_back(static_cast<uint8_t>(flags >> 8));
    b.push_back(static_cast<uint8_t>(data.size()));
    b.push_back(static_cast<uint8_t>(data.size() >> 8));
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// Master message with string fields.
Bytes masterMsg(uint16_t version, uint16_t command, std::initializer_list<std::string> strings = {})
{
    // The first two bytes are placeholders for the total length, filled in once the strings are
    // appended.
    Bytes b = bytes({0, 0, version & 0xFF, version >> 8, command & 0xFF, command >> 8});
    for (const auto& s : strings) {
        // A string's length counts its terminating zero, so "ab" goes out as 03 00 61 62 00. An
        // empty string is only the length 0, with no terminator.
        const size_t l = s.empty() ? 0 : s.size() + 1;
        b.push_back(static_cast<uint8_t>(l));
        b.push_back(static_cast<uint8_t>(l >> 8));
        b.insert(b.end(), s.begin(), s.end());
        if (l) {
            b.push_back(0);
        }
    }
    // The total includes these two length bytes themselves.
    b[0] = static_cast<uint8_t>(b.size());
    b[1] = static_cast<uint8_t>(b.size() >> 8);
    return b;
}

// Connects to the master command pipe and agrees `version`.
RawClient masterClient(const VelmoradProcess& service, uint16_t version)
{
    RawClient c(service.pipe(kMaster));
    EXPECT_TRUE(c.send(bytes({0x57, 0x19})));
    // EXPECT is used here because ASSERT returns without a value, which a function returning a
    // client cannot do.
    EXPECT_EQ(c.read(6), bytes({0x57, 0x19, 1, 0, 2, 0}));
    EXPECT_TRUE(c.send(bytes({0x57, 0x19, version, 0})));
    EXPECT_EQ(c.read(4), bytes({0x57, 0x19, version, 0}));
    return c;
}

// An answer too short to hold a status gives 0xFFFF instead of a read past its end.
uint16_t status(const Bytes& answer) { return answer.size() >= 4 ? u16At(answer, 2) : 0xFFFF; }

} // namespace

TEST(ServiceEndToEnd, StartsListensAndAnswersTheControlSocket)
{
    // Declared before the client, so the client's connection is closed before the service object
    // is destroyed.
    VelmoradProcess service;
    EXPECT_EQ(service.control("list"), "ok 1 ZV-4100/000123/3");
    RawClient card(service.pipe(kCard));
    ASSERT_TRUE(card.connected());
    ASSERT_TRUE(card.send(req(4, 0)));
    EXPECT_EQ(card.readCardAnswer(1), bytes({4, 0, 0, 0, 2}));
}
