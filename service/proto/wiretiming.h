#pragma once

// Bit-exact length of CAN and CAN FD data frames on the wire, and the order
// in which frames win arbitration. Used by networks in wire timing, where a
// frame occupies the wire for its real duration.
//
// Classic frames: start of frame, arbitration and control fields, data and
// the CRC-15 sequence (computed from the frame) are bit-stuffed from their
// actual bit pattern (a complementary bit after five equal ones, a stuff bit
// due after the last CRC bit included); then CRC delimiter, acknowledge slot
// and delimiter, 7 bits end of frame and 3 bits interframe space.
//
// CAN FD frames: dynamic stuffing from start of frame to the last data bit (a
// stuff bit that would fall due after the last data bit is not sent: the
// first fixed stuff bit of the CRC field follows anyway). The CRC field is
// the 4-bit stuff count (3-bit Gray code of the dynamic stuff bits modulo 8,
// and its parity) and the CRC-17 (up to 16 data bytes) or CRC-21 sequence,
// with a fixed stuff bit before the stuff count and after every fourth bit:
// 27 bits for CRC-17, 32 for CRC-21, whatever their values. Then CRC
// delimiter, acknowledge slot and delimiter, end of frame and interframe
// space as above.
//
// Bit-rate phases of an FD frame with bit-rate switch: whole bits, switched
// at bit boundaries. Nominal rate: start of frame up to and including the BRS
// bit (with the stuff bits among them), acknowledge slot, acknowledge
// delimiter, end of frame, interframe space. Data rate: ESI, DLC, data,
// the stuff bits after BRS, the CRC field and the CRC delimiter. (A
// controller switches at the sample points of BRS and of the CRC delimiter;
// counting whole bits moves a fraction of those two bits between the
// phases.) Without bit-rate switch every bit is at the nominal rate.

#include <cstdint>

#include "codec.h"

namespace velmora {

struct WireBits {
    uint32_t nominal = 0; // bits at the nominal rate, interframe space included
    uint32_t data = 0;    // bits at the data rate (FD with bit-rate switch)
    uint32_t stuff = 0;   // dynamic stuff bits among them
};

// Bits after the end of frame that belong to the frame's wire time.
constexpr uint32_t kInterframeBits = 3;

WireBits wireBits(const CanFrame& frame);

// CRC-15 of a classic frame over `count` bits (most significant first in
// `bits`, one bit per byte), as the sequence a controller sends.
uint16_t crc15(const uint8_t* bits, size_t count);

// FD data length code of a payload length (0-8, 12, ... 64).
uint8_t fdDlc(size_t length);

// Wire time in nanoseconds of the bits at the given rates (the data rate only
// for the data-phase bits), and of the frame up to the end of its end of frame
// field (without the interframe space).
uint64_t wireNanos(const WireBits& bits, uint32_t speed, uint32_t dataSpeed);
uint64_t endOfFrameNanos(const WireBits& bits, uint32_t speed, uint32_t dataSpeed);

// Arbitration priority: the lower value wins. Standard frames compare their
// 11 identifier bits, then RTR/RRS (dominant in data frames) against SRR
// (recessive): a standard frame beats an extended frame of the same base
// identifier; extended frames then compare their 18 low identifier bits.
uint64_t arbitrationKey(const CanFrame& frame);

} // namespace velmora
