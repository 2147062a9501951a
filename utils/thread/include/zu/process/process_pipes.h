#pragma once

#include <boost/noncopyable.hpp>

#include "zu_thread_export.h"

namespace zu {
namespace process {

// Owns a read and a write descriptor (-1 when closed) and closes them.
class ZU_THREAD_EXPORT ProcessPipes : private boost::noncopyable {
public:
    // One pipe; the write end is closed on exec, the read end is not.
    // std::runtime_error "pipe(2) failed", or "fcntl(2) failed" when the
    // flag cannot be set (the pipe is closed then).
    ProcessPipes();
    // Adopts two descriptors; nonBlocking makes reads return at once.
    ProcessPipes(int readFd, int writeFd, bool nonBlocking);
    virtual ~ProcessPipes();

    // The bytes read (0 at the end, and when a non-blocking read would
    // wait); -1 on any other error.
    int read(char* buffer, int size);
    int write(const char* data, int length);
    bool isOpen() const;
    // Closes both; the result of closing the write end (-1 when it was
    // closed already), 0 when nothing was open.
    int close();
    int readFd() const { return readFd_; }
    int writeFd() const { return writeFd_; }

private:
    int readFd_ = -1;
    int writeFd_ = -1;
};

}  // namespace process
}  // namespace zu
