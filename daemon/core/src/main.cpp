#include <exception>
#include <iostream>

#include <zu/tq/platform_factory.h>

#include "daemon_startup.h"

int main(int argc, char* argv[]) {
    try {
        return zu::tq::runDaemon(argc, argv, std::cout, zu::tq::makePlatform);
    } catch (const std::exception& e) {
        // Refused options, a platform that cannot be built, a socket that
        // cannot listen: the process ends with a failure status.
        const std::string line = std::string("tarvi_reader start-up failed: ") + e.what();
        zu::tq::openDaemonJournal().writeLine(line);
        std::cerr << line << std::endl;
        return -1;
    }
}
