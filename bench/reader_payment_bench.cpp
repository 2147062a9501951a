// The built-in reader's share of a contactless payment: makeMpsTransaction
// around a payment stack that answers at once (field reset, probe, outcome
// mapping, response), beside one raw exchange with the simulated card, the
// floor of any step that touches the card.
//
// Then one whole offline CDA purchase through makeMpsTransaction on the real
// stack (reader, facade, entry point and its processes, Mastercard kernel)
// with a simulated card that answers without delay, beside the two parts of
// the same transaction that are not the stack: the kernel alone (replayed
// from a recording) and the simulated card's own work (its CDA signature
// above all). Whole - kernel - card = what the stack around the kernel adds:
// the whole payment's benchmark also reports that from medians of the three
// taken in its own run, with the number of thread hand-offs per payment
// and, as their floor, what one bare hand-off to a sleeping thread costs on
// this machine in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <boost/filesystem.hpp>

#include "bkr_contactless_l1.h"
#include "bkr_contactless_l1_control.h"
#include "cardsim/emv_card.h"
#include "cardsim/emv_profile.h"
#include "cardsim/scenario.h"
#include "kernel_core/process.h"
#include "mcl_cda_replay.h"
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
    int init(const KernelApi::_L2Events&) override { return 0; }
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

// CPU time of every thread of the process: the stack's work runs on its
// process threads, not on the benchmark's own.
double processCpuUs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

// Times a thread of the process gave up its processor to wait: the
// kernel's own count of hand-offs, whatever the code counts.
double voluntarySwitches() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_nvcsw);
}

void reportProcessCpu(benchmark::State& state, double startUs) {
    state.counters["all_threads_cpu_us"] =
        benchmark::Counter(processCpuUs() - startUs, benchmark::Counter::kAvgIterations);
}

mcl_bench::CdaReplay& kernelReplay() {
    static mcl_bench::CdaReplay r(ZU_SOURCE_ROOT);
    return r;
}

// The kernel's own time in the same transaction.
void BM_MclKernelOnly(benchmark::State& state) { kernel_bench::replayTransactions(state, kernelReplay()); }
BENCHMARK(BM_MclKernelOnly)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The simulated card answering the same transaction's commands.
class CardOnly {
public:
    CardOnly() {
        std::ifstream in(ZU_SHARE_DIR "/cardsim/mastercard_cda.json");
        std::stringstream json;
        json << in.rdbuf();
        card_ = std::make_unique<cardsim::EmvCard>(
            cardsim::loadEmvProfile(json.str(), ZU_SHARE_DIR "/cardsim", cardsim::diskFiles()));
    }
    void run() {
        auto& r = kernelReplay();
        benchmark::DoNotOptimize(card_->apdu(r.selectCommand()));
        for (const auto& e : r.recording()) benchmark::DoNotOptimize(card_->apdu(e.first));
    }

private:
    std::unique_ptr<cardsim::EmvCard> card_;
};

CardOnly& cardOnly() {
    static CardOnly c;
    return c;
}

void BM_SimulatedCardOnly(benchmark::State& state) {
    for (auto _ : state) cardOnly().run();
}
BENCHMARK(BM_SimulatedCardOnly)->Unit(benchmark::kMicrosecond);

// The median of n runs, in microseconds.
template <typename F>
double medianUs(int n, F&& once) {
    std::vector<double> us;
    for (int i = 0; i < n; ++i) us.push_back(once());
    std::nth_element(us.begin(), us.begin() + n / 2, us.end());
    return us[std::size_t(n / 2)];
}

// One hand-off from a running thread to a sleeping one and back, with
// nothing else done, halved: the floor of every hand-off in a payment. The
// caller stays busy between round trips, as a payment's threads do, so the
// other thread has gone to sleep each time. On a virtual machine waking an
// idle processor costs far more than on hardware, and this shows how much.
double bareHandOffUs() {
    std::mutex m;
    std::condition_variable cv;
    int turn = 0;
    bool stop = false;
    std::thread peer([&] {
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            cv.wait(lock, [&] { return turn == 1 || stop; });
            if (stop) return;
            turn = 0;
            cv.notify_all();
        }
    });
    const double us = medianUs(301, [&] {
        const auto busyUntil = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
        while (std::chrono::steady_clock::now() < busyUntil) {
        }
        const auto start = std::chrono::steady_clock::now();
        {
            std::unique_lock<std::mutex> lock(m);
            turn = 1;
            cv.notify_all();
            cv.wait(lock, [&] { return turn == 0; });
        }
        return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / 2;
    });
    {
        std::lock_guard<std::mutex> lock(m);
        stop = true;
    }
    cv.notify_all();
    peer.join();
    return us;
}

