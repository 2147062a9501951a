/*
 * Cuts the stream with a Boost.Statechart machine of three states: StateRecvSizePrefix waits for
 * the 4-byte prefix, StateRecvMessageBody for the rest of the frame, and StateRecvError ignores
 * everything after an oversize prefix. In each receiving state the prepare event sizes the owner's
 * next read through prepareRead, and the data event compares the buffered count with what the
 * state needs, calling takeFrame to copy out and consume one whole frame. The body size read from
 * the prefix is kept on the machine for the body state. An event no state reacts to reaches
 * unconsumed_event, which writes one line naming it and the active states.
 */
#include "zu/tq/message_receive_state_machine.h"

#include "zu/tq/demangle.h"

#include <boost/mpl/list.hpp>
#include <boost/statechart/custom_reaction.hpp>
#include <boost/statechart/simple_state.hpp>

#include <algorithm>
#include <exception>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <typeinfo>

namespace zu {
namespace tq {
namespace message_receive_state_machine {

namespace sc = boost::statechart;

namespace {

// Copies the first four buffered bytes without consuming them, so the prefix stays in the buffer
// and later leaves as part of the frame; bytes {5,0,0,0} give 5, {0,1,0,0} give 256. Callers check
// first that four bytes are there.
std::uint32_t readLittleEndian32(const boost::asio::streambuf& sb) {
    std::uint8_t bytes[4] = {};
    boost::asio::buffer_copy(boost::asio::buffer(bytes), sb.data(), sizeof bytes);
    return std::uint32_t(bytes[0]) | (std::uint32_t(bytes[1]) << 8) | (std::uint32_t(bytes[2]) << 16) |
           (std::uint32_t(bytes[3]) << 24);
}

// Prepares the `remaining` bytes the frame in progress still lacks, or the
// machine's read-ahead when that is longer and the buffer may hold it; on
// failure writes one line naming the state and passes the exception on
// unchanged.
void prepareRead(const MessageReceiveStateMachine& machine, const char* stateName, const EvPrepareRecvOutputSeq& ev,
                 std::uint64_t remaining) {
    try {
        // On a 32-bit target 4 + bodySize may not fit a size_t.
        if (remaining > std::numeric_limits<std::size_t>::max()) throw std::length_error("receive buffer too long");
        std::size_t length = static_cast<std::size_t>(remaining);
        const std::size_t room = ev.streambuf.max_size() - ev.streambuf.size();
        // Read-ahead applies only when the exact need already fits the remaining room, and then is
        // capped by it: need 3, read-ahead 4096 and ample room ask for 4096; a need that does not
        // fit goes to prepare unchanged and fails there.
        if (machine.readAhead() > length && length <= room) length = std::min(machine.readAhead(), room);
        const auto writable = ev.streambuf.prepare(length);
        ev.output = boost::asio::mutable_buffer(writable.data(), length);
    } catch (const std::exception& e) {
        machine.writeLine(std::string(stateName) + " remainingSize=" + std::to_string(remaining) +
                                    " std::exception \"" + e.what() + "\"");
        // A bare throw passes on the original exception object, so the caller sees
        // std::length_error and not a copy sliced to std::exception.
        throw;
    } catch (...) {
        machine.writeLine(std::string(stateName) + " remainingSize=" + std::to_string(remaining) +
                                    " unknown exception");
        throw;
    }
}

// Summed in 64 bits so the largest prefix cannot wrap: 4 + 4294967295 gives 4294967299.
std::uint64_t frameSize(std::uint32_t bodySize) {
    return MessageReceiveStateMachine::kPrefixSize + std::uint64_t(bodySize);
}

// Hands out exactly one frame; bytes after it stay for the next one. The
// vector keeps its capacity, so an owner that reuses it allocates nothing.
void takeFrame(const EvOnDataReceived& ev, std::uint32_t bodySize) {
    // Both callers first check that the buffer holds the whole frame, so the size fits and the
    // copy never runs short.
    const auto size = static_cast<std::size_t>(frameSize(bodySize));
    ev.message.resize(size);
    boost::asio::buffer_copy(boost::asio::buffer(ev.message), ev.streambuf.data(), size);
    ev.streambuf.consume(size);
}

}  // namespace

struct StateRecvSizePrefix : sc::simple_state<StateRecvSizePrefix, MessageReceiveStateMachine> {
    using reactions = boost::mpl::list<sc::custom_reaction<EvPrepareRecvOutputSeq>,
                                       sc::custom_reaction<EvOnDataReceived>, sc::custom_reaction<EvDoReset>>;

    sc::result react(const EvPrepareRecvOutputSeq& ev) {
        const std::size_t have = ev.streambuf.size();
        // With one byte buffered 3 are asked for; with four or more, 0.
        const std::uint64_t remaining = have >= MessageReceiveStateMachine::kPrefixSize
                                            ? 0
                                            : MessageReceiveStateMachine::kPrefixSize - have;
        prepareRead(context<MessageReceiveStateMachine>(), "StateRecvSizePrefix", ev, remaining);
        return discard_event();
    }

