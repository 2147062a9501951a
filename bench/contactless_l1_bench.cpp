// Cost of one simulated contactless exchange. Relay resistance measures the
// exchange time in units of 100 us, so the stand-in's own overhead must stay
// far below that; a 2048-byte memcpy (the answer buffer) is the floor.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "bkr_contactless_l1.h"
#include "bkr_contactless_l1_control.h"
#include "cardsim/scenario.h"

namespace {

void loadMastercard() {
    auto& field = bkr::contactlessField();
    cardsim::applyScenario(field, cardsim::loadScenarioFile(ZU_SHARE_DIR "/cardsim/scenario_mastercard.json"));
    field.setCommandDelay(0xEA, std::chrono::microseconds(0));
    field.setProbeInterval(std::chrono::milliseconds(0));
    contactless_start();
    contactless_probe();
}

// The answer's length is written to a local and dropped. Callers pass a buffer of
// CONTACTLESS_MAX_ANSWER bytes and treat a nonzero result as a failed exchange.
int transceive(const std::vector<std::uint8_t>& cmd, std::uint8_t* answer) {
    std::uint32_t length = 0;
    return contactless_apdu(cmd.data(), static_cast<std::uint32_t>(cmd.size()), answer, &length);
}

void BM_Memcpy2048(benchmark::State& state) {
    std::vector<std::uint8_t> src(CONTACTLESS_MAX_ANSWER, 0x5A), dst(CONTACTLESS_MAX_ANSWER);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
    }
}
BENCHMARK(BM_Memcpy2048);

void BM_RelayResistanceExchange(benchmark::State& state) {
    loadMastercard();
    std::vector<std::uint8_t> answer(CONTACTLESS_MAX_ANSWER);
    // Selection and GET PROCESSING OPTIONS run once before the repeated command; they are not
    // timed and their results are not checked.
    transceive({0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00, 0x00, 0x00, 0x04, 0x10, 0x10, 0x00}, answer.data());
    transceive({0x80, 0xA8, 0x00, 0x00, 0x04, 0x83, 0x02, 0x06, 0x43, 0x00}, answer.data());
    const std::vector<std::uint8_t> errd = {0x80, 0xEA, 0x00, 0x00, 0x04, 1, 2, 3, 4, 0x00};
    for (auto _ : state) {
        if (transceive(errd, answer.data()) != 0) state.SkipWithError("exchange failed");
    }
    bkr::contactlessField().resetAll();
}
BENCHMARK(BM_RelayResistanceExchange);

void BM_GenerateAcWithCda(benchmark::State& state) {
    loadMastercard();
    std::vector<std::uint8_t> answer(CONTACTLESS_MAX_ANSWER);
    std::vector<std::uint8_t> gac = {0x80, 0xAE, 0x90, 0x00, 0x42};
    // Lc is 0x42, so the data field is 66 zero bytes: 5 + 66 = 71 bytes, and the Le byte pushed
    // next makes 72.
    gac.resize(5 + 66, 0x00);
    gac.push_back(0x00);
    for (auto _ : state) {
        // Selection and GET PROCESSING OPTIONS are repeated before every GENERATE AC but kept out
        // of the timing.
        state.PauseTiming();
        transceive({0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00, 0x00, 0x00, 0x04, 0x10, 0x10, 0x00}, answer.data());
        transceive({0x80, 0xA8, 0x00, 0x00, 0x04, 0x83, 0x02, 0x06, 0x43, 0x00}, answer.data());
        state.ResumeTiming();
        if (transceive(gac, answer.data()) != 0) state.SkipWithError("exchange failed");
    }
    bkr::contactlessField().resetAll();
}
BENCHMARK(BM_GenerateAcWithCda);

}  // namespace

BENCHMARK_MAIN();
