/*
 * Chooses and checks the directory for the service's Unix sockets, and opens the listening and
 * connecting ends in it. listenPipe expects the directory to exist, so resolvePipeDir and
 * preparePipeDir come first. It calls connectPipe to learn whether an existing socket file is
 * still answered. connectPipe reports the cause of a failure in errno, while preparePipeDir and
 * listenPipe fill in an error text.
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
    // The user id keeps the directories of different users apart in the shared /tmp.
    return "/tmp/zirvo-" + std::to_string(::getuid());
}

bool preparePipeDir(const std::string& dir, std::string& error)
{
    if (dir.empty()) {
        error = "empty pipe directory";
        return false;
    }
    struct stat st {};
    // stat follows symbolic links, so the checks below apply to the directory a link leads to.
    if (::stat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            error = dir + ": " + std::strerror(errno);
            return false;
        }
        // Create the missing components one by one, each private.
        for (size_t pos = 1; pos <= dir.size(); ++pos) {
            // For /a/b the prefixes are /a and /a/b; starting at 1 skips the root slash. EEXIST is
            // accepted because the upper components usually exist already.
            if (pos == dir.size() || dir[pos] == '/') {
                const std::string part = dir.substr(0, pos);
                if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
                    error = "cannot create " + part + ": " + std::strerror(errno);
                    return false;
                }
            }
        }
        // Looked up again because mkdir may have found something already there. The type, owner
        // and mode checks then judge what really exists.
        if (::stat(dir.c_str(), &st) != 0) {
            error = dir + ": " + std::strerror(errno);
            return false;
        }
    }
    if (!S_ISDIR(st.st_mode)) {
        error = dir + " is not a directory";
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        error = dir + " is owned by another user (uid " + std::to_string(st.st_uid) + ")";
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        error = dir + " is writable by group or others";
        return false;
    }
    return true;
}

namespace {

bool fillAddress(const std::string& path, sockaddr_un& addr)
{
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // An equal length is refused too, as the terminating NUL needs a place: sun_path has 108 bytes
    // on Linux, so 107 characters are the longest path.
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
        // close may change errno, and callers read it for the reason of the failed connect.
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

int listenPipe(const std::string& dir, const std::string& name, std::string& error)
{
    const std::string path = dir + "/" + name;
    sockaddr_un addr;
    if (!fillAddress(path, addr)) {
        error = path + ": path too long for a socket";
        return -1;
    }
    struct stat st {};
    // lstat does not follow links, so a symbolic link at this path is reported as no socket and is
    // left in place.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = path + " exists and is not a socket";
            return -1;
        }
        const int probe = connectPipe(path);
        if (probe >= 0) {
            ::close(probe);
            error = path + " is in use by a running service";
            return -1;
        }
        ::unlink(path.c_str()); // stale: nobody listens any more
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
    ::chmod(path.c_str(), 0600);
    return fd;
}

bool peerAllowed(int fd)
{
    // The kernel recorded these credentials when the connection was made; the peer does not send
    // them itself. If they cannot be read, the peer is refused.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        return false;
    }
    return cred.uid == ::geteuid() || cred.uid == 0;
}

} // namespace velmora
