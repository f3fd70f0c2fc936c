#include <gtest/gtest.h>

#include <memory>

#include "eventobserver.h"

using zirvo::EventObserver;
using zirvo::EventObserverList;

namespace {

struct Counting : EventObserver {
    int calls = 0;
};

// Delivers one event to the list's observers.
void deliver(EventObserverList& list)
{
    list.notify([](EventObserver& observer) { ++static_cast<Counting&>(observer).calls; });
}

// A removed observer (a closed queue with its ring) is let go by the next
// delivery, also when it was the last one and the list is empty now; one
// still on the list stays.
TEST(EventObserverList, NextDeliveryReleasesRemovedObservers)
{
    for (const bool removeBoth : {false, true}) {
        SCOPED_TRACE(removeBoth ? "list emptied" : "one observer left");
        EventObserverList list;
        auto removed = std::make_shared<Counting>();
        auto kept = std::make_shared<Counting>();
        list.add(removed);
        list.add(kept);
        deliver(list);
        EXPECT_EQ(removed->calls, 1);

        const std::weak_ptr<Counting> gone = removed;
        ASSERT_TRUE(list.remove(removed.get()));
        if (removeBoth) {
            ASSERT_TRUE(list.remove(kept.get()));
        }
        removed.reset();
        deliver(list);
        EXPECT_TRUE(gone.expired());
        EXPECT_EQ(kept->calls, removeBoth ? 1 : 2);

        // An emptied list delivers again to observers added afterwards.
        if (removeBoth) {
            list.add(kept);
        }
        deliver(list);
        EXPECT_EQ(kept->calls, removeBoth ? 2 : 3);
    }
}

} // namespace
