#pragma once
// The client's TCP connection: resolves and connects, waits 500 ms after a
// failed attempt and tries again, reconnects after a failed write or read,
// and writes the messages handed to it. It never reads.
//
// Every event is processed with the connection mutex held. Completion
// handlers hold that mutex by shared ownership and the state's liveness
// token by weak reference, so one that arrives after its state was left, or
// after the client is gone, does no harm.

#include <zu/journal/file_journal.h>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/statechart/event.hpp>
#include <boost/statechart/state_machine.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace zu {
namespace tq {
namespace boost_asio_client_impl {

using SendCompletion = boost::function<void(const boost::system::error_code&)>;

// A send waiting for the connection; the bytes stay valid until the
// completion has run. `hold` keeps it for the new connection even where
// sends while not connected fail at once: it was meant for one that was up.
struct SendMsgDataHolder {
    boost::asio::const_buffer buffer;
    SendCompletion completion;
    bool hold = false;
};

struct EvDoStart : boost::statechart::event<EvDoStart> {
    EvDoStart(std::string h, int p) : host(std::move(h)), port(p) {}
    std::string host;
    int port;
};
struct EvDoStop : boost::statechart::event<EvDoStop> {};
struct EvDoSendMessage : boost::statechart::event<EvDoSendMessage> {
    explicit EvDoSendMessage(SendMsgDataHolder d) : data(std::move(d)) {}
    SendMsgDataHolder data;
};
struct EvDoReconnect : boost::statechart::event<EvDoReconnect> {};
struct EvOnResolved : boost::statechart::event<EvOnResolved> {
    explicit EvOnResolved(boost::asio::ip::tcp::resolver::results_type r) : results(std::move(r)) {}
    boost::asio::ip::tcp::resolver::results_type results;
};
struct EvOnConnected : boost::statechart::event<EvOnConnected> {};
struct EvGoToDelayBetweenAttempt : boost::statechart::event<EvGoToDelayBetweenAttempt> {};
struct EvOnDelayEnd : boost::statechart::event<EvOnDelayEnd> {};

struct StateIdle;

class StateMachine : public boost::statechart::state_machine<StateMachine, StateIdle> {
public:
    StateMachine(boost::asio::io_context& io, boost::asio::ip::tcp::socket* socket, zu::FileJournalPtr journal,
                 boost::shared_ptr<boost::mutex> connectionMutex, bool allowSendPendingData);
    ~StateMachine();

    void unconsumed_event(const boost::statechart::event_base& event);
    // Callers' completions are always posted, never run with the mutex held.
    void postCompletion(const SendCompletion& completion, const boost::system::error_code& error);

    bool isIdle() const;
    bool isConnected() const;

    // The connected socket taken out of the I/O thread's event loop, so that
    // a caller's exchanges on it wake nothing there, and made blocking, so
    // that a caller waits for an answer in the read itself; returned for an
    // asynchronous write, closed when the connection is left. `fresh` tells
    // that this call took it out, so it has the socket's default settings.
    int lendSocket(bool& fresh);
    void reclaimSocket();
    void closeLentSocket();
    // The connected socket's descriptor, lent or not.
    int connectedDescriptor() const;

    boost::asio::io_context& io;
    boost::asio::ip::tcp::socket* socket;
    int lentSocket = -1;
    boost::asio::ip::tcp lentProtocol = boost::asio::ip::tcp::v4();
    zu::FileJournalPtr journal;
    boost::shared_ptr<boost::mutex> connectionMutex;
    bool allowSendPendingData;
    // Copied from EvDoStart for StateActive.
    std::string startHost;
    int startPort = 0;
    // For tests: told of each pause after a failed attempt, as it begins.
    std::function<void(std::chrono::milliseconds)> onPause;
    // For tests: told of each resolve of the daemon's address, and of each
    // connection attempt, as it begins.
    std::function<void()> onResolve;
    std::function<void()> onConnect;
};

}  // namespace boost_asio_client_impl

// The poll events of `events` (and hang-up or error) that the socket shows
// right now, without waiting; 0 when poll itself fails.
short pollNow(int fd, short events);

class BoostAsioClient {
public:
    BoostAsioClient(boost::asio::io_context& io, zu::FileJournalPtr journal, bool allowSendPendingData);
    ~BoostAsioClient();
    BoostAsioClient(const BoostAsioClient&) = delete;
    BoostAsioClient& operator=(const BoostAsioClient&) = delete;

    void start(const std::string& host, int port);  // EvDoStart
    void stop();                                     // EvDoStop

    // For tests: called on the I/O thread with the length of each pause
    // after a failed attempt, as the pause begins.
    void setOnPause(std::function<void(std::chrono::milliseconds)> onPause);
    // For tests: called, on the thread whose event begins it, as each resolve
    // of the daemon's address begins.
    void setOnResolve(std::function<void()> onResolve);
    // For tests: called on the I/O thread as each connection attempt begins.
    void setOnConnect(std::function<void()> onConnect);

    // Hands the buffer to the connection on the I/O thread, where every
    // socket operation runs; the completion is always posted.
    void sendMessageAsync(boost::asio::const_buffer buffer, boost_asio_client_impl::SendCompletion completion,
                          bool hold = false);

    // Ends the connection for good: the machine terminated and the socket
    // closed. Called on the I/O thread, so that no completion of an
    // operation on the socket runs beside the close.
    void shutdown();

    // EvDoReconnect; call on the I/O thread.
    void reconnect();
    // Drops the connection at once, the held send with it, and connects
    // anew. On the I/O thread, or on a caller's thread while no operation
    // of this object is pending on the socket.
    void restart();

    boost::asio::ip::tcp::socket& socket() { return socket_; }
    // False also for a connection still up whose peer has hung up: an idle
    // client learns of it only when it next sends.
    bool isConnected() const;
    // The connected socket's descriptor, or -1 while the connection is not
    // up. While connected the I/O thread starts nothing on the socket by
    // itself, so a caller that has nothing pending on it either may send
    // and receive on the descriptor directly, until it calls restart(). The
    // descriptor leaves the I/O thread's event loop (its answers then wake
    // only the caller) in blocking mode, and returns to the loop for the
    // next asynchronous send. `fresh` is set when the descriptor has just
    // left the loop, with the socket's default options.
    int connectedHandle(bool& fresh);

private:
    boost::asio::io_context& io_;
    zu::FileJournalPtr journal_;
    boost::asio::ip::tcp::socket socket_;
    boost::shared_ptr<boost::mutex> connectionMutex_;
    boost::shared_ptr<bool> alive_;
    std::unique_ptr<boost_asio_client_impl::StateMachine> machine_;
    std::string host_;
    int port_ = 0;
};

}  // namespace tq
}  // namespace zu
