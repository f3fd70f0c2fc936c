// Frame and argument text forms of the zirvo tool.
#include "argsyntax.h"
#include "framesyntax.h"
#include "isotpsyntax.h"

#include <gtest/gtest.h>

namespace zirvo::tool {
namespace {

// Builds the frame a table row expects. The flags default to false, so classic rows give only
// identifier, kind and data.
Frame make(std::uint32_t id, bool extended, std::vector<std::uint8_t> data, bool fd = false,
           bool brs = false, bool esi = false)
{
    Frame frame;
    frame.id = id;
    frame.extended = extended;
    frame.data = std::move(data);
    frame.fd = fd;
    frame.brs = brs;
    frame.esi = esi;
    return frame;
}

// One accepted text with the frame it must give. A null formatted skips only the comparison with
// the canonical text; the frame is still written and parsed again.
struct GoodFrame {
    std::string text;
    Frame frame;
    const char* formatted; // the canonical form written back
};

TEST(FrameSyntax, ParsesAndWritesBackGoodFrames)
{
    // The number of identifier digits decides its kind: 123 is standard, 00000123 is extended with
    // the same value, and the leading zeros must survive writing back. After ## comes one flags
    // digit in which 1 sets brs and 2 sets esi, so 3 sets both. The 24 digits A are 12 bytes, a
    // length CAN FD allows.
    const GoodFrame cases[] = {
        {"123#DEADBEEF", make(0x123, false, {0xDE, 0xAD, 0xBE, 0xEF}), "123#DEADBEEF"},
        {"123#deadbeef", make(0x123, false, {0xDE, 0xAD, 0xBE, 0xEF}), "123#DEADBEEF"},
        {"1F334455#", make(0x1F334455, true, {}), "1F334455#"},
        {"7FF#11.22.33", make(0x7FF, false, {0x11, 0x22, 0x33}), "7FF#112233"},
        {"000#0011223344556677", make(0, false, {0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}),
         "000#0011223344556677"},
        {"00000123#01", make(0x123, true, {1}), "00000123#01"},
        {"123##1AABBCC", make(0x123, false, {0xAA, 0xBB, 0xCC}, true, true, false), "123##1AABBCC"},
        {"123##0", make(0x123, false, {}, true), "123##0"},
        {"123##2", make(0x123, false, {}, true, false, true), "123##2"},
        {"1FFFFFFF##3" + std::string(24, 'A'),
         make(0x1FFFFFFF, true, std::vector<std::uint8_t>(12, 0xAA), true, true, true),
         "1FFFFFFF##3AAAAAAAAAAAAAAAAAAAAAAAA"},
        // The FDF bit (4) may be written in the flags nibble; it changes nothing.
        {"123##5AA", make(0x123, false, {0xAA}, true, true, false), "123##1AA"},
        {"123##0" + std::string(128, '5'), make(0x123, false, std::vector<std::uint8_t>(64, 0x55), true),
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        const auto frame = parseFrame(c.text, error);
        // Has to be an ASSERT, as the lines below dereference the optional. A failure here ends
        // the whole test, so later rows do not run.
        ASSERT_TRUE(frame.has_value()) << error;
        EXPECT_EQ(*frame, c.frame);
        if (c.formatted) {
            EXPECT_EQ(formatFrame(*frame), c.formatted);
        }
        // Whatever is written back parses to the same frame.
        EXPECT_EQ(parseFrame(formatFrame(*frame), error), c.frame);
    }
}

// One refused text. errorPart is only a piece of the message, so the wording around it may change
// without breaking the row.
struct BadFrame {
    std::string text;
    const char* errorPart; // the message must name the problem
};

TEST(FrameSyntax, RefusesMalformedFramesNamingTheProblem)
{
    // Several rows also settle which problem is named. 123#1.1 is an odd digit count rather than a
    // misplaced dot. Eighteen zeros after the flags digit are 9 bytes, within 64 but not a CAN FD
    // length; 130 zeros are 65 bytes and must be reported as too many.
    const BadFrame cases[] = {
        {"", "empty"},
        {"123DEADBEEF", "'#'"},
        {"#11", "identifier before '#' is missing"},
        {"123#ABC", "odd number of hex digits"},
        {"123#A", "odd number of hex digits"},
        {"123#1G", "'1G' is not hexadecimal"},
        {"12G#11", "identifier '12G' is not hexadecimal"},
        {"1234#11", "3 hex digits (standard) or 8"},
        {"12#11", "3 hex digits (standard) or 8"},
        {"800#11", "above 7FF"},
        {"20000000#11", "above 1FFFFFFF"},
        {"123#112233445566778899", "at most 8"},
        {"123#.11", "misplaced '.'"},
        {"123#11..22", "misplaced '.'"},
        {"123#11.", "misplaced '.'"},
        {"123#1.1", "odd number of hex digits"},
        {"123##", "flags digit"},
        {"123##X11", "not a hex digit"},
        {"123##811", "unknown bits"},
        {"123##1" + std::string(18, '0'), "not a CAN FD length"},
        {"123##1" + std::string(130, '0'), "at most 64"},
        {"123#R", "remote frames are not supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        EXPECT_FALSE(parseFrame(c.text, error).has_value());
        EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
    }
}

TEST(FrameSyntax, FdLengthsAndDataText)
{
    // Runs past 64 so that lengths above the largest CAN FD payload are shown to be refused too.
    for (std::size_t length = 0; length <= 70; ++length) {
        const bool expected = length <= 8 || length == 12 || length == 16 || length == 20 || length == 24 ||
            length == 32 || length == 48 || length == 64;
        EXPECT_EQ(isValidFdLength(length), expected) << length;
    }
    // The separator stands between bytes only, with none at the end, and empty data gives empty
    // text.
    EXPECT_EQ(formatData({0x01, 0xAB, 0xFF}, " "), "01 AB FF");
    EXPECT_EQ(formatData({}, " "), "");
    // The width carries the kind, 3 digits for standard and 8 for extended, so that parseFrame
    // reads the same kind back.
    EXPECT_EQ(formatId(0x5, false), "005");
    EXPECT_EQ(formatId(0x5, true), "00000005");
}

// The device's text is kept as typed for the library to resolve (its forms
// and their messages are the library's: ConventionsTest); the bus after the
// last ':' is checked here.
TEST(ArgSyntax, Targets)
{
    struct Case {
        const char* text;
        bool busRequired;
        const char* device;
        std::optional<unsigned> bus;
    };
    // The device text comes back unchanged, leading zeros included. 255 is the highest bus index
    // taken here, and 256 is refused below. Without a bus, bus stays nullopt rather than becoming
    // 0.
    const Case cases[] = {
        {"0:1", true, "0", 1u},
        {"12:0", true, "12", 0u},
        {"000123:1", true, "000123", 1u},
        {"ABC9:255", true, "ABC9", 255u},
        {"ZV-4100/000123:0", true, "ZV-4100/000123", 0u},
        {"ZV-4100/000123", false, "ZV-4100/000123", std::nullopt},
        {"1", false, "1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        const auto target = parseTarget(c.text, c.busRequired, error);
        ASSERT_TRUE(target.has_value()) << error;
        EXPECT_EQ(target->device.text, c.device);
        EXPECT_EQ(target->bus, c.bus);
    }

    // All of these are parsed with the bus required. That is what makes a plain device such as 0
    // an error here, while 1 passes above with busRequired false.
    const std::pair<const char*, const char*> bad[] = {
        {"0", "names no bus"},
        {"0:", "not a bus index"},
        {"0:x", "not a bus index"},
        {"0:256", "not a bus index"},
        {"0:-1", "not a bus index"},
        {":1", "device is missing"},
    };
    for (const auto& [text, part] : bad) {
        SCOPED_TRACE(text);
        std::string error;
        EXPECT_FALSE(parseTarget(text, true, error).has_value());
        EXPECT_NE(error.find(part), std::string::npos) << error;
    }
}

TEST(ArgSyntax, FiltersMatchUnderTheirMask)
{
    std::string error;
    const auto exact = parseFilter("123:7FF", error);
    ASSERT_TRUE(exact);
    EXPECT_TRUE(exact->passes(0x123));
    EXPECT_FALSE(exact->passes(0x124));

    // Only the bits set in the mask are compared: 0x1FF & 0x700 is 0x100 and passes, 0x200 & 0x700
    // is 0x200 and does not.
    const auto range = parseFilter("100:700", error);
    ASSERT_TRUE(range);
    EXPECT_TRUE(range->passes(0x1FF));
    EXPECT_FALSE(range->passes(0x200));

    // With ~ in place of the colon the result is reversed, so everything except 123 passes.
    const auto inverted = parseFilter("123~7FF", error);
    ASSERT_TRUE(inverted);
    EXPECT_FALSE(inverted->passes(0x123));
    EXPECT_TRUE(inverted->passes(0x124));

    // A bare identifier is refused here; parseTopFilters adds a mask of its own before it calls
    // parseFilter. The last mask does not fit in 32 bits.
    for (const char* text : {"123", "12G:7FF", "123:", "123:7FF0000000"}) {
        EXPECT_FALSE(parseFilter(text, error).has_value()) << text;
        EXPECT_FALSE(error.empty());
    }
}

TEST(ArgSyntax, BitRatesSwitchesAndNumbers)
{
    // A fraction is fine as long as the result is a whole number of bit/s: 83.333k is exactly
    // 83333. Zero is accepted, and the last row is the largest 32-bit value.
    const std::pair<const char*, std::uint32_t> rates[] = {
        {"500000", 500000},
        {"500k", 500000},
        {"500K", 500000},
        {"2M", 2000000},
        {"1.5M", 1500000},
        {"83.333k", 83333},
        {"0", 0},
        {"4294967295", 4294967295u},
    };
    for (const auto& [text, value] : rates) {
        std::string error;
        EXPECT_EQ(parseBitRate(text, error), value) << text << " " << error;
    }
    // 0.5 and 1.0000001M (1000000.1 bit/s) are not whole numbers, and 4294967296 is one more than
    // 32 bits can hold.
    for (const char* text : {"", "k", "fast", "1.2.3M", "-5", "4294967296", "0.5", "1.0000001M"}) {
        std::string error;
        EXPECT_FALSE(parseBitRate(text, error).has_value()) << text;
        EXPECT_FALSE(error.empty());
    }

    std::string error;
    EXPECT_EQ(parseSwitch("ON", error), true);
    // This compares the value inside the optional. An empty optional is not equal to false, so a
    // refused "off" would fail here.
    EXPECT_EQ(parseSwitch("off", error), false);
    EXPECT_EQ(parseSwitch("1", error), true);
    EXPECT_FALSE(parseSwitch("maybe", error).has_value());

    // Decimal unless prefixed: 120 and 0x78 are the same number. A prefix without digits is
    // refused.
    EXPECT_EQ(parseUnsigned("120", error), 120u);
    EXPECT_EQ(parseUnsigned("0x78", error), 0x78u);
    EXPECT_FALSE(parseUnsigned("-1", error).has_value());
    EXPECT_FALSE(parseUnsigned("0x", error).has_value());
}

TEST(IsoTpSyntax, IdentifiersTakeTheirSizeFromDigitsOrValue)
{
    // Extended means a value above 7FF or eight digits. 800 is extended by its value, 00000123 by
    // its length, and the 0x prefix does not count towards the eight digits.
    const std::pair<const char*, IsoTpId> good[] = {
        {"7E0", {0x7E0, false}},
        {"7e8", {0x7E8, false}},
        {"0x7FF", {0x7FF, false}},
        {"1", {0x1, false}},
        {"800", {0x800, true}},
        {"18DA10F1", {0x18DA10F1, true}},
        {"00000123", {0x123, true}},
        {"0x00000123", {0x123, true}},
        {"1FFFFFFF", {0x1FFFFFFF, true}},
    };
    for (const auto& [text, id] : good) {
        std::string error;
        EXPECT_EQ(parseIsoTpId(text, error), id) << text << " " << error;
    }
    // Nine digits are reported as not hexadecimal even though each one is a hex digit. 20000000
    // has a valid length but is one above the largest 29-bit identifier.
    const std::pair<const char*, const char*> bad[] = {
        {"", "not hexadecimal"},
        {"7G0", "not hexadecimal"},
        {"123456789", "not hexadecimal"},
        {"20000000", "above 1FFFFFFF"},
        {"0x", "not hexadecimal"},
        {"-1", "not hexadecimal"},
    };
    for (const auto& [text, part] : bad) {
        std::string error;
        EXPECT_FALSE(parseIsoTpId(text, error).has_value()) << text;
        EXPECT_NE(error.find(part), std::string::npos) << error;
    }
    EXPECT_EQ(formatIsoTpId({0x7E0, false}), "7E0");
    EXPECT_EQ(formatIsoTpId({0x123, true}), "00000123");
}

TEST(IsoTpSyntax, AddressingPaddingAndLinkLayer)
{
    std::string error;
    // A single byte fills both fields; with a colon each side fills its own.
    EXPECT_EQ(parseExtendedAddressing("F1", error), (ExtendedAddressing{0xF1, 0xF1}));
    EXPECT_EQ(parseExtendedAddressing("f1:0x2", error), (ExtendedAddressing{0xF1, 0x02}));
    // 100 does not fit in a byte, and once there is a colon neither side may be empty.
    for (const char* text : {"", "100", "F1:", ":F1", "F1:G"})
        EXPECT_FALSE(parseExtendedAddressing(text, error).has_value()) << text;

    // An empty side leaves its field nullopt, which differs from padding with zero: "0:" gives
    // 0x00 and nullopt. A colon with nothing on either side is refused below.
    EXPECT_EQ(parsePadding("AA", error), (Padding{0xAA, std::nullopt}));
    EXPECT_EQ(parsePadding("AA:55", error), (Padding{0xAA, 0x55}));
    EXPECT_EQ(parsePadding(":55", error), (Padding{std::nullopt, 0x55}));
    EXPECT_EQ(parsePadding("0:", error), (Padding{0x00, std::nullopt}));
    for (const char* text : {"", ":", "1AA", "AA:ZZ"}) {
        EXPECT_FALSE(parsePadding(text, error).has_value()) << text;
        EXPECT_NE(error.find("padding"), std::string::npos) << error;
    }

    // The third part is optional and leaves the flags at 0. MTU 72 also goes with TXDL 8.
    const std::pair<const char*, LinkLayer> layers[] = {
        {"16:8", {16, 8, 0}},
        {"72:64", {72, 64, 0}},
        {"72:12:1", {72, 12, 1}},
        {"72:8", {72, 8, 0}},
        {"72:48:0xFF", {72, 48, 0xFF}},
    };
    for (const auto& [text, layer] : layers)
        EXPECT_EQ(parseLinkLayer(text, error), layer) << text << " " << error;
    // 10 and 128 are not CAN FD frame lengths. In 16:64 each number is valid alone, but MTU 16
    // allows no TXDL other than 8.
    const std::pair<const char*, const char*> badLayers[] = {
        {"72", "MTU:TXDL"},
        {"8:8", "MTU must be 16"},
        {"72:10", "TXDL must be"},
        {"72:128", "TXDL must be"},
        {"16:64", "TXDL 8 only"},
        {"72:64:G", "FLAGS"},
    };
    for (const auto& [text, part] : badLayers) {
        EXPECT_FALSE(parseLinkLayer(text, error).has_value()) << text;
        EXPECT_NE(error.find(part), std::string::npos) << error;
    }
}

TEST(IsoTpSyntax, StMinAndBlockSizeAreHexRawValues)
{
    std::string error;
    // The value -1 marks a text that must be refused. The rows sit on the edges of the two
    // accepted ranges, 0 to 7F and F1 to F9: 80, F0 and FA lie just outside.
    const std::pair<const char*, int> stMin[] = {
        {"0", 0},
        {"7F", 0x7F},
        {"0x0A", 0x0A},
        {"F1", 0xF1},
        {"f9", 0xF9},
        {"80", -1},
        {"F0", -1},
        {"FA", -1},
        {"FF", -1},
        {"100", -1},
        {"", -1},
        {"x", -1},
    };
    for (const auto& [text, value] : stMin) {
        const auto parsed = parseStMin(text, error);
        if (value < 0) {
            EXPECT_FALSE(parsed.has_value()) << text;
        } else {
            EXPECT_EQ(parsed, value) << text;
        }
    }
    // Read as hex without a prefix, so "10" is sixteen.
    EXPECT_EQ(parseBlockSize("10", error), 0x10);
    EXPECT_EQ(parseBlockSize("FF", error), 0xFF);
    EXPECT_FALSE(parseBlockSize("100", error).has_value());
}

TEST(IsoTpSyntax, HexMessagesFromText)
{
    struct Case {
        const char* text;
        std::vector<std::uint8_t> bytes;
    };
    // Digits pair up within each word, and a word of one digit is a byte of its own: "1 2 A" gives
    // three bytes. Tabs and line ends separate words like blanks do.
    const Case good[] = {
        {"11 22 33", {0x11, 0x22, 0x33}},
        {"112233\n", {0x11, 0x22, 0x33}},
        {"  de AD\tbe\r\nef ", {0xDE, 0xAD, 0xBE, 0xEF}},
        {"1 2 A", {0x01, 0x02, 0x0A}},
        {"3E00 22F190", {0x3E, 0x00, 0x22, 0xF1, 0x90}},
    };
    for (const auto& c : good) {
        std::string error;
        EXPECT_EQ(parseHexMessage(c.text, error), c.bytes) << c.text << " " << error;
    }
    // 112 is refused because a longer word needs an even number of digits. The last row is one
    // byte over the limit.
    const std::pair<std::string, const char*> bad[] = {
        {"", "no message bytes"},
        {" \n ", "no message bytes"},
        {"112", "odd number of hex digits"},
        {"11 2G", "not hexadecimal"},
        {"0x11", "not hexadecimal"},
        {std::string(2 * kMaxIsoTpMessage + 2, 'A'), "longer than 1048576"},
    };
    for (const auto& [text, part] : bad) {
        std::string error;
        // Shortened because the longest text has over two million digits.
        EXPECT_FALSE(parseHexMessage(text, error).has_value()) << text.substr(0, 20);
        EXPECT_NE(error.find(part), std::string::npos) << error;
    }
    std::string error;
    // The limit itself is accepted: two digits per byte give exactly kMaxIsoTpMessage bytes.
    EXPECT_EQ(parseHexMessage(std::string(2 * kMaxIsoTpMessage, 'A'), error)->size(), kMaxIsoTpMessage);

    // Each byte is its index modulo 256, so byte 299 holds 299 - 256 = 43. The size is asserted
    // first because the checks below index into the message.
    const auto counting = countingMessage(300);
    ASSERT_EQ(counting.size(), 300u);
    EXPECT_EQ(counting[0], 0);
    EXPECT_EQ(counting[255], 0xFF);
    EXPECT_EQ(counting[256], 0);
    EXPECT_EQ(counting[299], 43);
}

TEST(IsoTpSyntax, SingleFrameCapacity)
{
    // A frame of up to 8 bytes spends one byte on the length field, a longer one two: 8 - 1 = 7,
    // 12 - 2 = 10, 64 - 2 = 62. Passing true takes one byte more for the address.
    EXPECT_EQ(singleFrameCapacity(8, false), 7u);
    EXPECT_EQ(singleFrameCapacity(8, true), 6u);
    EXPECT_EQ(singleFrameCapacity(12, false), 10u);
    EXPECT_EQ(singleFrameCapacity(64, false), 62u);
    EXPECT_EQ(singleFrameCapacity(64, true), 61u);
}

} // namespace
} // namespace zirvo::tool
