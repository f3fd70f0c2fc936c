#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "eventobserver.h"
#include "zirvo_ext.h"

namespace zirvo {
class CanBus;
class Device;
class DoCanBus;
class DoCanChannel;
} // namespace zirvo

namespace zirvo::ext {

// Nanoseconds of CLOCK_REALTIME: the host time stamp of a record.
uint64_t hostTimeNs();

// What both kinds of queue share: the lock, the wake-ups, the descriptor and
// the statistics. A queue is fed on an events thread (as an observer of its
// bus) and read on application threads.
//
// Locking: m_lock guards every field below that is not const; it is held
// only for the copy of records in and out and never while anything outside
// the queue runs. The descriptor follows the ring: an eventfd that holds a
// non-zero count exactly while records wait (written on the empty to
// non-empty edge, cleared when a read empties the ring) or once the queue is
// closed (so that a poller wakes and its read returns -1). Nobody can poll
// the descriptor before the application has asked for it, so it is kept in
// step only from then on (fd()): a queue that is only read saves the two
// system calls of each empty/non-empty round. Inside an event batch (one
// chunk of the events stream) the wake-up of the descriptor and of blocked
// readers is deferred to the batch's end: one per chunk rather than one per
// record. There every queue that took records in the batch publishes them
// before any reader is woken (outside the locks, so that a reader does not
// wake only to wait for one): a reader that got a batch's record from one
// queue finds the batch in every other queue too.
class QueueBase : public EventObserver, public std::enable_shared_from_this<QueueBase> {
public:
    enum class Type { Can,
                      DoCan };

    QueueBase(Type type, Device* device, uint32_t capacity, uint32_t flags);
    ~QueueBase() override;
    QueueBase(const QueueBase&) = delete;
    QueueBase& operator=(const QueueBase&) = delete;

    // False when the eventfd could not be made.
    bool valid() const { return m_eventFd >= 0; }
    Type type() const { return m_type; }
    Device* device() const { return m_device.load(std::memory_order_acquire); }
    // The descriptor; from the first call on it follows the ring.
    int fd();
    void stats(ZIRVOX_QueueStats* stats) const;

    // Takes the queue off its bus, marks it closed and wakes every reader and
    // a waiting (lossless) writer. Safe from any thread, more than once.
    void close();
    // Queues the device-lost record (replacing the newest record when full).
    virtual void deviceLost() = 0;

    // On the events thread, for the batch's end (`ended`) or before the
    // thread waits inside a batch: publishes what the batch filled in and
    // makes the descriptor readable. True when blocked readers are to be
    // woken (wakeReaders, after this returned).
    bool publishBatch(bool ended);
    void wakeReaders() { m_readable.notify_all(); }

protected:
    // Detaches the observer from its bus (close).
    virtual void detach() = 0;

    // Under m_lock, after a record was added: wakes the descriptor and the
    // readers now, or at the end of the running event batch.
    void pushedLocked();
    // Under m_lock, inside a batch: has the batch's end publish and wake.
    void deferToBatchEndLocked();
    // Under m_lock: adds records filled in by the events thread (CAN).
    virtual void publishLocked(std::unique_lock<std::mutex>&) { }
    // Under m_lock: makes the descriptor readable (when records wait or the
    // queue is closed); true when blocked readers are to be woken
    // (m_readable), which the caller does, after unlocking where it can.
    bool signalLocked();
    // Under m_lock: the ring was emptied by a read.
    void becameEmptyLocked();
    // Under m_lock, for lossless queues: waits until the ring has room or
    // the queue is closed; false when closed. This holds the device's events
    // thread, as a lossless queue promises: whatever joins that thread (the
    // device's pipes closed by a directory rebuild) waits as well until the
    // application reads or closes the queue.
    bool waitForRoomLocked(std::unique_lock<std::mutex>& lock);
    // Under m_lock: waits as a read's time limit says for a record or the
    // close. False when closed.
    bool waitForRecordLocked(std::unique_lock<std::mutex>& lock, int32_t timeoutMs);
    // Under m_lock: a read took records; wakes a lossless writer.
    void tookLocked();

    const Type m_type;
    // Not owned; devices are never freed. Changes only when a followed CAN
    // queue moves to its device found again (CanQueue::moveToBus).
    std::atomic<Device*> m_device;
    const uint32_t m_flags;
    const uint64_t m_capacity;
    int m_eventFd = -1; // owned; closed by the destructor only

