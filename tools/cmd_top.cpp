// zirvo top — a full-screen live table of one or more CAN buses, one row per
// identifier, redrawn a few times a second. The table itself (counts,
// rates, periods, changed bytes, order, filters) is toptable.h; this file
// reads the buses and draws with ncurses.
#include "core.h"
#include "optioncheck.h"
#include "toptable.h"

#include <CLI/CLI.hpp>
#include <zirvo.hpp>

#include <curses.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <tuple>

namespace zirvo::tool {
namespace {

// addTopCommand binds the command-line options to these fields, and runTop reads them once parsing
// is over. The initial interval is the default that the help text of --delay names.
struct TopOptions {
    std::vector<std::string> targets;
    std::vector<std::string> filters;
    double interval = 0.25;
    double seconds = 0;
    bool rxOnly = false;
    bool activate = false;
};

// Wall-clock time in nanoseconds: 2 s and 5 ns give 2000000005. The left operand is 64 bits wide,
// so the product does not wrap at 32. drawRow subtracts a row's last frame time from this clock's
// value.
std::uint64_t realtimeNs()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

// The terminal in curses mode while the object lives. endwin runs at its
// end, on every return and exception, and from atexit for an exit() on the
// way; the stop signals only raise a flag that ends the loop.
bool gScreenActive = false;

void restoreTerminal()
{
    // The flag makes a second call harmless. runTop calls this by hand, then the destructor does,
    // then atexit, and only the first call after a successful start reaches endwin.
    if (gScreenActive) {
        gScreenActive = false;
        endwin();
    }
}

class Screen {
public:
    Screen()
    {
        // A function-local static, so the handler is registered once per process however many
        // Screen objects are made.
        static const bool registered = std::atexit(restoreTerminal) == 0;
        (void)registered;
        // On failure gScreenActive is still false, so the atexit handler leaves the terminal
        // alone.
        if (initscr() == nullptr)
            runtimeError("the terminal could not be set up (TERM=" +
                         std::string(std::getenv("TERM") ? std::getenv("TERM") : "") + ")");
        gScreenActive = true;
        cbreak();
        noecho();
        // With nonl the Enter key arrives as '\r' instead of '\n'; handleKey takes both.
        nonl();
        // Arrow and page keys arrive as single KEY_ codes. Without this they would come as
        // sequences that start with 27, which handleKey takes for Esc.
        keypad(stdscr, TRUE);
        // getch returns ERR when no key waits. The key loop in runTop relies on that to end; a
        // blocking getch would stop drawing and reading.
        nodelay(stdscr, TRUE);
        set_escdelay(100); // Esc ends the filter prompt without a wait of a second
        curs_set(0);
    }
    ~Screen() { restoreTerminal(); }
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;
};

// A bus's followed queue and its place in the table.
struct TopQueue {
    // Members are destroyed in reverse order, so the queue goes before the bus it follows.
    OpenBus bus;
    zirvo::FollowedQueue queue;
};

// Takes the zero-based state that the records carry. ZIRVO_CAN_Bus_state counts one higher, so its
// callers subtract 1 first. An unknown state is -1 and falls to the default text.
const char* chipText(int state)
{
    switch (state) {
    case 0: return "error active";
    case 1: return "error passive";
    case 2: return "bus off";
    case 3: return "stopped";
    default: return "state -";
    }
}

// Indexed by the same number as busErrors and lastError of a bus, so the order matters and a new
// counter needs a name here.
const char* const kErrorNames[7] = {"other", "stuff", "form", "ack", "bit1", "bit0", "crc"};

const char* sortText(TopSort sort)
{
    switch (sort) {
    case TopSort::Rate: return "rate";
    case TopSort::Recency: return "recency";
    default: return "identifier";
    }
}

// The result also fills the filter prompt for editing, so it has to stay in the form
// parseTopFilters reads. The word "none" is the exception, which handleKey turns into an empty
// input.
std::string filterText(const std::vector<IdFilter>& filters)
{
    if (filters.empty())
        return "none";
    std::string text;
    for (const auto& f : filters) {
        char one[32];
        // Identifier 0x123 with mask 0x7FF gives "123:7FF", or "123~7FF" when inverted.
        std::snprintf(one, sizeof one, "%X%c%X", f.id, f.inverted ? '~' : ':', f.mask);
        text += (text.empty() ? "" : " ") + std::string(one);
    }
    return text;
}

// The view's state beyond the table: what is selected, scrolled, paused
// or being typed.
struct ViewState {
    // Bus index, identifier and extended flag. The selection is held by identity and not by row
    // number because sorting and filtering move rows. The flag is part of it since a standard and
    // an extended identifier can have the same number.
    std::optional<std::tuple<unsigned, std::uint32_t, bool>> selected;
    // Index in the sorted and filtered rows of the first one drawn; draw corrects it.
    std::size_t scroll = 0;
    // Goes together with the frozen copy of the table in runTop: handleKey sets and clears both in
    // the same step.
    bool paused = false;
    std::uint64_t frozenNs = 0; // the time a paused view shows
    bool prompting = false;
    std::string input;
    // A filter error, shown in place of the key help until the next key outside the prompt or a
    // filter that parses.
    std::string message;
};

// Draws one line per bus and moves y down as it goes, so the caller continues below the last bus.
void drawBuses(const TopTable& table, int& y, int width)
{
    for (const auto& bus : table.buses()) {
        constexpr int kBar = 20;
        // Rounds to the nearest of 20 cells: a load of 37 gives 7.4 + 0.5 and so 7 cells, 38 gives
        // 7.6 + 0.5 and so 8. The loop below also stops at kBar, so a load above 100 cannot write
        // past the bar.
        const int filled = static_cast<int>(bus.load / 100.0 * kBar + 0.5);
        std::string bar(static_cast<std::size_t>(kBar), ' ');
        for (int i = 0; i < filled && i < kBar; ++i)
            bar[static_cast<std::size_t>(i)] = '#';
        char load[16];
        // Without a bit rate there is nothing to measure the load against, so a question mark
        // stands in for the figure.
        if (bus.bitRate != 0)
            std::snprintf(load, sizeof load, "%5.1f%%", bus.load);
        else
            std::snprintf(load, sizeof load, "    ?%%");
        std::string errors = "bus errors " + std::to_string(bus.errorTotal);
        if (bus.errorTotal != 0) {
            std::string kinds;
            for (unsigned k = 0; k < bus.busErrors.size(); ++k)
                if (bus.busErrors[k] != 0)
                    kinds += (kinds.empty() ? "" : " ") + std::string(kErrorNames[k]) + " " +
                        std::to_string(bus.busErrors[k]);
            errors += " (" + kinds + "; last " + kErrorNames[bus.lastError] + ")";
        }
        char line[512];
        std::snprintf(line, sizeof line, "%-9s load [%s] %s %8.0f frames/s  %-13s  %s%s", bus.name.c_str(),
                      bar.c_str(), load, bus.rate, chipText(bus.chipState), errors.c_str(),
                      bus.lost ? "  DEVICE AWAY, waiting for it" : "");
        std::string text = line;
        if (bus.untracked != 0)
            text += "  " + std::to_string(bus.untracked) + " frames of identifiers beyond the table's " +
                std::to_string(TopTable::kMaxRows) + " rows";
        // The length limit cuts the text at the right edge; a longer line would otherwise wrap
        // onto the row below.
        mvaddnstr(y++, 0, text.c_str(), width);
    }
}

void drawRow(const TopRow& row, const TopTable& table, bool selected, std::uint64_t nowNs, int y, int width)
{
    char id[16];
    // Eight digits for an extended identifier and three for a standard one, so 0x1A shows as
    // 0000001A or 01A and the two kinds can be told apart.
    std::snprintf(id, sizeof id, row.extended ? "%08X" : "%03X", row.id);
    char period[16] = "-";
    char jitter[16] = "-";
    // Until a first gap between two frames is measured, period and jitter stay "-".
    if (row.gaps != 0) {
        std::snprintf(period, sizeof period, "%.2f", row.periodMs);
        std::snprintf(jitter, sizeof jitter, "%.2f", row.jitterMs);
    }
    // A frame can be stamped later than the time being drawn. The unsigned difference would then
    // wrap to a huge number, so the age is shown as 0.
    const double age = nowNs > row.lastNs ? static_cast<double>(nowNs - row.lastNs) / 1e9 : 0.0;
    char head[200];
    const int n = std::snprintf(head, sizeof head, "%c%c%-9s %8s %-10s %9" PRIu64 " %8.1f %9s %8s %7.1f %3u  ",
                                selected ? '>' : ' ', row.marked ? '*' : ' ', table.buses()[row.bus].name.c_str(),
                                id, row.kind().c_str(), row.count, row.rate, period, jitter, age,
                                static_cast<unsigned>(row.length));
    mvaddnstr(y, 0, head, width);
    // The data bytes start where the formatted head ends. With each field inside its width that is
    // column 83, and a longer bus name pushes the bytes right.
    int x = n;
    for (unsigned i = 0; i < row.length; ++i) {
        // Each byte takes three columns. At a width of 100 with x starting at 83, five bytes fit
        // at 83 to 95; the sixth would need 98 + 3 columns, so a '+' at 98 tells that data is cut
        // off.
        if (x + 3 > width) {
            if (x + 1 <= width)
                mvaddch(y, x, '+');
            break;
        }
        char byte[4];
        std::snprintf(byte, sizeof byte, "%02X", row.data[i]);
        // A changed byte in reverse video for a second, then bold for a
        // second as it fades.
        const unsigned level = row.changeLevel(i, nowNs);
        const attr_t attribute = level == 2 ? A_REVERSE : level == 1 ? A_BOLD
                                                                     : A_NORMAL;
        if (level != 0)
            attron(attribute);
        mvaddstr(y, x, byte);
        if (level != 0)
            attroff(attribute);
        x += 3;
    }
}

// Draws a whole frame. The rows must come from the view of the same table, and state is changeable
// because the scroll position is corrected here, where the number of visible lines is known.
void draw(const TopTable& table, ViewState& state, std::uint64_t nowNs, const std::vector<const TopRow*>& rows)
{
    // erase only clears the curses copy of the screen; refresh at the end sends what differs, so
    // redrawing everything does not flicker.
    erase();
    int height = 0;
    int width = 0;
    getmaxyx(stdscr, height, width);
    std::string title = "zirvo top  sort: " + std::string(sortText(table.sort())) +
        "  filter: " + filterText(table.filters()) + "  rows: " + std::to_string(rows.size()) + "/" +
        std::to_string(table.rows().size());
    if (state.paused)
        title += "  PAUSED";
    mvaddnstr(0, 0, title.c_str(), width);
    int y = 1;
    drawBuses(table, y, width);
    ++y;
    attron(A_BOLD);
    mvaddnstr(y++, 0, "  BUS             ID KIND           COUNT   RATE/s PERIOD ms JITTER ms   AGE s LEN  DATA", width);
    attroff(A_BOLD);

    // Rows between the header and the key line; the selection stays in view.
    const int rowLines = std::max(0, height - y - 1);
    // rows.size() stands for "not in view", for example when a filter hides the selected row. No
    // row is highlighted then and the scroll position does not follow it.
    std::size_t selectedAt = rows.size();
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (state.selected && std::tuple(rows[i]->bus, rows[i]->id, rows[i]->extended) == *state.selected)
            selectedAt = i;
    // Scrolls just far enough. With 19 lines, scroll 0 and the selection at 25, scroll becomes 25
    // - 19 + 1 = 7, so rows 7 to 25 show and the selection is the last of them.
    if (selectedAt < rows.size()) {
        if (selectedAt < state.scroll)
            state.scroll = selectedAt;
        else if (rowLines > 0 && selectedAt >= state.scroll + static_cast<std::size_t>(rowLines))
            state.scroll = selectedAt - static_cast<std::size_t>(rowLines) + 1;
    }
    // The list may have become shorter through a new filter, so an offset past its end is pulled
    // back to the last row.
    if (state.scroll >= rows.size())
        state.scroll = rows.empty() ? 0 : rows.size() - 1;
    for (int line = 0; line < rowLines && state.scroll + static_cast<std::size_t>(line) < rows.size(); ++line) {
        const std::size_t i = state.scroll + static_cast<std::size_t>(line);
        drawRow(*rows[i], table, i == selectedAt, nowNs, y + line, width);
    }

    std::string bottom;
    if (state.prompting)
        bottom = "filter (ID, ID:MASK or ID~MASK, several; empty: none): " + state.input;
    else if (!state.message.empty())
        bottom = state.message;
    else
        bottom = "i/r/t sort by id/rate/recency  f filter  p pause  c clear  up/down select  m mark  q quit";
    attron(A_BOLD);
    mvaddnstr(height - 1, 0, bottom.c_str(), width);
    attroff(A_BOLD);
    refresh();
}

// Moves the selection by step rows and stops at the ends, so Home and End simply pass the whole
// row count: from row 3 of 10, a step of -10 gives 0 and 10 gives 9. If the selected row is not in
// the list, the first row is taken whatever the step.
void moveSelection(ViewState& state, const std::vector<const TopRow*>& rows, long step)
{
    if (rows.empty())
        return;
    long at = -1;
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (state.selected && std::tuple(rows[i]->bus, rows[i]->id, rows[i]->extended) == *state.selected)
            at = static_cast<long>(i);
    at = at < 0 ? 0 : std::clamp(at + step, 0L, static_cast<long>(rows.size()) - 1);
    const TopRow& row = *rows[static_cast<std::size_t>(at)];
    state.selected = std::tuple(row.bus, row.id, row.extended);
}

// One key; returns false for q.
bool handleKey(int key, TopTable& table, std::optional<TopTable>& frozen, ViewState& state)
{
    // While paused the user sees the frozen copy, so selection works on its rows. Changes to sort,
    // filters, counts and marks go to both tables, so that they still hold after resuming.
    TopTable& shown = frozen ? *frozen : table;
    // The prompt takes each key before the commands do, so a typed 'q' or 'c' neither quits nor
    // clears.
    if (state.prompting) {
        if (key == '\n' || key == '\r' || key == KEY_ENTER) {
            std::vector<IdFilter> filters;
            std::string error;
            state.prompting = false;
            // Text that does not parse leaves the filters of both tables as they were; the prompt
            // closes and the error takes the bottom line.
            if (parseTopFilters(state.input, filters, error)) {
                table.setFilters(filters);
                if (frozen)
                    frozen->setFilters(filters);
                state.message.clear();
            } else {
                state.message = error;
            }
        } else if (key == 27) {
            // Esc drops the typed text without touching the filters. The next 'f' fills the input
            // afresh from the table.
            state.prompting = false;
        } else if (key == KEY_BACKSPACE || key == 127 || key == 8) {
            // Terminals differ in the code they send for Backspace, hence three of them. The check
            // is needed because pop_back on an empty string is undefined.
            if (!state.input.empty())
                state.input.pop_back();
        } else if (key >= 32 && key < 127 && state.input.size() < 200) {
            state.input.push_back(static_cast<char>(key));
        }
        return true;
    }
    state.message.clear();
    const auto setSort = [&](TopSort sort) {
        table.setSort(sort);
        if (frozen)
            frozen->setSort(sort);
    };
    const auto rows = shown.view();
    switch (key) {
    case 'q':
    case 'Q':
        return false;
    case 'i': setSort(TopSort::Id); break;
    case 'r': setSort(TopSort::Rate); break;
    case 't': setSort(TopSort::Recency); break;
    case 'f':
    case '/':
        state.prompting = true;
        // Starts from the filters in force, so they can be edited and not only retyped.
        state.input = filterText(table.filters());
        if (state.input == "none")
            state.input.clear();
        break;
    case 'p':
    case ' ':
        state.paused = !state.paused;
        if (state.paused) {
            // A full copy is shown while paused. The live table keeps taking records, so resuming
            // drops the copy and shows the present counts at once.
            frozen = table;
            state.frozenNs = realtimeNs();
        } else
            frozen.reset();
        break;
    case 'c':
        table.clearCounts(realtimeNs());
        if (frozen)
            frozen->clearCounts(realtimeNs());
        break;
    case 'm':
    case '*':
        // With nothing selected yet, the first row is taken and marked. An empty list leaves the
        // selection unset, which the next check covers.
        if (!state.selected)
            moveSelection(state, rows, 0);
        if (state.selected) {
            const auto [bus, id, extended] = *state.selected;
            table.toggleMark(bus, id, extended);
            if (frozen)
                frozen->toggleMark(bus, id, extended);
        }
        break;
    case KEY_UP:
    case 'k': moveSelection(state, rows, -1); break;
    case KEY_DOWN:
    case 'j': moveSelection(state, rows, 1); break;
    // A page is the terminal height less 8 lines, so 16 rows on a 24-line terminal, and at least
    // one row on a tiny one.
    case KEY_PPAGE: moveSelection(state, rows, -std::max(1, LINES - 8)); break;
    case KEY_NPAGE: moveSelection(state, rows, std::max(1, LINES - 8)); break;
    case KEY_HOME: moveSelection(state, rows, -static_cast<long>(rows.size())); break;
    case KEY_END: moveSelection(state, rows, static_cast<long>(rows.size())); break;
    default: break;
    }
    return true;
}

// Hands the records waiting in a queue to the table, 256 a read; returns
// how many were read.
std::size_t drain(TopTable& table, unsigned index, TopQueue& entry)
{
    ZIRVOX_CanRecord records[256];
    std::size_t total = 0;
    std::int32_t n;
    // The zero wait makes this take only what is already there. A result of 0 or below ends the
    // loop.
    while ((n = entry.queue.read(records, std::chrono::milliseconds(0))) > 0) {
        total += static_cast<std::size_t>(n);
        for (std::int32_t i = 0; i < n; ++i) {
            const ZIRVOX_CanRecord& r = records[i];
            switch (r.kind) {
            case ZIRVOX_KIND_RX:
            // Received and sent frames are counted alike. Sent ones turn up only if runTop asked
            // for them with ZIRVOX_QUEUE_TX.
            case ZIRVOX_KIND_TX: {
                TopFrame frame;
                frame.bus = index;
                frame.id = r.id;
                frame.extended = (r.flags & ZIRVOX_FLAG_EXTENDED) != 0;
                frame.fd = (r.flags & ZIRVOX_FLAG_FD) != 0;
                frame.brs = (r.flags & ZIRVOX_FLAG_BRS) != 0;
                frame.length = r.length;
                frame.data = r.data;
                frame.deviceMicros = r.deviceTime;
                frame.hostNs = r.hostTimeNs;
                table.add(frame);
                break;
            }
            case ZIRVOX_KIND_BUS_ERROR: table.busError(index, r.busError); break;
            // The state in a record is already zero-based, so nothing is subtracted here, unlike
            // for ZIRVO_CAN_Bus_state.
            case ZIRVOX_KIND_CHIP_STATE:
            case ZIRVOX_KIND_BUS_STATE: table.chipState(index, static_cast<int>(r.chipState)); break;
            case ZIRVOX_KIND_DEVICE_LOST: table.setLost(index, true); break;
            case ZIRVOX_KIND_RECOVERED: {
                table.setLost(index, false);
                // The handle is asked of the follower and not taken from entry.bus. If there is
                // none, the table keeps the rates it had.
                if (void* bus = ZIRVOX_CAN_Follow_bus(entry.queue.handle()))
                    table.setRates(index, ZIRVO_CAN_Bus_speed(bus), ZIRVO_CAN_Bus_dataSpeed(bus));
                // Found inactive and left so: frames come once it is activated.
                if ((r.flags & ZIRVOX_RECOVERED_INACTIVE) != 0)
                    table.chipState(index, 3);
                break;
            }
            default: break;
            }
        }
        // A read that does not fill the buffer has emptied the queue, so another call is spared.
        if (n < 256)
            break;
    }
    return total;
}

int runTop(const TopOptions& options)
{
    // All filter options are joined into one list, and they are parsed before a bus is opened.
    std::vector<IdFilter> filters;
    for (const auto& text : options.filters) {
        std::vector<IdFilter> parsed;
        std::string error;
        if (!parseTopFilters(text, parsed, error))
            usageError(error);
        filters.insert(filters.end(), parsed.begin(), parsed.end());
    }

    // Checked before the service is asked: without a terminal nothing can be drawn.
    if (::isatty(STDOUT_FILENO) != 1)
        runtimeError("top draws a full-screen table and needs a terminal as its output; "
                     "for lines to a file or a pipe use zirvo dump");
    const std::vector<OpenBus> buses = openTargetBuses(options.targets);

    // Installed before any bus is followed: from here on a stop signal ends the loop in the normal
    // way, and the queues are closed at the end, which also deactivates what top activated.
    installStopSignals();
    const std::uint32_t flags = ZIRVOX_QUEUE_BUS_EVENTS | (options.rxOnly ? 0u : ZIRVOX_QUEUE_TX);
    std::vector<std::unique_ptr<TopQueue>> queues;
    std::vector<TopBus> tableBuses;
    for (const auto& bus : buses) {
        // The position in this list is the bus index everywhere: queues[i], the table's bus i and
        // fds[i + 1] belong together, so all three must be filled in the same order.
        queues.push_back(std::make_unique<TopQueue>(TopQueue{bus, followOpenBus(bus, options.activate, flags)}));
        TopBus entry;
        entry.name = bus.name();
        entry.bitRate = ZIRVO_CAN_Bus_speed(bus.handle);
        entry.dataRate = ZIRVO_CAN_Bus_dataSpeed(bus.handle);
        const int32_t state = ZIRVO_CAN_Bus_state(bus.handle);
        // Brings the state to the zero-based form: 1 becomes 0, error active. With no state
        // reported, an activated bus gets -1 for unknown and any other gets 3, stopped.
        entry.chipState = state > 0 ? state - 1 : (ZIRVO_CAN_Bus_isActivated(bus.handle) == 1 ? -1 : 3);
        tableBuses.push_back(entry);
    }
    TopTable table(std::move(tableBuses), realtimeNs());
    table.setFilters(filters);

    using std::chrono::steady_clock;
    const auto interval = std::chrono::duration_cast<steady_clock::duration>(
        std::chrono::duration<double>(options.interval));
    const auto deadline = deadlineAfter(options.seconds);
    // Records are read in batches: after a read the loop waits this long
    // (for keys only) before it looks at the queues again.
    constexpr auto kBatch = std::chrono::milliseconds(20);
    constexpr auto kStateLook = std::chrono::seconds(1);

    // Keys come from stdin when it is a terminal; otherwise (stdin from
    // /dev/null, say) only the signals and -t stop top.
    std::vector<pollfd> fds;
    // poll skips a negative descriptor and reports no events for it. The entry stays in place so
    // that the queues start at index 1 in either case.
    fds.push_back(pollfd{::isatty(STDIN_FILENO) == 1 ? STDIN_FILENO : -1, POLLIN, 0});
    for (const auto& entry : queues)
        fds.push_back(pollfd{entry->queue.fd(), POLLIN, 0});

    // Made only after the buses are open, so errors up to here are printed on the ordinary screen.
    Screen screen;
    ViewState state;
    std::optional<TopTable> frozen;
    // Due at once, so the table appears before any record has come. Draws are timed by the steady
    // clock, which a change of the system time does not move.
    auto nextDraw = steady_clock::now();
    auto nextStateLook = steady_clock::now() + kStateLook;
    auto nextRead = steady_clock::now();
    bool quit = false;
    while (!quit && !stopRequested()) {
        auto now = steady_clock::now();
        if (now >= deadline)
            break;
        if (now >= nextDraw) {
            const std::uint64_t realNow = realtimeNs();
            table.tick(realNow);
            // Looked at only when a draw is due, so a redraw interval above one second makes these
            // requests rarer too.
            if (now >= nextStateLook) {
                // One request a bus a second: the chip state (also a look
                // at the service, which the library needs to notice a restart).
                nextStateLook = now + kStateLook;
                for (unsigned i = 0; i < queues.size(); ++i) {
                    // A lost bus is not asked; its ZIRVOX_KIND_RECOVERED record clears the flag in
                    // drain.
                    if (table.buses()[i].lost)
                        continue;
                    void* const bus = ZIRVOX_CAN_Follow_bus(queues[i]->queue.handle());
                    const int32_t chip = bus != nullptr ? ZIRVO_CAN_Bus_state(bus) : 0;
                    // Without a positive answer the last known state stays on screen.
                    if (chip > 0)
                        table.chipState(i, chip - 1);
                }
            }
            const TopTable& shown = frozen ? *frozen : table;
            // A paused view is drawn with the time of the pause, so its ages and change highlights
            // stand still too.
            draw(shown, state, frozen ? state.frozenNs : realNow, shown.view());
            // Missed draws are not made up one by one. With 250 ms between draws, one due at 1000
            // ms but made at 1600 ms sets the next to 1600 and not 1250, and the rhythm goes on
            // from there.
            nextDraw = std::max(nextDraw + interval, now);
        }
        const bool readNow = now >= nextRead;
        const auto until = readNow ? nextDraw : std::min(nextDraw, nextRead);
        // The cast cuts off fractions, so 3.7 ms becomes 3 and the added 1 makes it 4. Without it
        // poll would return just before the due time and the loop would spin with waits of 0. A
        // time already past gives 0.
        const int timeout = static_cast<int>(
            std::max<long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1));
        // Between batches only the keys are polled. A queue with waiting records would end the
        // poll at once and undo the pause.
        const nfds_t count = readNow ? fds.size() : 1;
        const int ready = ::poll(fds.data(), count, timeout);
        if (ready > 0 && (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
            break; // the terminal went away
        // Keys are read every round, not only when stdin is readable: a
        // resize comes as KEY_RESIZE after a poll the signal interrupted.
        {
            int key;
            bool changed = false;
            while ((key = getch()) != ERR) {
                // No key for handleKey: draw asks for the window size each time, so a redraw is
                // all a resize needs.
                if (key == KEY_RESIZE) {
                    changed = true;
                    continue;
                }
                if (!handleKey(key, table, frozen, state)) {
                    quit = true;
                    break;
                }
                changed = true;
            }
            if (changed)
                nextDraw = steady_clock::now(); // answer a key at once
        }
        // Only after a poll that included the queues are their revents fresh, hence the test of
        // readNow.
        if (readNow && ready > 0) {
            std::size_t got = 0;
            for (unsigned q = 0; q < queues.size(); ++q)
                if ((fds[q + 1].revents & (POLLIN | POLLERR | POLLHUP)) != 0)
                    got += drain(table, q, *queues[q]);
            // The pause follows only a read that brought records. On quiet buses the queues stay
            // in the poll, and the next frame wakes the loop directly.
            if (got != 0)
                nextRead = steady_clock::now() + kBatch;
        }
    }

    // Leaves curses before the buses are closed and the message is printed, so the text lands on
    // the normal screen. The destructor's later call then does nothing.
    restoreTerminal();
    std::uint64_t dropped = 0;
    for (auto& entry : queues) {
        // The count is taken before close, while the queue is still open.
        dropped += entry->queue.stats().dropped;
        entry->queue.close(); // deactivates a bus top activated
    }
    if (dropped != 0) {
        std::fprintf(stderr, "zirvo: %" PRIu64 " records dropped: the table did not keep up\n", dropped);
        std::fflush(stderr);
    }
    return kExitOk;
}

} // namespace

void addTopCommand(CLI::App& app, Action& action)
{
    // The parser writes into these fields after this function has returned. The shared pointer
    // captured by the callback, and then by the action, keeps them alive until runTop is done.
    auto options = std::make_shared<TopOptions>();
    auto* command = app.add_subcommand(
        "top", "Live full-screen table of the frames on CAN buses, one row per identifier (all buses by default)");
    command->add_option("targets", options->targets, "DEVICE:BUS, or DEVICE for all its buses");
    command->add_option("-f,--filter", options->filters,
                        "Only identifier ID, identifiers with id & MASK == ID & MASK (ID:MASK, hex), or not "
                        "(ID~MASK); repeat for several");
    command->add_option("-d,--delay", options->interval, "Seconds between redraws (default 0.25)")
        ->check(finiteNumber(0.05, 10));
    command->add_option("-t,--time", options->seconds, "Stop after SECONDS")->check(finiteNumber(0, kMaxSeconds));
    command->add_flag("-r,--rx-only", options->rxOnly, "Leave out the bus's own sent frames (TX)");
    command->add_flag("-a,--activate", options->activate,
                      "Activate buses that are not active, and deactivate them again at the end");
    // Parsing only stores the action, and the caller runs it later. It is held by reference here,
    // so the caller's object must outlive the parsing.
    command->callback([options, &action] { action = [options] { return runTop(*options); }; });
}

} // namespace zirvo::tool
