/*
 * Works out where a named pipe's Unix socket lives, and checks the directories and links that lead
 * to it. The path functions combine a directory taken from the environment with a pipe name and
 * return an empty string when no usable path results. The directory check walks a path from the
 * root, one component at a time, and looks at ownership and write permission. Building a path does
 * not run that check, so a caller that needs both must call both.
 */
#include "kalvento/pipepath.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace Kalvento {

std::string pipeDirectory()
{
    // A variable that is set but empty counts as unset, so the search falls through to the next
    // choice.
    const char* dir = std::getenv("ZIRVO_PIPE_DIR");
    if (dir != nullptr && dir[0] != '\0') {
        return dir;
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] != '\0') {
        return std::string(runtime) + "/zirvo";
    }
    return "/tmp/zirvo-" + std::to_string(static_cast<unsigned long>(::getuid()));
}

bool isValidPipeName(std::string_view name)
{
    if (name.empty() || name == "." || name == "..") {
        return false;
    }
    // A slash would lead into another directory, and a NUL would cut the path short in the system
    // calls.
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::string pipePath(std::string_view directory, std::string_view name)
{
    if (!isValidPipeName(name)) {
        return std::string();
    }
    std::string path;
    path.reserve(directory.size() + 1 + name.size());
    path.append(directory);
    path.push_back('/');
    path.append(name);
    // The name is already free of NULs, but the directory may hold one. Using >= keeps a byte for
    // the terminator: with a 108-byte sun_path, 107 characters pass and 108 give an empty result
    // instead of a truncated path.
    if (path.find('\0') != std::string::npos || path.size() >= sizeof(sockaddr_un{}.sun_path)) {
        return std::string();
    }
    return path;
}

std::string pipePath(std::string_view name)
{
    return pipePath(pipeDirectory(), name);
}

namespace {

// At most this many symbolic links are followed (as the kernel does).
constexpr int MaxLinks = 40;

bool refuse(std::string* reason, const std::string& text)
{
    if (reason != nullptr) {
        *reason = text;
    }
    return false;
}

// Pushes the components of `path` so that the first one is popped first.
void pushComponents(std::vector<std::string>& pending, const std::string& path)
{
    std::vector<std::string> parts;
    size_t begin = 0;
    while (begin <= path.size()) {
        // With no further slash, end becomes the size and the loop stops after this part. Empty
        // parts are dropped: "/a//b" gives "a" and "b".
        const size_t end = std::min(path.find('/', begin), path.size());
        if (end > begin) {
            parts.push_back(path.substr(begin, end - begin));
        }
        begin = end + 1;
    }
    // Entries already pending stay below the new ones, so a link's target is walked before the
    // rest of the path.
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
}

// Checks one directory met on the way (not a link).
bool trustedDirectory(const std::string& path, const struct stat& st, std::string* reason)
{
    if (!S_ISDIR(st.st_mode)) {
        return refuse(reason, path + " is not a directory");
    }
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        return refuse(reason, path + " is owned by another user (uid " + std::to_string(st.st_uid) + ")");
    }
    // In a sticky directory others cannot rename or remove entries they do not own: mode 1777
    // passes, 0777 and 0775 do not.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
        return refuse(reason, path + " is writable by others and not sticky");
    }
    return true;
}

} // namespace

bool isTrustedPipeDirectory(const std::string& directory, std::string* reason)
{
    if (directory.empty()) {
        return refuse(reason, "no pipe directory");
    }
    std::vector<std::string> pending;
    if (directory[0] != '/') {
        char* cwd = ::getcwd(nullptr, 0);
        if (cwd == nullptr) {
            return refuse(reason, std::string("cannot tell the working directory: ") + std::strerror(errno));
        }
        // Pushed before the working directory, so that it is popped after it.
        pushComponents(pending, directory);
        pushComponents(pending, cwd);
        std::free(cwd);
    } else {
        pushComponents(pending, directory);
    }

    // Walk from the root with lstat, following links by hand so that each
    // link and each directory it leads through is checked, not only the
    // place it ends.
    struct stat st { };
    if (::lstat("/", &st) != 0 || !trustedDirectory("/", st, reason)) {
        return false;
    }
    std::string current; // the directory reached so far, without links; "" is the root
    int links = 0;
    while (!pending.empty()) {
        const std::string component = std::move(pending.back());
        pending.pop_back();
        if (component.empty() || component == ".") {
            continue;
        }
        if (component == "..") {
            // At the root rfind finds nothing and the empty string stays empty. Links are already
            // resolved, so "/a/b" becomes its real parent "/a", which was checked on the way down.
            current.erase(std::min(current.rfind('/'), current.size()));
            continue;
        }
        const std::string next = current + "/" + component;
        if (::lstat(next.c_str(), &st) != 0) {
            if (errno == ENOENT) {
                return true; // nothing there: no pipe to open either
            }
            return refuse(reason, next + ": " + std::strerror(errno));
        }
        if (S_ISLNK(st.st_mode)) {
            if (st.st_uid != ::geteuid() && st.st_uid != 0) {
                return refuse(reason, "the link " + next + " is owned by another user (uid " + std::to_string(st.st_uid) + ")");
            }
            // This also ends a cycle of links: the 41st is refused.
            if (++links > MaxLinks) {
                return refuse(reason, "too many symbolic links in " + directory);
            }
            // readlink truncates silently, so a completely filled buffer means the target may be
            // cut. The extra byte lets a target of the reported size fit; a reported size of 0
            // gives 256 bytes.
            std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
            const ssize_t length = ::readlink(next.c_str(), target.data(), target.size());
            if (length < 0 || static_cast<size_t>(length) >= target.size()) {
                return refuse(reason, "cannot read the link " + next);
            }
            target.resize(static_cast<size_t>(length));
            // A relative target continues from current, which still names the directory holding
            // the link.
            if (!target.empty() && target[0] == '/') {
                current.clear();
            }
            pushComponents(pending, target);
            continue;
        }
        if (!trustedDirectory(next, st, reason)) {
            return false;
        }
        current = next;
    }
    return true;
}

} // namespace Kalvento
