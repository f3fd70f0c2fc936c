// The small building blocks: callback list, singleton and wait objects.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "kalvento/callbacklist.h"
#include "kalvento/singleton.h"
#include "kalvento/synchandler.h"
#include "testutil.h"

using Kalvento::CallbackList;

TEST(CallbackList, CallsInOrderWithOwnContext)
{
    std::vector<std::pair<int, void*>> calls;
    int a = 0;
    int b = 0;
    // The tag is captured by value because the returned callable outlives this call's parameter;
    // the shared record of calls is captured by reference.
    auto record = [&](int tag) { return [&calls, tag](void* context) { calls.emplace_back(tag, context); }; };
    CallbackList<void(void*)> list;
    list.append(record(1), &a);
    list.append(record(2), &b);
    list.append(record(1), &a); // the same callable twice is called twice
    list.call();
    const std::vector<std::pair<int, void*>> expected{{1, &a}, {2, &b}, {1, &a}};
    EXPECT_EQ(calls, expected);

    // Copies and moves carry every entry.
    CallbackList<void(void*)> copy(list);
    // Moves from the copy, so the original list keeps its entries for the clear() check below.
    CallbackList<void(void*)> moved(std::move(copy));
    calls.clear();
    moved.call();
    EXPECT_EQ(calls, expected);

    list.clear();
    calls.clear();
    list.call();
    EXPECT_TRUE(calls.empty());
}

TEST(CallbackList, EmptyCallableThrowsAndStopsTheWalk)
{
    int called = 0;
    CallbackList<void(void*)> list;
    list.append(std::function<void(void*)>(), nullptr);
    list.append([&](void*) { ++called; }, nullptr);
    // The exception comes from calling an empty std::function and leaves call() at the first
    // entry, so the second callable is not reached.
    EXPECT_THROW(list.call(), std::bad_function_call);
    EXPECT_EQ(called, 0);
}

namespace {

// Counts constructions, which shows whether instance() built a new object or returned the existing
// one; an address alone could be reused after a delete.
class Counted : public Kalvento::Singleton<Counted> {
public:
    Counted() { ++created; }
    static inline int created = 0;
};

} // namespace

TEST(Singleton, DestroyingTheInstanceAllowsAFreshOne)
{
    Counted* first = Counted::instance();
    EXPECT_EQ(Counted::instance(), first);
    const int before = Counted::created;

    delete new Counted(); // another object: the instance stays
    EXPECT_EQ(Counted::instance(), first);

    delete first;
    Counted* second = Counted::instance();
    // Two constructions since the count was taken: the temporary object deleted above and the
    // fresh instance. Comparing with the earlier count keeps the test independent of objects made
    // before it.
    EXPECT_EQ(Counted::created, before + 2);
    EXPECT_EQ(Counted::instance(), second);
}

TEST(Singleton, ConcurrentFirstCallsShareOneInstance)
{
    struct Racy : Kalvento::Singleton<Racy> { };
    std::vector<std::thread> threads;
    // Sized before the threads start, so each writes its own slot without a lock and no growth
    // moves the slots. The joins below make the results visible to this thread.
    std::vector<Racy*> seen(8);
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] { seen[i] = Racy::instance(); });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (Racy* p : seen) {
        EXPECT_EQ(p, seen[0]);
    }
    delete seen[0];
}

TEST(SyncHandler, AutoResetSemantics)
{
    // The function pointer as deleter returns the object through its own destroy function, even if
    // a check throws.
    std::unique_ptr<Kalvento::SyncObject, void (*)(Kalvento::SyncObject*)> sync(Kalvento::createSyncObject(),
                                                                                Kalvento::destroySyncObject);
    EXPECT_NE(sync->set(), 0);
    EXPECT_TRUE(sync->wait(0));   // pending set is consumed...
    EXPECT_FALSE(sync->wait(20)); // ...so the next wait times out

    sync->set();
    // Here the pending set is dropped by reset() and not consumed by a wait, so the zero time-out
    // wait must fail.
    EXPECT_NE(sync->reset(), 0);
    EXPECT_FALSE(sync->wait(0));
    Kalvento::destroySyncObject(nullptr);
}

TEST(SyncHandler, OneSetReleasesOneWaiter)
{
    Kalvento::SyncHandler sync;
    std::atomic<int> released{0};
    auto waiter = [&] {
        if (sync.wait(-1)) { // -1: without limit
            ++released;
        }
    };
    std::thread t1(waiter);
    std::thread t2(waiter);
    sync.set();
    // The first set must be consumed before the second is made: an auto-reset event holds at most
    // one pending set, so two in a row could release a single waiter and leave the other blocked
    // in join().
    EXPECT_TRUE(zirvotest::waitFor([&] { return released.load() == 1; }));
    sync.set();
    EXPECT_TRUE(zirvotest::waitFor([&] { return released.load() == 2; }));
    t1.join();
    t2.join();
}
