// The pipe socket, its reader thread and receive ring, against a real
// AF_UNIX peer in a private pipe directory.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <csignal>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "debugcapture.h"
#include "kalvento/localsocket.h"
#include "kalvento/pipepath.h"
#include "kalvento/pipereader.h"
#include "testutil.h"

using Kalvento::ByteArray;
using Kalvento::LocalSocket;
using Kalvento::PipeReader;
using Kalvento::ReceiveBuffer;
using zirvotest::waitFor;

namespace {

const std::string OpenFailed = "Kalvento::LocalSocket::connect:132 Invalide handle, faied to open file  - ";

int bound(const std::string& path)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ADD_FAILURE() << "bind " << path << ": " << std::strerror(errno);
    }
    return fd;
}

// A listening pipe in the test's directory; accepted connections are
// closed with the peer.
class Peer {
public:
    Peer(const zirvotest::TempPipeDir& dir, const std::string& name, int backlog = 8)
        : m_listener(bound(dir.pipe(name)))
    {
        EXPECT_EQ(::listen(m_listener, backlog), 0);
    }
    ~Peer()
    {
        closeClient();
        ::close(m_listener);
    }
    int listener() const { return m_listener; }
    // Takes the next connection (blocks until one is queued).
    int accept()
    {
        closeClient();
        m_client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        return m_client;
    }
    int client() const { return m_client; }
    void send(const std::string& bytes) const
    {
        ASSERT_EQ(::send(m_client, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    std::string receive(size_t count) const
    {
        std::string bytes(count, '\0');
        size_t got = 0;
        while (got < count) {
            ssize_t n = ::recv(m_client, bytes.data() + got, count - got, 0);
            if (n <= 0) {
                break;
            }
            got += static_cast<size_t>(n);
        }
        bytes.resize(got);
        return bytes;
    }
    void closeClient()
    {
        if (m_client >= 0) {
            ::close(m_client);
            m_client = -1;
        }
    }

private:
    int m_listener;
    int m_client = -1;
};

std::string text(const ByteArray& b)
{
    return std::string(b.constData(), static_cast<size_t>(b.size()));
}

std::string pattern(size_t count)
{
    std::string bytes(count, '\0');
    for (size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    }
    return bytes;
}

} // namespace

TEST(PipePath, DirectoryAndNames)
{
    zirvotest::TempPipeDir dir;
    EXPECT_EQ(Kalvento::pipeDirectory(), dir.path());
    EXPECT_EQ(Kalvento::pipePath("io.zirvo.P1S2.events"), dir.path() + "/io.zirvo.P1S2.events");

    ::setenv("ZIRVO_PIPE_DIR", "", 1);
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    ::setenv("XDG_RUNTIME_DIR", "/run/user/77", 1);
    EXPECT_EQ(Kalvento::pipeDirectory(), "/run/user/77/zirvo");
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(Kalvento::pipeDirectory(), "/tmp/zirvo-" + std::to_string(::getuid()));
    if (runtime != nullptr) {
        ::setenv("XDG_RUNTIME_DIR", runtime, 1);
    }

    for (const std::string& bad : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                                   std::string("../x"), std::string("a\0b", 3)}) {
        EXPECT_FALSE(Kalvento::isValidPipeName(bad)) << bad;
        EXPECT_EQ(Kalvento::pipePath("/d", bad), "");
    }
    EXPECT_TRUE(Kalvento::isValidPipeName("..x"));
    // The path with its NUL must fit sun_path (108 bytes).
    EXPECT_EQ(Kalvento::pipePath("/d", std::string(104, 'n')).size(), 107u);
    EXPECT_EQ(Kalvento::pipePath("/d", std::string(105, 'n')), "");
}

// Directories and links along the way to the pipes must be ours or root's,
// and none writable by others unless sticky. Tests run as root in CI: the
// foreign owner is "nobody".
TEST(PipePath, DirectoryOfAnotherUserIsNotTrusted)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give files to another user";
    }
    const uid_t nobody = 65534;
    zirvotest::TempPipeDir dir;
    const std::string base = dir.path();
    const auto makeDir = [&](const std::string& name, mode_t mode, uid_t owner) {
        const std::string path = base + "/" + name;
        EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        EXPECT_EQ(::chown(path.c_str(), owner, 0), 0);
        return path;
    };
    const auto makeLink = [&](const std::string& name, const std::string& target, uid_t owner) {
        const std::string path = base + "/" + name;
        EXPECT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
        EXPECT_EQ(::lchown(path.c_str(), owner, 0), 0);
        return path;
    };
    const std::string own = makeDir("own", 0700, 0);
    const std::string foreign = makeDir("foreign", 0700, nobody);
    const std::string open = makeDir("open", 0777, 0);
    const std::string sticky = makeDir("sticky", 01777, 0);
    const std::string groupWritable = makeDir("group", 0770, 0);
    EXPECT_EQ(::mkdir((foreign + "/inner").c_str(), 0700), 0); // ours, but below a foreign one

    const struct {
        std::string path;
        bool trusted;
    } cases[] = {
        {own, true},
        {sticky, true},
        {base + "/missing/zirvo", true}, // nothing there to trust or distrust
        {own + "/../own/./", true},
        {foreign, false},
        {foreign + "/inner", false},
        {open, false},
        {groupWritable, false},
        {makeLink("ownLinkToOwn", own, 0), true},
        {makeLink("relativeLink", "own", 0), true},
        {makeLink("foreignLinkToOwn", own, nobody), false},
        {makeLink("ownLinkToForeign", foreign, 0), false},
        {makeLink("linkThroughLink", "ownLinkToForeign/inner", 0), false},
        {makeLink("loop", "loop", 0), false},
    };
    for (const auto& c : cases) {
        std::string reason;
        EXPECT_EQ(Kalvento::isTrustedPipeDirectory(c.path, &reason), c.trusted) << c.path << ": " << reason;
        EXPECT_EQ(reason.empty(), c.trusted) << c.path;
    }

    // A listener in a foreign directory is never reached.
    const std::string name = "io.zirvo.indir";
    const int listener = bound(foreign + "/" + name);
    ASSERT_EQ(::listen(listener, 4), 0);
    ::setenv("ZIRVO_PIPE_DIR", foreign.c_str(), 1);
    {
        zirvotest::DebugCapture capture;
        LocalSocket socket;
        EXPECT_FALSE(socket.connect(name));
        EXPECT_EQ(socket.state(), LocalSocket::UnconnectedState);
        EXPECT_EQ(socket.connectError(), LocalSocket::UntrustedDirectory);
        EXPECT_TRUE(capture.contains("pipe directory " + foreign + " refused: " + foreign +
                                     " is owned by another user (uid 65534)"));
        EXPECT_TRUE(capture.contains(OpenFailed));
    }
    // The same listener through a directory of our own is reached.
    const std::string ownName = own + "/" + name;
    ::close(listener);
    const int ownListener = bound(ownName);
    ASSERT_EQ(::listen(ownListener, 4), 0);
    ::setenv("ZIRVO_PIPE_DIR", own.c_str(), 1);
    LocalSocket socket;
    EXPECT_TRUE(socket.connect(name));
    EXPECT_EQ(socket.connectError(), LocalSocket::NoConnectError);
    socket.disconnect();
    ::close(ownListener);
    ::setenv("ZIRVO_PIPE_DIR", base.c_str(), 1);
}

