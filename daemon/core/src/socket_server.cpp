/*
 * Turns socket descriptors into endpoint text for journal lines, and opens the server's listening
 * socket. endpointOf runs getpeername or getsockname into a Boost endpoint's storage, and
 * endpointText and remoteText format the results as address:port. listenOn parses the address,
 * opens a TCP socket of its family, sets SO_REUSEADDR, binds and listens, closing the descriptor
 * before throwing when any step fails.
 */
#include "socket_server.h"

#include <boost/asio/ip/tcp.hpp>

#include <cerrno>

namespace zu {
namespace tq {

namespace {

// The endpoint a socket call fills in, or nothing when it fails.
template <typename Call>
boost::optional<boost::asio::ip::tcp::endpoint> endpointOf(int socket, Call call) {
    boost::asio::ip::tcp::endpoint endpoint;
    // Starting at the full capacity lets the call write an address of either family; the resize
    // below then shrinks the endpoint to the length actually written.
    socklen_t length = static_cast<socklen_t>(endpoint.capacity());
    if (call(socket, endpoint.data(), &length) != 0) return boost::none;
    endpoint.resize(length);
    return endpoint;
}

std::string text(const boost::asio::ip::tcp::endpoint& endpoint) {
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

}  // namespace

boost::optional<std::string> endpointText(int socket) {
    const auto remote = endpointOf(socket, ::getpeername);
    const auto local = endpointOf(socket, ::getsockname);
    // Either lookup failing gives nothing rather than a half description.
    if (!remote || !local) return boost::none;
    return "remote " + text(*remote) + " to local " + text(*local);
}

std::string remoteText(int socket) {
    const auto remote = endpointOf(socket, ::getpeername);
    return remote ? text(*remote) : "unknown:0";
}

boost::asio::ip::address parseListenAddress(const std::string& text) {
    if (text.empty()) return boost::asio::ip::address_v4::any();
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(text, ec);
    // Every parse failure is reported as EINVAL, not as the parser's own code.
    if (ec) throw boost::system::system_error(boost::system::error_code(EINVAL, boost::system::system_category()));
    return address;
}

int listenOn(const std::string& address, std::uint16_t port) {
    const boost::asio::ip::tcp::endpoint endpoint(parseListenAddress(address), port);
    const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) throw boost::system::system_error(lastError(), "open");
    const auto fail = [fd](const char* step) {
        // errno is read before close, which may overwrite it.
        const auto error = lastError();
        ::close(fd);
        throw boost::system::system_error(error, step);
    };
    const int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) fail("set_option");
    if (::bind(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) fail("bind");
    if (::listen(fd, 128) != 0) fail("listen");
    return fd;
}

}  // namespace tq
}  // namespace zu
