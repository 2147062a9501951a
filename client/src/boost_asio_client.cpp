/*
 * Drives the client's TCP connection through a Boost.Statechart machine. It stays in Idle until
 * EvDoStart, then enters Active, whose substates resolve the daemon's address, connect, pause 500
 * ms after a failure and retry, and, once connected, write each message. BoostAsioClient owns the
 * machine and feeds it every event under the shared connection mutex, either straight from the
 * caller or, for sends, by a post to the I/O thread. Each asynchronous handler retakes that mutex
 * and checks its state's token before feeding an event back. A send made before the connection is
 * up either fails at once or is kept in StateActive, one at a time, and is written when
 * StateActiveConnected is entered.
 */
#include "boost_asio_client.h"

#include <zu/tq/demangle.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/mpl/list.hpp>
#include <boost/statechart/custom_reaction.hpp>
#include <boost/statechart/state.hpp>
#include <boost/weak_ptr.hpp>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <sstream>
#include <typeinfo>

namespace zu {
namespace tq {
namespace boost_asio_client_impl {

namespace sc = boost::statechart;
namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using Token = boost::shared_ptr<bool>;
using WeakToken = boost::weak_ptr<bool>;

namespace {
// A send gets this when it is dropped along with its state or client instead of being written.
const error_code kAborted(asio::error::operation_aborted, boost::system::system_category());
// A send gets this in StateIdle, before start() or after stop().
const error_code kNotConnected(asio::error::not_connected, boost::system::system_category());
// A send gets this when it can be neither written nor kept: while not connected with keeping
// neither allowed nor asked for, or while another send is already kept.
const error_code kTryAgain(asio::error::try_again, boost::system::system_category());
constexpr std::chrono::milliseconds kDelayBetweenAttempts(500);
}  // namespace

struct StateActive;
struct StateActiveResolving;
struct StateActiveConnecting;
struct StateActiveConnected;
struct StateActiveDelayBetweenAttempt;

// The state initiate() enters and the one EvDoStop returns to. EvDoStop and EvDoReconnect arriving
// here reach unconsumed_event and are only logged.
struct StateIdle : sc::simple_state<StateIdle, StateMachine> {
    using reactions = boost::mpl::list<sc::custom_reaction<EvDoStart>, sc::custom_reaction<EvDoSendMessage>>;

    // The address is parked in the machine because StateActive's constructor reads it there. Only
    // a new EvDoStart replaces it, so every reconnection reuses it.
    sc::result react(const EvDoStart& ev) {
        auto& machine = outermost_context();
        machine.startHost = ev.host;
        machine.startPort = ev.port;
        return transit<StateActive>();
    }
    sc::result react(const EvDoSendMessage& ev) {
        outermost_context().postCompletion(ev.data.completion, kNotConnected);
        return discard_event();
    }
};

// Holds what must outlive its substates: the address, the resolved endpoints and the one kept
// send. Leaving it through EvDoStop exits whichever substate is active. Events no state reacts to,
// such as EvDoStart while active, are logged as unconsumed.
struct StateActive : sc::state<StateActive, StateMachine, StateActiveResolving> {
    using reactions = sc::custom_reaction<EvDoStop>;

    explicit StateActive(my_context ctx)
        : my_base(ctx), host(outermost_context().startHost), port(outermost_context().startPort) {}

    // A send still kept when the connection is left fails with operation_aborted instead of being
    // lost. This covers stop(), restart(), shutdown() and the machine's destruction alike.
    ~StateActive() {
        if (heldSend) outermost_context().postCompletion(heldSend->completion, kAborted);
    }

    sc::result react(const EvDoStop&) { return transit<StateIdle>(); }

    // Keeps one send until the connection is up when that is allowed.
    void trySetSendPendingData(const SendMsgDataHolder& data) {
        auto& machine = outermost_context();
        // With allowSendPendingData false, a plain send while resolving fails with try_again and
        // one with hold set is kept. With it true, both are kept. Either way, a second send while
        // one is kept fails with try_again.
        if ((!machine.allowSendPendingData && !data.hold) || heldSend) {
            machine.postCompletion(data.completion, kTryAgain);
            return;
        }
        heldSend = data;
    }

