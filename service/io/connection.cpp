/*
 * Moves bytes between client sockets and their buffers while keeping one total of allocated memory
 * within a budget. Output goes straight to the socket when nothing is waiting, else through
 * append() into the output buffer that flush() drains. Growth asks makeRoom() first, which may cut
 * another connection or the caller's own, and account() then settles the connection's share of the
 * total. Cutting only marks: the object stays in the map until sweep(), so references stay valid
 * until then.
 */
#include "connection.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmora {

// The reactor, counters and limits are kept by reference and must outlive this object. setHooks()
// has to come before the first sweep or verbose cut, since calling an empty std::function throws.
Connections::Connections(Reactor& reactor, Counters& counters, const Limits& limits, bool verbose)
    : m_reactor(reactor),
      m_counters(counters),
      m_limits(limits),
      m_verbose(verbose)
{
}

uint32_t Connection::device() const
{
    if (const auto* card = std::get_if<CardCommandState>(&state)) {
        return card->device;
    }
    if (const auto* events = std::get_if<CardEventsState>(&state)) {
        return events->device;
    }
    return 0;
}

Connection& Connections::add(int fd, ConnState state, std::function<void(uint64_t, uint32_t)> events)
{
    auto c = std::make_unique<Connection>(std::move(state));
    // Ids count up and are not reused, unlike descriptors, so an old id left in m_dead or m_held
    // cannot name a newer connection.
    c->id = m_nextId++;
    c->fd = fd;
    const uint64_t id = c->id;
    c->key = m_reactor.add(fd, EPOLLIN, [id, events = std::move(events)](uint32_t e) { events(id, e); });
    // The map owns the connection through a pointer, so this reference survives later insertions
    // and ends when sweep() erases the entry.
    return *m_map.emplace(id, std::move(c)).first->second;
}

Connection* Connections::find(uint64_t id)
{
    // A dead connection counts as absent, so whoever kept only its id stops using it before the
    // sweep has run.
    auto it = m_map.find(id);
    return it == m_map.end() || it->second->dead ? nullptr : it->second.get();
}

// Neither the closed hook nor the connectionsClosed counter runs here, unlike in sweep().
void Connections::closeAll()
{
    for (auto& [id, c] : m_map) {
        if (c->fd >= 0) {
            ::close(c->fd);
        }
    }
    m_map.clear();
}

void Connections::markDead(Connection& c)
{
    // A second call would list the id twice in m_dead.
    if (c.dead) {
        return;
    }
    c.dead = true;
    m_dead.push_back(c.id);
    // Nothing more is written to it: its output no longer counts, and goes.
    m_queued -= c.queued;
    c.queued = 0;
    Bytes().swap(c.out);
    c.outHead = 0;
    c.delayed.clear();
    c.delayedBytes = 0;
}

void Connections::sweep()
{
    while (!m_dead.empty()) {
        std::vector<uint64_t> dead;
        // The list is taken out before the walk because the closed hook may mark further
        // connections dead; the outer loop then picks those up in the same sweep.
        dead.swap(m_dead);
        for (uint64_t id : dead) {
            auto it = m_map.find(id);
            if (it == m_map.end()) {
                continue;
            }
            Connection& c = *it->second;
            m_reactor.remove(c.key);
            ::close(c.fd);
            ++m_counters.connectionsClosed;
            m_closed(c);
            m_map.erase(it);
        }
    }
}

void Connections::queue(Connection& c, std::span<const uint8_t> bytes)
{
    if (c.dead || bytes.empty()) {
        return;
    }
    // Writing directly is allowed only with nothing pending, or these bytes would overtake older
    // ones. If send() takes 600 of 1000 bytes, the other 400 are appended and EPOLLOUT is
    // requested.
    if (c.pending() == 0) {
        const ssize_t n = ::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            markDead(c);
            return;
        }
        const size_t sent = n > 0 ? static_cast<size_t>(n) : 0;
        m_counters.bytesOut += sent;
        bytes = bytes.subspan(sent);
        if (bytes.empty()) {
            return;
        }
    }
    if (append(c, bytes)) {
        updateInterest(c);
    }
}

