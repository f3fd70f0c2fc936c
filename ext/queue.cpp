#include "queue.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "canbus.h"
#include "canframeevent.h"
#include "docanbus.h"
#include "docanchannel.h"
#include "docanframeevent.h"
#include "records.h"

namespace zirvo::ext {

namespace {

void eventFdSet(int fd)
{
    const uint64_t one = 1;
    ssize_t written;
    do {
        written = ::write(fd, &one, sizeof one);
    } while (written < 0 && errno == EINTR);
}

void eventFdClear(int fd)
{
    uint64_t value = 0;
    ssize_t got;
    do {
        got = ::read(fd, &value, sizeof value); // non-blocking: EAGAIN when already clear
    } while (got < 0 && errno == EINTR);
}

// Whether `fd` still refers to the open file of `own` (a duplicate of it):
// the same inode, and a status flag set through `own` shows through `fd`.
// O_APPEND changes nothing for an eventfd, and `own` never carries it.
bool sameOpenFile(int own, int fd)
{
    struct stat ownStat { };
    struct stat fdStat { };
    if (::fstat(own, &ownStat) != 0 || ::fstat(fd, &fdStat) != 0 || ownStat.st_dev != fdStat.st_dev ||
        ownStat.st_ino != fdStat.st_ino) {
        return false;
    }
    const int ownFlags = ::fcntl(own, F_GETFL);
    const int before = ::fcntl(fd, F_GETFL);
    if (ownFlags < 0 || before < 0 || (before & O_APPEND) != 0 ||
        ::fcntl(own, F_SETFL, ownFlags | O_APPEND) != 0) {
        return false;
    }
    const int after = ::fcntl(fd, F_GETFL);
    ::fcntl(own, F_SETFL, ownFlags);
    return after >= 0 && (after & O_APPEND) != 0;
}

} // namespace

// ---------------------------------------------------------------- QueueBase

QueueBase::QueueBase(Type type, Device* device, uint32_t capacity, uint32_t flags)
    : m_type(type),
      m_device(device),
      m_flags(flags),
      m_ring(capacity)
{
    m_eventFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m_stats.capacity = capacity;
}

QueueBase::~QueueBase()
{
    if (m_appFd >= 0 && sameOpenFile(m_eventFd, m_appFd)) {
        ::close(m_appFd);
    }
    if (m_eventFd >= 0) {
        ::close(m_eventFd);
    }
}

void QueueBase::stats(ZIRVOX_QueueStats* stats) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    *stats = m_stats;
}

int QueueBase::fd()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_fdInUse) {
        // The application gets a duplicate: whatever it does to its number
        // (closing it, even reusing it for another file), the library keeps
        // writing into its own descriptor only.
        m_appFd = ::fcntl(m_eventFd, F_DUPFD_CLOEXEC, 0);
        if (m_appFd < 0) {
            return -1;
        }
        m_fdInUse = true;
        if ((!m_ring.empty() || m_closed) && !m_fdSet) {
            eventFdSet(m_eventFd);
            m_fdSet = true;
        }
    }
    return m_appFd;
}

void QueueBase::close()
{
    // Off the bus first (no lock of the queue held): deliveries that took
    // their snapshot before still reach push, which sees the queue closed.
    detach();
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_closed) {
        return;
    }
    m_closed = true;
    if (m_fdInUse && !m_fdSet) {
        eventFdSet(m_eventFd); // a poller wakes and its read returns -1
        m_fdSet = true;
    }
    m_readable.notify_all();
    m_room.notify_all();
}

void QueueBase::pushedLocked()
{
    if (EventBatch::active()) {
        deferToBatchEndLocked();
        return;
    }
    if (signalLocked()) {
        m_readable.notify_all();
    }
}

void QueueBase::addedLocked(uint64_t n)
{
    m_ring.added(n);
    m_stats.received += n;
    m_stats.highWater = std::max(m_stats.highWater, m_ring.count());
}

bool QueueBase::signalLocked()
{
    if (m_ring.empty() && !m_closed) {
        return false; // a read took everything meanwhile
    }
    if (m_fdInUse && !m_fdSet) {
        eventFdSet(m_eventFd);
        m_fdSet = true;
    }
    return m_waitingReaders > 0;
}

void QueueBase::deferToBatchEndLocked()
{
    if (!m_deferred) {
        m_deferred = true;
        BatchWake::join(shared_from_this());
    }
}

bool QueueBase::publishBatch(bool ended)
{
    std::unique_lock<std::mutex> lock(m_lock);
    publishLocked(lock);
    if (ended) {
        m_deferred = false;
    }
    return signalLocked();
}

void QueueBase::becameEmptyLocked()
{
    if (m_fdSet && !m_closed) {
        eventFdClear(m_eventFd);
        m_fdSet = false;
    }
}

