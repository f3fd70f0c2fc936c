#pragma once

#include <string>
#include <string_view>

#include "kalvento/export.h"

namespace Kalvento {

// Where the pipes (AF_UNIX stream sockets) live: $ZIRVO_PIPE_DIR when set
// and not empty; otherwise $XDG_RUNTIME_DIR/zirvo when XDG_RUNTIME_DIR is
// set and not empty; otherwise /tmp/zirvo-<uid>.
KALVENTO_EXPORT std::string pipeDirectory();

// A pipe name is one path component: not empty, not "." or "..", no '/'
// and no NUL. Names come from the service and are never used as paths
// unless they pass this check.
KALVENTO_EXPORT bool isValidPipeName(std::string_view name);

// The socket path of pipe `name` in `directory`, or the empty string when
// the name is refused or the path does not fit sockaddr_un::sun_path
// (including its terminating NUL).
KALVENTO_EXPORT std::string pipePath(std::string_view directory, std::string_view name);
// The same in pipeDirectory().
KALVENTO_EXPORT std::string pipePath(std::string_view name);

// Whether the pipes in `directory` can be trusted to be the service's: the
// directory, every directory above it and every symbolic link met on the
// way to it belong to this process's user or to root, and none of those
// directories is writable by group or others unless it is sticky (as /tmp
// is). A directory that does not exist passes (its pipes fail to open
// anyway). On refusal `reason` (when given) says what was wrong.
KALVENTO_EXPORT bool isTrustedPipeDirectory(const std::string& directory, std::string* reason = nullptr);

} // namespace Kalvento
