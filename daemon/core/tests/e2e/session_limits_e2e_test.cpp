// The real daemon against clients that misbehave the ways a host application
// can: leaving with answers still on the way, never reading, or stopping in
// the middle of a frame. Each may cost its own connection, never another
// client's service.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon_process.h"
#include "e2e_paths.h"
#include "own_sockets.h"
#include "request_builders.h"
#include "wait_until.h"

using zu::tq::testing::DaemonProcess;
using zu::tq::testing::Frame;
using zu::tq::testing::readResponse;
using zu::tq::testing::sampleRequest;
using zu::tq::testing::waitUntil;

namespace {

constexpr int kSlots = 50;
using Clock = std::chrono::steady_clock;

std::string sourceFile(const std::string& relative) {
    const char* root = std::getenv("ZU_SOURCE_DIR");
    return std::string(root ? root : "") + "/" + relative;
}

// A plain blocking socket, so the test decides exactly what is sent, read,
// and how the connection ends.
class RawClient {
public:
    // receiveBuffer: a small one makes answers back up in the daemon sooner.
    // Such a client's own sends wait in a buffer of fixed size too, not in
    // one the kernel grows as far as the machine lets it.
    explicit RawClient(int port, int receiveBuffer = 0) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        if (receiveBuffer > 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
            zu::testing::holdSendBuffer(fd_);
        }
        const timeval tv{20, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawClient() { close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool send(const Frame& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    // The next whole frame; empty on end of stream, error or time-out.
    Frame receive() {
        Frame frame(4);
        if (!readAll(frame.data(), 4)) return {};
        const std::uint32_t size =
            frame[0] | frame[1] << 8 | frame[2] << 16 | static_cast<std::uint32_t>(frame[3]) << 24;
        if (size > 1 << 20) return {};
        frame.resize(4 + size);
        if (!readAll(frame.data() + 4, size)) return {};
        return frame;
    }
    // The answer's type, -1 when none came.
    int exchange(const Frame& request) {
        if (!send(request)) return -1;
        const Frame answer = receive();
        const auto* r = readResponse(answer);
        return r ? static_cast<int>(r->msg_type()) : -1;
    }
    // True when the daemon ends the connection within the wait.
    bool closedByDaemonWithin(std::chrono::milliseconds wait) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
        char byte;
        return ::recv(fd_, &byte, 1, 0) <= 0;
    }
    // Ends with RST instead of FIN.
    void reset() {
        const linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close();
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool connected() const { return connected_; }

private:
    bool readAll(std::uint8_t* p, std::size_t n) {
        while (n > 0) {
            const ssize_t got = ::recv(fd_, p, n, 0);
            if (got <= 0) return false;
            p += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }

    int fd_;
    bool connected_ = false;
};

Frame repeated(const Frame& frame, int times) {
    Frame out;
    out.reserve(frame.size() * static_cast<std::size_t>(times));
    for (int i = 0; i < times; ++i) out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

// A fresh connection is served, retried briefly: the daemon learns of a
// client that left a moment after the client's own close returns.
bool servedWithin(int port, std::chrono::milliseconds wait) {
    return waitUntil(
        [port] {
            RawClient c(port);
            return c.exchange(sampleRequest(20)) == 20;
        },
        wait);
}

// All slots serve at once, and the one after them is refused. A slot is
// retried briefly, since the client that held it may have just left.
void expectEverySlotServes(int port) {
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < kSlots; ++i) {
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        bool served = false;
        while (!served && Clock::now() < deadline) {
            clients.push_back(std::make_unique<RawClient>(port));
            served = clients.back()->exchange(sampleRequest(20)) == 20;
            if (!served) {
                clients.pop_back();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        ASSERT_TRUE(served) << "slot " << i;
    }
    RawClient refused(port);
    EXPECT_TRUE(refused.closedByDaemonWithin(std::chrono::seconds(20)));
}

// A hardware-information request under another type number.
Frame hwInfoAs(std::uint8_t type) {
    return zu::tq::testing::requestFrame(
        type, [](flatbuffers::FlatBufferBuilder& b) { return zu::tq::wire::CreateHwInfoRequest(b).Union(); });
}

bool journaled(DaemonProcess& daemon, const std::string& part) {
    for (const auto& line : daemon.journalLines())
        if (line.find(part) != std::string::npos) return true;
    return false;
}

TEST(SessionLimits, ClientsThatLeaveWithAnswersQueuedFreeTheirSlots) {
    DaemonProcess daemon(TQD_PROGRAM, sourceFile("share/testdump.json"));
    ASSERT_TRUE(daemon.running());
    // Enough pipelined requests that answers are still queued when the
    // client goes; half leave with FIN, half with RST.
    const Frame burst = repeated(sampleRequest(20), 2000);
    for (int i = 0; i < kSlots; ++i) {
        RawClient c(daemon.port(), 4096);
        ASSERT_TRUE(c.connected());
        ASSERT_TRUE(c.send(burst)) << i;
        if (i % 2) c.reset();
    }
    EXPECT_TRUE(servedWithin(daemon.port(), std::chrono::seconds(5)));
    expectEverySlotServes(daemon.port());
    // An operator sees that the daemon turned a client away, and why.
    EXPECT_TRUE(journaled(daemon, ": 50 of 50 sessions in use, 50 of them idle"));
    EXPECT_TRUE(daemon.alive());
}

// Many connections that each cost a journal line (a frame above the limit,
// a reset inside a frame) in a short time: the journal keeps the first line
// of each kind and counts the rest, so it is not rotated and the start-up
// line stays.
TEST(SessionLimits, ABurstOfBadConnectionsLeavesTheJournalUnrotated) {
    DaemonProcess daemon(TQD_PROGRAM, sourceFile("share/testdump.json"));
    ASSERT_TRUE(daemon.running());
    for (int i = 0; i < 1700; ++i) {
        RawClient c(daemon.port());
        if (i % 2) {
            c.send({0xFF, 0xFF, 0xFF, 0xFF});
            c.closedByDaemonWithin(std::chrono::seconds(20));
        } else {
            c.send({0x10, 0x00});
            c.reset();
        }
    }
    EXPECT_TRUE(servedWithin(daemon.port(), std::chrono::seconds(5)));
    const auto lines = daemon.journalLines();
    EXPECT_THAT(lines, ::testing::Contains(::testing::HasSubstr(" TQD ")));
    EXPECT_TRUE(journaled(daemon, "bodySize=4294967295 > maxAllowedMessageBodySize=102400 (remote 127.0.0.1:"));
    EXPECT_LT(lines.size(), 100u);
    EXPECT_TRUE(daemon.alive());
}

// One client that sends, as fast as it can, requests that each cost a line
// where they are handled: types the daemon does not know, a reboot whose
// command is journaled instead of run. The journal keeps the first line of
// each kind and counts the rest, so it is not rotated and the start-up line
// stays.
TEST(SessionLimits, AFloodOfRequestsThatEachCostALineLeavesTheJournalUnrotated) {
    DaemonProcess daemon(TQD_PROGRAM, sourceFile("share/testdump.json"));
    ASSERT_TRUE(daemon.running());
    const Frame unknownGuiState = zu::tq::testing::requestFrame(14, [](flatbuffers::FlatBufferBuilder& b) {
        zu::tq::wire::SetGUIStateRequestBuilder t(b);
        t.add_state_type(static_cast<zu::tq::wire::GuiState>(16));
        return t.Finish().Union();
    });
    Frame round;
    for (const Frame& f : {hwInfoAs(30), hwInfoAs(0), unknownGuiState, sampleRequest(22)})
        round.insert(round.end(), f.begin(), f.end());
    RawClient c(daemon.port());
    ASSERT_TRUE(c.send(repeated(round, 2000)));
    // The answer to the last request comes after every other one.
    ASSERT_TRUE(c.send(sampleRequest(21)));
    int last = 0;
    while (last != 21) {
        const Frame answer = c.receive();
        const auto* r = readResponse(answer);
        ASSERT_NE(r, nullptr);
        last = static_cast<int>(r->msg_type());
    }
    const auto lines = daemon.journalLines();
    EXPECT_THAT(lines, ::testing::Contains(::testing::HasSubstr(" TQD ")));
    for (const char* first :
         {"UNKNOWN message received! msgId: 0x1E (30)", "dry run, not executed: ( sync; sleep 10; sudo /sbin/reboot ) & "})
        EXPECT_TRUE(journaled(daemon, first)) << first;
    EXPECT_LT(lines.size(), 100u);
    EXPECT_TRUE(daemon.alive());
}

// A sector listed without data is a zeroed sector, served like any other.
TEST(SessionLimits, ACardWithAnEmptySectorIsServed) {
    const std::string dump = ::testing::TempDir() + "tqd-empty-sector-" + std::to_string(::getpid()) + ".json";
    std::ofstream(dump) << R"({"METHOD":"x","SAK":"08","UID":"01020304","DUMP":[{"SECTOR":1,"DATA":""}]})";
    DaemonProcess daemon(TQD_PROGRAM, dump);
    std::remove(dump.c_str());
    ASSERT_TRUE(daemon.running());
    RawClient client(daemon.port());
    ASSERT_TRUE(client.send(sampleRequest(1)));
    const Frame card = client.receive();
    const auto* wait = readResponse(card);
    ASSERT_NE(wait, nullptr);
    EXPECT_EQ(wait->msg_as_WaitCardResponse()->result(), 1);
    ASSERT_TRUE(client.send(sampleRequest(3)));  // block 4: sector 1
    const Frame block = client.receive();
    const auto* read = readResponse(block);
    ASSERT_NE(read, nullptr);
    const auto* data = read->msg_as_MifReadResponse();
    EXPECT_EQ(data->result(), 1);
    ASSERT_NE(data->block_data(), nullptr);
    EXPECT_EQ(std::vector<std::uint8_t>(data->block_data()->begin(), data->block_data()->end()),
              std::vector<std::uint8_t>(16, 0));
    EXPECT_TRUE(daemon.alive());
}

// A burst still counting when the daemon is stopped: its count is the
// journal's last line, not lost with the process, which ends by the signal.
// A second signal while the first is handled changes nothing.
TEST(SessionLimits, TheCountOfABurstIsWrittenWhenTheDaemonStops) {
    const struct {
        const char* what;
        std::vector<int> signals;  // sent one right after the other
    } cases[] = {
        {"SIGTERM", {SIGTERM}},
        {"SIGINT and SIGTERM at once", {SIGINT, SIGTERM}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DaemonProcess daemon(TQD_PROGRAM, sourceFile("share/testdump.json"));
        ASSERT_TRUE(daemon.running());
        RawClient client(daemon.port());
        ASSERT_TRUE(client.send(repeated(hwInfoAs(30), 100)));
        // Answered after every request before it was handled.
        ASSERT_EQ(client.exchange(sampleRequest(21)), 21);
        for (std::size_t i = 0; i + 1 < c.signals.size(); ++i) ::kill(daemon.pid(), c.signals[i]);
        ASSERT_TRUE(daemon.stop(c.signals.back(), 20000));
        const auto lines = daemon.journalLines();
        ASSERT_GE(lines.size(), 2u);
        const std::string unknown = "UNKNOWN message received! msgId: 0x1E (30)";
        EXPECT_THAT(lines[lines.size() - 2], ::testing::EndsWith(" " + unknown));
        EXPECT_THAT(lines.back(), ::testing::EndsWith(" repeated 99 times within 60000 ms, the last: " + unknown));
        EXPECT_THAT(lines, ::testing::Contains(::testing::HasSubstr(" repeated ")).Times(1));
        // Whichever signal came first ends the process.
        EXPECT_THAT(daemon.endedBySignal(), ::testing::AnyOf(SIGINT, SIGTERM));
    }
}

// More connections than the daemon has descriptors for: the failed accept
// is journaled even though the journal's file needs a descriptor too.
TEST(SessionLimits, AcceptingWithoutDescriptorsLeftIsJournaled) {
    zu::tq::testing::DaemonSetup setup;
    setup.files.emplace_back(sourceFile("share/testdump.json"), "testdump.json");
    setup.maxDescriptors = 32;
    DaemonProcess daemon(TQD_PROGRAM, setup);
    ASSERT_TRUE(daemon.running());
    // Under the sanitizers, the first check of an object's type reads memory
    // through a pipe, which a daemon without descriptors cannot open: a
    // session is served and ended first, while there are some.
    ASSERT_TRUE(servedWithin(daemon.port(), std::chrono::seconds(20)));
    const std::string line = "error \"Too many open files\"";
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 40; ++i) clients.push_back(std::make_unique<RawClient>(daemon.port()));
    EXPECT_TRUE(waitUntil([&] { return journaled(daemon, line); }, std::chrono::seconds(20)));
    EXPECT_TRUE(daemon.alive());
    // Ended before its clients leave, for the same reason.
    EXPECT_TRUE(daemon.stop(SIGKILL, 20000));
}

TEST(SessionLimits, AClientThatNeverReadsIsCutOffAndItsMemoryReturned) {
    DaemonProcess daemon(TQD_PROGRAM, sourceFile("share/testdump.json"));
    ASSERT_TRUE(daemon.running());
    // Answers the client does not read wait in the daemon's queue, not in a
    // buffer the kernel grows as far as the machine lets it: the sessions
    // the daemon's listening socket accepts get a buffer of fixed size.
    const int listening = zu::testing::takeListeningSocket(daemon.pid(), static_cast<std::uint16_t>(daemon.port()));
    ASSERT_TRUE(zu::testing::holdSendBuffer(listening));
    ::close(listening);
    {
        RawClient warm(daemon.port());
        for (int i = 0; i < 100; ++i) ASSERT_EQ(warm.exchange(sampleRequest(21)), 21);
    }
    const long before = daemon.residentKiB();
    ASSERT_GT(before, 0);

    RawClient greedy(daemon.port(), 4096);
    RawClient bystander(daemon.port());
    const Frame burst = repeated(sampleRequest(21), 1000);
    // Sending fails once the daemon has cut the connection; the cap keeps a
    // daemon that never does from running the test for ever.
    std::size_t sent = 0;
    constexpr std::size_t kCap = 256u << 20;
    while (sent < kCap && greedy.send(burst)) sent += burst.size();
    EXPECT_LT(sent, kCap) << "never cut off";

    EXPECT_EQ(bystander.exchange(sampleRequest(20)), 20);
    // Far above the 1 MiB bound and what a sanitizer keeps of freed memory,
    // far below the gigabytes that unbounded queues reach.
    const long after = daemon.residentKiB();
    EXPECT_LT(after - before, 64 * 1024) << "KiB before " << before << ", after " << after;
    EXPECT_THAT(daemon.journalLines(),
                ::testing::Contains(::testing::HasSubstr("SessionTier answers not read by the client")));
    EXPECT_TRUE(daemon.alive());
}

TEST(SessionLimits, HalfFramesTimeOutWhileIdleClientsStay) {
    DaemonProcess daemon(TQD_PROGRAM, sourceFile("share/testdump.json"), {"--frame_timeout", "300"});
    ASSERT_TRUE(daemon.running());
    RawClient idle(daemon.port());
    ASSERT_EQ(idle.exchange(sampleRequest(20)), 20);

    // Every other slot stalls inside a frame: in the prefix, or in the body.
    const Frame request = sampleRequest(20);
    std::vector<std::unique_ptr<RawClient>> stalled;
    for (int i = 1; i < kSlots; ++i) {
        stalled.push_back(std::make_unique<RawClient>(daemon.port()));
        const std::size_t part = i % 2 ? 2 : request.size() - 1;
        ASSERT_TRUE(stalled.back()->send(Frame(request.begin(), request.begin() + part)));
    }
    for (auto& c : stalled) EXPECT_TRUE(c->closedByDaemonWithin(std::chrono::seconds(20)));

    // The idle client waited longer than the time-out and is still served.
    EXPECT_EQ(idle.exchange(sampleRequest(21)), 21);
    EXPECT_TRUE(servedWithin(daemon.port(), std::chrono::seconds(5)));
    idle.close();
    expectEverySlotServes(daemon.port());
    EXPECT_THAT(daemon.journalLines(),
                ::testing::Contains(::testing::HasSubstr("frame not completed within 300 ms (remote 127.0.0.1:")));
    EXPECT_TRUE(daemon.alive());
}

}  // namespace
