#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/container/stable_vector.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <boost/weak_ptr.hpp>

#include <sys/socket.h>

#include <cerrno>

#include <zu/journal/file_journal.h>
#include <zu/tq/abstract_platform.h>

#include <zu/tq/message_receive_state_machine.h>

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
    // Time from a frame's first byte to its last; zero waits for ever.
    // Connected clients idle between frames are never timed out.
    std::chrono::milliseconds frameTimeout{30000};
    // Of a burst of like lines (refused connections, read errors, refused
    // frames), the first is written and the others within this time are
    // counted in one more line; zero writes every line.
    std::chrono::milliseconds repeatedLinesWindow{60000};
};

// The kinds of lines the server writes on its own account, each kept from
// flooding the journal on its own.
enum class ServerLine { AcceptError, Refused, ReadError, Receive, FrameTimeout, UnreadAnswers, Count };

// Keeps bursts of like lines from filling the journal, so that hostile or
// broken clients cannot rotate the start-up lines out of it: the first line
// of a kind is written, the next ones within the window are only counted,
// and when the window ends one line gives their number and the last of them.
// Used on the server thread only.
class RepeatedLines {
public:
    RepeatedLines(boost::asio::io_context& io, zu::FileJournalPtr journal, std::chrono::milliseconds window);
    RepeatedLines(const RepeatedLines&) = delete;
    RepeatedLines& operator=(const RepeatedLines&) = delete;

    void write(ServerLine kind, const std::string& line);

private:
    using Clock = std::chrono::steady_clock;
    struct Burst {
        bool open = false;
        Clock::time_point end;
        std::size_t repeated = 0;
        std::string last;
    };

    // Writes the count of every burst whose window has ended.
    void flush(Clock::time_point now);
    void armTimer();

    zu::FileJournalPtr journal_;
    std::chrono::milliseconds window_;
    Burst bursts_[static_cast<int>(ServerLine::Count)];
    boost::asio::steady_timer timer_;
    bool timerArmed_ = false;
};

// "remote %s:%d to local %s:%d" of a connected socket, or nothing when the
// peer is already gone (reading the endpoints then fails).
boost::optional<std::string> endpointText(const boost::asio::ip::tcp::socket& socket);

// The listening address: empty gives 0.0.0.0; IPv6 (with an optional
// "%scope"), else IPv4 dotted; anything else fails with EINVAL.
boost::asio::ip::address parseListenAddress(const std::string& text);

template <typename Processor>
class ServerTier;

// One connection: reads what has arrived in one call, has every whole frame
// in it processed in turn, and writes the answers one after another in
// request order (a client that pipelines requests never gets two
// overlapping writes). An answer goes out at once when nothing is queued
// before it, else waits its turn in the queue. Pending reads, writes and
// the frame timer keep the session alive; ending it closes the socket,
// which completes them all at once.
template <typename Processor>
class SessionTier : public boost::enable_shared_from_this<SessionTier<Processor>> {
public:
    using List = boost::container::stable_vector<boost::weak_ptr<SessionTier>>;
    using Clock = std::chrono::steady_clock;
    // Time the server thread has spent processing requests, shared by its sessions.
    using BusyTime = std::shared_ptr<Clock::duration>;
    // Smallest read: a few requests' worth, so that requests come in with
    // one read each, and a pipelining client's with one read for many.
    static constexpr std::size_t kReadAhead = 4096;

    SessionTier(boost::asio::io_context& io, zu::FileJournalPtr journal, boost::optional<std::uint32_t> maxBody,
                const boost::shared_ptr<AbstractPlatform>& platform, const SessionLimits& limits, BusyTime serverBusy,
                RepeatedLines* lines)
        : journal_(journal), limits_(limits), serverBusy_(std::move(serverBusy)), lines_(lines), socket_(io),
          frameTimer_(io), streamBuffer_(), receiver_(journal, maxBody), processor_(platform, journal) {
        receiver_.setReadAhead(kReadAhead);
        receiver_.setLineWriter([lines](const std::string& line) { lines->write(ServerLine::Receive, line); });
    }

