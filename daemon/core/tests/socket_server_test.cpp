#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/filesystem.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <zu/utilkit/system.h>

#include "own_sockets.h"
#include "recording_platform.h"
#include "request_builders.h"
#include "socket_server.h"
#include "tarvi_reader_message_processor.h"
#include "tcp_table.h"
#include "test_journal.h"
#include "wait_until.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using zu::tq::testing::Frame;
using zu::tq::testing::readResponse;
using zu::tq::testing::RecordingPlatform;
using zu::tq::testing::sampleRequest;
using zu::tq::testing::tcpStates;
using zu::tq::testing::TestJournal;
using zu::tq::testing::waitUntil;

namespace {

using Server = zu::tq::BoostAsioServerWithDedicatedThread<zu::tqd::TarviReaderMessageProcessor>;

// A blocking client with generous time-outs, so a missing answer fails the
// test instead of hanging it.
class Client {
public:
    // receiveBuffer: set before connecting, so the window is small from the
    // start (shrinking it later drops segments that carry the peer's acks).
    explicit Client(std::uint16_t port, int receiveBuffer = 0) : socket_(io_) {
        socket_.open(tcp::v4());
        if (receiveBuffer > 0) socket_.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
        socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
        const timeval tv{20, 0};
        setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    void send(const Frame& f) { asio::write(socket_, asio::buffer(f)); }
    // The next whole frame, or empty on end of stream, error, time-out or a
    // size no answer has (a stream out of step).
    Frame receive() {
        Frame frame(4);
        if (!readAll(frame.data(), 4)) return {};
        const std::uint32_t size = frame[0] | frame[1] << 8 | frame[2] << 16 | static_cast<std::uint32_t>(frame[3]) << 24;
        if (size > (16u << 20)) return {};
        frame.resize(4 + size);
        if (!readAll(frame.data() + 4, size)) return {};
        return frame;
    }
    int answerType(const Frame& request) {
        send(request);
        const Frame answer = receive();
        const auto* r = readResponse(answer);
        return r ? static_cast<int>(r->msg_type()) : -1;
    }
    // Takes what has arrived, at most one socket read, for receive() to
    // hand out later; false on end of stream, error or time-out.
    bool takeSome() {
        std::uint8_t piece[4096];
        const ssize_t got = ::recv(socket_.native_handle(), piece, sizeof piece, 0);
        if (got <= 0) return false;
        taken_.insert(taken_.end(), piece, piece + got);
        return true;
    }
    // Shuts down the sending side only.
    bool halfClose() { return ::shutdown(socket_.native_handle(), SHUT_WR) == 0; }
    // Bytes the server sent that wait in the socket, unread.
    int waitingBytes() {
        int bytes = 0;
        return ::ioctl(socket_.native_handle(), FIONREAD, &bytes) == 0 ? bytes : 0;
    }
    // True once the server has the end of this client's stream.
    bool endOfStreamDelivered() {
        tcp_info info{};
        socklen_t length = sizeof info;
        return ::getsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
               info.tcpi_state == TCP_FIN_WAIT2;
    }
    // True when the server closed the connection.
    bool closedByPeer() {
        std::uint8_t byte;
        const ssize_t got = ::recv(socket_.native_handle(), &byte, 1, 0);
        return got == 0 || (got < 0 && errno == ECONNRESET);
    }
    tcp::socket& socket() { return socket_; }

private:
    // Plain reads: they end at the receive time-out, where asio's would wait on.
    bool readAll(std::uint8_t* p, std::size_t n) {
        const std::size_t early = std::min(n, taken_.size());
        std::copy_n(taken_.begin(), early, p);
        taken_.erase(taken_.begin(), taken_.begin() + static_cast<std::ptrdiff_t>(early));
        p += early;
        n -= early;
        while (n > 0) {
            const ssize_t got = ::recv(socket_.native_handle(), p, n, 0);
            if (got <= 0) return false;
            p += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }

    asio::io_context io_;
    tcp::socket socket_;
    std::vector<std::uint8_t> taken_;  // by takeSome(), not yet handed out
};

struct ServerFixture : ::testing::Test {
    ServerFixture() {
        for (const char* v : {"OVK_SILENCE_MODE", "OVK_AUTO_TESTS_MODE", "OVK_AUTO_TESTS_VIRTUAL_SAM"}) unsetenv(v);
        platform = boost::make_shared<RecordingPlatform>(journal.ptr());
        server = std::make_unique<Server>(platform, journal.ptr(), "127.0.0.1", 0, 1024u,
                                          [this](std::exception_ptr) { fatal.set_value(); });
    }
    std::uint16_t port() const { return server->port(); }

    TestJournal journal;
    boost::shared_ptr<RecordingPlatform> platform;
    std::promise<void> fatal;
    std::unique_ptr<Server> server;
};

Frame apduRequest(std::uint8_t tag) {
    return zu::tq::testing::requestFrame(9, [tag](flatbuffers::FlatBufferBuilder& b) {
        return zu::tq::wire::CreateExchangeAPDURequest(b, b.CreateVector(std::vector<std::uint8_t>{0x00, 0xB0, tag}))
            .Union();
    });
}

std::unique_ptr<Server> limitedServer(TestJournal& journal, std::size_t unsent, int frameMs,
                                      boost::shared_ptr<RecordingPlatform> platform = nullptr, int repeatWindowMs = 0);

// A new connection is served, tried again until the server has freed a
// slot (it learns of a slot to free a moment after the event).
bool servedSoon(std::uint16_t port) {
    return waitUntil([port] {
        Client again(port);
        return again.answerType(sampleRequest(20)) == 20;
    });
}

// Clients that take every slot but the last, each served once. The first
// one not served ends the list without it, as each further one would wait
// as long for its answer: the caller compares the count in ASSERT_EQ.
std::vector<std::unique_ptr<Client>> idleClients(std::uint16_t port, int count) {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<Client>(port));
        const int answer = clients.back()->answerType(sampleRequest(20));
        EXPECT_EQ(answer, 20) << i;
        if (answer != 20) {
            clients.pop_back();
            break;
        }
    }
    return clients;
}

Frame joined(std::initializer_list<Frame> frames) {
    Frame out;
    for (const Frame& f : frames) out.insert(out.end(), f.begin(), f.end());
    return out;
}

// APDU answers far larger than the kernel's buffers: with a client's small
// window they wait in the server's queue while the client does not read.
std::unique_ptr<Server> bigAnswerServer(TestJournal& journal, int frameMs, int repeatWindowMs = 0) {
    auto platform = boost::make_shared<RecordingPlatform>(journal.ptr());
    platform->readerImpl->apduAnswerBytes = std::size_t(5) << 20;
    return limitedServer(journal, 64 << 20, frameMs, platform, repeatWindowMs);
}

// The journal's lines that begin with `head`.
std::vector<std::string> linesStartingWith(const TestJournal& journal, const std::string& head) {
    std::vector<std::string> found;
    for (const auto& line : journal.lines())
        if (line.compare(0, head.size(), head) == 0) found.push_back(line);
    return found;
}

// Two APDU requests, after which the client shuts down its sending side.
void sendTwoApdusAndHalfClose(Client& c) {
    c.send(joined({apduRequest(1), apduRequest(2)}));
    ASSERT_TRUE(c.halfClose());
}

// Both APDU answers, then the end of the stream.
::testing::AssertionResult twoApduAnswersAndTheEnd(Client& c) {
    for (int i = 0; i < 2; ++i) {
        const Frame answer = c.receive();
        const auto* r = readResponse(answer);
        if (r == nullptr) return ::testing::AssertionFailure() << "no answer " << i;
        if (r->msg_type() != zu::tq::wire::ResponseId::ExchangeAPDUResponse)
            return ::testing::AssertionFailure() << "answer " << i << " is of type " << int(r->msg_type());
    }
    if (!c.closedByPeer()) return ::testing::AssertionFailure() << "the stream did not end after the answers";
    return ::testing::AssertionSuccess();
}

TEST(Pipelining, AnswersPipelinedRequestsInOrderAndSkipsUnansweredOnes) {
    TestJournal journal;
    auto platform = boost::make_shared<RecordingPlatform>(journal.ptr());
    auto server = limitedServer(journal, 64 << 20, 0, platform);
    // Answers small enough to go out in one write each, and answers larger
    // than the socket's send buffer can grow, which a slow reader's socket
    // takes in many writes, so that writes overlapping each other would
    // interleave them.
    for (const std::size_t answerBytes : {std::size_t(0), std::size_t(5) << 20}) {
        SCOPED_TRACE(answerBytes);
        platform->readerImpl->apduAnswerBytes = answerBytes;
        Client c(server->port(), 4096);
        Frame unanswered = sampleRequest(21);
        unanswered[8] = 'X';
        c.send(joined({apduRequest(1), sampleRequest(20), unanswered, apduRequest(2), sampleRequest(21), apduRequest(3),
                       sampleRequest(25)}));
        const struct {
            int type;
            std::uint8_t apdu;
        } want[] = {{9, 1}, {20, 0}, {9, 2}, {21, 0}, {9, 3}, {25, 0}};
        for (const auto& w : want) {
            const Frame answer = c.receive();
            const auto* r = readResponse(answer);
            ASSERT_NE(r, nullptr) << "answer to " << w.type << " " << int(w.apdu);
            ASSERT_EQ(static_cast<int>(r->msg_type()), w.type);
            if (w.type != 9) continue;
            const auto* data = r->msg_as_ExchangeAPDUResponse()->data();
            ASSERT_NE(data, nullptr);
            const std::vector<std::uint8_t> command = {0x00, 0xB0, w.apdu};
            std::vector<std::uint8_t> expected = {0x90, 0x00};
            if (answerBytes > 0) {
                expected.resize(answerBytes);
                for (std::size_t i = 0; i < answerBytes; ++i) expected[i] = command[i % 3];
            }
            EXPECT_TRUE(std::equal(data->begin(), data->end(), expected.begin(), expected.end()));
        }
        EXPECT_EQ(c.answerType(sampleRequest(28)), 28);
    }
}

TEST_F(ServerFixture, AnOversizeFrameEndsOnlyItsSession) {
    Client other(port());
    Client big(port());
    big.send({0x01, 0x04, 0x00, 0x00});  // 1025 > 1024
    EXPECT_TRUE(big.closedByPeer());
    EXPECT_EQ(other.answerType(sampleRequest(21)), 21);
    const auto lines = journal.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), ::testing::StartsWith("StateRecvSizePrefix: size prefixed message bodySize=1025 > "
                                                    "maxAllowedMessageBodySize=1024 (remote 127.0.0.1:"));
}

