#pragma once

// TCP sockets of this process, or of a child such as a daemon under test,
// found by their ports, for tests whose server or client keeps its socket
// behind an interface that does not hand it out.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <boost/filesystem.hpp>

namespace zu {
namespace testing {

// True when `fd` is a TCP socket bound to `localPort` (0: any) whose peer
// has `peerPort`; a `peerPort` of 0 asks for a listening socket.
inline bool isSocketOn(int fd, std::uint16_t localPort, std::uint16_t peerPort) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET)
        return false;
    if (localPort != 0 && ntohs(local.sin_port) != localPort) return false;
    if (peerPort == 0) {
        int listening = 0;
        socklen_t flagLength = sizeof listening;
        return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flagLength) == 0 && listening;
    }
    sockaddr_in peer{};
    length = sizeof peer;
    return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && ntohs(peer.sin_port) == peerPort;
}

// This process's socket on those ports, or -1.
inline int ownSocket(std::uint16_t localPort, std::uint16_t peerPort) {
    for (const auto& entry : boost::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        if (isSocketOn(fd, localPort, peerPort)) return fd;
    }
    return -1;
}

// The listening socket on `port` of process `pid`, taken into this one: the
// same socket, so an option set on it holds there too. A descriptor the
// caller closes, or -1 (none, or the process may not be looked into).
inline int takeListeningSocket(pid_t pid, std::uint16_t port) {
    const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (process < 0) return -1;
    int found = -1;
    boost::system::error_code error;
    for (boost::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
         !error && it != end && found < 0; it.increment(error)) {
        const int fd = static_cast<int>(
            ::syscall(SYS_pidfd_getfd, process, std::atoi(it->path().filename().c_str()), 0));
        if (fd < 0) continue;
        if (isSocketOn(fd, port, 0))
            found = fd;
        else
            ::close(fd);
    }
    ::close(process);
    return found;
}

// The kernel grows a socket's buffers with the connection's window: to a
// few megabytes on most machines, to hundreds on others. A test that counts
// on a peer that does not read filling them sets them by hand; a buffer set
// by hand is never grown, and sockets a listening socket accepts inherit it.
constexpr int kHeldSocketBuffer = 64 << 10;

inline bool holdSendBuffer(int fd, int bytes = kHeldSocketBuffer) {
    return fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
}

inline bool holdReceiveBuffer(int fd, int bytes = kHeldSocketBuffer) {
    return fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
}

}  // namespace testing
}  // namespace zu
