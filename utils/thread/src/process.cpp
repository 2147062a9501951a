#include "zu/process/process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace zu {
namespace process {

int exec(const char* command) {
    // Only asks whether a shell exists; the answer is taken as any status
    // is (0 with the C library's answer of 1 where there is one).
    if (!command) return (std::system(nullptr) >> 8) & 0xFF;
    const int status = std::system(command);
    if (status == -1) return 255;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Not a success: the status byte of a killed command is 0.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 255;
}

std::string searchPath(const boost::filesystem::path& name, const std::vector<boost::filesystem::path>& dirs) {
    for (const auto& dir : dirs) {
        const std::string candidate = (dir / name).string();
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::string();
}

}  // namespace process
}  // namespace zu
