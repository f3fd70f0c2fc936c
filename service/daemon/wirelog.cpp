/*
 * Plays logged CAN frames onto the wires and records the frames of wires to files. A log is opened
 * by load, parsed slice by slice in pumpLoads and handed to start; from then on pump sends its
 * frames as they fall due, and nextDue tells when to call again. Recorded frames gather in memory
 * in add and reach the file through write, called by flush, stop and the destructor. Replays and
 * recordings are both kept by wire name, and an error stored in a recording ends its writing for
 * good.
 */
#include "wirelog.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <unistd.h>

namespace velmora {

// ---------------------------------------------------------------- replays

namespace {

// Log bytes parsed per loop round and load: a slice takes a few
// milliseconds, so clients are served between the slices.
constexpr size_t kLoadSlice = 256u << 10;

} // namespace

// Only opens the log and queues it. The parsing and the reply to `control` come later from
// pumpLoads; when opening fails nothing is queued and the caller has the error at once.
bool Replays::load(uint64_t control, const std::string& wire, const std::string& path, Options options,
                   std::string& error)
{
    auto reader = std::make_unique<LogFileReader>();
    if (!reader->open(path, m_budget, error)) {
        return false;
    }
    m_loads.push_back(Loading{control, wire, path, options, std::move(reader)});
    return true;
}

bool Replays::pumpLoads(std::vector<Finished>& finished)
{
    for (auto it = m_loads.begin(); it != m_loads.end();) {
        // Becomes the reply for a load whose reader stop() has taken away: such an entry counts as
        // Failed without a step that could replace this text.
        std::string error = "replay stopped";
        const LogFileReader::Step step =
            it->reader ? it->reader->step(kLoadSlice, error) : LogFileReader::Step::Failed;
        if (step == LogFileReader::Step::More) {
            ++it;
            continue;
        }
        Finished done{it->control, {}};
        if (step == LogFileReader::Step::Failed) {
            done.reply = "error " + error;
        } else if (m_wire.findNetwork(it->wire) == nullptr) {
            // The wire is looked up after the parsing, which can span many rounds, so a network
            // that went away meanwhile is noticed here.
            done.reply = "error no network " + printable(it->wire);
        } else {
            CandumpLog log = it->reader->take();
            if (log.empty()) {
                done.reply = "error no frames in " + printable(it->path, 256);
            } else {
                // The counts are read before the log is moved into the Replay below.
                const size_t frames = log.frames();
                const size_t remote = log.skippedRemote;
                const size_t errors = log.skippedError;
                if (remote + errors > 0) {
                    std::fprintf(stderr, "velmorad: replay %s: skipped %zu remote and %zu error frames\n",
                                 printable(it->path, 256).c_str(), remote, errors);
                }
                start(it->wire, Replay(std::move(log), m_clock.nowMicros(), it->options.speed, it->options.loop));
                done.reply = "ok replay frames=" + std::to_string(frames) + " skippedRemote=" + std::to_string(remote) +
                    " skippedError=" + std::to_string(errors);
            }
        }
        finished.push_back(std::move(done));
        it = m_loads.erase(it);
    }
    return !m_loads.empty();
}

// Drops the loads without a Finished entry, so no reply is made for them. Replays already playing
// go on.
void Replays::cancelLoads(uint64_t control)
{
    std::erase_if(m_loads, [control](const Loading& l) { return l.control == control; });
}

void Replays::start(const std::string& wire, Replay replay)
{
    // emplace leaves an existing entry as it is, so the old replay must go first for the new one
    // to take its place.
    m_replays.erase(wire);
    m_replays.emplace(wire, std::move(replay));
}

// Ends the playing replay and the loads of the wire. A load keeps its entry, without a reader, so
// that pumpLoads still answers the control connection that asked for it.
bool Replays::stop(const std::string& wire)
{
    bool any = m_replays.erase(wire) != 0;
    for (Loading& l : m_loads) {
        if (l.wire == wire && l.reader) {
            l.reader.reset(); // what it read so far goes now
            any = true;
        }
    }
    return any;
}

void Replays::clear()
{
    m_loads.clear();
    m_replays.clear();
}

// Both pump and nextDue ask this. If they disagreed, nextDue could name a past time for a wire
// that pump can't serve, and the loop would wake for nothing.
bool Replays::roomOn(const Network& net) const
{
    return net.outside.size() < kTxQueueFrames;
}

bool Replays::pump()
{
    const uint64_t now = m_clock.nowMicros();
    size_t sent = 0;
    for (auto it = m_replays.begin(); it != m_replays.end();) {
        Replay& r = it->second;
        Network* net = m_wire.findNetwork(it->first);
        // The limit of 4096 frames is shared by all replays in one call, not given to each wire.
        while (net != nullptr && sent < 4096 && roomOn(*net)) {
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
            // The wire gets the frame's due time, not `now`, so a late round doesn't alter the
            // times taken from the log.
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
    // True means the limit was reached and more frames may be due already.
    return sent >= 4096;
}

std::optional<uint64_t> Replays::nextDue() const
{
    std::optional<uint64_t> next;
    for (const auto& [name, r] : m_replays) {
        // A replay whose network is gone still counts here, so that pump gets called and removes
        // it.
        const Network* net = m_wire.findNetwork(name);
        if (net != nullptr && !roomOn(*net)) {
            continue; // waits for room, not for time
        }
        if (auto due = r.nextDue(); due && (!next || *due < *next)) {
            next = due;
        }
    }
    return next;
}

// ---------------------------------------------------------------- recordings

namespace {

// Writes the bytes to the file; the count written, all unless `error` says
// why not.
size_t writeAll(int fd, std::string_view bytes, std::string& error)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write of zero bytes is treated as a failure too, otherwise the loop could spin without
        // progress.
        if (n <= 0) {
            error = n < 0 ? std::strerror(errno) : "the file takes no more bytes";
            break;
        }
        done += static_cast<size_t>(n);
    }
    return done;
}

} // namespace

Recordings::Recordings(const Clock& clock)
{
    timespec wall{};
    ::clock_gettime(CLOCK_REALTIME, &wall);
    const uint64_t wallMicros =
        static_cast<uint64_t>(wall.tv_sec) * 1'000'000 + static_cast<uint64_t>(wall.tv_nsec) / 1000;
    // Added to a service timestamp this gives the time since the epoch: with the wall clock at
    // 1000 s and the service clock at 5 s the origin is 995 s, and a frame stamped 7 s is recorded
    // at 1002 s. The min keeps the unsigned subtraction from wrapping.
    m_epochOrigin = wallMicros - std::min(wallMicros, clock.nowMicros());
}

Recordings::~Recordings()
{
    for (auto& [name, r] : m_records) {
        if (r.error.empty()) {
            write(r);
        }
        ::close(r.fd);
    }
}

// Takes over `fd` and closes it itself on failure. A path without a known capture format is
// recorded as candump text.
bool Recordings::start(const std::string& wire, int fd, std::string path, std::string& error)
{
    Recording r;
    if (const auto format = capture::formatForPath(path)) {
        r.capture = std::make_unique<capture::Writer>(*format);
        if (!r.capture->ok(error)) {
            ::close(fd);
            return false;
        }
    }
    r.fd = fd;
    r.path = std::move(path);
    m_records.emplace(wire, std::move(r));
    return true;
}

std::optional<Recordings::Stopped> Recordings::stop(const std::string& wire)
{
    auto it = m_records.find(wire);
    if (it == m_records.end()) {
        return std::nullopt;
    }
    Recording& r = it->second;
    if (r.error.empty()) {
        write(r);
    }
    // Data the kernel took may still fail on its way to the disk (quota, a
    // network file system): close reports that.
    if (::close(r.fd) != 0 && r.error.empty()) {
        r.error = std::strerror(errno);
    }
    Stopped out{r.frames, std::move(r.error)};
    m_records.erase(it);
    return out;
}

void Recordings::add(const std::string& wire, const std::string& node, const CanFrame& frame, uint64_t timestamp)
{
    auto it = m_records.find(wire);
    if (it == m_records.end() || !it->second.error.empty()) {
        return;
    }
    Recording& r = it->second;
    if (r.capture) {
        // Each node gets its own interface in the capture, added with its first frame.
        auto i = r.interfaces.find(node);
        if (i == r.interfaces.end()) {
            i = r.interfaces.emplace(node, r.capture->addInterface(node)).first;
        }
        if (r.capture->add(i->second, captureFrame(m_epochOrigin + timestamp, frame))) {
            ++r.pendingFrames;
        }
        return;
    }
    r.pending += candumpLine(m_epochOrigin + timestamp, node, frame);
    ++r.pendingFrames;
}

bool Recordings::writeCapture(Recording& r)
{
    const size_t done = writeAll(r.fd, r.capture->pending(), r.error);
    // Whole records only count as written.
    const std::vector<size_t>& ends = r.capture->frameEnds();
    // Counts the ends at or below `done`: with ends 40, 100 and 160, both 100 and 120 written
    // bytes give two frames.
    r.frames += static_cast<uint64_t>(std::upper_bound(ends.begin(), ends.end(), done) - ends.begin());
    r.capture->consume();
    r.pendingFrames = 0;
    return r.error.empty();
}

bool Recordings::write(Recording& r)
{
    if (r.capture) {
        return writeCapture(r);
    }
    const size_t done = writeAll(r.fd, r.pending, r.error);
    if (done == r.pending.size()) {
        r.frames += r.pendingFrames;
    } else {
        // Whole lines only count as written.
        r.frames += static_cast<uint64_t>(std::count(r.pending.begin(), r.pending.begin() + done, '\n'));
    }
    // Frees the memory as well. After a failed write the unwritten rest is dropped, not tried
    // again, and `error` keeps add from taking more.
    std::string().swap(r.pending);
    r.pendingFrames = 0;
    return r.error.empty();
}

void Recordings::flush()
{
    for (auto& [wire, r] : m_records) {
        // A capture is judged by its frames, so bytes its writer holds without one wait for the
        // next frame or for stop. A failed recording is skipped, hence reported below once, but
        // stays listed until stop returns its error.
        if ((r.capture ? r.pendingFrames == 0 : r.pending.empty()) || !r.error.empty()) {
            continue;
        }
        if (!write(r)) {
            std::fprintf(stderr, "velmorad: recording %s to %s failed after %llu frames: %s\n", wire.c_str(),
                         r.path.c_str(), static_cast<unsigned long long>(r.frames), r.error.c_str());
        }
    }
}

} // namespace velmora
