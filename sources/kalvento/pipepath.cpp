#include "kalvento/pipepath.h"

#include <cstdlib>

#include <sys/un.h>
#include <unistd.h>

namespace Kalvento {

std::string pipeDirectory()
{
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
    if (path.find('\0') != std::string::npos || path.size() >= sizeof(sockaddr_un{}.sun_path)) {
        return std::string();
    }
    return path;
}

std::string pipePath(std::string_view name)
{
    return pipePath(pipeDirectory(), name);
}

} // namespace Kalvento