    ~SessionTier() {
        boost::system::error_code ignored;
        socket_.close(ignored);
        if (boost::shared_ptr<boost::mutex> mutex = listMutex_.lock()) {
            boost::mutex::scoped_lock lock(*mutex);
            if (list_) list_->erase(position_);
        }
    }

    void registerIn(const boost::shared_ptr<boost::mutex>& mutex, List* list, typename List::iterator position) {
        listMutex_ = mutex;
        list_ = list;
        position_ = position;
    }
    void detach() { list_ = nullptr; }

    boost::asio::ip::tcp::socket& socket() { return socket_; }

    // Called by the accept handler; false when the connection cannot be
    // served (the peer is gone or the socket cannot be configured).
    bool start() {
        boost::system::error_code ec;
        socket_.set_option(boost::asio::ip::tcp::no_delay(true), ec);
        if (ec) return false;
        const boost::optional<std::string> description = endpointText(socket_);
        if (!description) return false;
        receiver_.setDescription(*description);
        startReceive();
        return true;
    }

    // An ended session holds no slot any more, though its last handlers
    // may still be on their way.
    bool ended() const { return ended_; }
    // Waiting for the client's next request, with nothing begun or owed.
    bool idle() const { return !ended_ && !frameInProgress_ && writeQueue_.empty(); }

    // True when the peer has closed or reset the connection, seen without
    // waiting for the server thread to reach the session's end of stream;
    // bytes still unread count as a peer that is there.
    bool peerLeft() {
        char byte;
        const ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0) return true;
        return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    }

    // Closing the socket completes the pending read and write with an error;
    // their handlers see ended_ and start nothing more, so the last of them
    // releases the session and its slot.
    void end() {
        if (ended_) return;
        ended_ = true;
        boost::system::error_code ignored;
        frameTimer_.cancel(ignored);
        socket_.close(ignored);
        // The answer being written stays alive in its handler until it completes.
        writeQueue_.clear();
        unsentBytes_ = 0;
    }

