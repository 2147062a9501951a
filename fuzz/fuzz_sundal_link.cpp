// The external terminal's link reading whatever bytes the terminal sends:
// headers, lengths, ids, CRCs, busy answers and notifications.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/make_shared.hpp>

#include <zu/reader/sundal_exchanger.h>

#include "sundal_fuzz_link.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto link = boost::make_shared<zu::fuzzing::FuzzLink>(data, size, false);
    reader::SundalExchanger exchanger(link, nullptr);
    std::string answer;
    // Several exchanges in a row: ids advance and leftovers meet the next one.
    for (int i = 0; i < 4; ++i) {
        const int result = exchanger.sendCommand(reader::SundalExchanger::MsgModule::Mifare, "\x12\x00", answer, 10);
        if (result < 0 || result > 255) std::abort();
        if (answer.size() > reader::SundalExchanger::MAX_PAYLOAD_LENGTH) std::abort();
        if (result == reader::SundalExchanger::kResultBusy || result == reader::SundalExchanger::kResultNotification)
            std::abort();
    }
    return 0;
}