TEST(ReceiveBuffer, WrapsAroundInOrderAndNeverOverwrites)
{
    ReceiveBuffer ring(16);
    EXPECT_EQ(ring.write("0123456789", 10), 10);
    char out[32] = {};
    EXPECT_EQ(ring.read(out, 6), 6);
    EXPECT_EQ(std::string(out, 6), "012345");
    // Crosses the end of the storage and continues at its start.
    EXPECT_EQ(ring.write("abcdefghij", 10), 10);
    EXPECT_EQ(ring.available(), 14);
    // Full: only the room is taken, unread bytes stay intact.
    EXPECT_EQ(ring.write("XYZ", 3), 2);
    EXPECT_EQ(ring.room(), 0);
    EXPECT_EQ(ring.write("Q", 1), 0);
    EXPECT_EQ(ring.read(out, 32), 16);
    EXPECT_EQ(std::string(out, 16), "6789abcdefghijXY");
    EXPECT_EQ(ring.read(out, 32), 0);
    EXPECT_EQ(ring.read(nullptr, 4), 0);
    EXPECT_EQ(ring.write(nullptr, 4), 0);
}

TEST(ReceiveBuffer, InterruptEndsAWaitForRoom)
{
    ReceiveBuffer ring(4);
    ring.write("abcd", 4);
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = ring.waitForRoom() ? 1 : 0; });
    ring.interrupt();
    waiter.join();
    EXPECT_EQ(result.load(), 0);
    ring.resume();
    char out[2];
    ring.read(out, 2);
    EXPECT_TRUE(ring.waitForRoom());
}

