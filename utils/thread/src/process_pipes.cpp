/*
 * Wraps the two ends of a pipe, either made fresh or adopted from a caller, and owns both
 * descriptors. read and write retry when a signal interrupts them, and close releases each end
 * once and marks it -1.
 */
#include "zu/process/process_pipes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace zu {
namespace process {

ProcessPipes::ProcessPipes() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe(2) failed");
    // The write end stays with this program; the read end may be handed to
    // a program it runs.
    const int flags = ::fcntl(fds[1], F_GETFD);
    if (flags < 0 || ::fcntl(fds[1], F_SETFD, flags | FD_CLOEXEC) != 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw std::runtime_error("fcntl(2) failed");
    }
    readFd_ = fds[0];
    writeFd_ = fds[1];
}

// Only the read end can be made non-blocking, and a failure to set that is ignored.
ProcessPipes::ProcessPipes(int readFd, int writeFd, bool nonBlocking) : readFd_(readFd), writeFd_(writeFd) {
    if (nonBlocking && readFd_ >= 0) {
        const int flags = ::fcntl(readFd_, F_GETFL);
        if (flags >= 0) ::fcntl(readFd_, F_SETFL, flags | O_NONBLOCK);
    }
}

ProcessPipes::~ProcessPipes() { close(); }

int ProcessPipes::read(char* buffer, int size) {
    if (size < 0) return -1;
    ssize_t n;
    // EINTR means no data moved, so the same call is repeated.
    do {
        n = ::read(readFd_, buffer, static_cast<std::size_t>(size));
    } while (n < 0 && errno == EINTR);
    if (n >= 0) return static_cast<int>(n);
    // On a non-blocking read end with no data yet, the answer is 0, the same as end of file.
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
}

int ProcessPipes::write(const char* data, int length) {
    if (length < 0) return -1;
    ssize_t n;
    do {
        n = ::write(writeFd_, data, static_cast<std::size_t>(length));
    } while (n < 0 && errno == EINTR);
    // Returns -1 on failure, or a count that may be shorter than length.
    return static_cast<int>(n);
}

bool ProcessPipes::isOpen() const { return readFd_ != -1 || writeFd_ != -1; }

int ProcessPipes::close() {
    // A second close, including the one in the destructor, does nothing and answers 0.
    if (!isOpen()) return 0;
    if (readFd_ != -1) ::close(readFd_);
    // A write end closed already answers -1, as closing -1 does.
    const int result = writeFd_ != -1 ? ::close(writeFd_) : -1;
    readFd_ = -1;
    writeFd_ = -1;
    return result;
}

}  // namespace process
}  // namespace zu
