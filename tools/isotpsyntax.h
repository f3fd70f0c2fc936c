// Text forms of the ISO 15765-2 (DoCAN) arguments of isotp-send and
// isotp-recv, spelled as users of the Linux isotpsend / isotprecv tools know
// them. Pure text handling: no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zirvo::tool {

// The largest message the service transfers (its largest data block).
inline constexpr std::size_t kMaxIsoTpMessage = 1048576;

// A CAN identifier of -s / -d: hexadecimal, optional 0x; 8 hex digits or a
// value above 7FF make it a 29-bit identifier.
struct IsoTpId {
    std::uint32_t id = 0;
    bool extended = false;

    bool operator==(const IsoTpId&) const = default;
};
std::optional<IsoTpId> parseIsoTpId(std::string_view text, std::string& error);

// "7E0" or "18DA10F1" back.
std::string formatIsoTpId(const IsoTpId& id);

// One byte in hexadecimal (1 or 2 digits, optional 0x).
std::optional<std::uint8_t> parseHexByte(std::string_view text, std::string& error);

// -x EXT[:RXEXT]: extension byte of our frames, and the one expected in the
// peer's frames (the same as EXT when left out).
struct ExtendedAddressing {
    std::uint8_t tx = 0;
    std::uint8_t rx = 0;

    bool operator==(const ExtendedAddressing&) const = default;
};
std::optional<ExtendedAddressing> parseExtendedAddressing(std::string_view text, std::string& error);

// -p [TX][:RX]: padding byte of our frames, and the one the peer is expected
// to pad with (accepted, not checked). At least one of them.
struct Padding {
    std::optional<std::uint8_t> tx;
    std::optional<std::uint8_t> rx;

    bool operator==(const Padding&) const = default;
};
std::optional<Padding> parsePadding(std::string_view text, std::string& error);

// -L MTU:TXDL[:FLAGS]: MTU 16 (classic CAN, TXDL 8) or 72 (CAN FD, TXDL 8,
// 12, 16, 20, 24, 32, 48 or 64); FLAGS hexadecimal, accepted and not used.
struct LinkLayer {
    unsigned mtu = 16;
    unsigned txDl = 8;
    std::uint32_t flags = 0;

    bool operator==(const LinkLayer&) const = default;
};
std::optional<LinkLayer> parseLinkLayer(std::string_view text, std::string& error);

// -m STMIN: raw separation time in hexadecimal: 00-7F milliseconds, F1-F9
// 100-900 microseconds.
std::optional<std::uint8_t> parseStMin(std::string_view text, std::string& error);

// -b BS: block size in hexadecimal (00-FF, 0 = no limit), as isotprecv reads it.
std::optional<std::uint8_t> parseBlockSize(std::string_view text, std::string& error);

// A message as hex bytes: "11 22 33", "112233", across lines; blanks
// separate tokens, a token is split into byte pairs (a single digit is one
// byte). 1 to kMaxIsoTpMessage bytes.
std::optional<std::vector<std::uint8_t>> parseHexMessage(std::string_view text, std::string& error);

// -D LEN: LEN bytes counting up from 0 (00 01 ... FF 00 01 ...).
std::vector<std::uint8_t> countingMessage(std::size_t length);

// The largest message that fits a single frame with this TxDL and addressing.
std::size_t singleFrameCapacity(unsigned txDl, bool extendedAddressing);

} // namespace zirvo::tool
