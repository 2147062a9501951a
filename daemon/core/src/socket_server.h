#pragma once
// The daemon's socket server: one thread serves the listening socket and
// every session from one epoll set of its own, so requests of all
// connections are processed one at a time. Per request it costs what a plain
// one-thread epoll echo costs: the wait (shared by all sessions ready at
// once), one read and one write. Every descriptor it opens is close-on-exec,
// so no child process of the daemon holds a connection open.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/thread.hpp>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <zu/journal/file_journal.h>
#include <zu/tq/abstract_platform.h>

#include <zu/tq/message_receive_state_machine.h>

#include "line_kind.h"

namespace zu {
namespace tq {

// Sessions served at once; the next connection is accepted and closed.
constexpr std::size_t kMaxSessions = 50;

// What one session may hold before it is ended, so that a client that stops
// reading, or stops in the middle of a frame, costs only its own connection.
struct SessionLimits {
    // Answers queued and not yet handed to the socket. The client library
    // waits for each answer, so only a client that sends and never reads
    // gets near it.
    std::size_t maxUnsentAnswerBytes = 1024 * 1024;
    // Time from a frame's first byte to its last, and the longest a client
    // that has shut down its sending side may go without taking any of the
    // answers owed to it; zero waits for ever. Connected clients idle
    // between frames are never timed out.
    std::chrono::milliseconds frameTimeout{30000};
    // Of a burst of like lines (refused connections, read errors, refused
    // frames, unknown requests), the first is written and the others within
    // this time are counted in one more line; zero writes every line.
    std::chrono::milliseconds repeatedLinesWindow = zu::RepeatedLines::kDefaultWindow;
};

// "remote %s:%d to local %s:%d" of a connected socket, or nothing when the
// peer is already gone (reading the endpoints then fails).
boost::optional<std::string> endpointText(int socket);
// "%s:%d" of the peer, or "unknown:0".
std::string remoteText(int socket);

// The listening address: empty gives 0.0.0.0; IPv6 (with an optional
// "%scope"), else IPv4 dotted; anything else fails with EINVAL.
boost::asio::ip::address parseListenAddress(const std::string& text);

// A non-blocking, close-on-exec TCP socket listening with a backlog of 128
// and SO_REUSEADDR; failures are thrown as system errors whose text starts
// with the step: "open", "set_option", "bind" or "listen".
int listenOn(const std::string& address, std::uint16_t port);

// A system error code from errno.
inline boost::system::error_code lastError() {
    return boost::system::error_code(errno, boost::system::system_category());
}

// What the server's sessions keep together, on the server thread.
struct ServerTally {
    // Time spent processing requests.
    ServerClock::duration busy{};
    // Sessions whose time-out is running: the server looks at the
    // sessions' deadlines only while there are any.
    std::size_t timeoutsDue = 0;
    // Set when a session ended: the server drops it after the events at hand.
    bool ended = false;
};

// One connection: reads what has arrived in one call, has every whole frame
// in it processed in turn, and writes the answers one after another in
// request order (a client that pipelines requests never gets two
// overlapping writes). An answer goes out at once when nothing is queued
// before it, else waits its turn in the queue, which the server drains when
// the socket has room again. Ending a session closes its socket at once; the
// server drops it after the events at hand.
template <typename Processor>
class SessionTier {
public:
    using Clock = ServerClock;
    // Smallest read: a few requests' worth, so that requests come in with
    // one read each, and a pipelining client's with one read for many.
    static constexpr std::size_t kReadAhead = 4096;

