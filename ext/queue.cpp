#include "queue.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include <new>

#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include "canbus.h"
#include "canframe.h"
#include "canframeevent.h"
#include "docanbus.h"
#include "docanchannel.h"
#include "docanframeevent.h"
#include "docanlogicalchannel.h"
#include "eventobserver.h"

namespace zirvo::ext {

uint64_t hostTimeNs()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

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

// The host time of an event: read once per event batch (the time its chunk
// was received), or afresh outside a batch. Events thread only.
uint64_t eventHostTimeNs()
{
    if (!EventBatch::active()) {
        return hostTimeNs();
    }
    thread_local uint64_t batch = 0;
    thread_local uint64_t time = 0;
    if (batch != EventBatch::number() || time == 0) {
        batch = EventBatch::number();
        time = hostTimeNs();
    }
    return time;
}

// The queues that took records in the calling thread's running batch. The
// first record of a batch in a queue enters it here; the batch's end
// publishes every one of them and only then wakes their readers.
class BatchEnd : public EventObserver {
public:
    static void add(std::shared_ptr<QueueBase> queue)
    {
        thread_local const std::shared_ptr<BatchEnd> t_batchEnd = std::make_shared<BatchEnd>();
        BatchEnd& self = *t_batchEnd;
        current() = t_batchEnd.get();
        self.m_queues.push_back(std::move(queue));
        if (!self.m_deferred) {
            self.m_deferred = true;
            EventBatch::defer(t_batchEnd);
        }
    }

    // Before the events thread waits inside a batch (lossless): the batch's
    // other queues publish now rather than after the wait.
    static void publishOthers(const QueueBase* except)
    {
        BatchEnd* const self = current();
        if (self != nullptr) {
            self->publish(except, false);
        }
    }

    void endOfBatch() override
    {
        m_deferred = false;
        publish(nullptr, true);
        m_queues.clear();
    }

private:
    static BatchEnd*& current()
    {
        thread_local BatchEnd* t_current = nullptr;
        return t_current;
    }

    void publish(const QueueBase* except, bool ended)
    {
        // No queue joins the list while this runs (publishing takes no new
        // record); the wake-ups come after every publish.
        std::vector<QueueBase*> wake;
        for (const auto& queue : m_queues) {
            if (queue.get() != except && queue->publishBatch(ended)) {
                wake.push_back(queue.get());
            }
        }
        for (QueueBase* queue : wake) {
            queue->wakeReaders();
        }
    }

    std::vector<std::shared_ptr<QueueBase>> m_queues; // events thread only
    bool m_deferred = false;
};

} // namespace

// ---------------------------------------------------------------- QueueBase

QueueBase::QueueBase(Type type, Device* device, uint32_t capacity, uint32_t flags)
    : m_type(type),
      m_device(device),
      m_flags(flags),
      m_capacity(capacity)
{
    m_eventFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m_stats.capacity = capacity;
}

QueueBase::~QueueBase()
{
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
        m_fdInUse = true;
        if ((m_count > 0 || m_closed) && !m_fdSet) {
            eventFdSet(m_eventFd);
            m_fdSet = true;
        }
    }
    return m_eventFd;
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

