#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/noncopyable.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "zu/process/process.h"
#include "zu/process/process_pipes.h"
#include "zu_thread_export.h"

namespace boost {
namespace asio {
class io_context;
}
}  // namespace boost

namespace zu {
namespace process {

// A program started directly (fork and execv, no shell, no PATH search) with
// its arguments split like a shell's words, optionally with pipes to its
// standard input and output. Destroying the object kills a child still
// running and reaps it, unless the child is detached: a detached child is
// started through an intermediate process, so it is reaped by the system and
// leaves no zombie, and it is always reported running. The process-wide
// SIGCHLD handling is left alone.
class ZU_THREAD_EXPORT Child : private boost::noncopyable {
public:
    // ioContext, when given, is told of the fork (the child itself execs at
    // once and never uses it). With pipes, stderrToStdout sends the program's
    // standard error into the output pipe too. A child that cannot be
    // started leaves the object without one: it reads as not running.
    Child(boost::filesystem::path program, const std::string& arguments, boost::asio::io_context* ioContext,
          bool pipes, bool detached, bool stderrToStdout, bool nonBlockingRead);
    virtual ~Child();

    // Polls without blocking.
    bool isRunning();
    // The exit code once isRunning() has seen the end (kNoExitStatus for a
    // child killed by a signal); else std::runtime_error "process is not terminated".
    int getExitCode() const;
    // False for a detached child; else whether it has ended, with the code
    // (kNoExitStatus while it runs).
    bool getExitCode(int& code) const;
    Priority getPriority() const;
    // Niceness 15 for Low, 0 otherwise; false when not running.
    bool setPriority(Priority priority);
    // Through the pipes; 0 without them.
    int write(const char* data, int length) const;
    int read(char* buffer, int size) const;

    int pid() const { return pid_; }

private:
    ZU_THREAD_NO_EXPORT void startChild(boost::asio::io_context* ioContext);

    int pid_ = -1;
    bool terminated_ = false;
    int exitCode_ = 0;
    boost::filesystem::path program_;
    std::string arguments_;
    bool pipes_;
    bool detached_;
    bool stderrToStdout_;
    bool nonBlockingRead_;
    std::unique_ptr<ProcessPipes> parentPipes_;
    std::vector<std::string> argumentList_;
    mutable boost::recursive_mutex lock_;
};

}  // namespace process
}  // namespace zu