bool QueueBase::roomForOneLocked(std::unique_lock<std::mutex>& lock)
{
    if ((m_flags & ZIRVOX_QUEUE_LOSSLESS) == 0) {
        ++m_stats.received;
        ++m_stats.dropped; // as a kernel socket does: the new record goes
        return false;
    }
    // The readers may still wait for this batch's deferred wake-up, of this
    // queue and of the batch's others.
    if (signalLocked()) {
        m_readable.notify_all();
    }
    BatchWake::publishOthers(this);
    ++m_waitingWriters;
    // Woken once reads took the ring down to its low-water mark, or by
    // close: one wake-up per half a ring rather than one per record.
    m_room.wait(lock, [this] { return m_closed || m_ring.count() <= lowWater(); });
    --m_waitingWriters;
    return !m_closed;
}

bool QueueBase::waitForRecordLocked(std::unique_lock<std::mutex>& lock, int32_t timeoutMs)
{
    if (m_closed) {
        return false;
    }
    if ((m_ring.empty() || m_copying) && timeoutMs != 0) {
        ++m_waitingReaders;
        const auto ready = [this] { return m_closed || (!m_ring.empty() && !m_copying); };
        if (timeoutMs < 0) {
            // Without limit: woken by a record or by close.
            m_readable.wait(lock, ready);
        } else {
            m_readable.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
        }
        --m_waitingReaders;
    }
    return !m_closed;
}

void QueueBase::takenLocked(uint64_t n)
{
    m_ring.taken(n);
    if (m_ring.empty()) {
        becameEmptyLocked();
    } else if (m_waitingReaders > 0) {
        m_readable.notify_all(); // a reader may have waited for the copy to end
    }
    if ((m_waitingWriters > 0 && m_ring.count() <= lowWater()) || m_waitingForCopy > 0) {
        m_room.notify_all();
    }
}

void QueueBase::deviceLost()
{
    std::unique_lock<std::mutex> lock(m_lock);
    m_lostPending = true;
    m_lostTime = hostTimeNs();
    putLostLocked(lock);
}

void QueueBase::putLostLocked(std::unique_lock<std::mutex>& lock)
{
    if (!m_lostPending) {
        return;
    }
    // The newest slot may be in a reader's copy (CAN): wait for it to end
    // (a memcpy, woken by takenLocked).
    ++m_waitingForCopy;
    m_room.wait(lock, [this] { return !m_copying || m_closed; });
    --m_waitingForCopy;
    if (m_closed) {
        m_lostPending = false;
        return;
    }
    if (claimRunningLocked()) {
        // The slots behind the waiting records are the events thread's
        // until its claim ends: the record follows the claim's records.
        return;
    }
    m_lostPending = false;
    if (m_ring.full()) {
        // Never waits, even lossless: the newest record makes way.
        storeLostLocked(m_ring.newest(), m_lostTime);
        ++m_stats.received;
        ++m_stats.dropped;
        return;
    }
    storeLostLocked(m_ring.tail(), m_lostTime);
    addedLocked(1);
    pushedLocked();
}

// ----------------------------------------------------------------- CanQueue

CanQueue::CanQueue(CanBus* bus, uint32_t capacity, uint32_t flags)
    : QueueBase(Type::Can, bus->device(), capacity, flags),
      m_bus(bus),
      m_slots(capacity)
{
}

CanQueue::~CanQueue() = default;

void CanQueue::attach(const std::shared_ptr<CanQueue>& self)
{
    m_bus.load()->observers().add(self);
}

void CanQueue::detach()
{
    m_bus.load()->observers().remove(this);
}

void CanQueue::moveToBus(const std::shared_ptr<CanQueue>& self, CanBus* bus)
{
    CanBus* const old = m_bus.exchange(bus);
    if (old == bus) {
        return;
    }
    old->observers().remove(this);
    m_device.store(bus->device(), std::memory_order_release);
    bus->observers().add(self);
}

void CanQueue::canEvent(const CanFrameEvent& event)
{
    if (!canRecordWanted(event.subtype(), m_flags)) {
        return;
    }
    // Inside a batch the record is filled in its slot of the ring, else
    // here and then queued under the lock. A running claim means a running
    // batch.
    if (m_claimLeft > 0 || EventBatch::active()) {
        ZIRVOX_CanRecord* const slot = claimSlot();
        if (slot == nullptr) {
            return; // dropped, or the queue is closed
        }
        fillCanRecord(*slot, event, m_claimTime);
        filledSlot();
        return;
    }
    ZIRVOX_CanRecord record;
    fillCanRecord(record, event, eventHostTimeNs());
    push(record);
}

ZIRVOX_CanRecord* CanQueue::claimSlot()
{
    if (m_claimLeft > 0) {
        return &m_slots[m_tail];
    }
    // The claim is used up (or none runs): publish what it holds and claim
    // the room that is free now.
    std::unique_lock<std::mutex> lock(m_lock);
    publishLocked(lock);
    if (m_closed) {
        return nullptr;
    }
    deferToBatchEndLocked(); // publishes and wakes at the batch's end
    if (m_ring.full() && !roomForOneLocked(lock)) {
        return nullptr;
    }
    m_claimed = m_ring.room();
    m_claimLeft = m_claimed;
    m_tail = m_ring.tail();
    m_claimTime = eventHostTimeNs(); // the batch's: a claim ends with its batch
    return &m_slots[m_tail];
}

void CanQueue::filledSlot()
{
    m_tail = m_ring.after(m_tail, 1);
    ++m_filled;
    --m_claimLeft;
}