bool QueueBase::signalLocked()
{
    if (m_count == 0 && !m_closed) {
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
        BatchEnd::add(shared_from_this());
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

bool QueueBase::waitForRoomLocked(std::unique_lock<std::mutex>& lock)
{
    // The readers may still wait for this batch's deferred wake-up, of this
    // queue and of the batch's others.
    if (signalLocked()) {
        m_readable.notify_all();
    }
    BatchEnd::publishOthers(this);
    ++m_waitingWriters;
    // Woken by a read that took records, or by close.
    m_room.wait(lock, [this] { return m_closed || m_count < m_capacity; });
    --m_waitingWriters;
    return !m_closed;
}

bool QueueBase::waitForRecordLocked(std::unique_lock<std::mutex>& lock, int32_t timeoutMs)
{
    if (m_closed) {
        return false;
    }
    if ((m_count == 0 || m_copying) && timeoutMs != 0) {
        ++m_waitingReaders;
        const auto ready = [this] { return m_closed || (m_count > 0 && !m_copying); };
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

void QueueBase::tookLocked()
{
    if (m_count == 0) {
        becameEmptyLocked();
    } else if (m_waitingReaders > 0) {
        m_readable.notify_all(); // a reader may have waited for the copy to end
    }
    if (m_waitingWriters > 0) {
        m_room.notify_all();
    }
}

// ----------------------------------------------------------------- CanQueue

namespace {

ZIRVOX_CanRecord* mapRing(size_t bytes)
{
    void* const ring = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (ring == MAP_FAILED) {
        throw std::bad_alloc();
    }
    return static_cast<ZIRVOX_CanRecord*>(ring);
}

} // namespace

void CanQueue::RingUnmap::operator()(ZIRVOX_CanRecord* ring) const
{
    ::munmap(ring, bytes);
}

CanQueue::CanQueue(CanBus* bus, uint32_t capacity, uint32_t flags)
    : QueueBase(Type::Can, bus->device(), capacity, flags),
      m_bus(bus),
      m_ring(mapRing(capacity * sizeof(ZIRVOX_CanRecord)), RingUnmap{capacity * sizeof(ZIRVOX_CanRecord)})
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
    const int32_t type = event.subtype();
    if (type == ZIRVO_CAN_EVENT_TX_CONFIRMATION) {
        if ((m_flags & ZIRVOX_QUEUE_TX) == 0) {
            return;
        }
    } else if (type == ZIRVO_CAN_EVENT_BUS_ERROR || type == ZIRVO_CAN_EVENT_CHIP_STATE ||
               type == ZIRVO_CAN_EVENT_BUS_STATE) {
        if ((m_flags & ZIRVOX_QUEUE_BUS_EVENTS) == 0) {
            return;
        }
    } else if (type != ZIRVO_CAN_EVENT_RX) {
        return;
    }

    // Inside a batch the record is filled in its slot of the ring, else
    // here and then queued under the lock.
    // A running claim means a running batch.
    const bool inBatch = m_claimLeft > 0 || EventBatch::active();
    ZIRVOX_CanRecord local;
    ZIRVOX_CanRecord* const slot = inBatch ? claimSlot() : &local;
    if (slot == nullptr) {
        return; // dropped, or the queue is closed
    }
    ZIRVOX_CanRecord& record = *slot;
    record.deviceTime = event.timestamp();
    record.hostTimeNs = inBatch ? m_claimTime : eventHostTimeNs();
    // Frames swap numbers: a received frame is event type 2 but record kind
    // 1, a confirmation type 1 but kind 2. Bus events keep theirs.
    record.kind = type == ZIRVO_CAN_EVENT_RX      ? ZIRVOX_KIND_RX
        : type == ZIRVO_CAN_EVENT_TX_CONFIRMATION ? ZIRVOX_KIND_TX
                                                  : static_cast<uint8_t>(type);
    record.busIndex = event.busIndex();
    record.reserved = 0;
    if (type == ZIRVO_CAN_EVENT_TX_CONFIRMATION || type == ZIRVO_CAN_EVENT_RX) {
        const CanFrame& frame = *event.frame();
        record.id = frame.id().id;
        record.flags = static_cast<uint8_t>((frame.isExtended() ? ZIRVOX_FLAG_EXTENDED : 0u) |
                                            (frame.fdf() ? ZIRVOX_FLAG_FD : 0u) |
                                            (frame.brs() ? ZIRVOX_FLAG_BRS : 0u) |
                                            (frame.esi() ? ZIRVOX_FLAG_ESI : 0u));
        const int64_t size = std::clamp<int64_t>(frame.dataSize(), 0, sizeof record.data);
        record.length = static_cast<uint8_t>(size);
        if (size > 0) {
            std::memcpy(record.data, frame.bytes().constData(), static_cast<size_t>(size));
        }
        std::memset(record.data + size, 0, sizeof record.data - static_cast<size_t>(size));
        record.chipState = 0;
        record.busLoad = 0;
        record.busError = 0;
    } else {
        record.id = 0;
        record.flags = 0;
        record.length = 0;
        const ZIRVO_CAN_BusState& state = *event.busState();
        record.chipState = state.chipState;
        record.busLoad = state.busLoad;
        record.busError = state.busError;
        std::memset(record.data, 0, sizeof record.data);
    }
    if (inBatch) {
        filledSlot();
    } else {
        push(local);
    }
}

ZIRVOX_CanRecord* CanQueue::claimSlot()
{
    if (m_claimLeft > 0) {
        return m_ring.get() + m_tail;
    }
    // The claim is used up (or none runs): publish what it holds and claim
    // the room that is free now.
    std::unique_lock<std::mutex> lock(m_lock);
    publishLocked(lock);
    if (m_closed) {
        return nullptr;
    }
    deferToBatchEndLocked(); // publishes and wakes at the batch's end
    if (m_count == m_capacity) {
        if ((m_flags & ZIRVOX_QUEUE_LOSSLESS) == 0) {
            ++m_stats.received;
            ++m_stats.dropped; // as a kernel socket does: the new record goes
            return nullptr;
        }
        if (!waitForRoomLocked(lock)) {
            return nullptr;
        }
    }
    m_claimed = m_capacity - m_count;
    m_claimLeft = m_claimed;
    m_tail = (m_head + m_count) % m_capacity;
    m_claimTime = eventHostTimeNs(); // the batch's: a claim ends with its batch
    return m_ring.get() + m_tail;
}

void CanQueue::filledSlot()
{
    m_tail = m_tail + 1 == m_capacity ? 0 : m_tail + 1;
    ++m_filled;
    --m_claimLeft;
}

void CanQueue::publishLocked(std::unique_lock<std::mutex>& lock)
{
    if (m_filled > 0 && !m_closed) {
        m_count += m_filled;
        m_stats.received += m_filled;
        m_stats.highWater = std::max(m_stats.highWater, m_count);
    }
    m_filled = 0;
    m_claimLeft = 0;
    m_claimed = 0;
    if (m_lostWaiting) {
        m_lostWaiting = false;
        queueLostLocked(lock, m_lostRecord);
    }
}

void CanQueue::push(const ZIRVOX_CanRecord& record)
{
    // No claim runs here: deliveries of a bus come from one thread at a
    // time, and a batch's claim ends with the batch.
    std::unique_lock<std::mutex> lock(m_lock);
    if (m_closed) {
        return;
    }
    ++m_stats.received;
    if (m_count == m_capacity) {
        if ((m_flags & ZIRVOX_QUEUE_LOSSLESS) == 0) {
            ++m_stats.dropped; // as a kernel socket does: the new record goes
            return;
        }
        if (!waitForRoomLocked(lock)) {
            return;
        }
    }
    m_ring[(m_head + m_count) % m_capacity] = record;
    ++m_count;
    m_stats.highWater = std::max(m_stats.highWater, m_count);
    pushedLocked();
}

void CanQueue::deviceLost()
{
    ZIRVOX_CanRecord record{};
    record.hostTimeNs = hostTimeNs();
    record.kind = ZIRVOX_KIND_DEVICE_LOST;
    record.busIndex = m_bus.load()->index8();
    std::unique_lock<std::mutex> lock(m_lock);
    queueLostLocked(lock, record);
}

void CanQueue::queueNotice(const ZIRVOX_CanRecord& record)
{
    std::unique_lock<std::mutex> lock(m_lock);
    queueLostLocked(lock, record);
}

void CanQueue::queueLostLocked(std::unique_lock<std::mutex>& lock, const ZIRVOX_CanRecord& record)
{
    // The newest slot may be in a reader's copy: wait for it to end (a
    // memcpy, woken by tookLocked).
    ++m_waitingWriters;
    m_room.wait(lock, [this] { return !m_copying || m_closed; });
    --m_waitingWriters;
    if (m_closed) {
        return;
    }
    if (m_claimed > 0) {
        // The slots behind the waiting records are the events thread's
        // until its batch ends: the record follows the batch's records.
        m_lostRecord = record;
        m_lostWaiting = true;
        return;
    }
    ++m_stats.received;
    if (m_count == m_capacity) {
        // Never waits, even lossless: the newest record makes way.
        m_ring[(m_head + m_count - 1) % m_capacity] = record;
        ++m_stats.dropped;
        return;
    }
    m_ring[(m_head + m_count) % m_capacity] = record;
    ++m_count;
    m_stats.highWater = std::max(m_stats.highWater, m_count);
    pushedLocked();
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
    const uint64_t take = std::min<uint64_t>(m_count, static_cast<uint64_t>(max));
    if (take == 0) {
        return 0;
    }
    // The copy runs without the lock, so that the events thread keeps
    // pushing meanwhile: it writes only behind the waiting records, and the
    // slots being copied stay counted until the copy is done. One reader
    // copies at a time (m_copying).
    const uint64_t head = m_head;
    m_copying = true;
    lock.unlock();
    // At most two runs: up to the ring's end, then from its start.
    const uint64_t first = std::min<uint64_t>(take, m_capacity - head);
    std::memcpy(records, m_ring.get() + head, first * sizeof(ZIRVOX_CanRecord));
    if (take > first) {
        std::memcpy(records + first, m_ring.get(), (take - first) * sizeof(ZIRVOX_CanRecord));
    }
    lock.lock();
    m_copying = false;
    m_head = (m_head + take) % m_capacity;
    m_count -= take;
    tookLocked();
    return static_cast<int32_t>(take);
}

// --------------------------------------------------------------- DoCanQueue

DoCanQueue::DoCanQueue(DoCanChannel* channel, uint32_t capacity, uint32_t flags)
    : QueueBase(Type::DoCan, channel->device(), capacity, flags),
      m_channel(channel),
      m_bus(channel->bus()),
      m_ring(capacity)
{
}

DoCanQueue::~DoCanQueue() = default;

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
    const int32_t type = event.subtype();
    // Types 1 to 5 belong to a transmitting logical channel, 6 to 10 to a
    // receiving one; the event is this channel's when its logical channel
    // is the side of that direction.
    const bool transmitSide = type >= 1 && type <= 5;
    DoCanLogicalChannel* const side = transmitSide ? m_channel->transmitter() : m_channel->receiver();
    if (side == nullptr || side->index8() != event.logicalChannel()) {
        return;
    }
    Entry entry;
    entry.record.deviceTime = event.timestamp();
    entry.record.hostTimeNs = eventHostTimeNs();
    entry.record.direction = transmitSide ? 1 : 2;
    const Kalvento::ByteArray& data = event.data();
    const auto size = static_cast<uint32_t>(std::max<int64_t>(data.size(), 0));
    switch (type) {
    case ZIRVO_DOCAN_EVENT_TX_COMPLETE:
        entry.record.kind = ZIRVOX_DOCAN_SENT;
        entry.record.size = size;
        break;
    case ZIRVO_DOCAN_EVENT_RX_COMPLETE: {
        entry.record.kind = ZIRVOX_DOCAN_RECEIVED;
        entry.record.size = size;
        const auto* bytes = reinterpret_cast<const uint8_t*>(data.constData());
        entry.data.assign(bytes, bytes + size);
        break;
    }
    case ZIRVO_DOCAN_EVENT_TX_ERROR:
    case ZIRVO_DOCAN_EVENT_RX_ERROR:
        entry.record.kind = ZIRVOX_DOCAN_FAILED;
        entry.record.error = event.docanError();
        break;
    default:
        return;
    }
    push(std::move(entry), false);
}

void DoCanQueue::deviceLost()
{
    Entry entry;
    entry.record.hostTimeNs = hostTimeNs();
    entry.record.kind = ZIRVOX_DOCAN_FAILED;
    entry.record.error = -1;
    push(std::move(entry), true);
}

void DoCanQueue::push(Entry&& entry, bool lost)
{
    std::unique_lock<std::mutex> lock(m_lock);
    if (m_closed) {
        return;
    }
    ++m_stats.received;
    if (m_count == m_capacity) {
        if (lost) {
            // The newest record makes way for the device-lost record.
            m_ring[(m_head + m_count - 1) % m_capacity] = std::move(entry);
            ++m_stats.dropped;
            return;
        }
        if ((m_flags & ZIRVOX_QUEUE_LOSSLESS) == 0) {
            ++m_stats.dropped;
            return;
        }
        if (!waitForRoomLocked(lock)) {
            return;
        }
    }
    m_ring[(m_head + m_count) % m_capacity] = std::move(entry);
    ++m_count;
    m_stats.highWater = std::max(m_stats.highWater, m_count);
    pushedLocked();
}

int32_t DoCanQueue::read(ZIRVOX_DoCanRecord* record, uint8_t* buffer, int32_t bufferSize, int32_t timeoutMs)
{
    std::vector<uint8_t> data;
    {
        std::unique_lock<std::mutex> lock(m_lock);
        if (!waitForRecordLocked(lock, timeoutMs)) {
            return -1;
        }
        if (m_count == 0) {
            return 0;
        }
        Entry& entry = m_ring[m_head];
        *record = entry.record;
        data.swap(entry.data); // the slot keeps no bytes
        m_head = (m_head + 1) % m_capacity;
        --m_count;
        tookLocked();
    }
    if (buffer != nullptr && bufferSize > 0 && !data.empty()) {
        std::memcpy(buffer, data.data(), std::min<size_t>(data.size(), static_cast<size_t>(bufferSize)));
    }
    return 1;
}

} // namespace zirvo::ext
