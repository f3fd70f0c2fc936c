/*
 * Pins down the exact text of the lines written through ZXMessageLogger and ZX_DEBUG, and when
 * they reach standard error. The formatting tests install a DebugCapture before they log and
 * compare whole lines, thread id included. The last test has no capture, so its output depends on
 * the environment alone.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <unistd.h>

#include "debugcapture.h"
#include "kalvento/zxmessagelogger.h"

namespace {

// The end of a line logged by the calling thread. Each streamed value already leaves a blank
// behind it, so a finished line shows two blanks before the dash.
std::string tail()
{
    return " - " + std::to_string(::gettid()) + "\n";
}

} // namespace

TEST(ZXMessageLogger, LineFormat)
{
    zirvotest::DebugCapture capture;
    ZXMessageLogger("bytearray", 242, "Kalvento::ByteArray::append").debug() << "realloc fail!";
    ZXMessageLogger("f", 7, "Fn").warning() << "code" << 32 << std::string("s") << -1LL << 5u;
    {
        // Nothing is streamed, yet a line holding only the place is still written when the object
        // goes.
        ZXDebug nothing = ZXMessageLogger("f", 9, "Empty").debug();
    }
    {
        // Copies of one line write it once, when the last one goes.
        ZXDebug first = ZXMessageLogger("f", 3, "Shared").debug();
        ZXDebug second = first;
        first << "a";
        second << "b";
    }
    ZX_DEBUG("src", 11, "Macro") << "m";

    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "Kalvento::ByteArray::append:242 realloc fail!  - " + std::to_string(::gettid()) + "\n");
    EXPECT_EQ(lines[1], "Fn:7 code 32 s -1 5 " + tail());
    EXPECT_EQ(lines[2], "Empty:9 " + tail());
    EXPECT_EQ(lines[3], "Shared:3 a b " + tail());
    EXPECT_EQ(lines[4], "Macro:11 m " + tail());
}

TEST(ZXMessageLogger, FormattedLinesStartWithTheFileName)
{
    zirvotest::DebugCapture capture;
    ZXMessageLogger logger("file.cpp", 12, "Fn");
    logger.debugf("%s=%d", "x", 4);
    logger.debugf("%s", "");
    logger.debugf("%s", std::string(3000, 'a').c_str()) << "after";

    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "file.cpp:12 x=4 " + tail());
    EXPECT_EQ(lines[1], "file.cpp:12 " + tail()); // no extra blank for an empty text
    // Of the 3000 characters 1023 are kept, and what is streamed afterwards still follows the cut
    // text.
    EXPECT_EQ(lines[2], "file.cpp:12 " + std::string(1023, 'a') + " after " + tail());
}

TEST(ZXMessageLogger, AssignmentCopiesThePlace)
{
    zirvotest::DebugCapture capture;
    ZXMessageLogger a("a", 1, "A");
    ZXMessageLogger b("b", 2, "B");
    a = b;
    // The unused result is destroyed at the end of this statement, which writes the line.
    a.debug();
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0], "B:2 " + tail());
}

// Without a sink, lines reach standard error only when ZIRVO_DEBUG is set to
// something other than "" or "0". Each case runs in a fresh process, since
// the setting is read once.
TEST(ZXMessageLoggerDeathTest, EnvironmentSwitchesStandardError)
{
    // This style starts the test program anew for the child, so a setting already read in this
    // process is not inherited.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* value;
        bool written;
    };
    for (const Case& c : {Case{"1", true}, Case{"yes", true}, Case{"0", false}, Case{"", false}, Case{nullptr, false}}) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
        // The exit code carries what debugEnabled() says and the pattern checks the output, so the
        // two must agree. For the silent cases "^$" demands that nothing at all was written.
        EXPECT_EXIT(
            {
                if (c.value != nullptr) {
                    ::setenv("ZIRVO_DEBUG", c.value, 1);
                } else {
                    ::unsetenv("ZIRVO_DEBUG");
                }
                ZX_DEBUG("s", 5, "Probe") << "hello";
                std::_Exit(Kalvento::debugEnabled() ? 0 : 1);
            },
            ::testing::ExitedWithCode(c.written ? 0 : 1), c.written ? "^Probe:5 hello  - [0-9]+\n$" : "^$");
    }
}
