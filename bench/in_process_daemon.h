#pragma once
// The daemon's server on a free loopback port in the benchmark's process,
// and clients of the client library connected to it.

#include <cstdlib>
#include <exception>
#include <memory>

#include <boost/shared_ptr.hpp>

#include <zu/tq/abstract_platform.h>
#include <zu/tqc/tarvi_reader_client.h>

#include "e2e/connected_client.h"
#include "socket_server.h"
#include "tarvi_reader_message_processor.h"

namespace zu {
namespace bench {

using DaemonServer = zu::tq::BoostAsioServerWithDedicatedThread<zu::tqd::TarviReaderMessageProcessor>;

inline std::unique_ptr<DaemonServer> serveOnLoopback(const boost::shared_ptr<zu::tq::AbstractPlatform>& platform) {
    return std::make_unique<DaemonServer>(platform, zu::FileJournalPtr(), "127.0.0.1", 0, 102400u,
                                          [](std::exception_ptr) { std::abort(); });
}

inline std::unique_ptr<zu::tqc::TarviReaderClient> connectClient(int port) {
    return zu::tq::testing::connectedClient(port);
}

}  // namespace bench
}  // namespace zu
