#pragma once

// The pipe directory and the listening sockets in it.

#include <string>

namespace velmora {

constexpr const char* kPipePrefix = "io.zirvo.";
constexpr const char* kMasterPipe = "io.zirvo.muxdll.service";
constexpr const char* kMasterEventsPipe = "io.zirvo.muxdll.service.events";
constexpr const char* kControlPipe = "velmora.control";

// --pipe-dir, else ZIRVO_PIPE_DIR (when set and not empty), else
// $XDG_RUNTIME_DIR/zirvo, else /tmp/zirvo-<uid>.
std::string resolvePipeDir(const std::string& fromCommandLine);

// The pipe directory, opened once and checked on the opened descriptor.
// Sockets are created, probed and removed through that descriptor, so a path
// changed after the check (a symbolic link pointed elsewhere) cannot move
// them into another directory.
class PipeDir {
public:
    PipeDir() = default;
    ~PipeDir() { close(); }
    PipeDir(const PipeDir&) = delete;
    PipeDir& operator=(const PipeDir&) = delete;

    // Creates the directory (and missing parents) with mode 0700 when it
    // does not exist, then opens it. Refuses a path that names a symbolic
    // link owned by another user than ours or root, a path that is not a
    // directory, a directory owned by another user, or one that group or
    // others may write.
    bool open(const std::string& path, std::string& error);
    void close();
    const std::string& path() const { return m_path; }

    // Listens (non-blocking, close-on-exec) on `name` in the directory. A
    // socket file of that name that nobody answers is stale and removed; one
    // that answers belongs to a running service and is an error, as is any
    // other file of that name.
    int listen(const std::string& name, std::string& error) const;
    // Removes `name` from the directory.
    void remove(const std::string& name) const;

private:
    // The path of `name` for bind and connect: through the opened descriptor
    // where /proc shows it (and the socket path limit allows), else the
    // checked path.
    std::string address(const std::string& name) const;

    std::string m_path;
    int m_fd = -1;
    bool m_throughFd = false;
};

// Checks (and creates) the directory as PipeDir::open does, without keeping
// it open.
bool preparePipeDir(const std::string& dir, std::string& error);

// The connected peer runs under our user id or as root.
bool peerAllowed(int fd);

// Connects to dir/name (blocking); -1 on failure.
int connectPipe(const std::string& path);

} // namespace velmora