TEST(PipeReader, FullRingSlowsThePeerWithoutLoss)
{
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const std::string sent = pattern(300000);
    PipeReader reader(4096);
    reader.setHandle(fds[0]);

    std::atomic<bool> writerDone{false};
    std::thread writer([&] {
        size_t off = 0;
        while (off < sent.size()) {
            ssize_t n = ::send(fds[1], sent.data() + off, std::min<size_t>(7000, sent.size() - off), MSG_NOSIGNAL);
            if (n <= 0) {
                break;
            }
            off += static_cast<size_t>(n);
        }
        writerDone = true;
    });

    // The ring fills up and stays full: the peer is held back, not dropped.
    ASSERT_TRUE(waitFor([&] { return reader.bytesAvailable() == 4096; }));
    EXPECT_FALSE(writerDone.load());

    std::string received;
    ASSERT_TRUE(waitFor([&] {
        ByteArray chunk = reader.read();
        received += text(chunk);
        return received.size() >= sent.size();
    }));
    EXPECT_TRUE(received == sent);
    writer.join();

    reader.stop();
    ::shutdown(fds[0], SHUT_RDWR);
    reader.join();
    ::close(fds[0]);
    ::close(fds[1]);
}

// What the pipe already holds when a chunk arrives is taken before the
// owner is called: a burst reaches it in one call, not one per chunk.
TEST(PipeReader, BurstAlreadyInThePipeReachesTheOwnerInOneCall)
{
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const std::string sent = pattern(8 * PipeReader::ChunkSize);
    ASSERT_EQ(::send(fds[1], sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));

    PipeReader reader;
    std::mutex lock;
    std::vector<int64_t> available; // bytes waiting at each call
    reader.registerReadyReadCallback(
        [&](void*) {
            std::lock_guard<std::mutex> guard(lock);
            available.push_back(reader.bytesAvailable());
        },
        nullptr);
    reader.setHandle(fds[0]);
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> guard(lock);
        return !available.empty();
    }));
    {
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_EQ(available, (std::vector<int64_t>{static_cast<int64_t>(sent.size())}));
    }
    EXPECT_TRUE(text(reader.read()) == sent);

    reader.stop();
    ::shutdown(fds[0], SHUT_RDWR);
    reader.join();
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(LocalSocket, MissingOrDeadPipeFailsAtOnce)
{
    zirvotest::TempPipeDir dir;
    zirvotest::DebugCapture capture;
    LocalSocket socket;
    EXPECT_FALSE(socket.connect("io.zirvo.none"));
    EXPECT_EQ(socket.state(), LocalSocket::UnconnectedState);
    EXPECT_EQ(socket.path(), "");
    EXPECT_EQ(socket.serverName(), "io.zirvo.none");
    EXPECT_TRUE(capture.contains(OpenFailed));

    // A socket file that nobody listens on (refused).
    int stale = bound(dir.pipe("io.zirvo.stale"));
    EXPECT_FALSE(socket.connect("io.zirvo.stale"));
    EXPECT_EQ(socket.state(), LocalSocket::UnconnectedState);
    ::close(stale);
}

TEST(LocalSocket, RefusesNamesThatAreNotPlainFileNames)
{
    zirvotest::TempPipeDir dir;
    // A real listener one level up must not be reachable through "../".
    Peer peer(dir, "target");
    const std::string sub = dir.pipe("sub");
    ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
    ::setenv("ZIRVO_PIPE_DIR", sub.c_str(), 1);

    for (const std::string& name : {std::string(), std::string("."), std::string(".."), std::string("../target"),
                                    std::string("target\0x", 8), std::string(200, 'n')}) {
        zirvotest::DebugCapture capture;
        LocalSocket socket;
        EXPECT_FALSE(socket.connect(name)) << name;
        EXPECT_EQ(socket.state(), LocalSocket::UnconnectedState);
        EXPECT_EQ(socket.path(), "");
        EXPECT_TRUE(capture.contains(OpenFailed));
    }
    ::setenv("ZIRVO_PIPE_DIR", dir.path().c_str(), 1);
    ::rmdir(sub.c_str());
}