    // socket: accepted, non-blocking; the session owns it. epoll: the
    // server's set, which the session joins in start().
    SessionTier(int socket, int epoll, zu::FileJournalPtr journal, boost::optional<std::uint32_t> maxBody,
                const boost::shared_ptr<AbstractPlatform>& platform, const SessionLimits& limits,
                ServerTally& tally, RepeatedLines& lines)
        : journal_(journal), limits_(limits), tally_(tally), lines_(lines), socket_(socket),
          epoll_(epoll), streamBuffer_(), receiver_(journal, maxBody), processor_(platform, journal) {
        receiver_.setReadAhead(kReadAhead);
        receiver_.setLineWriter(lines_.writer(LineKind::Receive));
        processor_.setLineWriter(lines_.writer(LineKind::UnknownRequest));
    }
    ~SessionTier() {
        setDue(boost::none);
        closeSocket();
    }
    SessionTier(const SessionTier&) = delete;
    SessionTier& operator=(const SessionTier&) = delete;

    // False when the connection cannot be served (the peer is gone or the
    // socket cannot be configured); the caller then drops the session.
    bool start() {
        const int one = 1;
        if (::setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return false;
        const boost::optional<std::string> description = endpointText(socket_);
        if (!description) return false;
        receiver_.setDescription(*description);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = this;
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, socket_, &event) != 0) return false;
        startReceive();
        return true;
    }

    // What the server's epoll set reported for the socket.
    void onEvents(std::uint32_t events) {
        if (ended_) return;
        if (readClosed_) {
            // Only answers owed are left; a hang-up or an error means
            // nobody takes them any more.
            if (events & (EPOLLHUP | EPOLLERR))
                end();
            else if (events & EPOLLOUT)
                writeQueued();
            return;
        }
        if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) receiveHandler();
        if (!ended_ && (events & EPOLLOUT)) writeQueued();
    }

    // An ended session holds no slot any more.
    bool ended() const { return ended_; }
    // Waiting for the client's next request, with nothing begun or owed.
    bool idle() const { return !ended_ && !frameInProgress_ && writeQueue_.empty(); }

    // True when the peer has closed or reset the connection, seen without
    // waiting for the server thread to reach the session's end of stream;
    // bytes still unread count as a peer that is there, and so does one that
    // has only closed its sending side while answers are still owed to it.
    bool peerLeft() const {
        char byte;
        const ssize_t n = ::recv(socket_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0) return writeQueue_.empty();
        return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    }

    void end() {
        if (ended_) return;
        ended_ = true;
        tally_.ended = true;
        setDue(boost::none);
        writeQueue_.clear();
        unsentBytes_ = 0;
        closeSocket();
    }

    // When the session's time-out wants to look again, if it does.
    const boost::optional<Clock::time_point>& due() const { return due_; }

    void onTimer(Clock::time_point now) {
        setDue(boost::none);
        if (ended_ || (!frameInProgress_ && !readClosed_)) return;
        // Time the server thread spent processing requests does not count: a
        // long request of another client (a card wait, a dialog) kept this
        // session from reading bytes that may have come in time, or from
        // writing answers the client had room for.
        const auto waited = (now - waitStart_) - (tally_.busy - busyAtWaitStart_);
        if (waited < limits_.frameTimeout) {
            setDue(now + (limits_.frameTimeout - waited));
            return;
        }
        // Write progress is what the client took, from the queue or from
        // what the kernel holds for it (a slow reader empties that long
        // before the server has room to write more). A client that has
        // taken all the socket was given waits for the server, not the
        // server for it: a server thread the machine held for the time-out
        // has not written the next answers yet.
        if (readClosed_ && (taken() > takenAtWaitStart_ || tookAllGiven())) {
            startWaiting();
            return;
        }
        const std::string within = std::to_string(limits_.frameTimeout.count()) + " ms";
        if (readClosed_)
            lines_.write(LineKind::UnreadAnswers, "SessionTier answers not read by the client within " + within + ", " +
                                                      std::to_string(unsentBytes_) + " bytes unsent (" +
                                                      receiver_.description() + ")");
        else
            lines_.write(LineKind::FrameTimeout, "BoostAsioServerSession frame not completed within " + within +
                                                     " (" + receiver_.description() + ")");
        end();
    }

private:
    // The session's time-out starts: at a frame's first byte, or when a
    // client that sends no more has taken some of its answers.
    void startWaiting() {
        waitStart_ = Clock::now();
        busyAtWaitStart_ = tally_.busy;
        if (readClosed_) takenAtWaitStart_ = taken();
        if (limits_.frameTimeout.count() > 0) setDue(waitStart_ + limits_.frameTimeout);
    }

