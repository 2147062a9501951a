#pragma once

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

namespace zu {
namespace utilkit {
namespace detail {

// One time budget spent across several waits, on the monotonic clock so a
// clock set meanwhile neither stretches nor cuts it.
class Deadline {
public:
    explicit Deadline(std::uint32_t ms)
        : end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)) {}
    int remainingMs() const {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end_ - std::chrono::steady_clock::now()).count();
        return left <= 0 ? 0 : static_cast<int>(left);
    }

private:
    std::chrono::steady_clock::time_point end_;
};

enum class Ready { Yes, TimedOut, Error };

// poll() rather than select(): no FD_SETSIZE limit on descriptor numbers.
// A hang-up or error condition counts as ready so the read that follows
// sees it.
inline Ready waitFor(int fd, short events, const Deadline& deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int rc = ::poll(&p, 1, deadline.remainingMs());
        if (rc > 0) return Ready::Yes;
        if (rc == 0) return Ready::TimedOut;
        if (errno != EINTR) return Ready::Error;
    }
}

}  // namespace detail
}  // namespace utilkit
}  // namespace zu