TEST_F(ServerFixture, ServesFiftySessionsAndRefusesTheFiftyFirst) {
    auto clients = idleClients(port(), 50);
    ASSERT_EQ(clients.size(), 50u);
    Client refused(port());
    EXPECT_TRUE(refused.closedByPeer());
    for (auto& c : clients) EXPECT_EQ(c->answerType(sampleRequest(21)), 21);

    clients.front().reset();
    // The closed session leaves the list once the server has seen the end
    // of stream; a new connection is then served.
    EXPECT_TRUE(servedSoon(port()));
}

// A host that reconnects at once while every other slot is taken: its new
// connection is accepted before the server thread has reached the old one's
// end of stream, and is served on the slot the old one held.
TEST_F(ServerFixture, ServesAReconnectingHostOnTheSlotItsOldConnectionLeft) {
    zu::tq::testing::Gate gate;
    platform->readerImpl->waitCardGate = &gate;
    auto clients = idleClients(port(), 50);
    ASSERT_EQ(clients.size(), 50u);
    clients[0]->send(sampleRequest(1));  // holds the server thread at the gate
    ASSERT_TRUE(gate.entered(std::chrono::seconds(20)));
    Client again(port());  // queued by the kernel until the server accepts it
    clients[1].reset();    // the old connection leaves after the new one came
    gate.open();
    const Frame held = clients[0]->receive();
    const auto* r = readResponse(held);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->msg_type(), zu::tq::wire::ResponseId::WaitCardResponse);
    EXPECT_EQ(again.answerType(sampleRequest(20)), 20);
}