    // Answer bytes the socket holds that the client has not acknowledged,
    // when the socket tells.
    boost::optional<std::uint64_t> unacknowledged() const {
        int held = 0;
        if (::ioctl(socket_, SIOCOUTQ, &held) != 0 || held < 0) return boost::none;
        return static_cast<std::uint64_t>(held);
    }

    // Answer bytes the client has acknowledged since the session began.
    std::uint64_t taken() const {
        const std::uint64_t held = unacknowledged().value_or(0);
        return handed_ > held ? handed_ - held : 0;
    }

    // Nothing the socket was given waits for the client.
    bool tookAllGiven() const {
        const boost::optional<std::uint64_t> held = unacknowledged();
        return held && *held == 0;
    }

    void setDue(const boost::optional<Clock::time_point>& due) {
        if (due && !due_) ++tally_.timeoutsDue;
        if (!due && due_) --tally_.timeoutsDue;
        due_ = due;
    }

    void closeSocket() {
        if (socket_ < 0) return;
        // Out of the set first: a child process that shares the socket
        // between its fork and its exec must not keep it reported here.
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, socket_, nullptr);
        ::close(socket_);
        socket_ = -1;
    }

    // Sizes the next read; its target stays valid until the stream buffer
    // is prepared again.
    void startReceive() {
        try {
            try {
                receiver_.process_event(message_receive_state_machine::EvPrepareRecvOutputSeq(streamBuffer_, target_));
            } catch (const std::exception& e) {
                journal_.writeLine(
                    std::string("BoostAsioServerSessionSizePrefixedMsg::prepareReceiveOutputSequence std::exception \"") +
                    e.what() + "\" (" + receiver_.description() + ")");
                throw;
            } catch (...) {
                journal_.writeLine(
                    "BoostAsioServerSessionSizePrefixedMsg::prepareReceiveOutputSequence unknown exception (" +
                    receiver_.description() + ")");
                throw;
            }
        } catch (const std::exception& e) {
            journal_.writeLine(std::string("BoostAsioServerSession::startReceive std::exception \"") + e.what() + "\"");
            throw;
        } catch (...) {
            journal_.writeLine("BoostAsioServerSession::startReceive unknown exception");
            throw;
        }
    }

    // One read of what is there, then every whole frame of it.
    void receiveHandler() {
        const ssize_t n = ::recv(socket_, target_.data(), target_.size(), MSG_DONTWAIT);
        // End of stream: the client has sent all it will. It may still read
        // (it shut down only its sending side), so answers still queued are
        // written before the session ends; a client that has really gone
        // answers those writes with a reset, which ends the session. It
        // leaves no line, also when a write before it failed (a read after a
        // reset the write took reaches end of stream).
        if (n == 0) {
            if (writeQueue_.empty())
                end();
            else
                stopReading();
            return;
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
            readFailed(lastError());
            return;
        }
        try {
            if (!onDataReceived(static_cast<std::size_t>(n))) {
                end();
                return;
            }
            if (!ended_) startReceive();
        } catch (const std::bad_alloc&) {
            journal_.writeLine("BoostAsioServerSession::receiveHandler std::bad_alloc, remote endpoint " +
                               remoteText(socket_));
            end();
        } catch (const std::exception& e) {
            journal_.writeLine(std::string("BoostAsioServerSession::receiveHandler std::exception \"") + e.what() +
                               "\", remote endpoint " + remoteText(socket_));
            throw;
        } catch (...) {
            journal_.writeLine("BoostAsioServerSession::receiveHandler unknown exception, remote endpoint " +
                               remoteText(socket_));
            throw;
        }
    }

    void readFailed(const boost::system::error_code& error) {
        lines_.write(LineKind::ReadError, "BoostAsioServerSession error \"" + error.message() + "\"");
        end();
    }

    // Every whole frame the read completed, one after another; false when
    // the session ends (an oversize frame).
    bool onDataReceived(std::size_t bytes) {
        try {
            streamBuffer_.commit(bytes);
            bool tookFrame = false;
            message_receive_state_machine::EvOnDataReceived received(streamBuffer_, frame_);
            for (;;) {
                frame_.clear();
                receiver_.process_event(received);
                // The machine has written its oversize line: the session ends.
                if (receiver_.isInError()) return false;
                if (frame_.empty()) break;
                tookFrame = true;
                onMessageReceived(frame_);
                if (ended_) return true;
            }
            watchFrame(tookFrame);
            return true;
        } catch (const std::exception& e) {
            journal_.writeLine(std::string("BoostAsioServerSessionSizePrefixedMsg::onDataReceived std::exception \"") +
                               e.what() + "\" (" + receiver_.description() + ")");
            throw;
        } catch (...) {
            journal_.writeLine("BoostAsioServerSessionSizePrefixedMsg::onDataReceived unknown exception  (" +
                               receiver_.description() + ")");
            throw;
        }
    }

    // Bytes left in the stream buffer once its whole frames are taken are
    // always a frame in progress, begun in this read when a frame ended in
    // it. Its start is noted, and the server checks it when it is due: no
    // timer work per frame.
    void watchFrame(bool tookFrame) {
        if (streamBuffer_.size() == 0) {
            frameInProgress_ = false;
            setDue(boost::none);
            return;
        }
        if (frameInProgress_ && !tookFrame) return;
        frameInProgress_ = true;
        startWaiting();
    }

    void onMessageReceived(const std::vector<std::uint8_t>& frame) {
        try {
            const auto processingStart = Clock::now();
            std::vector<std::uint8_t> answer = processor_.processMessage(frame);
            tally_.busy += Clock::now() - processingStart;
            if (answer.empty()) return;  // no answer for this request
            sendAnswer(std::move(answer));
        } catch (const std::exception& e) {
            journal_.writeLine(std::string("SessionTier::onMessageReceived std::exception \"") + e.what() + "\"");
            throw;
        } catch (...) {
            journal_.writeLine("SessionTier::onMessageReceived unknown exception");
            throw;
        }
    }

    // With nothing queued the answer is handed to the socket at once, which
    // takes all of it unless the client reads slowly; what it does not take
    // waits in the queue behind the answers before it.
    void sendAnswer(std::vector<std::uint8_t> answer) {
        std::size_t sent = 0;
        if (writeQueue_.empty()) {
            const ssize_t n = ::send(socket_, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                writeFailed();
                return;
            }
            if (n > 0) sent = static_cast<std::size_t>(n);
            handed_ += sent;
            if (sent == answer.size()) return;
        }
        const std::size_t rest = answer.size() - sent;
        if (unsentBytes_ + rest > limits_.maxUnsentAnswerBytes) {
            lines_.write(LineKind::UnreadAnswers, "SessionTier answers not read by the client, " +
                                                      std::to_string(unsentBytes_) + " bytes unsent (" +
                                                      receiver_.description() + ")");
            end();
            return;
        }
        if (writeQueue_.empty()) {
            frontSent_ = sent;
            watchWritable(true);
            if (ended_) return;
        }
        unsentBytes_ += rest;
        writeQueue_.push_back(std::move(answer));
    }

    // Nothing more is read; a frame begun stays unfinished for good. The
    // client must go on taking its answers: one that never reads would
    // otherwise hold its slot for ever.
    void stopReading() {
        readClosed_ = true;
        frameInProgress_ = false;
        startWaiting();
        watchWritable(true);
    }

    // The socket has room: as much of the queue as it takes, in order.
    void writeQueued() {
        while (!writeQueue_.empty()) {
            const auto& front = writeQueue_.front();
            const ssize_t n = ::send(socket_, front.data() + frontSent_, front.size() - frontSent_,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
                writeFailed();
                return;
            }
            handed_ += static_cast<std::size_t>(n);
            frontSent_ += static_cast<std::size_t>(n);
            unsentBytes_ -= static_cast<std::size_t>(n);
            if (frontSent_ < front.size()) return;
            writeQueue_.pop_front();
            frontSent_ = 0;
        }
        // Every answer owed to a client that sends no more is on its way.
        if (readClosed_) {
            end();
            return;
        }
        watchWritable(false);
    }

    // A broken connection: the answers it cannot take are dropped, and the
    // write goes unreported; the next read shows the break and ends the
    // session. The requests already read are still carried out.
    void writeFailed() {
        const bool queued = !writeQueue_.empty();
        writeQueue_.clear();
        frontSent_ = 0;
        unsentBytes_ = 0;
        // Nothing more comes from a client that sent all it will.
        if (readClosed_) {
            end();
            return;
        }
        if (queued) watchWritable(false);
    }

    void watchWritable(bool on) {
        epoll_event event{};
        event.events = (readClosed_ ? 0u : std::uint32_t(EPOLLIN)) | (on ? std::uint32_t(EPOLLOUT) : 0u);
        event.data.ptr = this;
        if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, socket_, &event) != 0) end();
    }

    zu::FileJournalPtr journal_;
    SessionLimits limits_;
    ServerTally& tally_;
    RepeatedLines& lines_;
    int socket_;
    int epoll_;
    boost::asio::streambuf streamBuffer_;
    boost::asio::mutable_buffer target_;
    message_receive_state_machine::MessageReceiveStateMachine receiver_;
    Processor processor_;
    std::vector<std::uint8_t> frame_;  // reused, so a frame costs no allocation
    std::deque<std::vector<std::uint8_t>> writeQueue_;
    std::size_t frontSent_ = 0;  // of the queue's first answer
    std::size_t unsentBytes_ = 0;
    bool ended_ = false;
    bool readClosed_ = false;  // end of stream read, answers still owed
    bool frameInProgress_ = false;
    Clock::time_point waitStart_;  // of the time-out running, if one is
    Clock::duration busyAtWaitStart_{};
    std::uint64_t handed_ = 0;  // answer bytes the socket took
    std::uint64_t takenAtWaitStart_ = 0;
    boost::optional<Clock::time_point> due_;
};

