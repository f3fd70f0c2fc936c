/*
 * Exercises a callback list: delivery order, removal, changes made while it is being walked, and
 * waiting for running deliveries. The callbacks of the first half log a tag and their context
 * string to the shared g_calls, so one vector comparison checks both order and context; the tests
 * clear it first because it outlives them. The second half keeps its state in objects local to
 * each test, as its callbacks block, wait or throw.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "eventcallbacklist.h"
#include "testutil.h"

using zirvo::EventCallbackList;

namespace {

std::vector<std::string> g_calls;

void first(void*, void* context)
{
    g_calls.push_back(std::string("first:") + static_cast<const char*>(context));
}

void second(void*, void* context)
{
    g_calls.push_back(std::string("second:") + static_cast<const char*>(context));
}

struct Reentrant {
    EventCallbackList* list;
};

// Edits the list from inside its own delivery: takes out itself and first, then adds second. A
// list of changer, first:A therefore becomes second:late, but only for the next call.
void changesListWhileCalled(void*, void* context)
{
    g_calls.push_back("changer");
    auto* list = static_cast<Reentrant*>(context)->list;
    list->removeLast(&changesListWhileCalled);
    list->removeLast(&first);
    list->append(&second, const_cast<char*>("late"));
}

} // namespace

TEST(EventCallbackListTest, OrderAndContexts)
{
    g_calls.clear();
    EventCallbackList list;
    list.append(&first, const_cast<char*>("A"));
    list.append(&second, const_cast<char*>("B"));
    list.append(&first, const_cast<char*>("C"));
    list.append(nullptr, nullptr); // not stored
    EXPECT_EQ(list.size(), 3u);
    list.call(nullptr);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"first:A", "second:B", "first:C"}));
}

TEST(EventCallbackListTest, RemoveLastTakesMostRecentWhateverTheContext)
{
    g_calls.clear();
    EventCallbackList list;
    list.append(&first, const_cast<char*>("A"));
    list.append(&first, const_cast<char*>("B"));
    // Removal matches the function alone and searches from the end, so the entry with B goes and A
    // stays.
    EXPECT_TRUE(list.removeLast(&first));
    EXPECT_FALSE(list.removeLast(&second));
    list.call(nullptr);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"first:A"}));
    list.clear();
    g_calls.clear();
    list.call(nullptr);
    EXPECT_TRUE(g_calls.empty());
}

TEST(EventCallbackListTest, ChangesDuringDeliveryTakeEffectNextTime)
{
    g_calls.clear();
    EventCallbackList list;
    Reentrant context{&list};
    list.append(&changesListWhileCalled, &context);
    list.append(&first, const_cast<char*>("A"));
    list.call(nullptr);
    // The walk in progress is unaffected...
    EXPECT_EQ(g_calls, (std::vector<std::string>{"changer", "first:A"}));
    g_calls.clear();
    // ...and the next one sees the changes.
    list.call(nullptr);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"second:late"}));
}

// ---- waiting for deliveries in progress ----

namespace {

// Handshake between test and callback: the callback sets inside, spins until the test sets
// release, then sets finished as its last act.
struct Gate {
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
};

void blocks(void*, void* context)
{
    auto* gate = static_cast<Gate*>(context);
    gate->inside.store(true);
    while (!gate->release.load()) {
        std::this_thread::yield();
    }
    gate->finished.store(true);
}

struct SelfWait {
    EventCallbackList* list = nullptr;
    int calls = 0;
};

void removesItselfAndWaits(void*, void* context)
{
    auto* self = static_cast<SelfWait*>(context);
    ++self->calls;
    self->list->removeLast(&removesItselfAndWaits);
    self->list->waitForDeliveries(); // its own delivery: returns at once
}

void throws(void*, void*)
{
    throw std::runtime_error("callback failed");
}

} // namespace

TEST(EventCallbackListTest, WaitReturnsOnlyAfterTheDeliveriesInProgressEnded)
{
    EventCallbackList list;
    list.waitForDeliveries(); // nothing delivered: at once

    Gate gate;
    list.append(&blocks, &gate);
    std::thread delivering([&] { list.call(nullptr); });
    // Removal must not start before the callback is running; otherwise the entry could vanish
    // undelivered and there would be nothing to wait for.
    ASSERT_TRUE(zirvotest::waitFor([&] { return gate.inside.load(); }));
    std::atomic<bool> waited{false};
    std::thread remover([&] {
        list.removeLast(&blocks);
        list.waitForDeliveries();
        waited.store(true);
        EXPECT_TRUE(gate.finished.load()); // the removed callback has returned
    });
    // An empty list while blocks is still spinning shows that removeLast itself does not wait;
    // only waitForDeliveries does.
    ASSERT_TRUE(zirvotest::waitFor([&] { return list.size() == 0; }));
    EXPECT_FALSE(waited.load()); // still inside the callback
    gate.release.store(true);
    remover.join();
    delivering.join();
    EXPECT_TRUE(waited.load());
}

TEST(EventCallbackListTest, WaitInsideItsOwnDeliveryOrAfterAThrowReturnsAtOnce)
{
    EventCallbackList list;
    SelfWait self{&list, 0};
    list.append(&removesItselfAndWaits, &self);
    list.call(nullptr);
    // Finds the list empty, since the callback removed itself during the first call, so the count
    // stays 1.
    list.call(nullptr);
    EXPECT_EQ(self.calls, 1);

    // A callback that throws still ends its delivery.
    list.append(&throws, nullptr);
    EXPECT_THROW(list.call(nullptr), std::runtime_error);
    // Waits on another thread, where the exemption for a thread's own delivery can't apply: a
    // delivery left open by the throw would make join hang.
    std::thread other([&] { list.waitForDeliveries(); });
    other.join();
}