// A client that pipelines its requests and then shuts down its sending side
// reads every answer, also those still queued in the server when the end of
// its stream came: answers larger than the kernel's buffers and a small
// window keep them there.
TEST(HalfClose, AClientThatShutsDownItsSendingSideGetsEveryAnswer) {
    TestJournal journal;
    auto server = bigAnswerServer(journal, 0);
    Client c(server->port(), 4096);
    constexpr int kRequests = 2000;
    const auto typeOf = [](int i) { return i % 1000 == 0 ? 9 : i % 2 ? 21 : 20; };
    Frame burst;
    for (int i = 0; i < kRequests; ++i) {
        const Frame f = typeOf(i) == 9 ? apduRequest(1) : sampleRequest(static_cast<std::uint8_t>(typeOf(i)));
        burst.insert(burst.end(), f.begin(), f.end());
    }
    c.send(burst);
    ASSERT_TRUE(c.halfClose());
    for (int i = 0; i < kRequests; ++i) {
        const Frame answer = c.receive();
        const auto* r = readResponse(answer);
        ASSERT_NE(r, nullptr) << "answer " << i;
        ASSERT_EQ(static_cast<int>(r->msg_type()), typeOf(i)) << "answer " << i;
    }
    EXPECT_TRUE(c.closedByPeer());
}

// Every slot taken: 49 idle clients, and one that has sent two requests
// with big answers and shut down its sending side, and reads nothing yet.
struct FullServerWithAHalfClosedClient {
    explicit FullServerWithAHalfClosedClient(int frameMs)
        : server(bigAnswerServer(journal, frameMs)), idle(idleClients(server->port(), 49)),
          halfClosed(server->port(), 4096) {
        sendTwoApdusAndHalfClose(halfClosed);
    }
    TestJournal journal;
    std::unique_ptr<Server> server;
    std::vector<std::unique_ptr<Client>> idle;
    Client halfClosed;
};

// A full server ends the sessions whose clients have gone, but not one whose
// client has only shut down its sending side and is still owed answers.
TEST(HalfClose, AFullServerKeepsAHalfClosedClientThatIsOwedAnswers) {
    FullServerWithAHalfClosedClient full(0);
    ASSERT_EQ(full.idle.size(), 49u);
    Client& owed = full.halfClosed;
    // Both requests came with one read, so the first answer bytes tell that
    // the server has taken every request and has nothing left to read.
    ASSERT_TRUE(waitUntil([&owed] { return owed.waitingBytes() > 0 && owed.endOfStreamDelivered(); }));
    Client refused(full.server->port());
    EXPECT_TRUE(refused.closedByPeer());
    EXPECT_TRUE(twoApduAnswersAndTheEnd(owed));
}

// One that shuts down its sending side and then never reads: once it has
// taken none of its answers for the time-out, its session ends and its
// slot serves another client.
TEST(HalfClose, AClientThatNeverTakesItsAnswersGivesUpItsSlot) {
    FullServerWithAHalfClosedClient full(300);
    ASSERT_EQ(full.idle.size(), 49u);
    EXPECT_TRUE(servedSoon(full.server->port()));
    EXPECT_THAT(full.journal.lines(), ::testing::Contains(::testing::MatchesRegex(
                                     "SessionTier answers not read by the client within 300 ms, [0-9]+ bytes unsent "
                                     "\\(remote 127\\.0\\.0\\.1:.*")));
}

