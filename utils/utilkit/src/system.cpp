#include "zu/utilkit/system.h"

#include <cstdlib>

namespace zu {
namespace utilkit {

namespace {

std::mutex& runnerMutex() {
    static std::mutex mutex;
    return mutex;
}

System::Runner& currentRunner() {
    static System::Runner runner;
    return runner;
}

}  // namespace

int System::runShell(const std::string& command) {
    return std::system(command.c_str());
}

int System::exec(const std::string& command) {
    Runner runner;
    {
        std::lock_guard<std::mutex> lock(runnerMutex());
        runner = currentRunner();
    }
    // Called outside the lock: a command may take long, and a runner may
    // itself call exec().
    if (!runner) return runShell(command);
    return runner(command);
}

System::Runner System::setRunner(Runner runner) {
    std::lock_guard<std::mutex> lock(runnerMutex());
    Runner previous = std::move(currentRunner());
    currentRunner() = std::move(runner);
    return previous;
}

}  // namespace utilkit
}  // namespace zu
