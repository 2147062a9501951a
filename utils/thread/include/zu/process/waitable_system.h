#pragma once

#include <string>

#include <boost/noncopyable.hpp>

#include "zu/process/process.h"
#include "zu_thread_export.h"

namespace zu {
namespace process {

// Runs a shell command with a time limit, all in the constructor. The
// command runs in a process group of its own; when the limit passes, the
// whole group (the shell and what it started) is killed and reaped.
class ZU_THREAD_EXPORT WaitableSystem : private boost::noncopyable {
public:
    // timeout in seconds. Above 0: waits up to that long; the return code is
    // the command's exit status (as exec() gives it), or kNoExitStatus when
    // it was killed at the limit. 0 or below: does not wait (kNoExitStatus),
    // and the command is left running and reaped when it ends. Either way,
    // when the limit is reached and a process name is given, every process
    // of that name whose command line holds the command text is killed,
    // 200 ms apart.
    // Priority Low runs it under "nice -n 19 ".
    WaitableSystem(const std::string& processName, const std::string& command, int timeout, Priority priority);
    WaitableSystem(const std::string& command, int timeout, Priority priority);
    virtual ~WaitableSystem();

    int getRetCode() const;
    const std::string& getProcessName() const { return processName_; }

private:
    ZU_THREAD_NO_EXPORT void run();
    ZU_THREAD_NO_EXPORT void killByName() const;

    int timeout_;
    std::string processName_;
    std::string command_;
    int retCode_ = kNoExitStatus;
    Priority priority_;
};

}  // namespace process
}  // namespace zu