    sc::result react(const EvOnDataReceived& ev) {
        if (ev.streambuf.size() < MessageReceiveStateMachine::kPrefixSize) return discard_event();
        const std::uint32_t size = readLittleEndian32(ev.streambuf);
        auto& machine = context<MessageReceiveStateMachine>();
        const auto& max = machine.maxAllowedMessageBodySize();
        // Checked before any body byte is asked for; the prefix stays buffered, which is why the
        // owner empties the stream buffer after EvDoReset.
        if (max && size > *max) {
            machine.writeLine("StateRecvSizePrefix: size prefixed message bodySize=" + std::to_string(size) +
                                        " > maxAllowedMessageBodySize=" + std::to_string(*max) + " (" +
                                        machine.description() + ")");
            return transit<StateRecvError>();
        }
        machine.setBodySize(size);
        // With read-ahead a frame already whole in the buffer comes out at
        // once, without another read; without it the body state hands it
        // out, after a read of the missing bytes (none for an empty body).
        if (machine.readAhead() > 0 && ev.streambuf.size() >= frameSize(size)) {
            takeFrame(ev, size);
            return discard_event();
        }
        return transit<StateRecvMessageBody>();
    }

    // Reset re-enters the initial state and leaves the stream buffer to the owner.
    sc::result react(const EvDoReset&) { return transit<StateRecvSizePrefix>(); }
};

struct StateRecvMessageBody : sc::simple_state<StateRecvMessageBody, MessageReceiveStateMachine> {
    using reactions = boost::mpl::list<sc::custom_reaction<EvPrepareRecvOutputSeq>,
                                       sc::custom_reaction<EvOnDataReceived>, sc::custom_reaction<EvDoReset>>;

    std::uint64_t frameSize() const {
        return message_receive_state_machine::frameSize(context<MessageReceiveStateMachine>().bodySize());
    }

    sc::result react(const EvPrepareRecvOutputSeq& ev) {
        const std::uint64_t have = ev.streambuf.size();
        // Body 10 with 6 bytes buffered: frame 14, 8 missing. Extra bytes already read ahead give
        // 0.
        const std::uint64_t remaining = have >= frameSize() ? 0 : frameSize() - have;
        prepareRead(context<MessageReceiveStateMachine>(), "StateRecvMessageBody", ev, remaining);
        return discard_event();
    }

    sc::result react(const EvOnDataReceived& ev) {
        const std::uint64_t have = ev.streambuf.size();
        if (have < frameSize()) return discard_event();
        takeFrame(ev, context<MessageReceiveStateMachine>().bodySize());
        // Bytes past the frame stay buffered; the prefix state reads them as the next prefix.
        return transit<StateRecvSizePrefix>();
    }

    sc::result react(const EvDoReset&) { return transit<StateRecvSizePrefix>(); }
};

// A prefix above the maximum arrived: nothing is accepted until a reset.
struct StateRecvError : sc::simple_state<StateRecvError, MessageReceiveStateMachine> {
    using reactions = boost::mpl::list<sc::custom_reaction<EvPrepareRecvOutputSeq>,
                                       sc::custom_reaction<EvOnDataReceived>, sc::custom_reaction<EvDoReset>>;

    // The output descriptor is left as the owner passed it, so a fresh one stays at 0 bytes and
    // nothing is read.
    sc::result react(const EvPrepareRecvOutputSeq&) { return discard_event(); }
    sc::result react(const EvOnDataReceived&) { return discard_event(); }
    sc::result react(const EvDoReset&) { return transit<StateRecvSizePrefix>(); }
};

MessageReceiveStateMachine::MessageReceiveStateMachine(zu::FileJournalPtr journal,
                                                       boost::optional<std::uint32_t> maxAllowedMessageBodySize)
    : journal_(journal), maxAllowedMessageBodySize_(maxAllowedMessageBodySize) {
    // The machine is in StateRecvSizePrefix as soon as it is constructed.
    initiate();
}

MessageReceiveStateMachine::~MessageReceiveStateMachine() { terminate(); }

void MessageReceiveStateMachine::writeLine(const std::string& line) const {
    if (lineWriter_)
        lineWriter_(line);
    else
        journal_.writeLine(line);
}

// state_cast to a pointer gives null unless that state is active.
bool MessageReceiveStateMachine::isInError() const { return state_cast<const StateRecvError*>() != nullptr; }

bool MessageReceiveStateMachine::isReceivingBody() const {
    return state_cast<const StateRecvMessageBody*>() != nullptr;
}

// Statechart calls this for an event the active state has no reaction for; the line lists the
// demangled names of the active states, comma-separated.
void MessageReceiveStateMachine::unconsumed_event(const sc::event_base& event) {
    using zu::helpers::demangle::impl::demangleTypeidName;
    std::ostringstream states;
    for (auto it = state_begin(); it != state_end(); ++it) {
        const auto& state = *it;
        // tellp is still 0 before the first name, so commas go only between names.
        if (states.tellp() > 0) states << ",";
        states << demangleTypeidName(typeid(state).name());
    }
    writeLine("tarvi-reader client state machine unconsumed event " +
                       demangleTypeidName(typeid(event).name()) + ": " + states.str());
}

}  // namespace message_receive_state_machine
}  // namespace tq
}  // namespace zu
