#include "batchwake.h"

#include <ctime>
#include <vector>

#include "eventobserver.h"

namespace zirvo::ext {

BatchMember::~BatchMember() = default;

uint64_t hostTimeNs()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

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

namespace {

// The members of the calling thread's running batch; deferred to the
// batch's end once, by the first member.
class BatchEnd : public EventObserver {
public:
    static BatchEnd& current()
    {
        if (!t_self) {
            t_self = std::make_shared<BatchEnd>();
        }
        return *t_self;
    }
    // Null when this thread never had a batch member.
    static BatchEnd* existing() { return t_self.get(); }

    void join(std::shared_ptr<BatchMember> member)
    {
        m_members.push_back(std::move(member));
        if (!m_deferred) {
            m_deferred = true;
            EventBatch::defer(t_self);
        }
    }

    void endOfBatch() override
    {
        m_deferred = false;
        publish(nullptr, true);
        m_members.clear();
    }

    void publish(const BatchMember* except, bool ended)
    {
        // No member joins while this runs (publishing takes no new record);
        // the wake-ups come after every publish.
        std::vector<BatchMember*> wake;
        for (const auto& member : m_members) {
            if (member.get() != except && member->publishBatch(ended)) {
                wake.push_back(member.get());
            }
        }
        for (BatchMember* member : wake) {
            member->wakeReaders();
        }
    }

private:
    static thread_local std::shared_ptr<BatchEnd> t_self;
    std::vector<std::shared_ptr<BatchMember>> m_members; // events thread only
    bool m_deferred = false;
};

thread_local std::shared_ptr<BatchEnd> BatchEnd::t_self;

} // namespace

void BatchWake::join(std::shared_ptr<BatchMember> member)
{
    BatchEnd::current().join(std::move(member));
}

void BatchWake::publishOthers(const BatchMember* except)
{
    if (BatchEnd* const batch = BatchEnd::existing()) {
        batch->publish(except, false);
    }
}

} // namespace zirvo::ext