// The reader reads its configuration files from "mps/" in the working folder.
struct MpsFolder {
    boost::filesystem::path previous = boost::filesystem::current_path();
    boost::filesystem::path path =
        boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("reader-bench-%%%%%%%%");
    MpsFolder() {
        boost::filesystem::create_directories(path / "mps");
        boost::filesystem::copy_file(ZU_SHARE_DIR "/cardsim/public_keys.xml", path / "mps/public_keys.xml");
        boost::filesystem::copy_file(ZU_SHARE_DIR "/mps/emv_config.xml", path / "mps/emv_config.xml");
        boost::filesystem::current_path(path);
    }
    ~MpsFolder() {
        boost::system::error_code ec;
        boost::filesystem::current_path(previous, ec);
        boost::filesystem::remove_all(path, ec);
    }
};

void BM_WholeContactlessPayment(benchmark::State& state) {
    boost::shared_ptr<reader::AbstractReader> reader;
    {
        MpsFolder folder;
        reader = reader::constructReader(0, false, nullptr);
        if (reader->mpsInit("") != 1) {
            state.SkipWithError("mpsInit failed");
            return;
        }
    }
    loadMastercard();
    const Bytes request = {0x9F, 0x02, 0x06, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x9F, 0x03, 0x06, 0x00,
                           0x00, 0x00, 0x00, 0x00, 0x00, 0x9C, 0x01, 0x00, 0x5F, 0x2A, 0x02, 0x06, 0x43,
                           0x9A, 0x03, 0x25, 0x12, 0x14, 0x9F, 0x21, 0x03, 0x10, 0x15, 0x00};
    const double cpu = processCpuUs();
    const std::uint64_t handOffs = Process::HandOffs();
    const double switches = voluntarySwitches();
    std::vector<double> wholeUs;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto result = reader->makeMpsTransaction(request);
        wholeUs.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        if (std::get<0>(result) != 1 || std::get<1>(result) != 0) {
            state.SkipWithError("the payment was not approved");
            return;
        }
    }
    reportProcessCpu(state, cpu);
    // Times a payment moved from one thread to a sleeping other.
    const double perPayment = double(Process::HandOffs() - handOffs) / double(state.iterations());
    state.counters["hand_offs"] = perPayment;
    state.counters["voluntary_switches"] =
        benchmark::Counter(voluntarySwitches() - switches, benchmark::Counter::kAvgIterations);
    // The stack's own share, from medians taken here, in this run: the
    // whole payment less the kernel's own time and the card's.
    std::nth_element(wholeUs.begin(), wholeUs.begin() + wholeUs.size() / 2, wholeUs.end());
    const double whole = wholeUs[wholeUs.size() / 2];
    const double kernel = medianUs(31, [] {
        kernelReplay().replay();
        return kernelReplay().lastKernelSeconds() * 1e6;
    });
    const double card = medianUs(31, [] {
        const auto start = std::chrono::steady_clock::now();
        cardOnly().run();
        return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    });
    state.counters["whole_p50_us"] = whole;
    state.counters["kernel_p50_us"] = kernel;
    state.counters["card_p50_us"] = card;
    state.counters["stack_p50_us"] = whole - kernel - card;
    const double handOff = bareHandOffUs();
    state.counters["bare_hand_off_p50_us"] = handOff;
    // The stack's share beyond what its hand-offs cost at their floor.
    state.counters["stack_less_hand_offs_us"] = whole - kernel - card - perPayment * handOff;
}
// The kernel-only runs empty the shared tag pool between their transactions;
// the stack holds no tag between two payments, so they may run in any order.
BENCHMARK(BM_WholeContactlessPayment)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
