/*
 * Keeps the rows and per-bus figures of a live view of CAN traffic. add looks up a frame's row by
 * bus, identifier and kind, updates its change stamps, gap statistics and counters, and hands the
 * frame to countOnBus for the load estimate. The window counters become rates and loads only when
 * tick closes the window, so the caller has to keep calling it. view filters and sorts pointers to
 * the rows. m_index stores positions in m_rows, which hold because rows are only appended.
 */
#include "toptable.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <tuple>

namespace zirvo::tool {

std::string TopRow::kind() const
{
    std::string text = extended ? "EXT" : "";
    if (fd)
        text += text.empty() ? "FD" : " FD";
    if (brs)
        text += " BRS";
    return text.empty() ? "CAN" : text;
}

bool TopRow::byteChanged(unsigned i, std::uint64_t nowNs) const
{
    return changeLevel(i, nowNs) == 2;
}

// A byte stamped at 5 s gives 2 until just before 6 s, 1 until just before 7 s, then 0. Adding to
// the stamp, rather than subtracting it from nowNs, avoids wrapping when the stamp is slightly
// ahead of nowNs.
unsigned TopRow::changeLevel(unsigned i, std::uint64_t nowNs) const
{
    if (i >= length || changedNs[i] == 0)
        return 0;
    if (nowNs < changedNs[i] + TopTable::kFadeNs)
        return 2;
    return nowNs < changedNs[i] + 2 * TopTable::kFadeNs ? 1 : 0;
}

bool parseTopFilters(std::string_view text, std::vector<IdFilter>& filters, std::string& error)
{
    // Collected here first, so that a bad word leaves the caller's filters as they were.
    std::vector<IdFilter> parsed;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find_first_of(" ,", at), text.size());
        const std::string_view word = text.substr(at, end - at);
        at = end + 1;
        if (word.empty())
            continue;
        std::optional<IdFilter> filter;
        if (word.find_first_of(":~") == std::string_view::npos) {
            // A bare identifier matches itself exactly.
            filter = parseFilter(std::string(word) + ":1FFFFFFF", error);
            // parseFilter was given a mask the user never typed, so its message is replaced by one
            // that quotes the word alone.
            if (!filter)
                error = "filter '" + std::string(word) + "' is not an identifier, ID:MASK or ID~MASK";
        } else {
            filter = parseFilter(word, error);
        }
        if (!filter)
            return false;
        parsed.push_back(*filter);
    }
    filters = std::move(parsed);
    return true;
}

void frameBits(bool extended, bool fd, bool brs, unsigned length, double& nominal, double& data)
{
    // Classic: SOF, identifier, RTR/SRR/IDE, r0, DLC, data, CRC 15 with its
    // delimiter, ACK slot and delimiter, EOF 7, intermission 3.
    // CAN FD: the arbitration phase and the end at the nominal rate; DLC,
    // data and CRC (17 or 21 bits, stuff count 4) at the data rate with BRS.
    const double arbitration = extended ? 1 + 11 + 1 + 1 + 18 + 1 : 1 + 11 + 1;
    // A standard frame with 8 bytes gives 13 + 2 + 4 + 64 + 16 + 2 + 7 + 3 = 111 bits, an extended
    // one 131.
    if (!fd) {
        nominal = arbitration + 2 + 4 + 8.0 * length + 16 + 2 + 7 + 3;
        data = 0;
        return;
    }
    const double head = arbitration + 1 /* FDF */ + 1 /* res */ + 1 /* BRS */;
    const double body = 1 /* ESI */ + 4 + 8.0 * length + 4 + (length > 16 ? 21 : 17);
    const double tail = 1 + 2 + 7 + 3;
    // A standard frame with 64 bytes has head 16, body 542 and tail 13: 29 nominal and 542 data
    // bits with BRS, 571 nominal bits without.
    if (brs) {
        nominal = head + tail;
        data = body;
    } else {
        nominal = head + body + tail;
        data = 0;
    }
}