void CanQueue::publishLocked(std::unique_lock<std::mutex>& lock)
{
    if (m_filled > 0 && !m_closed) {
        addedLocked(m_filled);
    }
    m_filled = 0;
    m_claimLeft = 0;
    m_claimed = 0;
    putLostLocked(lock);
}

void CanQueue::push(const ZIRVOX_CanRecord& record)
{
    // No claim runs here: deliveries of a bus come from one thread at a
    // time, and a batch's claim ends with the batch.
    std::unique_lock<std::mutex> lock(m_lock);
    if (m_closed || (m_ring.full() && !roomForOneLocked(lock))) {
        return;
    }
    m_slots[m_ring.tail()] = record;
    addedLocked(1);
    pushedLocked();
}

void CanQueue::storeLostLocked(uint64_t slot, uint64_t hostTime)
{
    if (m_notice) {
        m_slots[slot] = *m_notice;
        m_notice.reset();
        return;
    }
    m_slots[slot] = canLostRecord(m_bus.load()->index8(), hostTime);
}

void CanQueue::queueNotice(const ZIRVOX_CanRecord& record)
{
    // The device-lost record's one path, with this record in its place.
    std::unique_lock<std::mutex> lock(m_lock);
    m_notice = record;
    m_lostPending = true;
    m_lostTime = record.hostTimeNs;
    putLostLocked(lock);
}

int32_t CanQueue::read(ZIRVOX_CanRecord* records, int32_t max, int32_t timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_lock);
    if (!waitForRecordLocked(lock, timeoutMs)) {
        return -1;
    }
    if (m_copying) {
        return 0; // another reader is taking the records (a read without waiting)
    }
    const uint64_t take = std::min<uint64_t>(m_ring.count(), static_cast<uint64_t>(max));
    if (take == 0) {
        return 0;
    }
    // The copy runs without the lock, so that the events thread keeps
    // pushing meanwhile: it writes only behind the waiting records, and the
    // slots being copied stay counted until the copy is done. One reader
    // copies at a time (m_copying).
    const uint64_t head = m_ring.head();
    m_copying = true;
    lock.unlock();
    m_slots.copyOut(m_ring, head, take, records);
    lock.lock();
    m_copying = false;
    takenLocked(take);
    return static_cast<int32_t>(take);
}

// --------------------------------------------------------------- DoCanQueue

DoCanQueue::DoCanQueue(DoCanChannel* channel, uint32_t capacity, uint32_t flags)
    : QueueBase(Type::DoCan, channel->device(), capacity, flags),
      m_channel(channel),
      m_bus(channel->bus()),
      m_slots(capacity)
{
}

DoCanQueue::~DoCanQueue()
{
    // The bytes of the messages nobody read.
    for (uint64_t i = 0; i < m_ring.count(); ++i) {
        delete[] m_slots[m_ring.after(m_ring.head(), i)].data;
    }
}

void DoCanQueue::attach(const std::shared_ptr<DoCanQueue>& self)
{
    m_bus->observers().add(self);
}

void DoCanQueue::detach()
{
    m_bus->observers().remove(this);
}

void DoCanQueue::doCanEvent(const DoCanFrameEvent& event)
{
    Slot entry{};
    if (!doCanRecordOf(event, *m_channel, eventHostTimeNs(), entry.record)) {
        return;
    }
    std::unique_ptr<uint8_t[]> data;
    if (entry.record.kind == ZIRVOX_DOCAN_RECEIVED && entry.record.size > 0) {
        data.reset(new uint8_t[entry.record.size]);
        std::memcpy(data.get(), event.data().constData(), entry.record.size);
    }
    std::unique_lock<std::mutex> lock(m_lock);
    if (m_closed || (m_ring.full() && !roomForOneLocked(lock))) {
        return;
    }
    entry.data = data.release();
    m_slots[m_ring.tail()] = entry;
    addedLocked(1);
    pushedLocked();
}

void DoCanQueue::storeLostLocked(uint64_t slot, uint64_t hostTime)
{
    // The newest record's bytes, when it makes way (a free slot holds none).
    delete[] m_slots[slot].data;
    m_slots[slot] = Slot{doCanLostRecord(hostTime), nullptr};
}

int32_t DoCanQueue::read(ZIRVOX_DoCanRecord* record, uint8_t* buffer, int32_t bufferSize, int32_t timeoutMs)
{
    std::unique_ptr<uint8_t[]> data;
    {
        std::unique_lock<std::mutex> lock(m_lock);
        if (!waitForRecordLocked(lock, timeoutMs)) {
            return -1;
        }
        if (m_ring.empty()) {
            return 0;
        }
        Slot& slot = m_slots[m_ring.head()];
        *record = slot.record;
        data.reset(slot.data); // the slot keeps no bytes
        slot.data = nullptr;
        takenLocked(1);
    }
    if (buffer != nullptr && bufferSize > 0 && data) {
        std::memcpy(buffer, data.get(), std::min<size_t>(record->size, static_cast<size_t>(bufferSize)));
    }
    return 1;
}

} // namespace zirvo::ext
