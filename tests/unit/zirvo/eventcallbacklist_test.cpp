#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "eventcallbacklist.h"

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
