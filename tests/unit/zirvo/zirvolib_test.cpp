/*
 * Checks the store for the last error code and text, both on separate ZirvoLib objects and through
 * the exported functions, which read the process-wide instance that storeError writes to.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "zirvo.h"
#include "zirvolib.h"

using zirvo::ZirvoLib;

TEST(ZirvoLib, FreshStateIsEmpty)
{
    ZirvoLib fresh; // not the process instance
    EXPECT_EQ(fresh.lastError(), 0);
    EXPECT_STREQ(fresh.lastErrorText(), "");
}

TEST(ZirvoLib, StoresCodeAndTextAndCodeOnlyKeepsTheText)
{
    ZirvoLib state;
    EXPECT_EQ(state.setError(6, "ZirvoCore::getDeviceCount : comm fail with service."), 6);
    EXPECT_EQ(state.lastError(), 6);
    state.setErrorCode(7);
    EXPECT_EQ(state.lastError(), 7);
    EXPECT_STREQ(state.lastErrorText(), "ZirvoCore::getDeviceCount : comm fail with service.");
}

TEST(ZirvoLib, StoreErrorReachesTheExportedReaders)
{
    EXPECT_EQ(zirvo::storeError(1, "ZIRVO_getDeviceList", " : size can't be null."), 1);
    EXPECT_EQ(ZIRVO_getLastError(), 1);
    EXPECT_STREQ(ZIRVO_getLastErrorString(), "ZIRVO_getDeviceList : size can't be null.");
    ZirvoLib::instance()->setErrorCode(7);
    EXPECT_EQ(ZIRVO_getLastError(), 7);
    EXPECT_STREQ(ZIRVO_getLastErrorString(), "ZIRVO_getDeviceList : size can't be null.");
    // Returns null even while an error is stored, so callers must not print its result unchecked.
    EXPECT_EQ(ZIRVO_getErrorString(), nullptr);
}

// Four threads each store their own code with a matching text. After the joins any thread may have
// been last, but the pair must agree: code 3 goes with "op3 : x". Storing code and text in
// separate steps could mix two threads' values.
TEST(ZirvoLib, ConcurrentStoresKeepCodeAndTextPaired)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                zirvo::storeError(t + 1, ("op" + std::to_string(t + 1)).c_str(), " : x");
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    const int32_t code = ZIRVO_getLastError();
    EXPECT_EQ(std::string(ZIRVO_getLastErrorString()), "op" + std::to_string(code) + " : x");
}
