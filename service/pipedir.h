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

// Creates the directory (and missing parents) with mode 0700 when it does not
// exist. Refuses a path that is not a directory, a directory owned by another
// user, or one that group or others may write.
bool preparePipeDir(const std::string& dir, std::string& error);

// Listens (non-blocking, close-on-exec) on dir/name. A socket file of that
// name that nobody answers is stale and removed; one that answers belongs to
// a running service and is an error, as is any other file of that name.
int listenPipe(const std::string& dir, const std::string& name, std::string& error);

// The connected peer runs under our user id or as root.
bool peerAllowed(int fd);

// Connects to dir/name (blocking); -1 on failure.
int connectPipe(const std::string& path);

} // namespace velmora
