#pragma once
// Cuts a byte stream into size-prefixed frames: a 4-byte little-endian body
// size followed by the body.
//
// The owner runs one cycle per read: process EvPrepareRecvOutputSeq, read at
// most the descriptor's length into it, commit the bytes, process
// EvOnDataReceived. A non-empty vector then holds one whole frame (prefix
// included); isInError() tells that a prefix above the maximum arrived and
// nothing more is accepted until EvDoReset (after which the owner empties the
// stream buffer). The machine has no lock of its own.
//
// By default every prepared read asks for exactly the bytes still missing,
// so the stream buffer never holds a byte of the next frame. With a read-ahead
// the owner reads what is there in one call: each prepared read is at least
// that long, and bytes beyond the frame stay in the stream buffer for the
// next one. Such an owner processes EvOnDataReceived again, without reading,
// until the vector stays empty: every whole frame already buffered comes out
// one per event.

#include <zu/journal/file_journal.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/optional.hpp>
#include <boost/statechart/event.hpp>
#include <boost/statechart/state_machine.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zu {
namespace tq {
namespace message_receive_state_machine {

struct EvPrepareRecvOutputSeq : boost::statechart::event<EvPrepareRecvOutputSeq> {
    EvPrepareRecvOutputSeq(boost::asio::streambuf& sb, boost::asio::mutable_buffer& out)
        : streambuf(sb), output(out) {}
    boost::asio::streambuf& streambuf;
    boost::asio::mutable_buffer& output;
};

struct EvOnDataReceived : boost::statechart::event<EvOnDataReceived> {
    EvOnDataReceived(boost::asio::streambuf& sb, std::vector<std::uint8_t>& msg) : streambuf(sb), message(msg) {}
    boost::asio::streambuf& streambuf;
    std::vector<std::uint8_t>& message;
};

struct EvDoReset : boost::statechart::event<EvDoReset> {};

struct StateRecvSizePrefix;
struct StateRecvMessageBody;
struct StateRecvError;

class MessageReceiveStateMachine
    : public boost::statechart::state_machine<MessageReceiveStateMachine, StateRecvSizePrefix> {
public:
    static constexpr std::size_t kPrefixSize = 4;

    // Enters StateRecvSizePrefix at once.
    MessageReceiveStateMachine(zu::FileJournalPtr journal, boost::optional<std::uint32_t> maxAllowedMessageBodySize);
    ~MessageReceiveStateMachine();

    bool isInError() const;
    bool isReceivingBody() const;

    // Smallest read the machine prepares; 0 (the default) asks for exactly
    // the missing bytes.
    void setReadAhead(std::size_t bytes) { readAhead_ = bytes; }
    std::size_t readAhead() const { return readAhead_; }

    const zu::FileJournalPtr& journal() const { return journal_; }
    // Where the machine's lines go; by default its journal. An owner that
    // keeps bursts of lines out of the journal passes them through here.
    void setLineWriter(std::function<void(const std::string&)> writer) { lineWriter_ = std::move(writer); }
    void writeLine(const std::string& line) const;
    std::uint32_t bodySize() const { return bodySize_; }
    void setBodySize(std::uint32_t size) { bodySize_ = size; }
    const boost::optional<std::uint32_t>& maxAllowedMessageBodySize() const { return maxAllowedMessageBodySize_; }
    const std::string& description() const { return description_; }
    // Appended in parentheses to the oversize line.
    void setDescription(std::string text) { description_ = std::move(text); }

    void unconsumed_event(const boost::statechart::event_base& event);

private:
    zu::FileJournalPtr journal_;
    std::uint32_t bodySize_ = 0;
    std::size_t readAhead_ = 0;
    boost::optional<std::uint32_t> maxAllowedMessageBodySize_;
    std::string description_;
    std::function<void(const std::string&)> lineWriter_;
};

}  // namespace message_receive_state_machine
}  // namespace tq
}  // namespace zu
