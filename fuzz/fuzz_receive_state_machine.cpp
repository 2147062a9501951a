// Random bytes through the receive state machine, driven as a connection
// owner drives it, with read sizes taken from the input; every frame it
// hands out is verified as a response, as the client does.
#include <zu/tq/message_codec.h>
#include <zu/tq/message_receive_state_machine.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

using namespace zu::tq::message_receive_state_machine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // First byte: largest read (low six bits, 1..64; 0 means "as much as
    // asked for") and, in bit 6, reads that take what is there beyond the
    // frame, as the daemon and the client do.
    const std::size_t chunk = (data[0] & 0x3F) == 0 ? SIZE_MAX : (data[0] & 0x3F) + 1;
    const bool readAhead = (data[0] & 0x40) != 0;
    ++data;
    --size;

    // The daemon's limit keeps allocations bounded.
    MessageReceiveStateMachine machine(zu::FileJournalPtr(), std::uint32_t(102400));
    if (readAhead) machine.setReadAhead(4096);
    boost::asio::streambuf sb;
    std::size_t pos = 0;
    for (int cycle = 0; cycle < 100000; ++cycle) {
        boost::asio::mutable_buffer out;
        EvPrepareRecvOutputSeq prepare(sb, out);
        machine.process_event(prepare);
        if (out.size() != 0 && pos == size) break;
        const std::size_t n = std::min({out.size(), chunk, size - pos});
        if (n != 0) std::memcpy(out.data(), data + pos, n);
        pos += n;
        sb.commit(n);
        std::vector<std::uint8_t> message;
        EvOnDataReceived received(sb, message);
        for (machine.process_event(received); !message.empty(); machine.process_event(received)) {
            const zu::tq::AlignedFrame frame(message);
            if (const auto* response = zu::tq::verifyResponse(frame)) {
                volatile int type = static_cast<int>(response->msg_type());
                (void)type;
            }
            if (const auto* request = zu::tq::verifyRequest(frame)) {
                volatile int type = static_cast<int>(request->msg_type());
                (void)type;
            }
            message = std::vector<std::uint8_t>();  // exact size again, so an overread shows
        }
        if (machine.isInError()) {
            machine.process_event(EvDoReset());
            sb.consume(sb.size());
            if (pos == size) break;
        }
    }
    return 0;
}
