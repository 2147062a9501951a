#include "zu/utilkit/serial_transport.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "fd_wait.h"

namespace transport {

using zu::utilkit::detail::Deadline;
using zu::utilkit::detail::Ready;
using zu::utilkit::detail::waitFor;

namespace {

constexpr std::uint32_t kReceiveLimitMs = 1000;
constexpr std::uint32_t kMaxLength = 0x7FFFFFFFu;

}  // namespace

SerialTransport::SerialTransport(const std::string& devicePath) : devicePath_(devicePath) {}

SerialTransport::~SerialTransport() { doClose(); }

bool SerialTransport::isOpen() const { return fd_ >= 0; }

void SerialTransport::doClose() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool SerialTransport::doOpen() {
    doClose();
    // Opened non-blocking so that a line without carrier cannot hold the
    // open; blocking reads are restored once CLOCAL is set.
    const int fd = ::open(devicePath_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    termios tio{};
    bool ok = ::tcgetattr(fd, &tio) == 0;
    if (ok) ok = ::cfsetospeed(&tio, B115200) == 0 && ::cfsetispeed(&tio, B115200) == 0;
    if (ok) {
        ::cfmakeraw(&tio);
        tio.c_cflag &= ~(CRTSCTS | CSTOPB);
        tio.c_cflag |= CLOCAL | CREAD;
        tio.c_iflag &= ~(IXON | IXOFF | IXANY);
        tio.c_cc[VTIME] = 20;
        tio.c_cc[VMIN] = 1;
        ok = ::tcsetattr(fd, TCSANOW, &tio) == 0;
    }
    if (ok) {
        const int flags = ::fcntl(fd, F_GETFL);
        ok = flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
    }
    if (!ok) {
        ::close(fd);
        return false;
    }
    ::tcflush(fd, TCIOFLUSH);
    fd_ = fd;
    return true;
}

bool SerialTransport::checkDevice() { return isOpen() || doOpen(); }

int SerialTransport::readDevice(std::uint8_t* buffer, std::uint32_t length) {
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, length);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

bool SerialTransport::send(const std::uint8_t* data, std::uint32_t length, std::uint32_t& sent) {
    sent = 0;
    if (!checkDevice()) return false;
    if (length == 0) return true;
    if (data == nullptr) return false;
    // Writes never block, and the wait for room has a budget that runs from
    // the last progress: a line that stops taking bytes must not hold the
    // caller (the daemon's only server thread) for ever.
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) {
        doClose();
        return false;
    }
    Deadline deadline(kSendBudgetMs);
    while (sent < length) {
        const ssize_t n = ::write(fd_, data + sent, length - sent);
        if (n > 0) {
            sent += static_cast<std::uint32_t>(n);
            deadline = Deadline(kSendBudgetMs);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd_, POLLOUT, deadline) == Ready::Yes)
            continue;
        // Failed or stalled: the frame is broken on the line. What is queued
        // is dropped, so closing does not wait for it to drain.
        ::tcflush(fd_, TCOFLUSH);
        doClose();
        return false;
    }
    // Reads wait in blocking mode again.
    if (::fcntl(fd_, F_SETFL, flags) != 0) {
        doClose();
        return false;
    }
    return true;
}

bool SerialTransport::receive(std::uint8_t* buffer, std::uint32_t length, std::uint32_t& received) {
    received = 0;
    if (!checkDevice()) return false;
    if (length == 0 || length > kMaxLength) return true;
    // The whole read is bounded, the wait for the first byte included, so a
    // silent line cannot hold the caller for ever.
    if (receiveWithTimeout(buffer, length, received, kReceiveLimitMs)) return true;
    doClose();
    return false;
}

bool SerialTransport::receiveWithTimeout(std::uint8_t* buffer, std::uint32_t length, std::uint32_t& received,
                                         std::uint32_t timeoutMs) {
    received = 0;
    if (!checkDevice()) return false;
    const Deadline deadline(timeoutMs);
    if (length == 0) {
        waitFor(fd_, POLLIN, deadline);
        return true;
    }
    if (buffer == nullptr) return false;
    while (received < length) {
        if (waitFor(fd_, POLLIN, deadline) != Ready::Yes) return false;
        errno = 0;
        const int n = readDevice(buffer + received, length - received);
        if (n < 0) {
            // A hung-up line fails every read from now on; closing lets the
            // next operation or reconnect() open it afresh.
            if (errno == EIO) doClose();
            return false;
        }
        if (n == 0) {
            // Nothing there yet: wait again within the budget.
            if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
            // Readable yet nothing to read: the other end hung up.
            doClose();
            return false;
        }
        received += static_cast<std::uint32_t>(n);
    }
    return true;
}

bool SerialTransport::reconnect() { return checkDevice(); }

bool SerialTransport::setBlocking(bool blocking) {
    if (!checkDevice()) return false;
    termios tio{};
    if (::tcgetattr(fd_, &tio) != 0) {
        doClose();
        return false;
    }
    tio.c_cc[VMIN] = blocking ? 1 : 0;
    if (::tcsetattr(fd_, TCSANOW, &tio) != 0) {
        doClose();
        return false;
    }
    return true;
}

}  // namespace transport
