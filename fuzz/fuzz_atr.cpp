// Arbitrary bytes as an answer to reset: collected byte by byte as off the
// line, parsed, checked and turned into transmission parameters.
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "atr.h"

using namespace bkr_emvl1_ct;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    atr_collector collector;
    // The collector takes bytes until it reports anything other than more, so bytes after a
    // finished or rejected answer to reset are left out of the second run.
    for (std::size_t i = 0; i < size; ++i)
        if (collector.push(data[i]) != atr_collector::step::more) break;

    // Run 0 parses the whole input as given, run 1 only what the collector kept, so both the raw
    // path and the byte-by-byte path reach the parser; a run the parser does not accept is
    // skipped.
    for (int run = 0; run < 2; ++run) {
        const std::uint8_t* bytes = run == 0 ? data : collector.bytes();
        const std::size_t length = run == 0 ? size : collector.count();
        ATR_t atr;
        if (ATR_InitFromArray(atr, bytes, length) != atr_accepted) continue;
        const int protocol = ATR_GetDefaultProtocol(atr);
        ATR_CheckIntegrity(atr, true);
        ATR_CheckIntegrity(atr, false);
        for (bool card_slot : {true, false}) {
            // Any protocol other than 1 is taken as 0, and parameters are derived for both values
            // of card_slot.
            const protocol_params p = derive_params(atr, protocol == 1 ? 1 : 0, card_slot, edc_crc);
            etu_to_us(p.wwt, p.fi, p.di);
            etu_to_us(p.bwt, p.fi, p.di);
            std::uint8_t request[4];
            pps_request(p.protocol, p.pps1, request);
            // The request just built is checked as its own reply.
            pps_reply_ok(request, p.protocol, p.pps1);
        }
    }
    return 0;
}