// The listening socket, the sessions and the loop that serves them.
template <typename Processor>
class ServerTier {
public:
    using Session = SessionTier<Processor>;

    // lines: bursts counted with the other parts of the program that
    // requests reach; none gives the server a count of its own.
    ServerTier(zu::FileJournalPtr journal, const boost::shared_ptr<AbstractPlatform>& platform,
               boost::optional<std::uint32_t> maxBody, const SessionLimits& limits, RepeatedLines* lines)
        : journal_(journal), platform_(platform), maxBody_(maxBody), limits_(limits),
          ownLines_(lines ? nullptr : std::make_unique<RepeatedLines>(journal, limits.repeatedLinesWindow)),
          lines_(lines ? *lines : *ownLines_) {}

    ~ServerTier() {
        sessions_.clear();
        for (int fd : {listen_, wake_, epoll_})
            if (fd >= 0) ::close(fd);
    }
    ServerTier(const ServerTier&) = delete;
    ServerTier& operator=(const ServerTier&) = delete;

    void listen(const std::string& address, std::uint16_t port) {
        listen_ = listenOn(address, port);
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (epoll_ < 0) throw boost::system::system_error(lastError(), "epoll_create1");
        wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wake_ < 0) throw boost::system::system_error(lastError(), "eventfd");
        watch(listen_, &listen_, EPOLL_CTL_ADD, EPOLLIN);
        watch(wake_, &wake_, EPOLL_CTL_ADD, EPOLLIN);
    }

    std::uint16_t localPort() const {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
        if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    }

    // Serves until stop(); exceptions from processing pass out of it.
    void run() {
        epoll_event events[64];
        for (;;) {
            const int n = ::epoll_wait(epoll_, events, 64, waitMs());
            if (n < 0 && errno != EINTR) throw boost::system::system_error(lastError(), "epoll_wait");
            for (int i = 0; i < n; ++i) {
                void* const source = events[i].data.ptr;
                if (source == &wake_) return;
                if (source == &listen_)
                    acceptAll();
                else
                    static_cast<Session*>(source)->onEvents(events[i].events);
            }
            // Nothing to look at while no deadline runs, as between the
            // whole requests of clients that wait for their answers.
            if (tally_.timeoutsDue > 0 || lines_.due() || acceptResumes_) onTimers(ServerClock::now());
            if (tally_.ended) dropEnded();
        }
    }

    // Writes the count of every open burst now: after an exception the
    // process ends at once.
    void writeOpenCounts() { lines_.stop(); }

    // From another thread: run() returns.
    void stop() {
        const std::uint64_t one = 1;
        if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
    }

