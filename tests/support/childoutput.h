#pragma once

// A child process started by a test whose output the test reads through a
// pipe: the service started for a test, a command whose reply is checked.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace zirvotest {

struct ChildWithOutput {
    pid_t pid = -1;
    int output = -1; // read end of the child's standard output; the caller closes it
};

// Starts args[0] with `args` (and this process's environment); its standard
// output, and its standard error too when `withStderr`, go to a pipe.
// Throws std::runtime_error when the pipe or the process cannot be made.
ChildWithOutput spawnWithOutput(const std::vector<std::string>& args, bool withStderr);

enum class OutputEnd {
    Done,     // `done` said the text is enough
    Closed,   // the child closed its output (it ended)
    TimedOut, // the deadline passed first
};

// Appends what the child writes to `text` until `done(text)` is true, the
// child closes its output, or `deadline` passes.
OutputEnd readOutput(int fd, std::string& text, std::chrono::steady_clock::time_point deadline,
                     const std::function<bool(const std::string&)>& done);

// Runs a shell command line; its standard output goes to `output`. True
// when it exited with status 0.
bool runShell(const std::string& command, std::string& output);

} // namespace zirvotest