TEST(LocalSocket, WriteAndReadBeforeConnect)
{
    LocalSocket socket;
    EXPECT_EQ(socket.write(ByteArray("ab", 2)), -1);
    EXPECT_EQ(socket.write("ab", 2), -1);
    EXPECT_TRUE(socket.read().isEmpty());
    char out[4];
    EXPECT_EQ(socket.read(out, 4), 0);
    socket.disconnect(); // harmless when never connected
    EXPECT_EQ(socket.state(), LocalSocket::UnconnectedState);
}

TEST(LocalSocket, ExchangesBytesAndJoinsChunks)
{
    zirvotest::TempPipeDir dir;
    Peer peer(dir, "io.zirvo.cmd");
    LocalSocket socket;
    std::atomic<int> readyCalls{0};
    int context = 0;
    socket.registerReadyReadCallback(
        [&](void* c) {
            EXPECT_EQ(c, &context);
            ++readyCalls;
        },
        &context);

    ASSERT_TRUE(socket.connect("io.zirvo.cmd"));
    EXPECT_EQ(socket.state(), LocalSocket::ConnectedState);
    EXPECT_EQ(socket.path(), dir.pipe("io.zirvo.cmd"));
    EXPECT_FALSE(socket.connect()); // already connected: left alone
    EXPECT_EQ(socket.state(), LocalSocket::ConnectedState);
    ASSERT_GE(peer.accept(), 0);

    ByteArray request("\x06\x00\x01\x00\x01\x00", 6);
    EXPECT_EQ(socket.write(request), 6);
    EXPECT_EQ(peer.receive(6), std::string("\x06\x00\x01\x00\x01\x00", 6));

    peer.send("first-");
    ASSERT_TRUE(waitFor([&] { return socket.bytesAvailable() == 6; }));
    peer.send("second");
    ASSERT_TRUE(waitFor([&] { return socket.bytesAvailable() == 12; }));
    EXPECT_EQ(text(socket.read()), "first-second");
    EXPECT_GE(readyCalls.load(), 2);
    EXPECT_TRUE(socket.read().isEmpty());

    // waitForReadyRead ends with the next arrival (one that comes before the
    // call does not count, so the peer keeps sending until the wait is over).
    std::atomic<bool> woken{false};
    std::thread later([&] {
        while (!woken.load()) {
            peer.send("x");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    EXPECT_TRUE(socket.waitForReadyRead(10000));
    woken = true;
    later.join();
    char out[8];
    EXPECT_GE(socket.read(out, 1), 1);
    EXPECT_EQ(out[0], 'x');
    // A last "x" may still be on its way through the reader thread: a marker
    // sent after it tells when everything has been taken.
    peer.send(".");
    bool marked = false;
    ASSERT_TRUE(waitFor([&] {
        int64_t n;
        while ((n = socket.read(out, sizeof out)) > 0) {
            marked = marked || std::memchr(out, '.', static_cast<size_t>(n)) != nullptr;
        }
        return marked;
    }));
    EXPECT_FALSE(socket.waitForReadyRead(10));

    socket.disconnect();
    EXPECT_EQ(socket.state(), LocalSocket::UnconnectedState);
    EXPECT_EQ(socket.write("a", 1), -1);
    EXPECT_FALSE(socket.reader()->isRunning());
}

TEST(LocalSocket, PeerCloseRunsTheCloseSequenceOnceAndAllowsReconnect)
{
    zirvotest::TempPipeDir dir;
    Peer peer(dir, "io.zirvo.ev");
    zirvotest::DebugCapture capture;
    LocalSocket socket;
    std::atomic<int> closed{0};
    socket.reader()->registerPipeClosedCallback([&](void*) { ++closed; }, nullptr);

    ASSERT_TRUE(socket.connect("io.zirvo.ev"));
    ASSERT_GE(peer.accept(), 0);
    peer.send("last words");
    peer.closeClient();

    ASSERT_TRUE(waitFor([&] { return socket.state() == LocalSocket::UnconnectedState && closed.load() == 1; }));
    ASSERT_TRUE(waitFor([&] { return !socket.reader()->isRunning(); }));
    EXPECT_EQ(closed.load(), 1);
    EXPECT_TRUE(capture.contains("Kalvento::PipeReader::readError:219 read error " + std::to_string(EPIPE) + "  - "));
    EXPECT_EQ(socket.write("a", 1), -1);
    EXPECT_EQ(text(socket.read()), "last words"); // bytes received before the close stay readable

    // The same socket connects again; the old reader thread was joined.
    ASSERT_TRUE(socket.connect());
    ASSERT_GE(peer.accept(), 0);
    EXPECT_EQ(socket.write("again", 5), 5);
    EXPECT_EQ(peer.receive(5), "again");
    peer.send("back");
    ASSERT_TRUE(waitFor([&] { return socket.bytesAvailable() == 4; }));
    EXPECT_EQ(text(socket.read()), "back");
    socket.disconnect();
    EXPECT_EQ(closed.load(), 1); // an own disconnect is not a pipe close
}

TEST(LocalSocket, DisconnectFromTheReaderThreadAndWithAFullRing)
{
    zirvotest::TempPipeDir dir;
    Peer peer(dir, "io.zirvo.p");

    {
        // Closing from a ready-read callback (the reader thread itself).
        LocalSocket socket;
        socket.registerReadyReadCallback([&](void*) { socket.disconnect(); }, nullptr);
        ASSERT_TRUE(socket.connect("io.zirvo.p"));
        ASSERT_GE(peer.accept(), 0);
        peer.send("bye");
        ASSERT_TRUE(waitFor([&] { return socket.state() == LocalSocket::UnconnectedState; }));
    }

    // The reader waits for room in a full ring; a disconnect still ends it.
    LocalSocket socket;
    ASSERT_TRUE(socket.connect("io.zirvo.p"));
    ASSERT_GE(peer.accept(), 0);
    const int client = peer.client();
    std::thread flood([client] {
        const std::string block(65536, 'f');
        while (::send(client, block.data(), block.size(), MSG_NOSIGNAL) > 0) {
        }
    });
    ASSERT_TRUE(waitFor([&] { return socket.bytesAvailable() == ReceiveBuffer::DefaultCapacity; }));
    socket.disconnect();
    EXPECT_EQ(socket.state(), LocalSocket::UnconnectedState);
    ::shutdown(client, SHUT_RDWR); // ends the flood
    flood.join();
}

TEST(LocalSocket, BusyPipeIsWaitedFor)
{
    zirvotest::TempPipeDir dir;
    // Backlog 0: one queued connection makes the listener busy.
    Peer peer(dir, "io.zirvo.busy", 0);
    int blocker = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, dir.pipe("io.zirvo.busy").c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    LocalSocket socket;
    std::atomic<int> result{-1};
    std::thread connector([&] { result = socket.connect("io.zirvo.busy") ? 1 : 0; });
    ASSERT_TRUE(waitFor([&] { return socket.state() != LocalSocket::UnconnectedState || result.load() != -1; }));
    // Free the queue while the connect is (most likely) retrying.
    int first = ::accept(peer.listener(), nullptr, nullptr);
    connector.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(socket.state(), LocalSocket::ConnectedState);
    socket.disconnect();
    ::close(first);
    ::close(blocker);
}

TEST(LocalSocket, PeerOfAnotherUserCountsAsMissing)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a listener as another user";
    }
    zirvotest::TempPipeDir dir;
    // The peer's credentials are those of the process that called listen().
    const int listener = bound(dir.pipe("io.zirvo.other"));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::listen(listener, 4) != 0) {
            ::_exit(1);
        }
        char c = 'r';
        (void)!::write(ready[1], &c, 1);
        ::pause();
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    zirvotest::DebugCapture capture;
    LocalSocket socket;
    EXPECT_FALSE(socket.connect("io.zirvo.other"));
    EXPECT_EQ(socket.state(), LocalSocket::UnconnectedState);
    EXPECT_TRUE(capture.contains(OpenFailed));
    // The reason is told apart from a missing pipe.
    EXPECT_EQ(socket.connectError(), LocalSocket::ServiceOfOtherUser);
    EXPECT_TRUE(capture.contains("a service of another user answered at " + dir.pipe("io.zirvo.other") +
                                 " (uid 65534)"));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(listener);
    ::close(ready[0]);
    ::close(ready[1]);
}