private:
    struct Slots {
        std::size_t used = 0;
        std::size_t idle = 0;
    };

    void watch(int fd, void* source, int operation, std::uint32_t events) {
        epoll_event event{};
        event.events = events;
        event.data.ptr = source;
        if (::epoll_ctl(epoll_, operation, fd, &event) != 0) throw boost::system::system_error(lastError(), "epoll_ctl");
    }

    // Until the first deadline of a session's time-out, a burst's count or a
    // paused acceptor; -1 without one.
    int waitMs() const {
        // A flag beside a plain time: GCC takes an optional's copy for unset.
        bool any = false;
        ServerClock::time_point first{};
        const auto earlier = [&any, &first](ServerClock::time_point t) {
            if (!any || t < first) first = t;
            any = true;
        };
        if (const auto counted = lines_.due()) earlier(*counted);
        if (acceptResumes_) earlier(*acceptResumes_);
        if (tally_.timeoutsDue > 0)
            for (const auto& session : sessions_)
                if (session->due()) earlier(*session->due());
        if (!any) return -1;
        const auto left = first - ServerClock::now();
        if (left <= ServerClock::duration::zero()) return 0;
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        return static_cast<int>(std::min<decltype(ms)>(ms, 24 * 3600 * 1000));
    }

    void onTimers(ServerClock::time_point now) {
        lines_.flush(now);
        if (tally_.timeoutsDue > 0)
            for (const auto& session : sessions_)
                if (session->due() && *session->due() <= now) session->onTimer(now);
        if (acceptResumes_ && *acceptResumes_ <= now) {
            acceptResumes_ = boost::none;
            watch(listen_, &listen_, EPOLL_CTL_MOD, EPOLLIN);
        }
    }

    // Ended sessions go after the events at hand, which may still name them.
    void dropEnded() {
        tally_.ended = false;
        for (auto it = sessions_.begin(); it != sessions_.end();)
            if ((*it)->ended())
                it = sessions_.erase(it);
            else
                ++it;
    }

    void acceptAll() {
        for (;;) {
            const int socket = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (socket >= 0) {
                accepted(socket);
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            if (errno == EINTR || errno == ECONNABORTED) continue;  // the client left before it was accepted
            // No descriptors or memory left: accepting again at once would
            // only fail again, as fast as the loop turns.
            lines_.write(LineKind::AcceptError, "error \"" + lastError().message() + "\"");
            watch(listen_, &listen_, EPOLL_CTL_MOD, 0);
            acceptResumes_ = ServerClock::now() + std::chrono::milliseconds(100);
            return;
        }
    }

    // Sessions that hold a slot. With freeLeft, those whose peer has already
    // gone are ended first: a host that reconnects at once must not be
    // refused for its own old connection, whose end of stream the server
    // has not reached yet.
    Slots countSlots(bool freeLeft) {
        Slots slots;
        for (const auto& session : sessions_) {
            if (session->ended()) continue;
            if (freeLeft && session->peerLeft()) {
                session->end();
                continue;
            }
            ++slots.used;
            if (session->idle()) ++slots.idle;
        }
        return slots;
    }

    void accepted(int socket) {
        Slots slots = countSlots(false);
        if (slots.used >= kMaxSessions) slots = countSlots(true);
        if (slots.used >= kMaxSessions) {
            const boost::optional<std::string> endpoint = endpointText(socket);
            lines_.write(LineKind::Refused,
                         "SessionTier refused " + (endpoint ? *endpoint : std::string("a connection already gone")) +
                             ": " + std::to_string(slots.used) + " of " + std::to_string(kMaxSessions) +
                             " sessions in use, " + std::to_string(slots.idle) + " of them idle");
            ::close(socket);
            return;
        }
        auto session =
            std::make_unique<Session>(socket, epoll_, journal_, maxBody_, platform_, limits_, tally_, lines_);
        // A connection that is gone or cannot be configured ends alone.
        if (session->start()) sessions_.push_back(std::move(session));
    }

    zu::FileJournalPtr journal_;
    boost::shared_ptr<AbstractPlatform> platform_;
    boost::optional<std::uint32_t> maxBody_;
    SessionLimits limits_;
    std::unique_ptr<RepeatedLines> ownLines_;
    RepeatedLines& lines_;
    int listen_ = -1;
    int epoll_ = -1;
    int wake_ = -1;  // written by stop()
    boost::optional<ServerClock::time_point> acceptResumes_;
    ServerTally tally_;  // before the sessions, which keep it up to date to their end
    std::vector<std::unique_ptr<Session>> sessions_;
};

