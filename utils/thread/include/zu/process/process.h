#pragma once
// Running other programs: shell commands with their exit status, and the
// search for an executable in a list of folders.

#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "zu_thread_export.h"

namespace zu {
namespace process {

// Stands for a missing exit status: a command that timed out, a child that
// could not be waited for or was killed, a program that could not run.
constexpr int kNoExitStatus = 71;

enum class Priority { Low = 0, Normal = 1, Unavailable = 2 };

// Runs the command through the system shell and waits: its exit status;
// 128 + the signal number for a command killed by a signal; 255 when the
// shell cannot be run. A null command asks whether a shell exists: bits 8
// to 15 of what system(NULL) answers (0 where a shell exists).
ZU_THREAD_EXPORT int exec(const char* command);

// The first folder's path joined with name that is executable; "" when none is.
ZU_THREAD_EXPORT std::string searchPath(const boost::filesystem::path& name,
                                        const std::vector<boost::filesystem::path>& dirs);

}  // namespace process
}  // namespace zu
