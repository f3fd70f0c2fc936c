#pragma once

#include <cstdint>
#include <memory>

namespace zirvo::ext {

// The per-batch wake-up protocol of the queues.
//
// The invariant: inside an event batch (one chunk of a device's events
// stream, decoded on its events thread) a queue that takes records wakes
// neither its descriptor nor its blocked readers per record; it joins the
// batch once (BatchWake::join), and at the batch's end every queue that
// joined first publishes what it took and only then are readers woken,
// outside the queues' locks. So a batch costs each queue one wake-up, and
// a reader that got one of a batch's records from one queue finds the whole
// batch in every other queue of the batch too. Before the events thread
// waits inside a batch (a full lossless queue), the batch's other queues
// publish at once (BatchWake::publishOthers), so their readers never wait
// for a writer that waits for them.
class BatchMember {
public:
    virtual ~BatchMember();
    // On the events thread: publishes what the batch filled in (`ended`: the
    // batch is over, else the thread is about to wait inside it). True when
    // blocked readers are to be woken (wakeReaders, after every member has
    // published).
    virtual bool publishBatch(bool ended) = 0;
    virtual void wakeReaders() = 0;
};

class BatchWake {
public:
    // The member took its first record of the calling thread's running
    // batch: it publishes, and its readers are woken, at the batch's end.
    static void join(std::shared_ptr<BatchMember> member);
    // Publishes every member of the running batch but `except` now, and
    // wakes their readers.
    static void publishOthers(const BatchMember* except);
};

// Nanoseconds of CLOCK_REALTIME: the host time stamp of a record.
uint64_t hostTimeNs();
// The host time of an event: read once per event batch (the time its chunk
// was received), or afresh outside a batch. Events thread only.
uint64_t eventHostTimeNs();

} // namespace zirvo::ext