// Half-closed clients that never read are a line a client can cause at
// will: the first is written, the next ones within the window counted.
TEST(HalfClose, ClientsThatNeverTakeTheirAnswersAreJournaledInBursts) {
    TestJournal journal;
    auto server = bigAnswerServer(journal, 300, 2000);
    Client first(server->port(), 4096);
    Client second(server->port(), 4096);
    sendTwoApdusAndHalfClose(first);
    sendTwoApdusAndHalfClose(second);
    const std::string line = "SessionTier answers not read by the client within 300 ms, ";
    ASSERT_TRUE(waitUntil([&] { return !linesStartingWith(journal, "repeated ").empty(); }));
    EXPECT_EQ(linesStartingWith(journal, line).size(), 1u);
    EXPECT_THAT(linesStartingWith(journal, "repeated "),
                ::testing::ElementsAre(::testing::StartsWith("repeated 1 times within 2000 ms, the last: " + line)));
}

// Bytes the socket holds that its peer has not acknowledged.
int unacknowledgedBytes(int socket) {
    int bytes = -1;
    return ::ioctl(socket, SIOCOUTQ, &bytes) == 0 ? bytes : -1;
}

// A session served by hand, without the server's thread: the test decides
// when it reads, writes and looks at its time-out, as a server thread held
// by a busy machine does only late.
struct HandServedSession {
    using Session = zu::tq::SessionTier<zu::tqd::TarviReaderMessageProcessor>;
    explicit HandServedSession(int timeOutMs)
        : platform(boost::make_shared<RecordingPlatform>(journal.ptr())), lines(journal.ptr(), {}),
          epoll(::epoll_create1(EPOLL_CLOEXEC)), acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        platform->readerImpl->apduAnswerBytes = std::size_t(5) << 20;
        limits.maxUnsentAnswerBytes = 64 << 20;
        limits.frameTimeout = std::chrono::milliseconds(timeOutMs);
        acceptor.set_option(asio::socket_base::send_buffer_size(zu::testing::kHeldSocketBuffer));
        client = std::make_unique<Client>(acceptor.local_endpoint().port(), 4096);
        tcp::socket accepted(io);
        acceptor.accept(accepted);
        accepted.non_blocking(true);
        socket = accepted.release();
        session = std::make_unique<Session>(socket, epoll, journal.ptr(), 1024u, platform, limits, tally, lines);
        started = session->start();
    }
    ~HandServedSession() {
        session.reset();
        ::close(epoll);
    }
    // The session reads until it has the end of the client's stream.
    bool readsToTheEnd() {
        return waitUntil([this] {
            const bool ended = client->endOfStreamDelivered();
            session->onEvents(EPOLLIN);
            return ended && session->due();
        });
    }
    // The client takes all the socket was given: the server's socket holds
    // nothing unacknowledged.
    bool clientTakesAllGiven() {
        return waitUntil([this] {
            char piece[65536];
            while (::recv(client->socket().native_handle(), piece, sizeof piece, MSG_DONTWAIT) > 0) {
            }
            return unacknowledgedBytes(socket) == 0;
        });
    }
    // Everything the server's socket sent has been acknowledged: what the
    // client took is settled until it reads again.
    bool sentAllAcknowledged() {
        return waitUntil([this] {
            tcp_info info{};
            socklen_t length = sizeof info;
            return ::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_unacked == 0;
        });
    }
    // The session looks at its time-out once the time-out has passed.
    void timeOutPasses() {
        session->onTimer(zu::tq::ServerClock::now() + limits.frameTimeout + std::chrono::milliseconds(1));
    }

    TestJournal journal;
    boost::shared_ptr<RecordingPlatform> platform;
    zu::RepeatedLines lines;
    zu::tq::SessionLimits limits;
    zu::tq::ServerTally tally;
    int epoll;
    asio::io_context io;
    tcp::acceptor acceptor;
    std::unique_ptr<Client> client;
    int socket = -1;
    std::unique_ptr<Session> session;
    bool started = false;
};

// A half-closed client that has taken all the server's socket was given
// keeps its session however long the server thread takes to write the
// next answers; once they are written, taking none of them for the
// time-out ends it.
TEST(HalfClose, AClientThatTookAllItWasGivenWaitsForTheServerWithoutTimingOut) {
    HandServedSession h(1000);
    ASSERT_TRUE(h.started);
    sendTwoApdusAndHalfClose(*h.client);
    ASSERT_TRUE(h.readsToTheEnd());
    ASSERT_TRUE(h.clientTakesAllGiven());
    h.timeOutPasses();  // it took some
    ASSERT_FALSE(h.session->ended());
    h.timeOutPasses();  // nothing more was given to it
    ASSERT_FALSE(h.session->ended());
    h.session->onEvents(EPOLLOUT);
    ASSERT_TRUE(h.sentAllAcknowledged());
    ASSERT_GT(unacknowledgedBytes(h.socket), 0) << "more than the client's window";
    h.timeOutPasses();  // it took what its window held
    EXPECT_FALSE(h.session->ended());
    h.timeOutPasses();
    EXPECT_TRUE(h.session->ended());
}

