#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>

namespace zu {
namespace process {

// waitpid, taken up again when a signal interrupts it.
inline pid_t waitFor(pid_t pid, int& status, int options) {
    pid_t r;
    do {
        r = ::waitpid(pid, &status, options);
    } while (r < 0 && errno == EINTR);
    return r;
}

}  // namespace process
}  // namespace zu
