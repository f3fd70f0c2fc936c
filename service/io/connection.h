#pragma once

// Client connections of every pipe and their output queues: non-blocking
// writes, output held until the end of a reactor round, answers held back
// by a delay fault, the per-client output limit, the one memory budget of all
// connections together, and closing (mark dead now, close at the sweep).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "budget.h"
#include "codec.h"
#include "master.h"
#include "reactor.h"

namespace velmora {

// A client that does not read is disconnected once this much is queued for it.
constexpr size_t kMaxOutputQueue = 64u << 20;
// A client that sends this much without one whole request is disconnected.
constexpr size_t kMaxInput = 4u << 20;
// Everything queued for and from all connections together (input buffers,
// output queues, answers held back by a delay fault) stays within this; past
// it the connection with the largest backlog is disconnected.
constexpr size_t kDefaultMemoryBudget = 256u << 20;
// What the budget keeps for the connections' own traffic at most, however
// much others (replays, DoCAN queues) would take.
constexpr size_t kConnectionsRoom = 16u << 20;
// A connection that holds part of a request this long is disconnected.
constexpr uint64_t kDefaultPartialRequestMicros = 5'000'000;

struct Limits {
    size_t memoryBudget = kDefaultMemoryBudget;
    uint64_t partialRequestMicros = kDefaultPartialRequestMicros;
};

enum class ConnKind { MasterCommand,
                      MasterEvents,
                      CardCommand,
                      CardEvents,
                      Control };

// The service's counters; the connections keep those of connections, cuts
// and bytes written.
struct Counters {
    uint64_t connectionsAccepted = 0;
    uint64_t connectionsRefused = 0;
    uint64_t connectionsClosed = 0;
    uint64_t overflowDisconnects = 0;
    uint64_t budgetDisconnects = 0;
    uint64_t partialRequestDisconnects = 0;
    uint64_t acceptFailures = 0; // accept refused for want of descriptors or memory
    uint64_t masterRequests = 0;
    uint64_t cardRequests = 0;
    uint64_t answers = 0;
    uint64_t answersDropped = 0;
    uint64_t events = 0;
    uint64_t malformed = 0;
    uint64_t bytesOut = 0;
};

// What each kind of connection keeps beyond its buffers and queues.
struct MasterCommandState {
    MasterSession session;
};
struct MasterEventsState {
    MasterEventsSession session;
};
struct CardCommandState {
    uint32_t device = 0;
    uint64_t skip = 0; // bytes of a refused oversized request still to be dropped
};
struct CardEventsState {
    uint32_t device = 0;
};
struct ControlState {
    bool busy = false; // a reply is outstanding
};
// One alternative per kind, in the order of ConnKind.
using ConnState = std::variant<MasterCommandState, MasterEventsState, CardCommandState, CardEventsState, ControlState>;

struct Connection {
    explicit Connection(ConnState s)
        : state(std::move(s)) { }

    uint64_t id = 0;
    int fd = -1;
    uint64_t key = 0;
    ConnState state;
    Bytes in;
    Bytes out;
    size_t outHead = 0;
    bool wantWrite = false;
    bool dead = false;
    bool closeAfterFlush = false;
    bool held = false;                              // events appended to `out` wait for the end of the round
    std::deque<std::pair<uint64_t, Bytes>> delayed; // answers held back by a delay fault
    size_t delayedBytes = 0;
    size_t queued = 0;                    // what this connection adds to the budget's total
    std::optional<uint64_t> partialSince; // since when it holds part of a request (and completed none)

    size_t pending() const { return out.size() - outHead; }
    ConnKind kind() const { return static_cast<ConnKind>(state.index()); }
    // The state of its kind (which must be State's).
    template <class State>
    State& as() { return std::get<State>(state); }
    // The device of a card connection; 0 for the other kinds.
    uint32_t device() const;
};

// The memory budget is the connections': their queues, and what others take
// from it (MemoryBudget), which is never cut to make room.
class Connections : public MemoryBudget {
public:
    using Map = std::map<uint64_t, std::unique_ptr<Connection>>;
    // The pipe a connection came in on, for log lines.
    using Namer = std::function<std::string(const Connection&)>;
    // Called for each connection the sweep closes, before it goes.
    using Closed = std::function<void(const Connection&)>;