    std::string host;
    int port;
    boost::optional<SendMsgDataHolder> heldSend;
    tcp::resolver::results_type endpoints;
};

// Runs a completion's reaction only while its state lives and the
// operation was not cancelled.
template <typename F>
void guarded(const boost::shared_ptr<boost::mutex>& mutex, const WeakToken& token, const error_code& error, F&& f) {
    // The mutex is taken before the token check, and every state exit resets its token with that
    // same mutex held. So a handler queued before the exit always finds its token expired.
    boost::lock_guard<boost::mutex> lock(*mutex);
    if (!token.lock()) return;
    if (error == asio::error::operation_aborted) return;
    f();
}

// Entered on start, after each pause, and on EvDoReconnect from the connected state. It builds a
// new resolver each time, so the address is looked up again for every attempt.
struct StateActiveResolving : sc::state<StateActiveResolving, StateActive> {
    using reactions = boost::mpl::list<sc::custom_reaction<EvOnResolved>, sc::custom_reaction<EvGoToDelayBetweenAttempt>,
                                       sc::custom_reaction<EvDoSendMessage>, sc::custom_reaction<EvDoReconnect>>;

    explicit StateActiveResolving(my_context ctx)
        : my_base(ctx), token(boost::make_shared<bool>(true)), resolver(outermost_context().io) {
        auto& machine = outermost_context();
        const auto& active = context<StateActive>();
        StateMachine* m = &machine;
        // Runs on whichever thread processes the event that enters this state: a caller's thread
        // for start() or restart(), the I/O thread after a pause or a write error.
        if (machine.onResolve) machine.onResolve();
        // std::to_string writes plain digits whatever the locale.
        resolver.async_resolve(active.host, std::to_string(active.port), tcp::resolver::flags(),
                               [m, mutex = machine.connectionMutex, weak = WeakToken(token)](
                                   const error_code& error, tcp::resolver::results_type results) {
                                   guarded(mutex, weak, error, [&] {
                                       if (error)
                                           m->process_event(EvGoToDelayBetweenAttempt());
                                       else
                                           m->process_event(EvOnResolved(std::move(results)));
                                   });
                               });
    }
    // The cancelled resolve still completes with operation_aborted, and guarded drops it; its
    // token is already gone by then as well.
    ~StateActiveResolving() {
        token.reset();
        resolver.cancel();
    }

    sc::result react(const EvOnResolved& ev) {
        // The endpoints are stored in StateActive because this state is destroyed by the transit
        // to the connecting state.
        context<StateActive>().endpoints = ev.results;
        return transit<StateActiveConnecting>();
    }
    sc::result react(const EvGoToDelayBetweenAttempt&) { return transit<StateActiveDelayBetweenAttempt>(); }
    sc::result react(const EvDoSendMessage& ev) {
        context<StateActive>().trySetSendPendingData(ev.data);
        return discard_event();
    }
    // A reconnect requested while already on the way to a connection changes nothing.
    sc::result react(const EvDoReconnect&) { return discard_event(); }

    Token token;
    tcp::resolver resolver;
};

struct StateActiveConnecting : sc::state<StateActiveConnecting, StateActive> {
    using reactions = boost::mpl::list<sc::custom_reaction<EvOnConnected>, sc::custom_reaction<EvGoToDelayBetweenAttempt>,
                                       sc::custom_reaction<EvDoSendMessage>, sc::custom_reaction<EvDoReconnect>>;

    explicit StateActiveConnecting(my_context ctx) : my_base(ctx), token(boost::make_shared<bool>(true)) {
        auto& machine = outermost_context();
        StateMachine* m = &machine;
        if (machine.onConnect) machine.onConnect();
        // Tries the endpoints in order; the socket is closed and reopened
        // before each try.
        asio::async_connect(*machine.socket, context<StateActive>().endpoints,
                            [m, mutex = machine.connectionMutex, weak = WeakToken(token)](const error_code& error,
                                                                                          const tcp::endpoint&) {
                                guarded(mutex, weak, error, [&] {
                                    if (error)
                                        m->process_event(EvGoToDelayBetweenAttempt());
                                    else
                                        m->process_event(EvOnConnected());
                                });
                            });
    }
    // Only the token is reset and the connect is not cancelled, so guarded drops its late
    // completion, whatever its outcome.
    ~StateActiveConnecting() { token.reset(); }