TopTable::TopTable(std::vector<TopBus> buses, std::uint64_t nowNs)
    : m_buses(std::move(buses)),
      m_windowStart(nowNs)
{
}

void TopTable::add(const TopFrame& frame)
{
    if (frame.bus >= m_buses.size())
        return;
    const std::uint8_t length = std::min<std::uint8_t>(frame.length, 64);
    const std::uint64_t k = key(frame.bus, frame.id, frame.extended);
    auto found = m_index.find(k);
    const bool fresh = found == m_index.end();
    TopBus& bus = m_buses[frame.bus];
    if (fresh && m_rows.size() >= kMaxRows) {
        ++bus.untracked;
        countOnBus(bus, frame, length);
        return;
    }
    if (fresh) {
        // Stores the position the row is about to get, so this has to come before push_back.
        found = m_index.emplace(k, m_rows.size()).first;
        TopRow row;
        row.bus = frame.bus;
        row.id = frame.id;
        row.extended = frame.extended;
        m_rows.push_back(row);
    }
    // Taken after push_back, which may move the rows in memory.
    TopRow& row = m_rows[found->second];
    if (!fresh) {
        // Bytes that differ from the last frame, and bytes it did not have.
        for (unsigned i = 0; i < length; ++i)
            if (i >= row.length || row.data[i] != frame.data[i])
                row.changedNs[i] = frame.hostNs;
        // A gap only between increasing time stamps: the device's clock
        // starts again with a restarted service.
        if (row.count != 0 && frame.deviceMicros > row.lastDeviceMicros) {
            // After clearCounts the count is zero, so the next frame only renews the time stamp
            // and the pause is not measured as a gap.
            const double gap = static_cast<double>(frame.deviceMicros - row.lastDeviceMicros) / 1000.0;
            // The exact mean and variance of the first 16 gaps, then an
            // exponentially weighted one that follows a changing period.
            ++row.gaps;
            const double weight = 1.0 / static_cast<double>(std::min<std::uint64_t>(row.gaps, 16));
            // Taken before the mean moves. For gaps of 10 and 12 ms, the first gives mean 10 and
            // variance 0; the second has weight 0.5 and delta 2, giving mean 11, variance 0.5 * (0
            // + 0.5 * 4) = 1 and jitter 1 ms.
            const double delta = gap - row.periodMs;
            row.periodMs += weight * delta;
            row.gapVariance = (1 - weight) * (row.gapVariance + weight * delta * delta);
            row.jitterMs = std::sqrt(row.gapVariance);
        }
    }
    std::copy(frame.data, frame.data + length, row.data.begin());
    // Needs the old row.length, so it runs before the new one is stored. Bytes a shorter frame
    // drops lose their stamp and count as changed when they return.
    for (unsigned i = length; i < row.length; ++i)
        row.changedNs[i] = 0;
    row.length = length;
    row.fd = frame.fd;
    row.brs = frame.brs;
    ++row.count;
    ++row.windowCount;
    row.lastNs = frame.hostNs;
    row.lastDeviceMicros = frame.deviceMicros;
    countOnBus(bus, frame, length);
}

void TopTable::countOnBus(TopBus& bus, const TopFrame& frame, unsigned length)
{
    ++bus.frames;
    ++bus.windowCount;
    if (bus.bitRate != 0) {
        double nominal = 0;
        double data = 0;
        frameBits(frame.extended, frame.fd, frame.brs, length, nominal, data);
        // Falling back to the nominal rate also avoids a division by zero. At 500 kbit/s and 2
        // Mbit/s, 542 data bits count as 135.5 nominal bit times.
        const double dataRate = bus.dataRate != 0 ? bus.dataRate : bus.bitRate;
        // In nominal bit times.
        bus.windowBits += nominal + data * static_cast<double>(bus.bitRate) / dataRate;
    }
}