void Connections::hold(Connection& c, std::span<const uint8_t> bytes)
{
    // Writing at once would leave a large block in the kernel queue sooner;
    // past this much the bytes go out without waiting for the round to end.
    constexpr size_t kHoldLimit = 64 * 1024;
    if (c.dead || bytes.empty() || !append(c, bytes)) {
        return;
    }
    if (c.pending() >= kHoldLimit) {
        flush(c);
        return;
    }
    // The flag keeps the id in m_held once per round, however many events are appended.
    if (!c.held) {
        c.held = true;
        m_held.push_back(c.id);
    }
}

namespace {

// An empty buffer keeps at most this much of what it once held.
constexpr size_t kKeptCapacity = 64 * 1024;
// What one held-back answer costs beyond its bytes (queue entry, allocation).
constexpr size_t kDelayedEntryCost = sizeof(std::pair<uint64_t, Bytes>) + 16;

} // namespace

bool Connections::grow(Connection& c, Bytes& buffer, size_t more)
{
    const size_t need = buffer.size() + more;
    if (need <= buffer.capacity()) {
        return true;
    }
    // The budget counts what is allocated: the larger block, and while the
    // bytes move, the old block beside it (already counted as this
    // connection's).
    const size_t grown = std::max(need, buffer.capacity() * 2);
    if (!makeRoom(c, grown)) {
        return false;
    }
    buffer.reserve(grown);
    return true;
}

bool Connections::append(Connection& c, std::span<const uint8_t> bytes)
{
    if (c.pending() + bytes.size() > kMaxOutputQueue) {
        ++m_counters.overflowDisconnects;
        markDead(c);
        return false;
    }
    if (c.pending() == 0) {
        c.out.clear();
        c.outHead = 0;
    } else if (c.outHead > 0 && c.outHead >= c.out.size() / 2) {
        c.out.erase(c.out.begin(), c.out.begin() + static_cast<std::ptrdiff_t>(c.outHead));
        c.outHead = 0;
    }
    if (!grow(c, c.out, bytes.size())) {
        return false;
    }
    c.out.insert(c.out.end(), bytes.begin(), bytes.end());
    account(c);
    return true;
}

bool Connections::appendInput(Connection& c, std::span<const uint8_t> bytes)
{
    if (c.dead || !grow(c, c.in, bytes.size())) {
        return false;
    }
    c.in.insert(c.in.end(), bytes.begin(), bytes.end());
    account(c);
    return true;
}

void Connections::account(Connection& c)
{
    // markDead() has already taken this share off the total; counting again would put it back.
    if (c.dead) {
        return;
    }
    // A buffer that emptied gives back what a burst made it take.
    if (c.in.empty() && c.in.capacity() > kKeptCapacity) {
        Bytes().swap(c.in);
    }
    if (c.pending() == 0 && c.out.capacity() > kKeptCapacity) {
        Bytes().swap(c.out);
        c.outHead = 0;
    }
    // Capacity is counted rather than size, because that is what the buffers really occupy.
    const size_t now = c.in.capacity() + c.out.capacity() + c.delayedBytes;
    m_queued = m_queued - c.queued + now;
    c.queued = now;
    m_queuedPeak = std::max(m_queuedPeak, m_queued);
}

bool Connections::take(size_t bytes)
{
    // Room stays for the connections' own traffic (the requests that bring
    // what others take arrive through their input buffers): half the
    // budget, at most kConnectionsRoom.
    const size_t budget = m_limits.memoryBudget;
    const size_t room = std::min(budget / 2, kConnectionsRoom);
    // m_queued already includes m_taken, so both sums are checked: the whole budget and the part
    // open to others. A budget of 256 MiB keeps 16 MiB back and lets others take 240; one of 20
    // MiB is split 10 and 10.
    if (m_queued + bytes > budget || m_taken + bytes > budget - room) {
        return false;
    }
    m_queued += bytes;
    m_taken += bytes;
    m_queuedPeak = std::max(m_queuedPeak, m_queued);
    return true;
}

