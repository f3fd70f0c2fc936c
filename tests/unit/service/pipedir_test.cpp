// The pipe directory: which paths the service accepts, and sockets made
// through the opened directory. The tests run as root; "another user" is
// nobody (65534), given files with chown.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pipedir.h"
#include "testutil.h"

using namespace velmora;

namespace {

constexpr uid_t kNobody = 65534;

} // namespace

// One tree under a temporary base holds an entry for each verdict, and the table then asks for
// each path in turn. A refusal has to name its own reason, so a path turned down for the wrong
// cause still fails the test.
TEST(ServicePipeDir, AcceptsOnlyPathsNoOtherUserControls)
{
    zirvotest::TempPipeDir base;
    const std::string b = base.path();
    ASSERT_EQ(::mkdir((b + "/own").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((b + "/own/sub").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((b + "/other").c_str(), 0700), 0);
    ASSERT_EQ(::chown((b + "/other").c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::mkdir((b + "/shared").c_str(), 0770), 0);
    // mkdir applies the umask to its mode: under 022 the 0770 above becomes 0750, which has no
    // group write bit to refuse. chmod ignores the umask.
    ASSERT_EQ(::chmod((b + "/shared").c_str(), 0770), 0);
    // If open fails, close gets -1 and fails as well, so one assertion covers both calls.
    ASSERT_EQ(::close(::open((b + "/file").c_str(), O_CREAT | O_WRONLY, 0600)), 0);
    ASSERT_EQ(::symlink("own", (b + "/ourLink").c_str()), 0);
    ASSERT_EQ(::symlink("own", (b + "/foreignLink").c_str()), 0);
    // lchown changes the link itself. chown would follow it and give /own to nobody, which would
    // spoil the /own and /ourLink cases.
    ASSERT_EQ(::lchown((b + "/foreignLink").c_str(), kNobody, kNobody), 0);
    // The link belongs to the test's own user and only its target is foreign, so this case needs
    // the target's owner checked too.
    ASSERT_EQ(::symlink("other", (b + "/linkToOther").c_str()), 0);

    struct Case {
        const char* path;
        const char* refusal; // empty: accepted
    };
    // /new/sub has neither component yet and must be created. /foreignLink/sub leads to the
    // acceptable /own/sub, so its refusal can come only from the link on the way.
    const Case cases[] = {
        {"/own", ""},
        {"/new/sub", ""},
        {"/ourLink", ""},
        {"/other", "owned by another user"},
        {"/shared", "writable by group or others"},
        {"/file", "not a directory"},
        {"/foreignLink", "symbolic link owned by another user"},
        {"/foreignLink/sub", "symbolic link owned by another user"},
        {"/linkToOther", "owned by another user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string error;
        const bool accepted = preparePipeDir(b + c.path, error);
        if (*c.refusal == '\0') {
            EXPECT_TRUE(accepted) << error;
        } else {
            EXPECT_FALSE(accepted);
            EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
        }
    }
    struct stat st { };
    // The directory made for the /new/sub case must end up with mode 0700; the mask drops the file
    // type bits.
    ASSERT_EQ(::stat((b + "/new/sub").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(ServicePipeDir, SocketsGoIntoTheDirectoryThatWasChecked)
{
    zirvotest::TempPipeDir base;
    const std::string b = base.path();
    ASSERT_EQ(::mkdir((b + "/checked").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((b + "/elsewhere").c_str(), 0700), 0);
    ASSERT_EQ(::symlink("checked", (b + "/link").c_str()), 0);

    PipeDir dir;
    std::string error;
    ASSERT_TRUE(dir.open(b + "/link", error)) << error;
    // The link now points elsewhere; the opened directory is still used.
    ASSERT_EQ(::unlink((b + "/link").c_str()), 0);
    ASSERT_EQ(::symlink("elsewhere", (b + "/link").c_str()), 0);
    const int fd = dir.listen("sock", error);
    ASSERT_GE(fd, 0) << error;
    struct stat st { };
    EXPECT_EQ(::lstat((b + "/checked/sock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(::lstat((b + "/elsewhere/sock").c_str(), &st), 0);
    // Connecting shows that the socket is listening and not merely present under its name.
    const int client = connectPipe(b + "/checked/sock");
    EXPECT_GE(client, 0);
    ::close(client);

    // A second listener on the same name is refused while the first answers;
    // once it is gone the stale socket is replaced.
    EXPECT_LT(dir.listen("sock", error), 0);
    EXPECT_NE(error.find("in use"), std::string::npos) << error;
    ::close(fd);
    // Closing a Unix socket leaves its name in the directory, and a plain bind to that name would
    // fail, so listen has to clear the leftover first.
    const int again = dir.listen("sock", error);
    EXPECT_GE(again, 0) << error;
    ::close(again);
    // The listener is already closed here but its name remains; remove is what makes the lstat
    // below fail.
    dir.remove("sock");
    EXPECT_NE(::lstat((b + "/checked/sock").c_str(), &st), 0);
}
