#include "zu/process/process_pipes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace zu {
namespace process {

ProcessPipes::ProcessPipes() {
    int fds[2];
    // Closed on exec, so no later child keeps an end open and hides the end of file.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe(2) failed");
    readFd_ = fds[0];
    writeFd_ = fds[1];
}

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
    do {
        n = ::read(readFd_, buffer, static_cast<std::size_t>(size));
    } while (n < 0 && errno == EINTR);
    if (n >= 0) return static_cast<int>(n);
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
}

int ProcessPipes::write(const char* data, int length) {
    if (length < 0) return -1;
    ssize_t n;
    do {
        n = ::write(writeFd_, data, static_cast<std::size_t>(length));
    } while (n < 0 && errno == EINTR);
    return static_cast<int>(n);
}

bool ProcessPipes::isOpen() const { return readFd_ != -1 || writeFd_ != -1; }

int ProcessPipes::close() {
    if (!isOpen()) return 0;
    if (readFd_ != -1) ::close(readFd_);
    const int result = writeFd_ != -1 ? ::close(writeFd_) : 0;
    readFd_ = -1;
    writeFd_ = -1;
    return result;
}

}  // namespace process
}  // namespace zu
