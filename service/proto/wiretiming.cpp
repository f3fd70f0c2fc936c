#include "wiretiming.h"

#include <vector>

namespace velmora {

namespace {

void put(std::vector<uint8_t>& bits, uint32_t value, int count)
{
    for (int i = count - 1; i >= 0; --i) {
        bits.push_back(static_cast<uint8_t>((value >> i) & 1u));
    }
}

// Dynamic stuff bits of a bit stream, by position: `before[i]` is the number
// of stuff bits sent before bit i; the last entry is the total, counting a
// stuff bit due after the last bit only when `trailing` is set.
std::vector<uint32_t> stuffing(const std::vector<uint8_t>& bits, bool trailing)
{
    std::vector<uint32_t> before(bits.size() + 1, 0);
    uint32_t stuffed = 0;
    int run = 0;
    uint8_t last = 2;
    for (size_t i = 0; i < bits.size(); ++i) {
        if (run == 5) {
            // Five equal bits went out: a complementary stuff bit, which
            // starts the next run.
            ++stuffed;
            last = static_cast<uint8_t>(last ^ 1u);
            run = 1;
        }
        before[i] = stuffed;
        if (bits[i] == last) {
            ++run;
        } else {
            last = bits[i];
            run = 1;
        }
    }
    before[bits.size()] = stuffed + (trailing && run == 5 ? 1 : 0);
    return before;
}

// Start of frame through the data field. `brsEnd` receives the number of
// bits up to and including BRS (FD frames).
std::vector<uint8_t> headAndData(const CanFrame& f, size_t& brsEnd)
{
    std::vector<uint8_t> bits;
    const bool fd = f.fd();
    bits.push_back(0); // start of frame
    if (f.extended()) {
        put(bits, (f.id >> 18) & 0x7FF, 11);
        bits.push_back(1); // SRR
        bits.push_back(1); // IDE
        put(bits, f.id & 0x3FFFF, 18);
        bits.push_back(0); // RTR (classic) / RRS (FD)
        if (fd) {
            bits.push_back(1); // FDF
            bits.push_back(0); // res
        } else {
            bits.push_back(0); // r1
            bits.push_back(0); // r0
        }
    } else {
        put(bits, f.id & 0x7FF, 11);
        bits.push_back(0); // RTR / RRS
        bits.push_back(0); // IDE
        if (fd) {
            bits.push_back(1); // FDF
            bits.push_back(0); // res
        } else {
            bits.push_back(0); // r0
        }
    }
    brsEnd = 0;
    if (fd) {
        bits.push_back((f.flags & FrameFlag::Brs) != 0 ? 1 : 0);
        brsEnd = bits.size();
        bits.push_back((f.flags & FrameFlag::Esi) != 0 ? 1 : 0);
        put(bits, fdDlc(f.data.size()), 4);
    } else {
        put(bits, static_cast<uint32_t>(f.data.size()), 4);
    }
    for (uint8_t byte : f.data) {
        put(bits, byte, 8);
    }
    return bits;
}

constexpr uint32_t kTailBits = 1 + 1 + 1 + 7; // CRC delimiter, ACK slot, ACK delimiter, end of frame

} // namespace

uint8_t fdDlc(size_t n)
{
    if (n <= 8) {
        return static_cast<uint8_t>(n);
    }
    static constexpr size_t lengths[] = {12, 16, 20, 24, 32, 48, 64};
    for (uint8_t i = 0; i < 7; ++i) {
        if (n <= lengths[i]) {
            return static_cast<uint8_t>(9 + i);
        }
    }
    return 15;
}

uint16_t crc15(const uint8_t* bits, size_t count)
{
    uint16_t crc = 0;
    for (size_t i = 0; i < count; ++i) {
        const bool next = ((crc >> 14) & 1u) != bits[i];
        crc = static_cast<uint16_t>((crc << 1) & 0x7FFF);
        if (next) {
            crc ^= 0x4599;
        }
    }
    return crc;
}

WireBits wireBits(const CanFrame& f)
{
    size_t brsEnd = 0;
    std::vector<uint8_t> bits = headAndData(f, brsEnd);
    WireBits out;
    if (!f.fd()) {
        const uint16_t crc = crc15(bits.data(), bits.size());
        put(bits, crc, 15);
        const auto before = stuffing(bits, true);
        out.stuff = before.back();
        out.nominal = static_cast<uint32_t>(bits.size()) + out.stuff + kTailBits + kInterframeBits;
        return out;
    }
    const auto before = stuffing(bits, false);
    out.stuff = before.back();
    const uint32_t crcField = f.data.size() <= 16 ? 4 + 17 + 6 : 4 + 21 + 7;
    const uint32_t dynamic = static_cast<uint32_t>(bits.size()) + out.stuff;
    if ((f.flags & FrameFlag::Brs) == 0) {
        out.nominal = dynamic + crcField + kTailBits + kInterframeBits;
        return out;
    }
    // Stuff bits sent before BRS are in the arbitration phase; one right after
    // it already goes at the data rate.
    const uint32_t arbitration = static_cast<uint32_t>(brsEnd) + before[brsEnd - 1];
    out.nominal = arbitration + 2 + 7 + kInterframeBits; // ACK slot and delimiter, EOF, IFS
    out.data = dynamic - arbitration + crcField + 1;     // ... CRC field, CRC delimiter
    return out;
}

uint64_t wireNanos(const WireBits& bits, uint32_t speed, uint32_t dataSpeed)
{
    if (speed == 0) {
        return 0;
    }
    const uint32_t dataRate = dataSpeed != 0 ? dataSpeed : speed;
    return (static_cast<uint64_t>(bits.nominal) * 1'000'000'000ull + speed / 2) / speed +
        (static_cast<uint64_t>(bits.data) * 1'000'000'000ull + dataRate / 2) / dataRate;
}

uint64_t endOfFrameNanos(const WireBits& bits, uint32_t speed, uint32_t dataSpeed)
{
    WireBits withoutSpace = bits;
    withoutSpace.nominal -= kInterframeBits;
    return wireNanos(withoutSpace, speed, dataSpeed);
}

uint64_t arbitrationKey(const CanFrame& f)
{
    if (f.extended()) {
        return (static_cast<uint64_t>((f.id >> 18) & 0x7FF) << 20) | (1u << 19) | (1u << 18) | (f.id & 0x3FFFF);
    }
    return static_cast<uint64_t>(f.id & 0x7FF) << 20;
}

} // namespace velmora