// ---- reading on the claiming thread ----

TEST(LocalSocket, ClaimingThreadReadsThePipeItselfInOrder)
{
    zirvotest::TempPipeDir dir;
    Peer peer(dir, "io.zirvo.own");
    LocalSocket socket;
    socket.allowDirectReads();
    std::atomic<int> readyCalls{0};
    socket.registerReadyReadCallback([&](void*) { ++readyCalls; }, nullptr);
    ASSERT_TRUE(socket.connect("io.zirvo.own"));
    ASSERT_GE(peer.accept(), 0);

    peer.send("early-"); // before the claim: the reader thread takes it
    ASSERT_TRUE(waitFor([&] { return socket.bytesAvailable() == 6; }));
    const int callsBeforeClaim = readyCalls.load();
    socket.claimReading();
    peer.send("answer+next");

    // What the reader buffered comes first, then the pipe, never past the
    // count asked for.
    std::string got;
    char out[32];
    while (got.size() < 12) {
        const int64_t n = socket.readDirect(out, static_cast<int64_t>(12 - got.size()), 10000);
        ASSERT_GT(n, 0);
        got.append(out, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, "early-answer");
    EXPECT_EQ(text(socket.readAllDirect()), "+next");
    EXPECT_EQ(socket.readDirect(out, sizeof out, 20), 0); // nothing more within the time
    peer.send("unread");
    EXPECT_EQ(readyCalls.load(), callsBeforeClaim); // the reader thread took nothing while claimed
    EXPECT_EQ(socket.bytesAvailable(), 0);

    // Released: the reader thread takes what waits and what follows.
    socket.releaseReading();
    peer.send("-late");
    ASSERT_TRUE(waitFor([&] { return socket.bytesAvailable() == 11; }));
    EXPECT_EQ(text(socket.read()), "unread-late");
    socket.disconnect();
}

TEST(LocalSocket, PeerLeavingDuringAClaimIsReportedOnceReleased)
{
    zirvotest::TempPipeDir dir;
    Peer peer(dir, "io.zirvo.own");
    zirvotest::DebugCapture capture;
    LocalSocket socket;
    socket.allowDirectReads();
    std::atomic<int> closed{0};
    socket.reader()->registerPipeClosedCallback([&](void*) { ++closed; }, nullptr);
    ASSERT_TRUE(socket.connect("io.zirvo.own"));
    ASSERT_GE(peer.accept(), 0);

    socket.claimReading();
    peer.send("last");
    peer.closeClient();
    char out[8];
    ASSERT_EQ(socket.readDirect(out, sizeof out, 10000), 4);
    EXPECT_EQ(std::string(out, 4), "last");
    EXPECT_EQ(socket.readDirect(out, sizeof out, 10000), -1); // at once: the pipe is gone
    // The close is left to the reader thread, after the claim.
    EXPECT_EQ(socket.state(), LocalSocket::ConnectedState);
    EXPECT_EQ(closed.load(), 0);
    socket.releaseReading();
    ASSERT_TRUE(waitFor([&] { return socket.state() == LocalSocket::UnconnectedState && closed.load() == 1; }));
    EXPECT_TRUE(capture.contains("Kalvento::PipeReader::readError:219 read error " + std::to_string(EPIPE) + "  - "));

    // A claim spans reconnection; a disconnect ends a wait for the pipe.
    socket.claimReading();
    ASSERT_TRUE(socket.connect());
    ASSERT_GE(peer.accept(), 0);
    peer.send("x");
    ASSERT_EQ(socket.readDirect(out, sizeof out, 10000), 1);
    std::atomic<int64_t> waited{0};
    std::thread waiter([&] { waited = socket.readDirect(out, sizeof out, 60000); });
    socket.disconnect();
    waiter.join();
    EXPECT_EQ(waited.load(), -1);
    EXPECT_EQ(socket.state(), LocalSocket::UnconnectedState);
    EXPECT_EQ(closed.load(), 1); // an own disconnect is not a pipe close
    socket.releaseReading();
}
