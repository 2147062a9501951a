// The external terminal's GUI and SAM access decoding whatever the terminal
// answers: touch events, entered text, power-on and APDU answers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <boost/make_shared.hpp>

#include <zu/reader/sundal_exchanger.h>

#include "sundal_fuzz_link.h"
#include "sundal_gui.h"
#include "sundal_sam.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto link = boost::make_shared<zu::fuzzing::FuzzLink>(data, size, true);
    auto exchanger = boost::make_shared<reader::SundalExchanger>(link, nullptr);
    zu::tq::SundalGUI gui(exchanger, true, nullptr);
    zu::tq::SundalSAM sam(exchanger, nullptr);

    const auto touch = gui.pollTouchscreen();
    if (!touch.valid && touch.holder.event.which() != 0) std::abort();
    gui.getGuiState();
    const auto input = gui.showInputDialog(100, "code", "");
    if (!input.accepted && !input.text.empty()) std::abort();
    sam.samOpen(1);
    std::vector<std::uint8_t> answer = {0xAA};
    const int result = sam.samWriteRead(2, {0x00, 0xB0, 0x00, 0x00, 0x00}, answer);
    // Written only on success, and then at least the two status bytes.
    if (result == 0 ? answer.size() < 2 : answer != std::vector<std::uint8_t>{0xAA}) std::abort();
    return 0;
}
