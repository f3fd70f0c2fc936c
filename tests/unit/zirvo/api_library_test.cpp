/*
 * Checks that the exported version number and text agree, 0x01060B00 being 1.6.11.
 */
#include <gtest/gtest.h>

#include "zirvo.h"

TEST(ApiLibrary, Versions)
{
    EXPECT_EQ(ZIRVO_getVersion(), 17173248u);
    EXPECT_EQ(ZIRVO_getVersion(), 0x01060B00u);
    EXPECT_STREQ(ZIRVO_getVersionString(), "1.6.11");
    EXPECT_EQ(ZIRVO_getErrorString(), nullptr);
}