// Owns the server and the one thread that runs it.
template <typename Processor>
class BoostAsioServerWithDedicatedThread {
public:
    // Called on the server thread with the exception that left it, after
    // its line and the count of every open burst; the daemon ends the
    // process there.
    using FatalHandler = std::function<void(std::exception_ptr)>;

    // Listens before it returns: a failure is thrown from here. lines, when
    // given, must outlive the server.
    BoostAsioServerWithDedicatedThread(const boost::shared_ptr<AbstractPlatform>& platform,
                                       zu::FileJournalPtr journal, const std::string& address, std::uint16_t port,
                                       boost::optional<std::uint32_t> maxBody, FatalHandler onFatal,
                                       const SessionLimits& limits = SessionLimits(), RepeatedLines* lines = nullptr)
        : journal_(journal), server_(journal, platform, maxBody, limits, lines), onFatal_(std::move(onFatal)) {
        server_.listen(address, port);
        thread_ = boost::thread([this] { workingThreadFun(); });
    }

    ~BoostAsioServerWithDedicatedThread() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }

    std::uint16_t port() const { return server_.localPort(); }

private:
    void workingThreadFun() {
        try {
            server_.run();
        } catch (const std::exception& e) {
            journal_.writeLine(std::string("BoostAsioServerWithDedicatedThread::workingThreadFun std::exception \"") +
                               e.what() + "\"");
            fatal();
        } catch (...) {
            journal_.writeLine("BoostAsioServerWithDedicatedThread::workingThreadFun unknown exception");
            fatal();
        }
    }

    // In the handler of the exception that left the thread.
    void fatal() {
        server_.writeOpenCounts();
        if (onFatal_) onFatal_(std::current_exception());
    }

    zu::FileJournalPtr journal_;
    ServerTier<Processor> server_;
    FatalHandler onFatal_;
    boost::thread thread_;
};

}  // namespace tq
}  // namespace zu
