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

RepeatedLines::RepeatedLines(boost::asio::io_context& io, zu::FileJournalPtr journal, std::chrono::milliseconds window)
    : journal_(journal), window_(window), timer_(io) {}

void RepeatedLines::write(ServerLine kind, const std::string& line) {
    const auto now = Clock::now();
    flush(now);
    Burst& burst = bursts_[static_cast<int>(kind)];
    if (burst.open) {
        ++burst.repeated;
        burst.last = line;
        armTimer();
        return;
    }
    journal_.writeLine(line);
    if (window_.count() <= 0) return;
    burst.open = true;
    burst.end = now + window_;
}

void RepeatedLines::flush(Clock::time_point now) {
    for (Burst& burst : bursts_) {
        if (!burst.open || burst.end > now) continue;
        if (burst.repeated > 0)
            journal_.writeLine("repeated " + std::to_string(burst.repeated) + " times within " +
                               std::to_string(window_.count()) + " ms, the last: " + burst.last);
        burst = Burst();
    }
}

// Wakes at the end of the first window that has counted lines, so that a
// burst's count is written even when no line follows it.
void RepeatedLines::armTimer() {
    if (timerArmed_) return;
    bool any = false;
    Clock::time_point first = Clock::time_point::max();
    for (const Burst& burst : bursts_)
        if (burst.open && burst.repeated > 0 && burst.end < first) {
            first = burst.end;
            any = true;
        }
    if (!any) return;
    timerArmed_ = true;
    timer_.expires_at(first);
    timer_.async_wait([this](const boost::system::error_code& ec) {
        timerArmed_ = false;
        if (ec) return;
        flush(Clock::now());
        armTimer();
    });
}

}  // namespace tq
}  // namespace zu
