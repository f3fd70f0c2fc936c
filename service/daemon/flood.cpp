/*
 * Runs one flood at a time in bounded rounds, queuing the same batch of numbered receive events
 * for each target. Progress lives in m_run, so start() must come before pump(), which dereferences
 * it unchecked. The result of pump() tells the caller whether to call again, wait, or finish with
 * stop(), which clears the run.
 */
#include "flood.h"

#include <algorithm>

#include "wiretiming.h"

namespace velmora {

uint64_t Flood::stop()
{
    const uint64_t control = m_run ? m_run->control : 0;
    m_run.reset();
    return control;
}

std::optional<uint64_t> Flood::nextDue() const
{
    if (m_run && m_run->paced && m_run->sent < m_run->total) {
        // Rounded up so the timer does not fall before nextNs: 1001 ns gives 2 microseconds.
        return (m_run->nextNs + 999) / 1000;
    }
    return std::nullopt;
}

Flood::Pumped Flood::pump(uint8_t protocol, const std::vector<Connection*>& targets)
{
    FloodRun& f = *m_run;
    for (Connection* c : targets) {
        if (c->pending() >= kFloodHighWater) {
            return Pumped::Idle; // wait until this reader has caught up
        }
    }
    CanFrame frame;
    frame.id = 0x123;
    frame.flags = static_cast<uint8_t>(FrameFlag::Data | (f.length > 8 ? FrameFlag::Fdf : 0));
    frame.data.assign(f.length, 0);
    Bytes batch;
    bool waiting = false; // paced: the next frame is not through the wire yet
    for (int round = 0; round < 32 && f.sent < f.total && !waiting; ++round) {
        if (targets.empty()) {
            // The unsent rest still counts as events, and the flood ends as Done.
            m_counters.events += f.total - f.sent;
            f.sent = f.total; // nobody listens: nothing to send
            break;
        }
        batch.clear();
        const uint64_t now = m_clock.nowMicros();
        uint64_t n = std::min<uint64_t>(f.total - f.sent, 2048);
        for (uint64_t i = 0; i < n; ++i) {
            const uint64_t seq = f.sent + i;
            for (size_t b = 0; b < frame.data.size() && b < 8; ++b) {
                // The sequence number goes in low byte first: 258 starts 02 01 00. Shorter frames
                // carry only its low bytes.
                frame.data[b] = static_cast<uint8_t>(seq >> (8 * b));
            }
            uint64_t stamp = now;
            if (f.paced) {
                // Stamped at the end of its wire time; not released before.
                const WireBits bits = wireBits(frame);
                const uint64_t eof = f.nextNs + endOfFrameNanos(bits, f.speed, f.dataSpeed);
                if (eof > now * 1000) {
                    // Cuts the batch to the frames already appended, so `sent` advances by just
                    // those. nextNs stays at the held frame's start, and the next call works out
                    // the same end for it.
                    n = i;
                    waiting = true;
                    break;
                }
                stamp = eof / 1000;
                f.nextNs += wireNanos(bits, f.speed, f.dataSpeed);
            }
            appendCanFrameEvent(batch, protocol, CanEventType::Receive, stamp, f.bus, frame);
        }
        if (n == 0) {
            break;
        }
        f.sent += n;
        m_counters.events += n;
        bool blocked = false;
        for (Connection* c : targets) {
            m_connections.queue(*c, batch);
            blocked = blocked || c->dead || c->pending() >= kFloodHighWater;
        }
        if (blocked) {
            break;
        }
    }
    if (f.sent >= f.total) {
        return Pumped::Done;
    }
    for (Connection* c : targets) {
        // A full reader must give Idle, as More would have the caller pump again with nothing to
        // do.
        if (c->dead || c->pending() >= kFloodHighWater) {
            return Pumped::Idle; // resumes when the reader drains (EPOLLOUT)
        }
    }
    return waiting ? Pumped::Idle : Pumped::More; // a paced flood goes on at its timer
}

} // namespace velmora
