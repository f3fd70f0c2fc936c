#include "wirelog.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <unistd.h>

namespace velmora {

// ---------------------------------------------------------------- replays

void Replays::start(const std::string& wire, Replay replay)
{
    m_replays.erase(wire);
    m_replays.emplace(wire, std::move(replay));
}

bool Replays::stop(const std::string& wire)
{
    return m_replays.erase(wire) != 0;
}

bool Replays::pump()
{
    const uint64_t now = m_clock.nowMicros();
    size_t sent = 0;
    for (auto it = m_replays.begin(); it != m_replays.end();) {
        Replay& r = it->second;
        Network* net = m_wire.findNetwork(it->first);
        while (net != nullptr && sent < 4096 && net->outside.size() < kTxQueueFrames) {
            const auto due = r.nextDue();
            if (!due || *due > now) {
                break;
            }
            // The replaying node sends at the speeds of the wire's first
            // active controller (500 kbit/s, 2 Mbit/s on a wire without one).
            uint32_t speed = 500'000;
            uint32_t dataSpeed = 2'000'000;
            for (const CanController* c : net->members()) {
                if (c->active) {
                    speed = c->speed;
                    dataSpeed = c->dataSpeed;
                    break;
                }
            }
            m_wire.sendOutside(*net, r.next(), "replay", speed, dataSpeed, *due);
            r.advance();
            ++sent;
        }
        if (net == nullptr || !r.nextDue()) {
            it = m_replays.erase(it); // played to the end
        } else {
            ++it;
        }
    }
    return sent >= 4096;
}

std::optional<uint64_t> Replays::nextDue() const
{
    std::optional<uint64_t> next;
    for (const auto& [name, r] : m_replays) {
        if (auto due = r.nextDue(); due && (!next || *due < *next)) {
            next = due;
        }
    }
    return next;
}

// ---------------------------------------------------------------- recordings

Recordings::Recordings(const Clock& clock)
{
    timespec wall{};
    ::clock_gettime(CLOCK_REALTIME, &wall);
    const uint64_t wallMicros =
        static_cast<uint64_t>(wall.tv_sec) * 1'000'000 + static_cast<uint64_t>(wall.tv_nsec) / 1000;
    m_epochOrigin = wallMicros - std::min(wallMicros, clock.nowMicros());
}

Recordings::~Recordings()
{
    for (auto& [name, r] : m_records) {
        if (!r.pending.empty()) {
            [[maybe_unused]] const ssize_t n = ::write(r.fd, r.pending.data(), r.pending.size());
        }
        ::close(r.fd);
    }
}

void Recordings::start(const std::string& wire, int fd, std::string path)
{
    Recording r;
    r.fd = fd;
    r.path = std::move(path);
    m_records.emplace(wire, std::move(r));
}

std::optional<uint64_t> Recordings::stop(const std::string& wire)
{
    auto it = m_records.find(wire);
    if (it == m_records.end()) {
        return std::nullopt;
    }
    const uint64_t frames = it->second.frames;
    flush();
    // A file that failed at this flush is closed already.
    it = m_records.find(wire);
    if (it != m_records.end()) {
        ::close(it->second.fd);
        m_records.erase(it);
    }
    return frames;
}

void Recordings::add(const std::string& wire, const std::string& node, const CanFrame& frame, uint64_t timestamp)
{
    auto it = m_records.find(wire);
    if (it == m_records.end()) {
        return;
    }
    it->second.pending += candumpLine(m_epochOrigin + timestamp, node, frame);
    ++it->second.frames;
}

void Recordings::flush()
{
    for (auto it = m_records.begin(); it != m_records.end();) {
        Recording& r = it->second;
        size_t done = 0;
        bool failed = false;
        while (done < r.pending.size()) {
            const ssize_t n = ::write(r.fd, r.pending.data() + done, r.pending.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                failed = true;
                break;
            }
            done += static_cast<size_t>(n);
        }
        r.pending.clear();
        if (failed) {
            std::fprintf(stderr, "velmorad: recording to %s stopped: %s\n", r.path.c_str(), std::strerror(errno));
            ::close(r.fd);
            it = m_records.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace velmora
