#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include <boost/program_options.hpp>
#include <boost/shared_ptr.hpp>

#include <zu/journal/file_journal.h>

namespace zu {
namespace tq {

class AbstractPlatform;

extern const char* const kLocaleFileName;       // "tqd.json"
// Present only in tests: every shell command is journaled instead of run.
extern const char* const kDryRunShellVariable;  // "TQD_DRY_RUN_SHELL"
constexpr std::uint32_t kMaxMessageBodySize = 102400;
constexpr long kJournalLimit = 102400;

struct DaemonOptions {
    bool help = false;
    bool version = false;
    bool profiling = false;
    std::string lang = "ru";
    std::string hwType = "native";
    std::string ipAddr = "0.0.0.0";
    unsigned tcpPort = 12345;
    std::string pcscReaderName = "ACS ACR128U 00 01";
    std::string pcscSamName = "Gemalto PC Twin Reader 00 00";
    std::string readerSerial = "/dev/ttyUSB3";
    std::string readerIpAddr;
    unsigned readerTcpPort = 42616;
    unsigned readerTimeout = 0;
    // Milliseconds a client has to finish a frame it began; 0 waits for ever.
    unsigned frameTimeout = 30000;
};

// The options table, bound to the fields of options.
boost::program_options::options_description optionsDescription(DaemonOptions& options);

// Parses the command line into options; throws the option library's errors.
// helpText, when given, receives the printed options table.
DaemonOptions parseOptions(int argc, const char* const argv[], std::string* helpText);

std::string buildVersionText();

// The daemon's journal "journals/tqd.journal", made on first use.
zu::FileJournalPtr openDaemonJournal();

// Makes the platform that hw_type names (see zu/tq/platform_factory.h):
// argc, argv, the journal, hw_type, reader_serial, reader_ip_addr,
// reader_tcp_port, pcsc_reader_name, pcsc_sam_name, reader_timeout.
using PlatformFactory = boost::shared_ptr<AbstractPlatform> (*)(
    int argc, const char* const argv[], zu::FileJournalPtr journal, const std::string& hwType,
    const std::string& readerSerial, const std::string& readerIpAddr, unsigned readerTcpPort,
    const std::string& pcscReaderName, const std::string& pcscSamName, unsigned readerTimeout);

// The whole start-up and main loop, with the platform made by makePlatform;
// returns -1 on every path that returns.
int runDaemon(int argc, const char* const argv[], std::ostream& out, PlatformFactory makePlatform);

}  // namespace tq
}  // namespace zu