    mutable std::mutex m_lock;
    std::condition_variable m_readable; // a record arrived or the queue closed
    std::condition_variable m_room;     // a read made room or the queue closed
    uint64_t m_count = 0;               // records waiting (m_lock)
    uint64_t m_head = 0;                // slot of the oldest record (m_lock)
    bool m_closed = false;              // (m_lock)
    int m_waitingReaders = 0;           // (m_lock)
    int m_waitingWriters = 0;           // (m_lock)
    bool m_copying = false;             // a reader copies records out without the lock (m_lock)
    bool m_fdInUse = false;             // the application has the descriptor (m_lock)
    bool m_fdSet = false;               // the eventfd holds a count (m_lock)
    bool m_deferred = false;            // a wake-up waits for the batch's end (m_lock)
    ZIRVOX_QueueStats m_stats{};        // (m_lock)
};

// The CAN queue of one bus: frames received, and on request the bus's own
// transmit confirmations and its bus events.
//
// Inside an event batch the events thread takes the lock once per batch
// rather than once per record: it claims the free slots behind the waiting
// records (m_claimed), fills records into them in place without the lock,
// and publishes them (adds them to m_count) when the claim is used up and at
// the batch's end. Readers never look past m_count and writes of other
// threads (the device-lost record) wait for the claim's end, so the claimed
// slots are the events thread's alone. A full queue is seen exactly as
// before: the claim is only what was free, and when it is used up the free
// room is looked at afresh, so a record is dropped (or, lossless, waits)
// only when the ring holds capacity records.
class CanQueue : public QueueBase {
public:
    CanQueue(CanBus* bus, uint32_t capacity, uint32_t flags);
    ~CanQueue() override;

    // Registers the queue as an observer of its bus.
    void attach(const std::shared_ptr<CanQueue>& self);
    void canEvent(const CanFrameEvent& event) override;
    void deviceLost() override;
    // >0 records copied, 0 time-out, -1 closed.
    int32_t read(ZIRVOX_CanRecord* records, int32_t max, int32_t timeoutMs);
    // Moves the queue to another bus (a followed bus's device found again
    // with new handles): off the old bus's observers, onto the new one's,
    // keeping the records that wait. Called by the follow watch only, never
    // at the same time as attach or close's detach of this queue.
    void moveToBus(const std::shared_ptr<CanQueue>& self, CanBus* bus);
    // Queues a record the library makes itself (a followed bus's recovery)
    // as the device-lost record is queued: even into a full queue.
    void queueNotice(const ZIRVOX_CanRecord& record);

private:
    void detach() override;
    // The slot for the next record of the running batch, or null when the
    // record is dropped or the queue closed. Events thread only.
    ZIRVOX_CanRecord* claimSlot();
    // The record in the slot claimSlot gave is complete.
    void filledSlot();
    // Under m_lock: adds the records filled under the claim to the ring and
    // ends the claim; then queues a device-lost record that waited for it.
    void publishLocked(std::unique_lock<std::mutex>& lock) override;
    // Under m_lock, no claim running: queues the device-lost record,
    // replacing the newest record when full.
    void queueLostLocked(std::unique_lock<std::mutex>& lock, const ZIRVOX_CanRecord& record);
    // Outside a batch: one record under the lock.
    void push(const ZIRVOX_CanRecord& record);

    // Unmaps the ring.
    struct RingUnmap {
        size_t bytes = 0;
        void operator()(ZIRVOX_CanRecord* ring) const;
    };

    std::atomic<CanBus*> m_bus; // not owned; changes only in moveToBus
    // Capacity slots (m_lock, except claimed slots: the events thread's) in
    // a mapping of their own: pages are touched only as far as records ever
    // reach, not at open, and all of them go back to the system with the
    // queue, whatever the allocator does with large blocks (which kept freed
    // rings resident, so that queues opened one after another raised the
    // peak memory).
    std::unique_ptr<ZIRVOX_CanRecord[], RingUnmap> m_ring;
    uint64_t m_claimed = 0;          // slots behind the waiting records claimed by the events thread (m_lock)
    bool m_lostWaiting = false;      // m_lostRecord waits for the claim's end (m_lock)
    ZIRVOX_CanRecord m_lostRecord{}; // (m_lock)
    // The events thread's own, during a claim.
    uint64_t m_tail = 0;      // slot of the next record
    uint64_t m_filled = 0;    // records filled under the claim
    uint64_t m_claimLeft = 0; // claimed slots still free
    uint64_t m_claimTime = 0; // host time of the claim's batch
};

// The DoCAN queue of one channel: its whole received messages, its
// completions and its failures.
class DoCanQueue : public QueueBase {
public:
    DoCanQueue(DoCanChannel* channel, uint32_t capacity, uint32_t flags);
    ~DoCanQueue() override;

    void attach(const std::shared_ptr<DoCanQueue>& self);
    void doCanEvent(const DoCanFrameEvent& event) override;
    void deviceLost() override;
    // 1 a record, 0 time-out, -1 closed.
    int32_t read(ZIRVOX_DoCanRecord* record, uint8_t* buffer, int32_t bufferSize, int32_t timeoutMs);

private:
    struct Entry {
        ZIRVOX_DoCanRecord record{};
        std::vector<uint8_t> data; // a received message's bytes
    };
    void detach() override;
    void push(Entry&& entry, bool lost);

    DoCanChannel* const m_channel; // not owned; channels are never freed
    DoCanBus* const m_bus;         // not owned
    std::vector<Entry> m_ring;     // capacity slots (m_lock)
};

} // namespace zirvo::ext