// One that takes its answers slowly keeps its session: each bit it takes
// gives it the time-out again, also while the server has no room to write.
// A busy machine may hold the client itself for the whole time-out, and
// then the server ends its session as it must: such a run shows nothing and
// is made again. One in which the client took a bit at least every half
// time-out gets every answer. The server's own thread may be held as long
// on such a machine, so a run that lost its answers is made again too: a
// server that ends slow sessions loses them in every run.
TEST(HalfClose, AClientThatTakesItsAnswersSlowlyGetsThemAll) {
    constexpr auto kTimeOut = std::chrono::milliseconds(1000);
    for (int attempt = 1;; ++attempt) {
        SCOPED_TRACE(attempt);
        TestJournal journal;
        auto server = bigAnswerServer(journal, static_cast<int>(kTimeOut.count()));
        Client slow(server->port(), 4096);
        sendTwoApdusAndHalfClose(slow);
        // Longer than the time-out in all, never idle for as long; timed
        // from the first bytes, which wait for the answer to be made.
        ASSERT_TRUE(slow.takeSome());
        const auto start = std::chrono::steady_clock::now();
        auto last = start;
        std::chrono::steady_clock::duration longestGap{};
        bool tookAll = true;
        while (last - start < 2 * kTimeOut + kTimeOut / 2) {
            std::this_thread::sleep_for(kTimeOut / 10);
            tookAll = slow.takeSome();
            if (!tookAll) break;
            const auto now = std::chrono::steady_clock::now();
            longestGap = std::max(longestGap, now - last);
            last = now;
        }
        if (attempt < 5) {
            if (longestGap >= kTimeOut / 2 || !tookAll || !twoApduAnswersAndTheEnd(slow)) continue;
            return;
        }
        ASSERT_TRUE(tookAll) << "longest gap between takes "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(longestGap).count() << " ms";
        EXPECT_TRUE(twoApduAnswersAndTheEnd(slow));
        return;
    }
}