private:
    void startReceive() {
        try {
            boost::asio::mutable_buffer target;
            try {
                receiver_.process_event(
                    message_receive_state_machine::EvPrepareRecvOutputSeq(streamBuffer_, target));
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
            auto self = this->shared_from_this();
            socket_.async_read_some(boost::asio::buffer(target),
                                    [self](const boost::system::error_code& ec, std::size_t n) {
                                        self->receiveHandler(ec, n);
                                    });
        } catch (const std::exception& e) {
            journal_.writeLine(std::string("BoostAsioServerSession::startReceive std::exception \"") + e.what() + "\"");
            throw;
        } catch (...) {
            journal_.writeLine("BoostAsioServerSession::startReceive unknown exception");
            throw;
        }
    }

    void receiveHandler(const boost::system::error_code& ec, std::size_t bytes) {
        if (ended_) return;  // ended by a write, a limit, the frame timer or the acceptor
        // The peer closed: answers still queued have nobody to read them.
        if (ec == boost::asio::error::eof) {
            end();
            return;
        }
        if (ec) {
            lines_->write(ServerLine::ReadError, "BoostAsioServerSession error \"" + ec.message() + "\"");
            end();
            return;
        }
        try {
            if (!onDataReceived(bytes)) {
                end();
                return;
            }
            if (!ended_) startReceive();
        } catch (const std::bad_alloc&) {
            journal_.writeLine("BoostAsioServerSession::receiveHandler std::bad_alloc, remote endpoint " +
                               remoteText());
            end();
        } catch (const std::exception& e) {
            journal_.writeLine(std::string("BoostAsioServerSession::receiveHandler std::exception \"") + e.what() +
                               "\", remote endpoint " + remoteText());
            throw;
        } catch (...) {
            journal_.writeLine("BoostAsioServerSession::receiveHandler unknown exception, remote endpoint " +
                               remoteText());
            throw;
        }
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
    // it. Its start is noted, and one timer per session checks it: no timer
    // work per frame.
    void watchFrame(bool tookFrame) {
        if (ended_) return;
        if (streamBuffer_.size() == 0) {
            frameInProgress_ = false;
            return;
        }
        if (frameInProgress_ && !tookFrame) return;
        frameInProgress_ = true;
        frameStart_ = Clock::now();
        busyAtFrameStart_ = *serverBusy_;
        if (!timerArmed_ && limits_.frameTimeout.count() > 0) armFrameTimer(frameStart_ + limits_.frameTimeout);
    }

    void armFrameTimer(Clock::time_point at) {
        timerArmed_ = true;
        frameTimer_.expires_at(at);
        auto self = this->shared_from_this();
        frameTimer_.async_wait([self](const boost::system::error_code& ec) { self->frameTimerHandler(ec); });
    }

    void frameTimerHandler(const boost::system::error_code& ec) {
        timerArmed_ = false;
        if (ended_ || ec || !frameInProgress_) return;  // idle again: rearmed by the next frame
        // Time the server thread spent processing requests does not count: a
        // long request of another client (a card wait, a dialog) kept this
        // session from reading bytes that may have come in time.
        const auto now = Clock::now();
        const auto waited = (now - frameStart_) - (*serverBusy_ - busyAtFrameStart_);
        if (waited < limits_.frameTimeout) {
            armFrameTimer(now + (limits_.frameTimeout - waited));
            return;
        }
        lines_->write(ServerLine::FrameTimeout, "BoostAsioServerSession frame not completed within " +
                                                    std::to_string(limits_.frameTimeout.count()) + " ms (" +
                                                    receiver_.description() + ")");
        end();
    }

    void onMessageReceived(const std::vector<std::uint8_t>& frame) {
        try {
            const auto processingStart = Clock::now();
            std::vector<std::uint8_t> answer = processor_.processMessage(frame);
            *serverBusy_ += Clock::now() - processingStart;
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
            const ssize_t n =
                ::send(socket_.native_handle(), answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                end();  // as a failed write in the queue does
                return;
            }
            if (n > 0) sent = static_cast<std::size_t>(n);
            if (sent == answer.size()) return;
        }
        const std::size_t rest = answer.size() - sent;
        if (unsentBytes_ + rest > limits_.maxUnsentAnswerBytes) {
            lines_->write(ServerLine::UnreadAnswers, "SessionTier answers not read by the client, " +
                                                         std::to_string(unsentBytes_) + " bytes unsent (" +
                                                         receiver_.description() + ")");
            end();
            return;
        }
        answer.erase(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(sent));
        unsentBytes_ += rest;
        writeQueue_.push_back(std::make_shared<std::vector<std::uint8_t>>(std::move(answer)));
        if (writeQueue_.size() == 1) writeNext();
    }

    void writeNext() {
        auto self = this->shared_from_this();
        const auto buffer = writeQueue_.front();
        boost::asio::async_write(socket_, boost::asio::buffer(*buffer),
                                 [self, buffer](const boost::system::error_code& ec, std::size_t) {
                                     self->writeHandler(ec, buffer->size());
                                 });
    }

    // A failed or aborted write ends the session at once: waiting for the
    // next read to notice would keep a dead peer's slot while its answers
    // pile up.
    void writeHandler(const boost::system::error_code& ec, std::size_t written) {
        if (ended_) return;
        if (ec) {
            end();
            return;
        }
        writeQueue_.pop_front();
        unsentBytes_ -= written;
        if (!writeQueue_.empty()) writeNext();
    }

    std::string remoteText() const {
        boost::system::error_code ec;
        const auto remote = socket_.remote_endpoint(ec);
        if (ec) return "unknown:0";
        return remote.address().to_string() + ":" + std::to_string(remote.port());
    }

    zu::FileJournalPtr journal_;
    SessionLimits limits_;
    BusyTime serverBusy_;
    RepeatedLines* lines_;  // the server's; it outlives every handler
    boost::asio::ip::tcp::socket socket_;
    boost::asio::steady_timer frameTimer_;
    boost::asio::streambuf streamBuffer_;
    message_receive_state_machine::MessageReceiveStateMachine receiver_;
    Processor processor_;
    std::vector<std::uint8_t> frame_;  // reused, so a frame costs no allocation
    std::deque<std::shared_ptr<std::vector<std::uint8_t>>> writeQueue_;
    std::size_t unsentBytes_ = 0;
    bool ended_ = false;
    bool frameInProgress_ = false;
    bool timerArmed_ = false;
    Clock::time_point frameStart_;
    Clock::duration busyAtFrameStart_{};
    boost::weak_ptr<boost::mutex> listMutex_;
    List* list_ = nullptr;
    typename List::iterator position_;
};

// The acceptor and the session list.
template <typename Processor>
class ServerTier {
public:
    using Session = SessionTier<Processor>;

    ServerTier(boost::asio::io_context& io, zu::FileJournalPtr journal,
               const boost::shared_ptr<AbstractPlatform>& platform, boost::optional<std::uint32_t> maxBody,
               const SessionLimits& limits)
        : io_(io), journal_(journal), acceptor_(io), listMutex_(boost::make_shared<boost::mutex>()),
          platform_(platform), maxBody_(maxBody), limits_(limits), lines_(io, journal, limits.repeatedLinesWindow) {}

    ~ServerTier() {
        // Held until the lock is released: a session must never unregister
        // itself under this lock.
        std::vector<boost::shared_ptr<Session>> alive;
        boost::mutex::scoped_lock lock(*listMutex_);
        for (auto& weak : sessions_)
            if (auto session = weak.lock()) {
                session->detach();
                alive.push_back(std::move(session));
            }
        lock.unlock();
    }

    void listen(const std::string& address, std::uint16_t port) {
        const boost::asio::ip::tcp::endpoint endpoint(parseListenAddress(address), port);
        boost::system::error_code ec;
        protocol_ = endpoint.protocol();
        openCloseOnExec(protocol_, ec);
        if (ec) throw boost::system::system_error(ec, "open");
        acceptor_.set_option(boost::asio::socket_base::reuse_address(true), ec);
        if (ec) throw boost::system::system_error(ec, "set_option");
        acceptor_.bind(endpoint, ec);
        if (ec) throw boost::system::system_error(ec, "bind");
        acceptor_.listen(128, ec);
        if (ec) throw boost::system::system_error(ec, "listen");
        startAccept(createSession());
    }

    std::uint16_t localPort() const {
        boost::system::error_code ec;
        return acceptor_.local_endpoint(ec).port();
    }

private:
    struct Slots {
        std::size_t used = 0;
        std::size_t idle = 0;
    };

    boost::shared_ptr<Session> createSession() {
        auto session = boost::make_shared<Session>(io_, journal_, maxBody_, platform_, limits_, busy_, &lines_);
        const auto position = sessions_.insert(sessions_.end(), session);
        session->registerIn(listMutex_, &sessions_, position);
        return session;
    }

    // Every socket of the server is close-on-exec from the moment it exists:
    // a shell command or player started meanwhile (on any thread) must not
    // keep the port or a closed session open for as long as it runs.
    void openCloseOnExec(const boost::asio::ip::tcp& protocol, boost::system::error_code& ec) {
        const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol.protocol());
        if (fd < 0) {
            ec.assign(errno, boost::system::system_category());
            return;
        }
        acceptor_.assign(protocol, fd, ec);
        if (ec) {
            ::close(fd);
            return;
        }
        acceptor_.non_blocking(true, ec);
    }

    // Sessions that hold a slot, besides the pending one. With freeLeft,
    // those whose peer has already gone are ended first: a host that
    // reconnects at once must not be refused for its own old connection,
    // whose end of stream the server thread has not reached yet.
    Slots countSlots(const boost::shared_ptr<Session>& pending, bool freeLeft) {
        std::vector<boost::shared_ptr<Session>> live;
        {
            boost::mutex::scoped_lock lock(*listMutex_);
            live.reserve(sessions_.size());
            for (auto& weak : sessions_)
                if (auto session = weak.lock())
                    if (session != pending) live.push_back(std::move(session));
        }
        Slots slots;
        for (const auto& session : live) {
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

    // asio's own accept cannot ask for close-on-exec, so the server waits
    // for a connection and takes it with accept4.
    void startAccept(const boost::shared_ptr<Session>& session) {
        acceptor_.async_wait(boost::asio::ip::tcp::acceptor::wait_read,
                             [this, session](const boost::system::error_code& ec) { acceptHandler(session, ec); });
    }

    boost::system::error_code acceptInto(boost::asio::ip::tcp::socket& socket) {
        boost::system::error_code ec;
        for (;;) {
            const int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                socket.assign(protocol_, fd, ec);
                if (ec) ::close(fd);
                return ec;
            }
            if (errno != EINTR) return boost::system::error_code(errno, boost::system::system_category());
        }
    }

    void acceptHandler(const boost::shared_ptr<Session>& session, boost::system::error_code ec) {
        if (ec == boost::asio::error::operation_aborted) return;
        if (!ec) ec = acceptInto(session->socket());
        // Gone before it was taken: wait for the next one.
        if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
            startAccept(session);
            return;
        }
        if (ec) {
            lines_.write(ServerLine::AcceptError, "error \"" + ec.message() + "\"");
            startAccept(session);
            return;
        }
        Slots slots = countSlots(session, false);
        if (slots.used >= kMaxSessions) slots = countSlots(session, true);
        if (slots.used >= kMaxSessions) {
            const boost::optional<std::string> endpoint = endpointText(session->socket());
            lines_.write(ServerLine::Refused,
                         "SessionTier refused " + (endpoint ? *endpoint : std::string("a connection already gone")) +
                             ": " + std::to_string(slots.used) + " of " + std::to_string(kMaxSessions) +
                             " sessions in use, " + std::to_string(slots.idle) + " of them idle");
            boost::system::error_code ignored;
            session->socket().close(ignored);
            startAccept(session);
            return;
        }
        // A connection that is gone or cannot be configured ends alone.
        if (!session->start()) {
            boost::system::error_code ignored;
            session->socket().close(ignored);
        }
        startAccept(createSession());
    }

    boost::asio::io_context& io_;
    zu::FileJournalPtr journal_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::ip::tcp protocol_ = boost::asio::ip::tcp::v4();
    typename Session::List sessions_;
    boost::shared_ptr<boost::mutex> listMutex_;
    boost::shared_ptr<AbstractPlatform> platform_;
    boost::optional<std::uint32_t> maxBody_;
    SessionLimits limits_;
    typename Session::BusyTime busy_ = std::make_shared<typename Session::Clock::duration>();
    RepeatedLines lines_;
};