void TopTable::busError(unsigned bus, unsigned error)
{
    if (bus >= m_buses.size())
        return;
    TopBus& b = m_buses[bus];
    if (error >= b.busErrors.size())
        error = 0;
    ++b.busErrors[error];
    ++b.errorTotal;
    b.lastError = error;
}

void TopTable::chipState(unsigned bus, int state)
{
    if (bus < m_buses.size())
        m_buses[bus].chipState = state;
}

void TopTable::setLost(unsigned bus, bool lost)
{
    if (bus < m_buses.size())
        m_buses[bus].lost = lost;
}

void TopTable::setRates(unsigned bus, std::uint32_t bitRate, std::uint32_t dataRate)
{
    if (bus < m_buses.size()) {
        m_buses[bus].bitRate = bitRate;
        m_buses[bus].dataRate = dataRate;
    }
}

void TopTable::tick(std::uint64_t nowNs)
{
    if (nowNs < m_windowStart) {
        m_windowStart = nowNs; // the clock went back: start a new window
        return;
    }
    const std::uint64_t length = nowNs - m_windowStart;
    if (length < kWindowNs)
        return;
    // The real length, since tick may come late: 1500 frames in 1.5 s are 1000 per second.
    const double seconds = static_cast<double>(length) / 1e9;
    for (auto& row : m_rows) {
        row.rate = static_cast<double>(row.windowCount) / seconds;
        row.windowCount = 0;
    }
    for (auto& bus : m_buses) {
        bus.rate = static_cast<double>(bus.windowCount) / seconds;
        bus.load = bus.bitRate != 0 ? std::min(100.0, 100.0 * bus.windowBits / seconds / bus.bitRate) : 0;
        bus.windowCount = 0;
        bus.windowBits = 0;
    }
    m_windowStart = nowNs;
}

void TopTable::clearCounts(std::uint64_t nowNs)
{
    for (auto& row : m_rows) {
        row.count = 0;
        row.rate = 0;
        row.periodMs = 0;
        row.jitterMs = 0;
        row.gapVariance = 0;
        row.gaps = 0;
        row.windowCount = 0;
    }
    for (auto& bus : m_buses) {
        bus.frames = 0;
        bus.rate = 0;
        bus.load = 0;
        bus.busErrors = {};
        bus.errorTotal = 0;
        bus.lastError = 0;
        bus.untracked = 0;
        bus.windowCount = 0;
        bus.windowBits = 0;
    }
    m_windowStart = nowNs;
}

bool TopTable::toggleMark(unsigned bus, std::uint32_t id, bool extended)
{
    const auto found = m_index.find(key(bus, id, extended));
    if (found == m_index.end())
        return false;
    m_rows[found->second].marked = !m_rows[found->second].marked;
    return true;
}

// The pointers lead into m_rows and hold only until add appends a row.
std::vector<const TopRow*> TopTable::view() const
{
    std::vector<const TopRow*> rows;
    rows.reserve(m_rows.size());
    for (const auto& row : m_rows) {
        // One passing filter is enough. Only the identifier's value is compared, so 123 shows
        // standard and extended rows alike.
        if (!m_filters.empty() &&
            std::none_of(m_filters.begin(), m_filters.end(), [&](const IdFilter& f) { return f.passes(row.id); }))
            continue;
        rows.push_back(&row);
    }
    // These three together are unique per row, so as the last tie-break they keep equal rows from
    // swapping places between calls.
    const auto byId = [](const TopRow* a, const TopRow* b) {
        return std::tuple(a->bus, a->extended, a->id) < std::tuple(b->bus, b->extended, b->id);
    };
    const TopSort sort = m_sort;
    std::sort(rows.begin(), rows.end(), [&](const TopRow* a, const TopRow* b) {
        if (a->marked != b->marked)
            return a->marked;
        if (sort == TopSort::Rate && a->rate != b->rate)
            return a->rate > b->rate;
        if (sort == TopSort::Recency && a->lastNs != b->lastNs)
            return a->lastNs > b->lastNs;
        return byId(a, b);
    });
    return rows;
}

} // namespace zirvo::tool