TEST_F(ServerFixture, AClientThatResetsAtOnceEndsOnlyItself) {
    for (int i = 0; i < 20; ++i) {
        Client c(port());
        c.socket().set_option(asio::socket_base::linger(true, 0));
        c.socket().close();
    }
    {
        Client half(port());
        half.send({0x10, 0x00});  // half a prefix, then gone
    }
    Client c(port());
    EXPECT_EQ(c.answerType(sampleRequest(21)), 21);
    EXPECT_EQ(fatal.get_future().wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
}

// A host that takes its answer and closes its connection: the session ends
// without a journal line.
TEST_F(ServerFixture, APlainCloseLeavesNoLine) {
    const auto before = journal.lines();
    int clientPort = 0;
    {
        Client c(port());
        clientPort = c.socket().local_endpoint().port();
        EXPECT_EQ(c.answerType(sampleRequest(21)), 21);
    }
    // The server's side of the connection is gone once it has closed it.
    ASSERT_TRUE(waitUntil([this, clientPort] { return tcpStates(port(), clientPort).empty(); }));
    EXPECT_EQ(journal.lines(), before);
}

// "socket:[inode]" of every socket a process holds ("self" for this one).
std::set<std::string> socketsOf(const std::string& pid) {
    std::set<std::string> out;
    boost::system::error_code ec;
    for (boost::filesystem::directory_iterator it("/proc/" + pid + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string target = boost::filesystem::read_symlink(it->path(), ec).string();
        if (target.compare(0, 7, "socket:") == 0) out.insert(target);
    }
    return out;
}

std::string socketOf(tcp::socket& socket) {
    struct stat st {};
    ::fstat(socket.native_handle(), &st);
    return "socket:[" + std::to_string(st.st_ino) + "]";
}

// A client that sends two requests in one write and resets the connection
// while the first is carried out: the second is carried out too, and the
// answers nobody can take any more are dropped. The read after the failed
// writes reaches the end of the stream: the session ends without a line.
TEST_F(ServerFixture, RequestsReadBeforeAResetAreStillCarriedOut) {
    zu::tq::testing::Gate waiting;
    zu::tq::testing::Gate written;
    written.open();
    platform->readerImpl->waitCardGate = &waiting;
    platform->readerImpl->mifWriteGate = &written;
    const std::set<std::string> before = socketsOf("self");
    Client c(port());
    const int clientPort = c.socket().local_endpoint().port();
    c.send(joined({sampleRequest(1), sampleRequest(4)}));
    ASSERT_TRUE(waiting.entered(std::chrono::seconds(20)));
    // The session's socket: the one that came with this client, not its own.
    std::set<std::string> session = socketsOf("self");
    for (const std::string& held : before) session.erase(held);
    session.erase(socketOf(c.socket()));
    ASSERT_EQ(session.size(), 1u);
    c.socket().set_option(asio::socket_base::linger(true, 0));
    c.socket().close();
    // The server's socket has the reset before the first answer is written.
    ASSERT_TRUE(waitUntil([this, clientPort] { return tcpStates(port(), clientPort).empty(); }));
    const auto linesBefore = journal.lines();
    waiting.open();
    EXPECT_TRUE(written.entered(std::chrono::seconds(20)));
    // The session has ended once the server has closed its socket.
    EXPECT_TRUE(waitUntil([&session] { return socketsOf("self").count(*session.begin()) == 0; },
                          std::chrono::seconds(20)));
    EXPECT_EQ(journal.lines(), linesBefore);
    Client other(port());
    EXPECT_EQ(other.answerType(sampleRequest(21)), 21);
}

// A command the shell runner starts in the background (the play script, the
// delayed reboot) outlives the server: it must hold neither the listening
// socket, which would keep a restarted daemon from its port, nor a session,
// which would stay open on the wire after the server closed it.
TEST_F(ServerFixture, ABackgroundShellCommandHoldsNoneOfItsSockets) {
    Client c(port());
    EXPECT_EQ(c.answerType(sampleRequest(21)), 21);
    std::set<std::string> serverSockets = socketsOf("self");
    serverSockets.erase(socketOf(c.socket()));  // the test's own client
    ASSERT_GE(serverSockets.size(), 2u);        // the listener and the session

    const std::string pidFile =
        (boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("bg-%%%%-%%%%")).string();
    ASSERT_EQ(zu::utilkit::System::exec("sleep 60 </dev/null >/dev/null 2>&1 & echo $! > " + pidFile), 0);
    std::string pid;
    std::ifstream(pidFile) >> pid;
    boost::filesystem::remove(pidFile);
    ASSERT_FALSE(pid.empty());
    struct Killer {
        std::string pid;
        ~Killer() { ::kill(std::stoi(pid), SIGKILL); }
    } killer{pid};

    for (const std::string& held : socketsOf(pid)) EXPECT_EQ(serverSockets.count(held), 0u) << held;
    const std::uint16_t samePort = port();
    server.reset();
    EXPECT_TRUE(c.closedByPeer());
    EXPECT_NO_THROW(server = std::make_unique<Server>(platform, journal.ptr(), "127.0.0.1", samePort, 1024u, nullptr));
}

// The limits on the server thread (these run under ThreadSanitizer too).
std::unique_ptr<Server> limitedServer(TestJournal& journal, std::size_t unsent, int frameMs,
                                      boost::shared_ptr<RecordingPlatform> platform, int repeatWindowMs) {
    zu::tq::SessionLimits limits;
    limits.maxUnsentAnswerBytes = unsent;
    limits.frameTimeout = std::chrono::milliseconds(frameMs);
    limits.repeatedLinesWindow = std::chrono::milliseconds(repeatWindowMs);
    if (!platform) platform = boost::make_shared<RecordingPlatform>(journal.ptr());
    auto server = std::make_unique<Server>(platform, journal.ptr(), "127.0.0.1", 0, 1024u, nullptr, limits);
    // Answers a client does not read wait in the server's queue, not in
    // buffers the kernel grows as far as the machine lets it.
    EXPECT_TRUE(zu::testing::holdSendBuffer(zu::testing::ownSocket(server->port(), 0)));
    return server;
}

TEST(SessionLimits, ASessionThatStallsInAFrameEndsAfterTheTimeOut) {
    TestJournal journal;
    auto server = limitedServer(journal, 4096, 100);
    Client half(server->port());
    half.send({0x10, 0x00});
    EXPECT_TRUE(half.closedByPeer());
    EXPECT_THAT(journal.lines(), ::testing::Contains(::testing::StartsWith(
                                     "BoostAsioServerSession frame not completed within 100 ms (remote 127.0.0.1:")));
    // Torn down with a frame timer still pending.
    Client pending(server->port());
    EXPECT_EQ(pending.answerType(sampleRequest(20)), 20);
    pending.send({0x10, 0x00});
    server.reset();
}

// A frame whose rest arrived in time is not cut because another client's
// long request kept the server thread from reading it.
TEST(SessionLimits, AFrameFinishedInTimeSurvivesAServerHeldByAnotherRequest) {
    TestJournal journal;
    auto platform = boost::make_shared<RecordingPlatform>(journal.ptr());
    platform->readerImpl->waitCardTakes = std::chrono::milliseconds(1000);
    auto server = limitedServer(journal, 4096, 300, platform);
    const Frame request = sampleRequest(20);
    Client slow(server->port());
    Client holder(server->port());
    slow.send(Frame(request.begin(), request.begin() + 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    holder.send(sampleRequest(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    slow.send(Frame(request.begin() + 2, request.end()));
    const Frame answer = slow.receive();
    const auto* r = readResponse(answer);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(static_cast<int>(r->msg_type()), 20);
}

// A client that keeps sending, each send ending in the middle of a frame:
// after every read a frame is in progress, but each one is new and short.
TEST(SessionLimits, APipeliningClientWhoseReadsEndInsideFramesIsNotCutOff) {
    TestJournal journal;
    // A time-out far above the pause between sends, which a busy machine
    // may stretch many times over.
    auto server = limitedServer(journal, 1 << 20, 1500);
    Client c(server->port());
    const Frame request = sampleRequest(20);
    const std::size_t half = request.size() / 2;
    c.send(Frame(request.begin(), request.begin() + half));
    constexpr int kFrames = 40;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 1; i < kFrames; ++i) {
        // The rest of one frame and the first half of the next.
        Frame piece(request.begin() + half, request.end());
        piece.insert(piece.end(), request.begin(), request.begin() + half);
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
        c.send(piece);
    }
    c.send(Frame(request.begin() + half, request.end()));
    ASSERT_GT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));  // twice the time-out
    for (int i = 0; i < kFrames; ++i) {
        const Frame answer = c.receive();
        const auto* r = readResponse(answer);
        ASSERT_NE(r, nullptr) << "frame " << i;
        EXPECT_EQ(static_cast<int>(r->msg_type()), 20);
    }
}

// Refused connections tell the operator how the slots are used; a burst of
// them is one line and a count.
TEST(SessionLimits, RefusalsAreJournaledWithTheSlotsAndBurstsCounted) {
    TestJournal journal;
    auto server = limitedServer(journal, 1 << 20, 0, nullptr, 500);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 50; ++i) {
        clients.push_back(std::make_unique<Client>(server->port()));
        ASSERT_EQ(clients.back()->answerType(sampleRequest(20)), 20) << i;
    }
    clients.back()->send({0x10, 0x00});  // one of them is inside a frame
    constexpr int kRefused = 20;
    // A client not refused is seen only when its read times out after 20 s:
    // the first ends the test, as each further one would wait as long.
    for (int i = 0; i < kRefused; ++i) {
        Client refused(server->port());
        ASSERT_TRUE(refused.closedByPeer()) << "connection " << i << " beyond the 50 was not refused within 20 s";
    }
    const auto refusals = [&journal] {
        std::vector<std::string> found;
        for (const auto& line : journal.lines())
            if (line.find("SessionTier refused remote 127.0.0.1:") != std::string::npos) found.push_back(line);
        return found;
    };
    // The count comes when the window has ended.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (refusals().size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto lines = refusals();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], ::testing::MatchesRegex("SessionTier refused remote 127\\.0\\.0\\.1:[0-9]+ to local "
                                                  "127\\.0\\.0\\.1:[0-9]+: 50 of 50 sessions in use, 49 of them idle"));
    EXPECT_THAT(lines[1], ::testing::StartsWith("repeated " + std::to_string(kRefused - 1) +
                                                " times within 500 ms, the last: SessionTier refused remote"));
}

