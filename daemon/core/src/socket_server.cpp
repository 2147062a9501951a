#include "socket_server.h"

#include <cerrno>

namespace zu {
namespace tq {

boost::optional<std::string> endpointText(const boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    if (ec) return boost::none;
    const auto local = socket.local_endpoint(ec);
    if (ec) return boost::none;
    return "remote " + remote.address().to_string() + ":" + std::to_string(remote.port()) + " to local " +
           local.address().to_string() + ":" + std::to_string(local.port());
}

boost::asio::ip::address parseListenAddress(const std::string& text) {
    if (text.empty()) return boost::asio::ip::address_v4::any();
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(text, ec);
    if (ec) throw boost::system::system_error(boost::system::error_code(EINVAL, boost::system::system_category()));
    return address;
}

}  // namespace tq
}  // namespace zu