// Owns the io_context and the one thread that runs the acceptor and every
// session, so requests of all connections are processed one at a time.
template <typename Processor>
class BoostAsioServerWithDedicatedThread {
public:
    // Called on the server thread with the exception that left it; the
    // daemon ends the process there.
    using FatalHandler = std::function<void(std::exception_ptr)>;

    BoostAsioServerWithDedicatedThread(const boost::shared_ptr<AbstractPlatform>& platform,
                                       zu::FileJournalPtr journal, const std::string& address, std::uint16_t port,
                                       boost::optional<std::uint32_t> maxBody, FatalHandler onFatal,
                                       const SessionLimits& limits = SessionLimits())
        : journal_(journal), server_(io_, journal, platform, maxBody, limits),
          work_(boost::asio::make_work_guard(io_)), onFatal_(std::move(onFatal)) {
        server_.listen(address, port);
        thread_ = boost::thread([this] { workingThreadFun(); });
    }

    ~BoostAsioServerWithDedicatedThread() {
        work_.reset();
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }

    std::uint16_t port() const { return server_.localPort(); }

private:
    void workingThreadFun() {
        try {
            io_.run();
        } catch (const std::exception& e) {
            journal_.writeLine(std::string("BoostAsioServerWithDedicatedThread::workingThreadFun std::exception \"") +
                               e.what() + "\"");
            if (onFatal_) onFatal_(std::current_exception());
        } catch (...) {
            journal_.writeLine("BoostAsioServerWithDedicatedThread::workingThreadFun unknown exception");
            if (onFatal_) onFatal_(std::current_exception());
        }
    }

    zu::FileJournalPtr journal_;
    boost::asio::io_context io_;
    ServerTier<Processor> server_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    FatalHandler onFatal_;
    boost::thread thread_;
};

}  // namespace tq
}  // namespace zu