    Connections(Reactor& reactor, Counters& counters, const Limits& limits, bool verbose);
    Connections(const Connections&) = delete;
    Connections& operator=(const Connections&) = delete;

    void setHooks(Namer namer, Closed closed)
    {
        m_namer = std::move(namer);
        m_closed = std::move(closed);
    }

    // Takes a connected socket of the kind `state` is for; `events` is called
    // with the reactor's events for it.
    Connection& add(int fd, ConnState state, std::function<void(uint64_t, uint32_t)> events);
    // A live connection, or nullptr.
    Connection* find(uint64_t id);
    // Every connection, the dead ones not yet swept included.
    Map& all() { return m_map; }
    size_t size() const { return m_map.size(); }
    // Closes every socket without a word to the reactor (the service ends).
    void closeAll();

    // Writes what the socket takes now and queues the rest.
    void queue(Connection& c, std::span<const uint8_t> bytes);
    // Appends to the connection's output without writing; the bytes go out
    // with the others of the same reactor round (flushHeld), or at once when
    // a lot has piled up. Keeps busy event streams at one write per round
    // instead of one per event.
    void hold(Connection& c, std::span<const uint8_t> bytes);
    bool anyHeld() const { return !m_held.empty(); }
    void flushHeld();
    // Holds an answer back until `due` (micros); false when the budget cut
    // the connection instead.
    bool delay(Connection& c, uint64_t due, Bytes answer);
    // Queues the held-back answers that are due.
    void releaseDelayed(uint64_t now);
    // Writes what is queued until the socket is full.
    void flush(Connection& c);
    // Appends received bytes to the connection's input, within the budget;
    // false when the budget cut the connection instead.
    bool appendInput(Connection& c, std::span<const uint8_t> bytes);
    // Brings the connection's share of the memory budget up to date: what
    // its buffers have allocated (an emptied buffer gives back what a burst
    // made it take) and the answers held back.
    void account(Connection& c);
    // Makes room for `more` bytes of `c` within the budget by disconnecting
    // the connections with the largest backlog; false when `c` was one.
    bool makeRoom(Connection& c, size_t more);
    // Nothing more is read from or written to it; closed at the next sweep.
    void markDead(Connection& c);
    // Closes the connections marked dead.
    void sweep();

    // Bytes held for all live connections and taken by others now, and at
    // most so far.
    size_t queued() const { return m_queued; }
    size_t queuedPeak() const { return m_queuedPeak; }

    // MemoryBudget: bytes held outside the connections (replayed logs, DoCAN
    // transmit queues). They are taken only from what is left, and never
    // from the room kept for the connections' own traffic (half the budget,
    // at most kConnectionsRoom); connections are not cut for them.
    bool take(size_t bytes) override;
    void give(size_t bytes) override;
    size_t taken() const { return m_taken; }

private:
    // Appends to the connection's unsent output, compacting what was sent;
    // past kMaxOutputQueue the client is disconnected and false returned.
    bool append(Connection& c, std::span<const uint8_t> bytes);
    // Makes `buffer` (the connection's input or output) hold `more` bytes
    // beyond its size, the larger block counted in the budget first.
    bool grow(Connection& c, Bytes& buffer, size_t more);
    void updateInterest(Connection& c);

    Reactor& m_reactor;
    Counters& m_counters;
    const Limits& m_limits;
    bool m_verbose;
    Namer m_namer;
    Closed m_closed;
    uint64_t m_nextId = 1;
    Map m_map;
    std::vector<uint64_t> m_dead;
    std::vector<uint64_t> m_held; // connections with held output, flushed after each round
    size_t m_queued = 0;          // connections' bytes and m_taken
    size_t m_queuedPeak = 0;
    size_t m_taken = 0;
};

} // namespace velmora