TEST(SessionLimits, ASessionWhoseClientNeverReadsIsCutOff) {
    TestJournal journal;
    auto server = limitedServer(journal, 4096, 0);
    Client greedy(server->port(), 2048);
    Frame burst;
    for (int i = 0; i < 200; ++i) {
        const Frame f = sampleRequest(21);
        burst.insert(burst.end(), f.begin(), f.end());
    }
    // Plain sends under a send time-out and a deadline: a server that never
    // cuts the client off fails the test instead of holding it.
    const int fd = greedy.socket().native_handle();
    const timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool cutOff = false;
    std::size_t at = 0;  // in the burst, sent over and over whole
    while (!cutOff && std::chrono::steady_clock::now() < deadline) {
        const ssize_t n = ::send(fd, burst.data() + at, burst.size() - at, MSG_NOSIGNAL);
        if (n > 0) at = (at + static_cast<std::size_t>(n)) % burst.size();
        cutOff = n < 0 && (errno == EPIPE || errno == ECONNRESET);
    }
    EXPECT_TRUE(cutOff) << "never cut off";
    EXPECT_THAT(journal.lines(),
                ::testing::Contains(::testing::StartsWith("SessionTier answers not read by the client, ")));
    Client other(server->port());
    EXPECT_EQ(other.answerType(sampleRequest(20)), 20);
}

TEST_F(ServerFixture, AComponentExceptionReachesTheFatalHandlerAfterItsLines) {
    platform->fault->call = "makeMpsTransaction";
    auto ended = fatal.get_future();
    Client c(port());
    c.send(sampleRequest(8));
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto lines = journal.lines();
    ASSERT_GE(lines.size(), 6u);
    const std::vector<std::string> heads(lines.end() - 6, lines.end());
    EXPECT_THAT(heads[0], ::testing::StartsWith("handleRequest MpsMakeTransactionRequest std::exception"));
    EXPECT_EQ(heads[1], "processMessageBuffer std::exception \"kernel 50% broken\"");
    EXPECT_EQ(heads[2], "SessionTier::onMessageReceived std::exception \"kernel 50% broken\"");
    EXPECT_THAT(heads[3], ::testing::StartsWith(
                              "BoostAsioServerSessionSizePrefixedMsg::onDataReceived std::exception \"kernel 50% "
                              "broken\" (remote 127.0.0.1:"));
    EXPECT_THAT(heads[4], ::testing::StartsWith(
                              "BoostAsioServerSession::receiveHandler std::exception \"kernel 50% broken\", remote "
                              "endpoint 127.0.0.1:"));
    EXPECT_EQ(heads[5], "BoostAsioServerWithDedicatedThread::workingThreadFun std::exception \"kernel 50% broken\"");
}

