#include "zu/tq/message_receive_state_machine.h"

#include "journal_file.h"

#include <zu/tq/demangle.h>

#include <boost/statechart/event.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <typeinfo>

namespace zu {
namespace tq {
namespace {

using namespace message_receive_state_machine;
using Bytes = std::vector<std::uint8_t>;

Bytes frame(std::uint32_t bodySize, std::uint8_t fill = 0xAB) {
    Bytes out = {std::uint8_t(bodySize), std::uint8_t(bodySize >> 8), std::uint8_t(bodySize >> 16),
                 std::uint8_t(bodySize >> 24)};
    out.insert(out.end(), bodySize, fill);
    return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Drives the machine as a connection owner does: each read delivers at most
// what the machine asked for and at most `chunk` bytes of the stream; after
// each read every frame already buffered is taken.
struct Owner {
    explicit Owner(boost::optional<std::uint32_t> max, std::size_t readAhead = 0) : machine(journal.ptr(), max) {
        machine.setReadAhead(readAhead);
    }

    std::vector<Bytes> feed(const Bytes& stream, std::size_t chunk, int maxCycles = 10000) {
        std::vector<Bytes> frames;
        std::size_t pos = 0;
        for (int cycle = 0; cycle < maxCycles && !machine.isInError(); ++cycle) {
            boost::asio::mutable_buffer out;
            EvPrepareRecvOutputSeq prepare(sb, out);
            machine.process_event(prepare);
            if (out.size() != 0 && pos == stream.size()) break;  // the stream is used up
            const std::size_t n = std::min({out.size(), chunk, stream.size() - pos});
            if (n != 0) std::memcpy(out.data(), stream.data() + pos, n);
            pos += n;
            sb.commit(n);
            ++reads;
            Bytes message;
            EvOnDataReceived received(sb, message);
            for (machine.process_event(received); !message.empty(); machine.process_event(received)) {
                frames.push_back(message);
                message.clear();
            }
        }
        return frames;
    }

    // The owner's cycle by hand: the length the machine asks for, then
    // bytes written there (no more than that) and what it hands out.
    std::size_t prepare() {
        machine.process_event(EvPrepareRecvOutputSeq(sb, out));
        return out.size();
    }
    Bytes deliver(const Bytes& bytes) {
        if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
        sb.commit(bytes.size());
        Bytes message;
        machine.process_event(EvOnDataReceived(sb, message));
        return message;
    }

    testing::JournalFile journal;
    MessageReceiveStateMachine machine;
    boost::asio::streambuf sb{};
    boost::asio::mutable_buffer out;  // as last prepared
    int reads = 0;
};

struct SplitCase {
    const char* what;
    Bytes stream;
    std::size_t chunk;
    std::vector<Bytes> frames;
};

TEST(ReceiveStateMachine, CutsTheStreamIntoFrames) {
    const SplitCase cases[] = {
        {"whole frame in one read", frame(5), 1000, {frame(5)}},
        {"prefix and body byte by byte", frame(5), 1, {frame(5)}},
        {"prefix split 3 + 1", frame(2), 3, {frame(2)}},
        {"body size 0 is a 4-byte frame", frame(0), 1000, {frame(0)}},
        {"two frames back to back", join({frame(3, 1), frame(0), frame(7, 2)}), 1000,
         {frame(3, 1), frame(0), frame(7, 2)}},
        {"incomplete body hands out nothing", Bytes{6, 0, 0, 0, 1, 2}, 1000, {}},
    };
    for (const auto& c : cases) {
        for (const std::size_t readAhead : {0, 5, 4096}) {
            SCOPED_TRACE(std::string(c.what) + ", read-ahead " + std::to_string(readAhead));
            Owner owner(std::uint32_t(102400), readAhead);
            EXPECT_EQ(owner.feed(c.stream, c.chunk), c.frames);
            EXPECT_FALSE(owner.machine.isInError());
        }
    }
}

TEST(ReceiveStateMachine, TakesEveryFrameOfOneReadAheadWithoutReadingAgain) {
    Owner owner(std::uint32_t(102400), 4096);
    const Bytes stream = join({frame(3, 1), frame(0), frame(7, 2), Bytes{9, 0}});
    EXPECT_EQ(owner.feed(stream, 1000), (std::vector<Bytes>{frame(3, 1), frame(0), frame(7, 2)}));
    EXPECT_EQ(owner.reads, 1);
    EXPECT_EQ(owner.sb.size(), 2u);  // the next frame's prefix, begun

    // The rest of that frame completes it; the read asks for the read-ahead.
    boost::asio::mutable_buffer out;
    owner.machine.process_event(EvPrepareRecvOutputSeq(owner.sb, out));
    EXPECT_EQ(out.size(), 4096u);
    const Bytes rest = join({Bytes{0, 0}, Bytes(9, 3)});
    std::memcpy(out.data(), rest.data(), rest.size());
    owner.sb.commit(rest.size());
    Bytes message;
    owner.machine.process_event(EvOnDataReceived(owner.sb, message));
    EXPECT_EQ(message, frame(9, 3));
}

TEST(ReceiveStateMachine, AsksForExactlyTheMissingBytes) {
    Owner owner(boost::none);
    EXPECT_EQ(owner.prepare(), 4u);
    EXPECT_TRUE(owner.deliver({10, 0}).empty());  // half a prefix changes nothing
    EXPECT_EQ(owner.prepare(), 2u);
    EXPECT_TRUE(owner.deliver({0, 0}).empty());
    EXPECT_TRUE(owner.machine.isReceivingBody());
    EXPECT_EQ(owner.prepare(), 10u);
}

// A prefix that comes in pieces, 1 byte and then 3, gives the frame one that
// comes whole gives; the first piece changes nothing, and each read asks
// for what is still missing (read-ahead asks for more, never less).
TEST(ReceiveStateMachine, APrefixInPiecesGivesTheFrameOfAWholeOne) {
    const Bytes whole = frame(5, 0x42);
    for (const std::size_t readAhead : {0, 4096}) {
        SCOPED_TRACE("read-ahead " + std::to_string(readAhead));
        const auto asks = [readAhead](std::size_t missing) { return std::max(missing, readAhead); };
        Owner owner(std::uint32_t(102400), readAhead);
        ASSERT_EQ(owner.prepare(), asks(4));
        EXPECT_TRUE(owner.deliver({whole[0]}).empty());
        EXPECT_FALSE(owner.machine.isReceivingBody());
        EXPECT_EQ(owner.sb.size(), 1u);
        ASSERT_EQ(owner.prepare(), asks(3));
        EXPECT_TRUE(owner.deliver({whole[1], whole[2], whole[3]}).empty());
        EXPECT_TRUE(owner.machine.isReceivingBody());
        ASSERT_EQ(owner.prepare(), asks(5));
        EXPECT_EQ(owner.deliver(Bytes(whole.begin() + 4, whole.end())), whole);
        EXPECT_FALSE(owner.machine.isReceivingBody());
        EXPECT_EQ(owner.journal.text(), "");
    }
}

// Without read-ahead an empty body still goes through the body state: its
// read asks for 0 bytes, and the frame comes after it.
TEST(ReceiveStateMachine, HandsOutAnEmptyBodyAfterAReadOfNoBytes) {
    Owner owner(boost::none);
    ASSERT_EQ(owner.prepare(), 4u);
    EXPECT_TRUE(owner.deliver({0, 0, 0, 0}).empty());
    EXPECT_TRUE(owner.machine.isReceivingBody());
    ASSERT_EQ(owner.prepare(), 0u);
    EXPECT_EQ(owner.deliver({}), frame(0));
    EXPECT_FALSE(owner.machine.isReceivingBody());
}

TEST(ReceiveStateMachine, AcceptsTheMaximumAndRefusesOneByteMore) {
    Owner ok(std::uint32_t(8));
    EXPECT_EQ(ok.feed(frame(8), 1000), std::vector<Bytes>{frame(8)});

    Owner over(std::uint32_t(8));
    over.machine.setDescription("remote 127.0.0.1:%d to local %s");
    EXPECT_TRUE(over.feed(frame(9), 1000).empty());
    EXPECT_TRUE(over.machine.isInError());
    // The line is written as it stands: the '%' of the description is no format.
    EXPECT_EQ(over.journal.count("StateRecvSizePrefix: size prefixed message bodySize=9 > "
                                 "maxAllowedMessageBodySize=8 (remote 127.0.0.1:%d to local %s)"),
              1);
    EXPECT_EQ(over.sb.size(), 4u);  // no byte of the body was asked for

    // Refused until a reset, however many bytes are buffered.
    boost::asio::mutable_buffer out;
    EvPrepareRecvOutputSeq prepare(over.sb, out);
    over.machine.process_event(prepare);
    EXPECT_EQ(out.size(), 0u);
    Bytes message;
    EvOnDataReceived received(over.sb, message);
    over.machine.process_event(received);
    EXPECT_TRUE(message.empty());

    over.machine.process_event(EvDoReset());
    over.sb.consume(over.sb.size());
    EXPECT_EQ(over.feed(frame(1), 1000), std::vector<Bytes>{frame(1)});
}

TEST(ReceiveStateMachine, TakesTheBytesAfterAResetAsANewPrefix) {
    Owner owner(boost::none);
    EXPECT_TRUE(owner.feed(Bytes{20, 0, 0, 0, 1, 2, 3}, 1000).empty());
    EXPECT_TRUE(owner.machine.isReceivingBody());
    owner.machine.process_event(EvDoReset());
    owner.sb.consume(owner.sb.size());
    EXPECT_EQ(owner.feed(frame(2), 1000), std::vector<Bytes>{frame(2)});
}

// The line names the state whose read could not be prepared and the bytes
// it lacked; the exception goes on unchanged.
TEST(ReceiveStateMachine, ReportsABufferThatCannotGrow) {
    struct Case {
        const char* what;
        std::size_t bufferMax;
        Bytes buffered;  // delivered before the failing prepare
        const char* line;
    };
    const Case cases[] = {
        {"prefix", 2, {}, "StateRecvSizePrefix remainingSize=4 std::exception \"boost::asio::streambuf too long\""},
        {"body", 16, Bytes{100, 0, 0, 0},
         "StateRecvMessageBody remainingSize=100 std::exception \"boost::asio::streambuf too long\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::JournalFile journal;
        MessageReceiveStateMachine machine(journal.ptr(), boost::none);
        boost::asio::streambuf small(c.bufferMax);
        if (!c.buffered.empty()) {
            auto in = small.prepare(c.buffered.size());
            std::memcpy(in.data(), c.buffered.data(), c.buffered.size());
            small.commit(c.buffered.size());
            Bytes message;
            machine.process_event(EvOnDataReceived(small, message));
        }
        boost::asio::mutable_buffer out;
        EvPrepareRecvOutputSeq prepare(small, out);
        EXPECT_THROW(machine.process_event(prepare), std::length_error);
        EXPECT_EQ(journal.count(c.line), 1);
    }
}

TEST(DemangleTypeidName, GivesReadableTextOrNamesTheRefusedName) {
    using zu::helpers::demangle::impl::demangleTypeidName;
    EXPECT_EQ(demangleTypeidName(typeid(EvDoReset).name()), "zu::tq::message_receive_state_machine::EvDoReset");
    EXPECT_EQ(demangleTypeidName("i"), "int");
    try {
        demangleTypeidName("not a name");
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "bad mangled name to abi::__cxa_demangle() :not a name");
    }
}

struct EvSomethingElse : boost::statechart::event<EvSomethingElse> {};

TEST(ReceiveStateMachine, WritesALineForAnEventOfAnotherClass) {
    testing::JournalFile journal;
    MessageReceiveStateMachine machine(journal.ptr(), boost::none);
    machine.process_event(EvSomethingElse());
    EXPECT_EQ(journal.count("tarvi-reader client state machine unconsumed event "
                            "zu::tq::(anonymous namespace)::EvSomethingElse: "
                            "zu::tq::message_receive_state_machine::StateRecvSizePrefix"),
              1);
}

}  // namespace
}  // namespace tq
}  // namespace zu
