/*
 * Finds, checks and opens the directory that holds the service's sockets, then creates, probes and
 * removes socket files in it. open() must succeed before listen(), which refuses to work on a
 * closed directory. File operations go relative to the opened descriptor, while bind and connect,
 * which accept only a path, get one from address() that leads through that descriptor where
 * possible.
 */
#include "pipedir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace velmora {

// An empty variable counts as unset. An XDG_RUNTIME_DIR of /run/user/1000 gives
// /run/user/1000/zirvo, and the uid in the last fallback keeps users apart in the shared /tmp.
std::string resolvePipeDir(const std::string& fromCommandLine)
{
    if (!fromCommandLine.empty()) {
        return fromCommandLine;
    }
    if (const char* env = std::getenv("ZIRVO_PIPE_DIR"); env != nullptr && *env != '\0') {
        return env;
    }
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg != '\0') {
        return std::string(xdg) + "/zirvo";
    }
    return "/tmp/zirvo-" + std::to_string(::getuid());
}

bool preparePipeDir(const std::string& dir, std::string& error)
{
    // The local object closes its descriptor on return; the directory it may have created stays.
    PipeDir checked;
    return checked.open(dir, error);
}

namespace {

bool sameFile(const struct stat& a, const struct stat& b)
{
    // Inode numbers are unique only within one device, so both must match.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool trustedOwner(uid_t uid)
{
    return uid == ::geteuid() || uid == 0;
}

} // namespace

bool PipeDir::open(const std::string& dir, std::string& error)
{
    // Closing first means that a failed open leaves the object closed, not on the earlier
    // directory.
    close();
    if (dir.empty()) {
        error = "empty pipe directory";
        return false;
    }
    struct stat st { };
    if (::stat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            error = dir + ": " + std::strerror(errno);
            return false;
        }
        // Create the missing components one by one, each private.
        for (size_t pos = 1; pos <= dir.size(); ++pos) {
            // Starting at 1 skips the leading slash: "/a/b" yields "/a" and then "/a/b". EEXIST is
            // accepted because parents usually exist already.
            if (pos == dir.size() || dir[pos] == '/') {
                const std::string part = dir.substr(0, pos);
                if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
                    error = "cannot create " + part + ": " + std::strerror(errno);
                    return false;
                }
            }
        }
    }
    // A symbolic link on the way belongs to us or to root: another user
    // could point it elsewhere at any time.
    for (size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos == dir.size() || dir[pos] == '/') {
            const std::string part = dir.substr(0, pos);
            // A failing lstat is passed over here; the open below reports a path that cannot be
            // reached.
            if (::lstat(part.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && !trustedOwner(st.st_uid)) {
                error = part + " is a symbolic link owned by another user (uid " + std::to_string(st.st_uid) + ")";
                return false;
            }
        }
    }
    // From here on the opened directory is checked and used, whatever the
    // path names later.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = errno == ENOTDIR ? dir + " is not a directory" : dir + ": " + std::strerror(errno);
        return false;
    }
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = dir + " is not a directory";
        ::close(fd);
        return false;
    }
    // This is stricter than the rule for links: a directory owned by root is refused too, unless
    // the service itself runs as root.
    if (st.st_uid != ::geteuid()) {
        error = dir + " is owned by another user (uid " + std::to_string(st.st_uid) + ")";
        ::close(fd);
        return false;
    }
    // Mode 0755 passes, while 0775 is refused for its group write bit.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        error = dir + " is writable by group or others";
        ::close(fd);
        return false;
    }
    m_path = dir;
    m_fd = fd;
    struct stat viaProc { };
    // Tests once whether /proc leads back to the very directory just opened; without a mounted
    // /proc the stat fails and address() uses the plain path.
    m_throughFd = ::stat(("/proc/self/fd/" + std::to_string(fd)).c_str(), &viaProc) == 0 && sameFile(viaProc, st);
    return true;
}

void PipeDir::close()
{
    if (m_fd >= 0) {
        ::close(m_fd);
    }
    m_fd = -1;
    m_throughFd = false;
}

std::string PipeDir::address(const std::string& name) const
{
    if (m_throughFd) {
        std::string viaFd = "/proc/self/fd/" + std::to_string(m_fd) + "/" + name;
        // The comparison is strict to leave a byte for the terminating zero. This form also stays
        // short however long the directory's own path is.
        if (viaFd.size() < sizeof(sockaddr_un::sun_path)) {
            return viaFd;
        }
    }
    return m_path + "/" + name;
}

void PipeDir::remove(const std::string& name) const
{
    if (m_fd >= 0) {
        ::unlinkat(m_fd, name.c_str(), 0);
    }
}

namespace {

bool fillAddress(const std::string& path, sockaddr_un& addr)
{
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // A path as long as sun_path is refused, so the copy of size() + 1 bytes fits with its
    // terminating zero.
    if (path.size() >= sizeof addr.sun_path) {
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

} // namespace

int connectPipe(const std::string& path)
{
    sockaddr_un addr;
    if (!fillAddress(path, addr)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // close() may overwrite errno, and the caller needs the reason connect() gave.
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

int PipeDir::listen(const std::string& name, std::string& error) const
{
    const std::string path = m_path + "/" + name;
    if (m_fd < 0) {
        error = path + ": pipe directory not open";
        return -1;
    }
    const std::string bindPath = address(name);
    sockaddr_un addr;
    if (!fillAddress(bindPath, addr)) {
        error = path + ": path too long for a socket";
        return -1;
    }
    struct stat st { };
    if (bindPath.rfind("/proc/self/fd/", 0) != 0) {
        // Without /proc (or when that form is too long) the path is used: it
        // must still name the opened directory.
        struct stat opened { };
        if (::stat(m_path.c_str(), &st) != 0 || ::fstat(m_fd, &opened) != 0 || !sameFile(st, opened)) {
            error = m_path + " changed since it was checked";
            return -1;
        }
    }
    // Links are not followed, so a symbolic link of this name is reported as not being a socket,
    // even if it points to one.
    if (::fstatat(m_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = path + " exists and is not a socket";
            return -1;
        }
        // A successful connect proves that somebody is listening; the probe is closed at once
        // without sending anything.
        const int probe = connectPipe(bindPath);
        if (probe >= 0) {
            ::close(probe);
            error = path + " is in use by a running service";
            return -1;
        }
        ::unlinkat(m_fd, name.c_str(), 0); // stale: nobody listens any more
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
        error = path + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    ::fchmodat(m_fd, name.c_str(), 0600, 0);
    // The caller owns the descriptor. Closing it does not delete the socket file, which takes a
    // call to remove().
    return fd;
}

bool peerAllowed(int fd)
{
    // For a Unix socket the kernel supplies these credentials, recorded when the connection was
    // made, so the peer cannot simply claim another uid. If they cannot be read, the peer is
    // refused.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        return false;
    }
    return cred.uid == ::geteuid() || cred.uid == 0;
}

} // namespace velmora