    sc::result react(const EvOnConnected&) { return transit<StateActiveConnected>(); }
    sc::result react(const EvGoToDelayBetweenAttempt&) { return transit<StateActiveDelayBetweenAttempt>(); }
    sc::result react(const EvDoSendMessage& ev) {
        context<StateActive>().trySetSendPendingData(ev.data);
        return discard_event();
    }
    sc::result react(const EvDoReconnect&) { return discard_event(); }

    Token token;
};

struct StateActiveConnected : sc::state<StateActiveConnected, StateActive> {
    using reactions = boost::mpl::list<sc::custom_reaction<EvDoSendMessage>, sc::custom_reaction<EvDoReconnect>>;

    explicit StateActiveConnected(my_context ctx)
        : my_base(ctx), token(boost::make_shared<bool>(true)), work(asio::make_work_guard(outermost_context().io)) {
        // Turns off Nagle's algorithm so a short request leaves without waiting to be coalesced.
        outermost_context().socket->set_option(tcp::no_delay(true));  // throws with "set_option"
        auto& active = context<StateActive>();
        if (active.heldSend) {
            // post_event queues the kept send until the current event has been fully processed, so
            // the write starts on a fully entered connected state.
            post_event(EvDoSendMessage(*active.heldSend));
            active.heldSend.reset();
        }
    }
    ~StateActiveConnected() {
        // A descriptor still lent is closed here: the asio socket no longer owns it, so nothing
        // else would close it.
        outermost_context().closeLentSocket();
        work.reset();
        token.reset();
    }

    sc::result react(const EvDoSendMessage& ev) {
        auto& machine = outermost_context();
        StateMachine* m = &machine;
        // A lent descriptor goes back to asio first, because async_write works only on the asio
        // socket.
        machine.reclaimSocket();
        asio::async_write(*machine.socket, ev.data.buffer,
                          [m, io = &machine.io, mutex = machine.connectionMutex, weak = WeakToken(token),
                           completion = ev.data.completion](const error_code& error, std::size_t) {
                              boost::lock_guard<boost::mutex> lock(*mutex);
                              if (!weak.lock() || error == asio::error::operation_aborted) {
                                  // The state is gone: the machine may be too,
                                  // so post straight to the context.
                                  asio::post(*io, [completion] { completion(kAborted); });
                                  return;
                              }
                              // A failed write reports its error to the caller and starts a new
                              // connection; a successful one leaves the state unchanged.
                              m->postCompletion(completion, error);
                              if (error) m->process_event(EvDoReconnect());
                          });
        return discard_event();
    }
    // The asio socket is not closed here; the next attempt's async_connect closes and reopens it.
    sc::result react(const EvDoReconnect&) { return transit<StateActiveResolving>(); }

    Token token;
    // Keeps the I/O context's run() from returning while connected, when the client may have no
    // read, write or timer pending.
    asio::executor_work_guard<asio::io_context::executor_type> work;
};

struct StateActiveDelayBetweenAttempt : sc::state<StateActiveDelayBetweenAttempt, StateActive> {
    using reactions = boost::mpl::list<sc::custom_reaction<EvOnDelayEnd>, sc::custom_reaction<EvDoSendMessage>,
                                       sc::custom_reaction<EvDoReconnect>>;

    explicit StateActiveDelayBetweenAttempt(my_context ctx)
        : my_base(ctx), token(boost::make_shared<bool>(true)), timer(outermost_context().io) {
        auto& machine = outermost_context();
        StateMachine* m = &machine;
        // A send kept only because its connection was up a moment ago waits
        // for one attempt: with the daemon gone it fails as any other send
        // while not connected does.
        auto& active = context<StateActive>();
        if (active.heldSend && active.heldSend->hold && !machine.allowSendPendingData) {
            machine.postCompletion(active.heldSend->completion, kTryAgain);
            active.heldSend.reset();
        }
        if (machine.onPause) machine.onPause(kDelayBetweenAttempts);  // before the pause, not inside it
        timer.expires_from_now(boost::posix_time::milliseconds(kDelayBetweenAttempts.count()));
        // Only a clean expiry leads to the next resolve; any other timer error is just written to
        // the journal.
        timer.async_wait([m, mutex = machine.connectionMutex, weak = WeakToken(token)](const error_code& error) {
            guarded(mutex, weak, error, [&] {
                if (error)
                    m->journal.writeLine("error " + error.message());
                else
                    m->process_event(EvOnDelayEnd());
            });
        });
    }
    ~StateActiveDelayBetweenAttempt() {
        boost::system::error_code ignored;
        timer.cancel(ignored);
        token.reset();
    }

