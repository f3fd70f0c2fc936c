// Wire timing: how a frame wins the wire. Frames wait in their nodes'
// queues (and in the outside nodes' queue of the network) until they are
// ready; when the wire is free, the ready first frames arbitrate by
// identifier, the winner occupies the wire for its bit-exact duration, and
// it is delivered at the end of its end-of-frame field.

#include "bus.h"

#include <algorithm>

namespace velmora {

void CanWire::setWireTiming(bool all, std::set<std::string> names)
{
    m_wireAll = all;
    m_wireNames = std::move(names);
    for (auto& [name, net] : m_networks) {
        net->wireTiming = m_wireAll || m_wireNames.count(name) != 0;
    }
}

std::optional<uint64_t> CanWire::wireDeadline() const
{
    std::optional<uint64_t> next;
    auto consider = [&](uint64_t ns) {
        const uint64_t micros = (ns + 999) / 1000;
        if (!next || micros < *next) {
            next = micros;
        }
    };
    for (const auto& [name, net] : m_networks) {
        if (!net->wireTiming) {
            continue;
        }
        if (net->inFlight) {
            consider(net->inFlight->delivered ? net->inFlight->endNs : net->inFlight->eofNs);
            continue;
        }
        std::optional<uint64_t> ready;
        auto earliest = [&](const QueuedFrame& q) {
            if (!ready || q.readyNs < *ready) {
                ready = q.readyNs;
            }
        };
        for (const CanController* c : net->members()) {
            if (c->active && !c->txQueue.empty()) {
                earliest(c->txQueue.front());
            }
        }
        if (!net->outside.empty()) {
            earliest(net->outside.front().queued);
        }
        if (ready) {
            consider(std::max(*ready, net->freeNs));
        }
    }
    return next;
}

bool CanWire::runWire()
{
    const uint64_t nowNs = m_clock.nowMicros() * 1000;
    bool ended = false;
    for (auto& [name, net] : m_networks) {
        if (net->wireTiming && stepWire(*net, nowNs)) {
            ended = true;
        }
    }
    return ended;
}

bool CanWire::stepWire(Network& net, uint64_t nowNs)
{
    if (net.inFlight && net.inFlight->delivered && net.inFlight->endNs <= nowNs) {
        net.freeNs = net.inFlight->endNs;
        net.inFlight.reset();
    }
    if (!net.inFlight) {
        // Arbitration among the first frames of the nodes' queues that are
        // ready when the wire is free; a node's own frames keep their order.
        std::optional<uint64_t> ready;
        for (CanController* c : net.members()) {
            if (!c->active || c->txQueue.empty()) {
                continue;
            }
            if (c->chipState == ChipState::BusOff || c->mode == CanMode::ListenOnly) {
                c->txQueue.clear(); // a node that may not send drops what it held
                continue;
            }
            ready = std::min(ready.value_or(UINT64_MAX), c->txQueue.front().readyNs);
        }
        if (!net.outside.empty()) {
            ready = std::min(ready.value_or(UINT64_MAX), net.outside.front().queued.readyNs);
        }
        if (!ready) {
            return false;
        }
        const uint64_t start = std::max(*ready, net.freeNs);
        if (start > nowNs) {
            return false;
        }
        CanController* winner = nullptr;
        uint64_t best = UINT64_MAX;
        for (CanController* c : net.members()) {
            if (c->active && !c->txQueue.empty() && c->txQueue.front().readyNs <= start) {
                const uint64_t key = arbitrationKey(c->txQueue.front().frame);
                if (key < best) {
                    best = key;
                    winner = c;
                }
            }
        }
        const bool outsideWins = !net.outside.empty() && net.outside.front().queued.readyNs <= start &&
            arbitrationKey(net.outside.front().queued.frame) < best;
        Network::InFlight f;
        uint32_t speed = 0;
        uint32_t dataSpeed = 0;
        if (outsideWins) {
            OutsideFrame& o = net.outside.front();
            f.outside = true;
            f.source = o.source;
            f.queued = std::move(o.queued);
            speed = o.speed;
            dataSpeed = o.dataSpeed;
            net.outside.pop_front();
        } else {
            f.sender = winner;
            f.queued = std::move(winner->txQueue.front());
            winner->txQueue.pop_front();
            if (f.queued.frame.fd() && winner->chipState == ChipState::ErrorPassive) {
                f.queued.frame.flags |= FrameFlag::Esi;
            }
            speed = winner->speed;
            dataSpeed = winner->dataSpeed;
        }
        const WireBits bits = wireBits(f.queued.frame);
        f.startNs = start;
        f.eofNs = start + endOfFrameNanos(bits, speed, dataSpeed);
        f.endNs = start + wireNanos(bits, speed, dataSpeed);
        net.inFlight = std::move(f);
    }
    Network::InFlight& f = *net.inFlight;
    if (f.delivered || f.eofNs > nowNs) {
        return false;
    }
    f.delivered = true;
    const uint64_t stamp = f.eofNs / 1000;
    net.record(stamp, f.endNs - f.startNs);
    if (f.outside) {
        completeOutside(net, f.queued.frame, f.source, stamp);
    } else if (f.sender != nullptr && f.sender->active) {
        // A sender deactivated meanwhile has aborted its frame.
        const CanFrame frame = f.queued.frame;
        complete(*f.sender, frame, f.queued.tag, stamp);
    }
    return true;
}

} // namespace velmora
