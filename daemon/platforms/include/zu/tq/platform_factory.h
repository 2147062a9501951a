#pragma once

#include <string>

#include <boost/shared_ptr.hpp>

#include <zu/journal/file_journal.h>

namespace zu {
namespace tq {

class AbstractPlatform;

// Makes the one platform of the process from the option "hw_type" (exact,
// case-sensitive): "native" gives the built-in terminal's platform, "sundal"
// the external vending terminal's (on readerIpAddr and readerTcpPort, or else
// on the serial device readerSerial). Any other value ends the process with
// status -1 after a line on standard output and in the journal. Runs on
// the main thread: the built-in terminal's screens belong to it. Only argc,
// argv, the journal and the first four option values are used.
boost::shared_ptr<AbstractPlatform> makePlatform(int argc, const char* const argv[], zu::FileJournalPtr journal,
                                                 const std::string& hwType, const std::string& readerSerial,
                                                 const std::string& readerIpAddr, unsigned readerTcpPort,
                                                 const std::string& pcscReaderName, const std::string& pcscSamName,
                                                 unsigned readerTimeout);

}  // namespace tq
}  // namespace zu