// An exception that leaves the server thread ends the daemon at once: the
// count of every open burst is written before the fatal handler runs.
TEST(ServerThread, WritesTheOpenBurstCountsBeforeTheFatalHandler) {
    TestJournal journal;
    auto platform = boost::make_shared<RecordingPlatform>(journal.ptr());
    platform->fault->call = "makeMpsTransaction";
    zu::tq::SessionLimits limits;
    limits.repeatedLinesWindow = std::chrono::minutes(1);
    std::promise<std::vector<std::string>> atFatal;
    Server server(platform, journal.ptr(), "127.0.0.1", 0, 1024u,
                  [&](std::exception_ptr) { atFatal.set_value(journal.lines()); }, limits);
    const Frame unknown = zu::tq::testing::requestFrame(30, [](flatbuffers::FlatBufferBuilder& b) {
        return zu::tq::wire::CreateHwInfoRequest(b).Union();
    });
    Client c(server.port());
    c.send(joined({unknown, unknown, unknown, sampleRequest(8)}));
    auto lines = atFatal.get_future();
    ASSERT_EQ(lines.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const std::string line = "UNKNOWN message received! msgId: 0x1E (30)";
    EXPECT_THAT(lines.get(), ::testing::IsSupersetOf({line, "repeated 2 times within 60000 ms, the last: " + line}));
}

TEST(ListenAddress, ParsesTheAddressForms) {
    EXPECT_EQ(zu::tq::parseListenAddress(""), asio::ip::address_v4::any());
    EXPECT_TRUE(zu::tq::parseListenAddress("::").is_v6());
    EXPECT_EQ(zu::tq::parseListenAddress("192.168.1.2").to_string(), "192.168.1.2");
    const auto scoped = zu::tq::parseListenAddress("fe80::1%lo");
    EXPECT_EQ(scoped.to_v6().scope_id(), if_nametoindex("lo"));
    try {
        zu::tq::parseListenAddress("no address");
        FAIL() << "no error";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code().value(), EINVAL);
    }
}

TEST(ListenAddress, ABusyPortFailsTheConstructorWithTheLocation) {
    TestJournal journal;
    auto platform = boost::make_shared<RecordingPlatform>(journal.ptr());
    Server first(platform, journal.ptr(), "127.0.0.1", 0, 1024u, nullptr);
    // SO_REUSEADDR lets a second bind on Linux succeed only when nobody
    // listens; the first server listens, so this bind fails.
    try {
        Server second(platform, journal.ptr(), "127.0.0.1", first.port(), 1024u, nullptr);
        FAIL() << "no error";
    } catch (const boost::system::system_error& e) {
        EXPECT_THAT(e.what(), ::testing::StartsWith("bind: "));
    }
}

}  // namespace

namespace {

// Keeps every frame the sessions hand it and answers each with the real
// processor's answer.
class KeepingProcessor {
public:
    KeepingProcessor(boost::shared_ptr<zu::tq::AbstractPlatform> platform, zu::FileJournalPtr journal)
        : real_(std::move(platform), journal) {}
    void setLineWriter(std::function<void(const std::string&)> writer) { real_.setLineWriter(std::move(writer)); }
    std::vector<std::uint8_t> processMessage(const std::vector<std::uint8_t>& frame) {
        {
            std::lock_guard<std::mutex> lock(mutex());
            frames().push_back(frame);
        }
        return real_.processMessage(frame);
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<Frame>& frames() {
        static std::vector<Frame> f;
        return f;
    }

private:
    zu::tqd::TarviReaderMessageProcessor real_;
};

// A frame with an empty body reaches the processor as its 4 bytes; the
// session goes on with the next request.
TEST(Sessions, AnEmptyBodyReachesTheProcessorAsItsFourBytes) {
    TestJournal journal;
    auto platform = boost::make_shared<RecordingPlatform>(journal.ptr());
    {
        std::lock_guard<std::mutex> lock(KeepingProcessor::mutex());
        KeepingProcessor::frames().clear();
    }
    zu::tq::BoostAsioServerWithDedicatedThread<KeepingProcessor> server(platform, journal.ptr(), "127.0.0.1", 0, 1024u,
                                                                          nullptr);
    Client c(server.port());
    c.send(Frame{0, 0, 0, 0});
    EXPECT_EQ(c.answerType(sampleRequest(20)), 20);
    std::lock_guard<std::mutex> lock(KeepingProcessor::mutex());
    ASSERT_EQ(KeepingProcessor::frames().size(), 2u);
    EXPECT_EQ(KeepingProcessor::frames()[0], (Frame{0, 0, 0, 0}));
}

// A request that comes while the answer before it is still being written
// is read and carried out at once, not once that answer has gone.
TEST(Pipelining, ARequestBehindAnAnswerStillBeingWrittenIsCarriedOutAtOnce) {
    TestJournal journal;
    auto platform = boost::make_shared<RecordingPlatform>(journal.ptr());
    platform->readerImpl->apduAnswerBytes = std::size_t(5) << 20;
    zu::tq::testing::Gate gate;
    platform->readerImpl->waitCardGate = &gate;
    auto server = limitedServer(journal, 64 << 20, 0, platform);
    Client c(server->port(), 4096);
    c.send(apduRequest(1));  // its answer far outgrows what this client, which does not read, takes
    c.send(sampleRequest(1));
    EXPECT_TRUE(gate.entered(std::chrono::seconds(20)));
    gate.open();
}

}  // namespace
