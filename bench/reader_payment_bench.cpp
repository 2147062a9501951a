// The built-in reader's share of a contactless payment: makeMpsTransaction
// around a payment stack that answers at once (field reset, probe, outcome
// mapping, response), beside one raw exchange with the simulated card, the
// floor of any step that touches the card.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bkr_contactless_l1.h"
#include "bkr_contactless_l1_control.h"
#include "cardsim/scenario.h"
#include "zu/reader/construct_reader.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void loadMastercard() {
    auto& field = bkr::contactlessField();
    field.resetAll();
    cardsim::applyScenario(field, cardsim::loadScenarioFile(ZU_SHARE_DIR "/cardsim/scenario_mastercard.json"));
    field.setCommandDelay(0xEA, std::chrono::microseconds(0));
    field.setProbeInterval(std::chrono::milliseconds(0));
}

// Answers every payment with an approval carrying a small data record.
class InstantStack : public reader::PaymentStack {
public:
    void initLog(int) override {}
    int init() override { return 0; }
    int configurePublicKeys(const std::string&) override { return 0; }
    int setCardRemovalTimeout(int) override { return 0; }
    int configureEmvContactless(const std::string&) override { return 0; }
    Bytes contactlessKernelPayment(const Bytes&) override {
        return {0xDF, 0x81, 0x29, 0x08, 0x10, 0xF0, 0xF0, 0xF0, 0xF0, 0x00, 0xF0, 0xFF, 0xFF, 0x81, 0x05,
                0x08, 0x9F, 0x27, 0x01, 0x40, 0x8A, 0x02, 0x30, 0x30, 0xFF, 0x81, 0x06, 0x0A, 0xDF, 0x81,
                0x15, 0x06, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x00};
    }
};

void BM_RawPpseExchange(benchmark::State& state) {
    loadMastercard();
    contactless_start();
    contactless_probe();
    const Bytes ppse = {0x00, 0xA4, 0x04, 0x00, 0x0E, '2', 'P', 'A', 'Y', '.', 'S',
                        'Y',  'S',  '.',  'D',  'D',  'F', '0', '1', 0x00};
    std::vector<std::uint8_t> answer(CONTACTLESS_MAX_ANSWER);
    for (auto _ : state) {
        std::uint32_t length = 0;
        benchmark::DoNotOptimize(contactless_apdu(ppse.data(), static_cast<std::uint32_t>(ppse.size()),
                                                  answer.data(), &length));
    }
}
BENCHMARK(BM_RawPpseExchange);

void BM_ReaderAroundInstantStack(benchmark::State& state) {
    loadMastercard();
    auto reader = reader::constructReader(0, false, nullptr, std::make_shared<InstantStack>());
    if (reader->mpsInit("") != 1) {
        state.SkipWithError("mpsInit failed");
        return;
    }
    const Bytes request = {0x9F, 0x02, 0x06, 0, 0, 0, 0, 0x01, 0x00, 0x9C, 0x01, 0x00};
    for (auto _ : state) benchmark::DoNotOptimize(reader->makeMpsTransaction(request));
}
BENCHMARK(BM_ReaderAroundInstantStack);

}  // namespace

BENCHMARK_MAIN();
