#pragma once
// The client's private part: the connection machinery and the one exchange
// that every operation runs.

#include "boost_asio_client_send_receive_size_prefixed_msg.h"

#include <zu/tq/builder_holder.h>
#include <zu/tq/message_codec.h>
#include <zu/tqc/tarvi_reader_client.h>

#include <chrono>
#include <cstdio>
#include <memory>

namespace zu {
namespace tqc {

namespace wire = zu::tq::wire;

class __attribute__((visibility("hidden"))) TarviReaderClient::Pimpl {
public:
    Pimpl(TarviReaderClient& client, const TarviReaderClientCtorCtx& ctx);
    ~Pimpl();

    // Builds the root request of `type` around `msg`, runs the exchange
    // (waiting at most the operation's own time-out plus the exchange
    // bound), verifies the answer and checks its type. `read` gets the
    // answer's member table, or is skipped (failure) when the table is
    // absent. An answer that fails verification or is another operation's
    // ends the connection as well as the call.
    template <typename Table, typename Result, typename Read>
    Result exchange(zu::tq::BuilderHolder& holder, flatbuffers::Offset<void> msg, wire::RequestId type,
                    std::uint64_t ownTimeoutMs, Result failure, Read read) {
        auto& b = holder.builder();
        const auto frame = holder.finishInPlace(wire::CreateRequest(b, type, msg));
        Result result = failure;
        // The answer is read where the connection received it, before the
        // next exchange may begin.
        connection_.exchange(frame.data, frame.size, limitFor(ownTimeoutMs),
                             [&](const std::uint8_t* data, std::size_t size) {
                                 const zu::tq::AlignedFrame aligned(data, size);
                                 const wire::Response* response = zu::tq::verifyResponse(aligned);
                                 if (!response) return false;
                                 if (static_cast<int>(response->msg_type()) != static_cast<int>(type)) {
                                     char line[48];
                                     std::snprintf(line, sizeof line, "unexpected msg type %d",
                                                   static_cast<int>(response->msg_type()));
                                     connection_.writeCounted(connection_.kUnexpectedTypeLine, line);
                                     return false;
                                 }
                                 if (const auto* table = static_cast<const Table*>(response->msg()))
                                     result = read(*table);
                                 return true;
                             });
        return result;
    }

    // The step shared by the GUI-state operations: wraps the GUI state
    // table in a SetGUIStateRequest (type 14) and returns its result.
    bool messageFinalizeSetGuiStateEpilogue(zu::tq::BuilderHolder& holder, wire::GuiState stateType,
                                            flatbuffers::Offset<void> state);

private:
    std::chrono::milliseconds limitFor(std::uint64_t ownTimeoutMs) const {
        return std::chrono::milliseconds(ownTimeoutMs + exchangeTimeoutMs_);
    }

    TarviReaderClient& client_;
    std::uint64_t exchangeTimeoutMs_;
    zu::tq::BoostAsioClientSendReceiveSizePrefixedMsg connection_;
};

}  // namespace tqc
}  // namespace zu