void Connections::give(size_t bytes)
{
    // Clamping keeps both unsigned totals from wrapping when more is given back than was taken.
    bytes = std::min(bytes, m_taken);
    m_taken -= bytes;
    m_queued -= bytes;
}

bool Connections::makeRoom(Connection& c, size_t more)
{
    // Each pass cuts one live connection, and `c` is itself a candidate, so the loop ends at the
    // latest when `c` is cut. With a budget of 100, `c` at 30 asking for 20 and another at 60, the
    // sum is 110; the other is larger than 50 and goes, leaving 30 + 20.
    while (!c.dead && m_queued + more > m_limits.memoryBudget) {
        Connection* largest = nullptr;
        size_t largestSize = 0;
        for (auto& [id, other] : m_map) {
            const size_t size = other->queued + (other.get() == &c ? more : 0);
            if (!other->dead && (largest == nullptr || size > largestSize)) {
                largest = other.get();
                largestSize = size;
            }
        }
        ++m_counters.budgetDisconnects;
        if (m_verbose) {
            std::fprintf(stderr, "velmorad: %s: largest backlog (%zu bytes) over the memory budget, disconnected\n",
                         m_namer(*largest).c_str(), largestSize);
        }
        markDead(*largest);
    }
    return !c.dead;
}

void Connections::flushHeld()
{
    std::vector<uint64_t> held;
    held.swap(m_held);
    for (uint64_t id : held) {
        Connection* c = find(id);
        if (c != nullptr && c->held) {
            c->held = false;
            if (!c->dead) {
                flush(*c);
            }
        }
    }
}

bool Connections::delay(Connection& c, uint64_t due, Bytes answer)
{
    // Later answers wait behind a delayed one, so the order stays.
    if (!c.delayed.empty()) {
        // An answer due at 500 behind one due at 800 is released at 800.
        due = std::max(due, c.delayed.back().first);
    }
    const size_t cost = answer.capacity() + kDelayedEntryCost;
    if (!makeRoom(c, cost)) {
        return false;
    }
    c.delayedBytes += cost;
    c.delayed.emplace_back(due, std::move(answer));
    account(c);
    return true;
}

void Connections::releaseDelayed(uint64_t now)
{
    for (auto& [id, c] : m_map) {
        while (!c->dead && !c->delayed.empty() && c->delayed.front().first <= now) {
            Bytes answer = std::move(c->delayed.front().second);
            c->delayed.pop_front();
            // This must mirror the cost computed in delay(), or delayedBytes drifts. It is settled
            // before queue() so that the answer is not counted both as delayed and as output.
            c->delayedBytes -= answer.capacity() + kDelayedEntryCost;
            account(*c);
            queue(*c, answer);
        }
        // A connection waiting to close may have had only delayed answers left, in which case no
        // flush() would come to end it.
        if (!c->dead && c->closeAfterFlush && c->delayed.empty() && c->pending() == 0) {
            markDead(*c);
        }
    }
}

void Connections::flush(Connection& c)
{
    while (c.pending() > 0) {
        const ssize_t n = ::send(c.fd, c.out.data() + c.outHead, c.pending(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c.outHead += static_cast<size_t>(n);
            m_counters.bytesOut += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        }
        markDead(c);
        return;
    }
    if (c.pending() == 0) {
        c.out.clear();
        c.outHead = 0;
        if (c.closeAfterFlush && c.delayed.empty()) {
            markDead(c);
            return;
        }
    }
    account(c);
    updateInterest(c);
}

void Connections::updateInterest(Connection& c)
{
    const bool want = c.pending() > 0;
    // The reactor is told only when the wish changes. EPOLLOUT is dropped once the output is
    // empty, since an idle socket is writable nearly all the time.
    if (want != c.wantWrite && !c.dead) {
        c.wantWrite = want;
        m_reactor.modify(c.key, EPOLLIN | (want ? EPOLLOUT : 0u));
    }
}

} // namespace velmora