    sc::result react(const EvOnDelayEnd&) { return transit<StateActiveResolving>(); }
    sc::result react(const EvDoSendMessage& ev) {
        context<StateActive>().trySetSendPendingData(ev.data);
        return discard_event();
    }
    sc::result react(const EvDoReconnect&) { return discard_event(); }

    Token token;
    asio::deadline_timer timer;
};

StateMachine::StateMachine(asio::io_context& i, tcp::socket* s, zu::FileJournalPtr j,
                           boost::shared_ptr<boost::mutex> m, bool allow)
    : io(i), socket(s), journal(j), connectionMutex(std::move(m)), allowSendPendingData(allow) {}

// terminate() exits the active states here, while the machine's members are still alive, so their
// destructors can abort a kept send and reset their tokens.
StateMachine::~StateMachine() { terminate(); }

void StateMachine::postCompletion(const SendCompletion& completion, const error_code& error) {
    asio::post(io, [completion, error] { completion(error); });
}

// While the descriptor is already out, the same one is returned with fresh left false. The local
// endpoint is read before release(), since afterwards the asio socket is closed, and reclaimSocket
// needs its protocol to assign the descriptor back.
int StateMachine::lendSocket(bool& fresh) {
    fresh = false;
    if (lentSocket >= 0) return lentSocket;
    error_code ec;
    const auto local = socket->local_endpoint(ec);
    if (ec) return -1;
    // release() completes any asynchronous operation still pending on the socket with
    // operation_aborted and hands the descriptor over.
    const int fd = socket->release(ec);
    if (ec) return -1;
    const int flags = ::fcntl(fd, F_GETFL);
    // Only O_NONBLOCK is cleared, so a borrower's read blocks until the daemon answers; all other
    // flags are kept.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        // Taken out of the loop but unusable: the exchange fails on it and
        // the connection is made anew.
        ::close(fd);
        return -1;
    }
    lentProtocol = local.protocol();
    lentSocket = fd;
    fresh = true;
    return fd;
}

// Called for every send; when nothing is lent, the socket is left untouched.
void StateMachine::reclaimSocket() {
    if (lentSocket < 0) return;
    error_code ec;
    socket->assign(lentProtocol, lentSocket, ec);
    if (ec) ::close(lentSocket);  // the write then fails, and a reconnection follows
    lentSocket = -1;
}

void StateMachine::closeLentSocket() {
    if (lentSocket < 0) return;
    ::close(lentSocket);
    lentSocket = -1;
}

int StateMachine::connectedDescriptor() const {
    return lentSocket >= 0 ? lentSocket : socket->native_handle();
}

// state_cast to a pointer yields null when no such state is active, which includes a terminated
// machine.
bool StateMachine::isIdle() const { return state_cast<const StateIdle*>() != nullptr; }

bool StateMachine::isConnected() const { return state_cast<const StateActiveConnected*>() != nullptr; }

// Lists every active leaf state, comma-separated, after the event's type. For EvDoStart during a
// connect, that list is just the connecting state, since Active has one active substate at a time.
void StateMachine::unconsumed_event(const sc::event_base& event) {
    using zu::helpers::demangle::impl::demangleTypeidName;
    std::ostringstream states;
    for (auto it = state_begin(); it != state_end(); ++it) {
        const auto& state = *it;
        if (states.tellp() > 0) states << ",";
        states << demangleTypeidName(typeid(state).name());
    }
    journal.writeLine("tarvi-reader client state machine unconsumed event " + demangleTypeidName(typeid(event).name()) +
                      ": " + states.str());
}

}  // namespace boost_asio_client_impl

using namespace boost_asio_client_impl;

// A zero time-out makes poll return at once; a result of 0 (nothing pending) and of -1 (failure)
// both give 0 here.
short pollNow(int fd, short events) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, 0) > 0 ? p.revents : 0;
}

BoostAsioClient::BoostAsioClient(boost::asio::io_context& io, zu::FileJournalPtr journal, bool allowSendPendingData)
    : io_(io),
      journal_(journal),
      socket_(io),
      connectionMutex_(boost::make_shared<boost::mutex>()),
      alive_(boost::make_shared<bool>(true)),
      machine_(new StateMachine(io, &socket_, journal, connectionMutex_, allowSendPendingData)) {
    boost::lock_guard<boost::mutex> lock(*connectionMutex_);
    machine_->initiate();
}

