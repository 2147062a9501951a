#include "daemon_startup.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <thread>
#include <chrono>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include <zu/tq/abstract_platform.h>
#include <zu/utilkit/system.h>

#include "line_kind.h"
#include "socket_server.h"
#include "tarvi_reader_message_processor.h"
#include "text_registry_access.h"

namespace po = boost::program_options;

namespace zu {
namespace tq {

const char* const kLocaleFileName = "tqd.json";
const char* const kDryRunShellVariable = "TQD_DRY_RUN_SHELL";

po::options_description optionsDescription(DaemonOptions& o) {
    po::options_description desc("Options", po::options_description::m_default_line_length,
                                 po::options_description::m_default_line_length / 2);
    desc.add_options()
        ("help,h", "This help")
        ("version,v", "Show version information")
        ("profiling,p", po::bool_switch(&o.profiling)->default_value(false), "profiling enabled")
        ("lang,l", po::value<std::string>(&o.lang)->default_value("ru"), "GUI language: ru|en")
        ("hw_type", po::value<std::string>(&o.hwType)->default_value("native"),
         "Hardware type native | sundal | kiosk (native by default)")
        ("ip_addr", po::value<std::string>(&o.ipAddr)->default_value("0.0.0.0"),
         "IP address for listening (0.0.0.0 for all interfaces) (0.0.0.0 by default)")
        ("tcp_port", po::value<unsigned>(&o.tcpPort)->default_value(12345), "TCP port for listening (12345 by default)")
        ("pcsc_reader_name", po::value<std::string>(&o.pcscReaderName)->default_value("ACS ACR128U 00 01"),
         "PCSC reader name ('ACS ACR128U 00 01' by deafault)")
        ("pcsc_sam_name", po::value<std::string>(&o.pcscSamName)->default_value("Gemalto PC Twin Reader 00 00"),
         "PCSC SAM name ('Gemalto PC Twin Reader 00 00' by default)")
        ("sundal_serial", po::value<std::string>(&o.readerSerial), "same as reader_serial (for backward compatibility)")
        ("sundal_ip_addr", po::value<std::string>(&o.readerIpAddr), "same as reader_ip_addr (for backward compatibility)")
        ("sundal_tcp_port", po::value<unsigned>(&o.readerTcpPort), "same as reader_tcp_port (for backward compatibility)")
        ("reader_serial", po::value<std::string>(&o.readerSerial), "reader serial port (/dev/ttyUSB3)")
        ("reader_ip_addr", po::value<std::string>(&o.readerIpAddr), "reader ip address (127.0.0.1 by default)")
        ("reader_tcp_port", po::value<unsigned>(&o.readerTcpPort), "reader TCP port (42616 by default)")
        ("reader_timeout", po::value<unsigned>(&o.readerTimeout)->default_value(0),
         "kiosk reader timeout in ms (0 by default, 0 means no timeout (or default kelvas kiosk timeout (600ms)))")
        ("frame_timeout", po::value<unsigned>(&o.frameTimeout)->default_value(30000),
         "ms a client has to send the rest of a request it began, or to take more of its answers once it sends "
         "no more, else it is disconnected (0: no limit)");
    return desc;
}

DaemonOptions parseOptions(int argc, const char* const argv[], std::string* helpText) {
    DaemonOptions options;
    po::options_description desc = optionsDescription(options);
    po::variables_map vm;
    po::store(po::parse_command_line(argc, argv, desc), vm);
    // The map is ordered by name, so a "sundal_" value lands after its
    // "reader_" twin and is the one kept.
    po::notify(vm);
    options.help = vm.count("help") != 0;
    options.version = vm.count("version") != 0;
    if (helpText) {
        std::ostringstream text;
        text << desc;
        *helpText = text.str();
    }
    return options;
}

std::string buildVersionText() {
    std::ostringstream text;
    text << 7 << '.' << 0 << '.' << std::setw(3) << std::setfill('0') << "33";
    return text.str();
}

zu::FileJournalPtr openDaemonJournal() {
    static const zu::FileJournal journal = [] {
        boost::system::error_code ec;
        if (!boost::filesystem::exists("journals", ec)) boost::filesystem::create_directories("journals", ec);
        return zu::FileJournal("journals/tqd.journal", kJournalLimit);
    }();
    return zu::FileJournalPtr(&journal);
}

namespace {

void installDryRunShell(RepeatedLines& lines) {
    if (std::getenv(kDryRunShellVariable) == nullptr) return;
    zu::utilkit::System::setRunner([&lines](const std::string& command) {
        // Each program is counted on its own: a test sees every command
        // its requests run, a client repeating one costs one line.
        const std::string program = command.substr(0, command.find(' '));
        lines.write(LineKind::ShellCommand, program, "dry run, not executed: " + command);
        return 0;
    });
}

// An exception that left the server thread ends the daemon, after its line
// and the count of every open burst.
[[noreturn]] void endDaemon(std::exception_ptr) { std::_Exit(255); }

int signalPipe[2] = {-1, -1};

extern "C" void onStopSignal(int signal) {
    const unsigned char number = static_cast<unsigned char>(signal);
    const ssize_t ignored = ::write(signalPipe[1], &number, 1);
    (void)ignored;
}

// SIGTERM and SIGINT end the daemon at once, whatever the server and main
// threads are waiting for (a dialog, each other): a watcher thread that
// waits on nothing else writes the count of every open burst and ends the
// process by the signal. Every line written before is already in the file,
// and every line the other threads write meanwhile goes there in full. The
// process ends under the watcher, so it is never joined.
void stopOnSignals(RepeatedLines& lines) {
    if (::pipe2(signalPipe, O_CLOEXEC) != 0) return;
    std::thread([&lines] {
        unsigned char number = 0;
        while (::read(signalPipe[0], &number, 1) != 1) {
        }
        lines.stop();
        ::signal(number, SIG_DFL);
        ::raise(number);
    }).detach();
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

}  // namespace

int runDaemon(int argc, const char* const argv[], std::ostream& out, PlatformFactory makePlatform) {
    std::string helpText;
    const DaemonOptions o = parseOptions(argc, argv, &helpText);

    const zu::FileJournalPtr journal = openDaemonJournal();
    journal.write("TQD %s", buildVersionText().c_str());
    if (o.version) return -1;
    if (o.help) {
        out << helpText << std::endl;
        return -1;
    }

    SessionLimits limits;
    limits.frameTimeout = std::chrono::milliseconds(o.frameTimeout);
    // Every line that clients can cause at will, whatever part writes it,
    // is counted in bursts in one place.
    static RepeatedLines lines(journal, limits.repeatedLinesWindow);

    stopOnSignals(lines);
    const int loaded = loadTextRegistry(o.lang, kLocaleFileName);
    if (loaded != 1) {
        journal.write("Can't load locale file tqd.json %d", loaded);
        return -1;
    }

    installDryRunShell(lines);
    const auto platform = makePlatform(argc, argv, journal, o.hwType, o.readerSerial, o.readerIpAddr,
                                       o.readerTcpPort, o.pcscReaderName, o.pcscSamName, o.readerTimeout);
    if (!platform) {
        journal.write("Failed to construct platform :(");
        return -1;
    }
    platform->countMissingPartsIn(lines);
    // Shown before a client can come. A sanitized build checks the screen's
    // type here the first time, through a pipe, while clients cannot yet
    // hold every descriptor; the main loop's calls then need none.
    if (auto gui = platform->gui()) gui->setGuiStateWaitingConnection();

    static BoostAsioServerWithDedicatedThread<zu::tqd::TarviReaderMessageProcessor> server(
        platform, journal, o.ipAddr, static_cast<std::uint16_t>(o.tcpPort), kMaxMessageBodySize, endDaemon, limits,
        &lines);

    if (auto gui = platform->gui()) gui->run();
    for (;;) {
        if (auto gui = platform->gui())
            gui->processEvents();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace tq
}  // namespace zu
