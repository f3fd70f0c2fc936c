// What `zirvo top` shows, without the screen: one row per bus and
// identifier with its count, rate, period and jitter, last data and the
// bytes that changed; per bus its frame rate, estimated load and error
// counts; the rows in the order and through the filters chosen.
//
// Used by the main thread only. Times are nanoseconds of one clock the
// caller picks (the tool passes the records' host times and the same clock's
// now); frame time stamps for periods are the device's microseconds.
#pragma once

#include "argsyntax.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zirvo::tool {

// One frame as the table takes it.
struct TopFrame {
    unsigned bus = 0; // index into the table's buses
    std::uint32_t id = 0;
    bool extended = false;
    bool fd = false;
    bool brs = false;
    std::uint8_t length = 0;
    const std::uint8_t* data = nullptr; // `length` bytes
    std::uint64_t deviceMicros = 0;     // the device's time stamp
    std::uint64_t hostNs = 0;           // when it arrived
};

struct TopRow {
    unsigned bus = 0;
    std::uint32_t id = 0;
    bool extended = false;
    bool fd = false; // of the last frame
    bool brs = false;
    bool marked = false;
    std::uint64_t count = 0;
    double rate = 0;        // frames/s over the last closed window
    double periodMs = 0;    // mean gap between frames (0: fewer than two frames)
    double jitterMs = 0;    // standard deviation of the gap
    std::uint64_t gaps = 0; // gaps measured since the last clear
    double gapVariance = 0; // ms², jitterMs squared
    std::uint8_t length = 0;
    std::array<std::uint8_t, 64> data{};
    std::array<std::uint64_t, 64> changedNs{}; // when each byte last changed (0: not since it came)
    std::uint64_t lastNs = 0;
    std::uint64_t lastDeviceMicros = 0;
    std::uint64_t windowCount = 0; // frames since the window opened

    // The kind column: "CAN", "EXT", "FD", "FD BRS", "EXT FD BRS".
    std::string kind() const;
    // Whether byte `i` of the last data changed within TopTable::kFadeNs before `nowNs`.
    bool byteChanged(unsigned i, std::uint64_t nowNs) const;
    // How a byte is drawn: 2 changed within the last kFadeNs, 1 fading (the
    // kFadeNs after that), 0 not changed lately.
    unsigned changeLevel(unsigned i, std::uint64_t nowNs) const;
};

struct TopBus {
    std::string name;           // zirvoD.B
    std::uint32_t bitRate = 0;  // nominal, bit/s (0: unknown)
    std::uint32_t dataRate = 0; // CAN FD data phase (0: the nominal rate)
    int chipState = -1;         // 0 error active, 1 passive, 2 bus off, 3 stopped; -1 unknown
    bool lost = false;          // the device went away, not found again yet
    std::uint64_t frames = 0;
    double rate = 0;                          // frames/s over the last closed window
    double load = 0;                          // percent of the bit rate, estimated from the frames seen
    std::array<std::uint64_t, 7> busErrors{}; // per kind: 0 unknown, 1 stuff, 2 form, 3 ack, 4 bit 1, 5 bit 0, 6 CRC
    std::uint64_t errorTotal = 0;
    unsigned lastError = 0;
    std::uint64_t windowCount = 0;
    double windowBits = 0;
    std::uint64_t untracked = 0; // frames of identifiers beyond TopTable::kMaxRows (counted in the bus's figures)
};

enum class TopSort { Id,
                     Rate,
                     Recency };

// "123" (one identifier), "ID:MASK" or "ID~MASK" as zirvo dump takes them,
// several separated by spaces or commas; empty text clears. Hexadecimal.
bool parseTopFilters(std::string_view text, std::vector<IdFilter>& filters, std::string& error);

// The bits a frame occupies on the wire without stuff bits: `nominal` at the
// nominal rate, `data` at the data rate (the data phase of a BRS frame).
void frameBits(bool extended, bool fd, bool brs, unsigned length, double& nominal, double& data);

class TopTable {
public:
    // How long a changed byte stays marked.
    static constexpr std::uint64_t kFadeNs = 1'000'000'000;
    // The window over which rates and loads are counted.
    static constexpr std::uint64_t kWindowNs = 1'000'000'000;
    // Rows kept at most (about 700 bytes each): every standard identifier of
    // eight buses. Frames of further identifiers (a flood of random extended
    // ones, say) count in their bus's figures and as untracked.
    static constexpr std::size_t kMaxRows = 16384;

    explicit TopTable(std::vector<TopBus> buses, std::uint64_t nowNs = 0);

    void add(const TopFrame& frame);
    // A bus error of kind `error` (0-6; other values count as 0).
    void busError(unsigned bus, unsigned error);
    void chipState(unsigned bus, int state);
    void setLost(unsigned bus, bool lost);
    void setRates(unsigned bus, std::uint32_t bitRate, std::uint32_t dataRate);

    // Closes the rate window when it is kWindowNs old: rates and loads of
    // the frames counted since it opened.
    void tick(std::uint64_t nowNs);
    // Counts, rates, periods, jitter and error counts back to zero; rows,
    // their last data and marks stay.
    void clearCounts(std::uint64_t nowNs);

    void setSort(TopSort sort) { m_sort = sort; }
    TopSort sort() const { return m_sort; }
    void setFilters(std::vector<IdFilter> filters) { m_filters = std::move(filters); }
    const std::vector<IdFilter>& filters() const { return m_filters; }
    // Marks or unmarks the row of bus and identifier; false when there is none.
    bool toggleMark(unsigned bus, std::uint32_t id, bool extended);

    // The rows that pass the filters: marked rows first, each group in the sort order.
    std::vector<const TopRow*> view() const;
    const std::vector<TopRow>& rows() const { return m_rows; }
    const std::vector<TopBus>& buses() const { return m_buses; }

private:
    static std::uint64_t key(unsigned bus, std::uint32_t id, bool extended)
    {
        return (static_cast<std::uint64_t>(bus) << 33) | (static_cast<std::uint64_t>(extended) << 32) | id;
    }

    static void countOnBus(TopBus& bus, const TopFrame& frame, unsigned length);

    std::vector<TopBus> m_buses;
    std::vector<TopRow> m_rows;
    std::unordered_map<std::uint64_t, std::size_t> m_index;
    std::uint64_t m_windowStart = 0;
    TopSort m_sort = TopSort::Id;
    std::vector<IdFilter> m_filters;
};

} // namespace zirvo::tool
