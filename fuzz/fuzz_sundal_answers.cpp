// The external terminal's reader decoding whatever answers the terminal
// gives: start-up (device information, configuration report), tokens, MIFARE
// blocks, APDU answers and transaction results with their TLV.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <vector>

#include <boost/make_shared.hpp>

#include <zu/reader/card.h>
#include <zu/reader/sundal_exchanger.h>
#include <zu/reader/sundal_lite_reader.h>

#include "sundal_fuzz_link.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<std::uint8_t> kRequest = {
        0x9F, 0x02, 0x06, 0x00, 0x00, 0x00, 0x00, 0x02, 0x50, 0x9C, 0x01, 0x00, 0x5F, 0x2A, 0x02, 0x06, 0x43,
        0x9A, 0x03, 0x24, 0x03, 0x15, 0x9F, 0x21, 0x03, 0x10, 0x20, 0x30};
    auto link = boost::make_shared<zu::fuzzing::FuzzLink>(data, size, true);
    auto exchanger = boost::make_shared<reader::SundalExchanger>(link, nullptr);
    reader::SundalLiteReader::StartupSettings quick;
    quick.rebootSettleMs = 0;
    quick.deviceWaitLimitMs = 0;
    quick.devicePollPeriodMs = 0;
    quick.directory = "/nonexistent";
    reader::SundalLiteReader terminal(false, exchanger, 0, size % 2 == 0, false, nullptr, quick);

    std::string version;
    std::string serial;
    terminal.getDeviceInfo(version, serial);
    const auto found = terminal.waitCard(100, boost::none, false);
    if (found.first == 1 && (!found.second || found.second->cardId.empty())) std::abort();
    const auto block = terminal.mifReadBlock(1);
    if (block.first == 0 && block.second != reader::AbstractReader::Block{}) std::abort();
    terminal.exchangeApdu({0x00, 0xB0, 0x00, 0x00, 0x00});
    const auto paid = terminal.makeMpsTransaction(kRequest);
    // Whatever the terminal said, the TLV handed on ends with the terminal
    // type and the other amount.
    static const std::vector<std::uint8_t> kTail = {0x9F, 0x35, 0x01, 0x25, 0x9F, 0x03, 0x06, 0, 0, 0, 0, 0, 0};
    const auto& tlv = std::get<2>(paid);
    if (std::get<0>(paid) == 1 && (tlv.size() < kTail.size() || !std::equal(kTail.begin(), kTail.end(),
                                                                          tlv.end() - kTail.size())))
        std::abort();
    return 0;
}
