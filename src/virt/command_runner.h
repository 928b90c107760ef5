#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// Starts programs directly, never through a shell, so that no text handed
// in as a program name or argument can start a second command.
namespace virt {

// The absolute path of an executable regular file named `name`: `name`
// itself when it is an absolute path, otherwise the first match in the
// absolute directories of PATH (relative and empty entries are skipped, so
// the working directory is never searched). No value when PATH is unset or
// nothing fits.
std::optional<std::string> findExecutable(const std::string& name);

// Runs `program` (an absolute path) with `args` as its argument vector
// (argv[0] is set to the program path), standard input from /dev/null and
// standard error inherited. Returns everything it wrote to standard output,
// or no value when it could not be started. Its exit status is not judged.
std::optional<std::string> runProgram(const std::string& program,
                                      const std::vector<std::string>& args);

// The same, bounded: a program that has not ended within `timeout`, or
// writes more than `limit` bytes, is killed and reaped, and gives no value.
std::optional<std::string> runProgram(const std::string& program, const std::vector<std::string>& args,
                                      std::chrono::milliseconds timeout, std::size_t limit);

} // namespace virt
