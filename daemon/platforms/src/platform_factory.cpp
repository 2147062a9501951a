#include <zu/tq/platform_factory.h>

#include <cstdlib>
#include <iostream>

#include <boost/make_shared.hpp>

#include "belvo_kardo_platform.h"
#include "sundal_platform.h"

namespace zu {
namespace tq {

namespace {

// Never a silent fall-back to other components: the operator must see that
// the daemon did not start on the hardware asked for.
[[noreturn]] void refuse(zu::FileJournalPtr journal, const std::string& line) {
    std::cout << line << std::endl;
    journal.writeLine(line);
    std::exit(-1);
}

}  // namespace

boost::shared_ptr<AbstractPlatform> makePlatform(int argc, const char* const argv[], zu::FileJournalPtr journal,
                                                 const std::string& hwType, const std::string& readerSerial,
                                                 const std::string& readerIpAddr, unsigned readerTcpPort,
                                                 const std::string&, const std::string&, unsigned) {
    if (hwType == "native") return boost::make_shared<BelvoKardoPlatform>(journal, argc, argv);
    if (hwType == "sundal")
        return boost::make_shared<SundalPlatform>(journal, readerSerial, readerIpAddr,
                                                  static_cast<std::uint16_t>(readerTcpPort));
    refuse(journal, "unknown hw_type: " + hwType);
}

}  // namespace tq
}  // namespace zu
