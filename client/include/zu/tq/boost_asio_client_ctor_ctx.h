#pragma once

#include <zu/journal/file_journal.h>

#include <boost/optional.hpp>

namespace boost {
namespace asio {
class io_context;
}
}  // namespace boost

namespace zu {
namespace tq {

// How a client connection is set up.
struct BoostAsioClientCtorCtx {
    // Set: one message sent while the connection is down is held and
    // written once it is up; clear: such a send fails at once with 11.
    bool allowSendPendingData = false;
    // The client always runs its own I/O thread and context; a context
    // given here is not used.
    boost::optional<boost::asio::io_context&> ioContext;
    // Receives every line of the client and its connection.
    zu::FileJournalPtr journal;
};

}  // namespace tq
}  // namespace zu