BoostAsioClient::~BoostAsioClient() { shutdown(); }

void BoostAsioClient::shutdown() {
    boost::lock_guard<boost::mutex> lock(*connectionMutex_);
    // alive_ is dropped first, so a send posted by sendMessageAsync but not yet run completes with
    // operation_aborted instead of reaching the terminated machine.
    alive_.reset();
    machine_->terminate();
    boost::system::error_code ignored;
    // Closing after terminate() aborts a write still pending; its handler finds its token expired
    // and posts operation_aborted by itself.
    socket_.close(ignored);
}

void BoostAsioClient::start(const std::string& host, int port) {
    boost::lock_guard<boost::mutex> lock(*connectionMutex_);
    // host_ and port_ are stored even when an active machine ignores this EvDoStart, so a later
    // restart() uses the new address.
    host_ = host;
    port_ = port;
    machine_->process_event(EvDoStart(host, port));
}

void BoostAsioClient::setOnPause(std::function<void(std::chrono::milliseconds)> onPause) {
    boost::lock_guard<boost::mutex> lock(*connectionMutex_);
    machine_->onPause = std::move(onPause);
}

void BoostAsioClient::setOnResolve(std::function<void()> onResolve) {
    boost::lock_guard<boost::mutex> lock(*connectionMutex_);
    machine_->onResolve = std::move(onResolve);
}

void BoostAsioClient::setOnConnect(std::function<void()> onConnect) {
    boost::lock_guard<boost::mutex> lock(*connectionMutex_);
    machine_->onConnect = std::move(onConnect);
}

void BoostAsioClient::stop() {
    boost::lock_guard<boost::mutex> lock(*connectionMutex_);
    machine_->process_event(EvDoStop());
}

void BoostAsioClient::sendMessageAsync(boost::asio::const_buffer buffer, SendCompletion completion, bool hold) {
    // The client is captured by pointer, but alive_ is checked under the mutex before machine_ is
    // touched, so a post that runs after shutdown only fails its completion.
    boost::asio::post(io_, [this, io = &io_, weak = boost::weak_ptr<bool>(alive_), mutex = connectionMutex_, buffer,
                            completion, hold]() {
        boost::lock_guard<boost::mutex> lock(*mutex);
        if (!weak.lock()) {
            boost::asio::post(*io, [completion] { completion(kAborted); });
            return;
        }
        machine_->process_event(EvDoSendMessage(SendMsgDataHolder{buffer, completion, hold}));
    });
}

void BoostAsioClient::reconnect() {
    boost::lock_guard<boost::mutex> lock(*connectionMutex_);
    // Only the connected state reacts by reconnecting. While resolving, connecting or pausing the
    // event is discarded, and in StateIdle it is logged.
    machine_->process_event(EvDoReconnect());
}

void BoostAsioClient::restart() {
    boost::lock_guard<boost::mutex> lock(*connectionMutex_);
    // A terminated machine has no active state, so isIdle() alone would not stop a shut-down
    // client from starting again.
    if (machine_->isIdle() || machine_->terminated()) return;
    // Stopping first exits the active states, which fails a kept send with operation_aborted and
    // closes a lent descriptor.
    machine_->process_event(EvDoStop());
    boost::system::error_code ignored;
    socket_.close(ignored);  // aborts a read or write still pending
    machine_->process_event(EvDoStart(host_, port_));
}

int BoostAsioClient::connectedHandle(bool& fresh) {
    // fresh is cleared before the lock, so every return path leaves it set.
    fresh = false;
    boost::lock_guard<boost::mutex> lock(*connectionMutex_);
    if (machine_->terminated() || !machine_->isConnected()) return -1;
    return machine_->lendSocket(fresh);
}

bool BoostAsioClient::isConnected() const {
    boost::lock_guard<boost::mutex> lock(*connectionMutex_);
    if (machine_->terminated() || !machine_->isConnected()) return false;
    // POLLRDHUP asks whether the peer shut down its side. poll reports hang-up, error and an
    // invalid descriptor without being asked, and any of them counts as gone. A failed poll yields
    // 0 and so reads as still connected.
    const short gone = POLLRDHUP | POLLHUP | POLLERR | POLLNVAL;
    return (pollNow(machine_->connectedDescriptor(), POLLRDHUP) & gone) == 0;
}

}  // namespace tq
}  // namespace zu
