#pragma once
// Shared set-up of the process tests: the entry point configured from the
// shipped XML files, a test main process in slot M, and a level-1 table
// over the simulated cards (or over a scripted card).
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <bkr_contactless_l1.h>
#include <bkr_contactless_l1_control.h>
#include <cardsim/scenario.h>
#include <kernel_api/tlv_functions.h>
#include <kernel_api/xml_config.h>
#include <kernel_core/tag.h>

#include "kernel_entry/entry_api.h"
#include "process_k.h"
#include "process_m.h"
#include "process_manager.h"
#include "process_s.h"
#include "records.h"
#include "test_main_process.h"

namespace entry_test {

typedef std::vector<std::uint8_t> Bytes;

inline std::string sourceDir() {
    const char* root = std::getenv("ZU_SOURCE_DIR");
    return root ? root : ".";
}

inline std::string readFile(const std::string& relative) {
    std::ifstream in(sourceDir() + "/" + relative, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline Bytes hex(const char* text) { return KernelApi::stringToHex(text); }
inline std::string hexOf(const Bytes& b) { return KernelApi::hexToString(b); }

// What the level-1 side saw and does: commands in order, LED and beep calls,
// and an optional script that answers instead of the simulated card.
struct Level1Log {
    std::mutex mutex;
    std::vector<Bytes> commands;
    std::vector<int> leds;
    std::vector<int> beeps;
    // Answer for a command (R-APDU), or a negative level-1 error; unset: the card.
    std::function<int(const Bytes& command, Bytes& response)> script;
};

inline Level1Log& level1() {
    static Level1Log log;
    return log;
}

inline int cardApdu(const Bytes& command, Bytes& response) {
    std::function<int(const Bytes&, Bytes&)> script;
    {
        std::lock_guard<std::mutex> lock(level1().mutex);
        level1().commands.push_back(command);
        script = level1().script;
    }
    if (script) return script(command, response);
    std::vector<std::uint8_t> buffer(2048, 0);
    std::uint32_t length = 0;
    const int rc = contactless_apdu(command.data(), static_cast<std::uint32_t>(command.size()), buffer.data(), &length);
    if (rc == 0 && length > 0 && length <= buffer.size()) response.assign(buffer.begin(), buffer.begin() + length);
    return rc;
}

inline int recordLed(int leds) {
    std::lock_guard<std::mutex> lock(level1().mutex);
    level1().leds.push_back(leds);
    return 0;
}

inline int recordBeep(bool pay) {
    std::lock_guard<std::mutex> lock(level1().mutex);
    level1().beeps.push_back(pay ? 1 : 0);
    return 0;
}

inline _L1_API cardTable() {
    _L1_API api = {};
    api.open = contactless_open;
    api.close = contactless_close;
    api.start = contactless_start;
    api.stop = [] { return contactless_stop(1); };
    api.probe = contactless_probe;
    api.poweron = contactless_poweron;
    api.poweroff = contactless_poweroff;
    api.apdu = cardApdu;
    api.beep = recordBeep;
    api.setled = recordLed;
    return api;
}

// Waits, bounded, for a condition another thread makes true.
inline bool waitUntil(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

inline Bytes randomBytes(int n) { return Bytes(n > 0 ? static_cast<std::size_t>(n) : 0u, 0x5A); }

class EntryFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(emv2_init(), 0);
        const _L1_API api = cardTable();
        set_contactless_api(&api);
        _TERMINAL_API terminal = {};
        terminal.getrandom = randomBytes;
        set_terminal_api(&terminal);
        const Bytes keys = KernelApi::parsePublicKeys(readFile("share/mps/public_keys.xml"));
        const Bytes cfg = KernelApi::parseEmvContactlessConfig(readFile("share/mps/emv_config.xml"));
        const Bytes tef = KernelApi::parseTef(readFile("share/mps/tef.xml"));
        ASSERT_EQ(configure_public_keys(keys.data(), static_cast<int>(keys.size())), 0);
        ASSERT_EQ(configure_tef(tef.data(), static_cast<int>(tef.size())), 0);
        ASSERT_EQ(configure_emv_contactless(cfg.data(), static_cast<int>(cfg.size())), 0);
        m_pm.setProcess(false, PROCESS_M, &main_);
        {
            std::lock_guard<std::mutex> lock(level1().mutex);
            level1().commands.clear();
            level1().leds.clear();
            level1().beeps.clear();
            level1().script = nullptr;
        }
        bkr::contactlessField().resetAll();
    }

    void TearDown() override {
        m_pmgr.Done();
        Tag::clearPool();
        m_pm.setProcess(false, PROCESS_M, &procm);
        m_pm.clearSlots();
        release_configuration();
        bkr::contactlessField().resetAll();
        std::lock_guard<std::mutex> lock(level1().mutex);
        level1().script = nullptr;
    }

    void useScenario(const char* file) {
        cardsim::applyScenario(bkr::contactlessField(), cardsim::loadScenarioFile(sourceDir() + "/share/cardsim/" + file));
        // What the payment functions do before a transaction: field on, card found.
        contactless_open();
        contactless_start();
        contactless_poweron();
        ASSERT_EQ(contactless_probe(), 0);
    }

    // FF7C with a purchase of the amount (BCD, 12 digits) in 643.
    static Tag* purchase(const char* amount = "000000000500") {
        Bytes v = hex("9C0100 5F2A020643 9A03261214 9F2103081500");
        const Bytes a = KernelApi::makeTag("9F02", std::string(amount));
        v.insert(v.end(), a.begin(), a.end());
        return Tag::Create(entry::tags::kFF7C, v, true);
    }

    // One contactless transaction to its outcome (the processes are stopped after).
    Tag* pay(Tag* request) {
        m_pmgr.Init(2);
        return m_pmgr.payment(request);
    }

    // The outcome process M returns, waited for at most `bound`; null, with
    // the waiting caller released, when none comes.
    static Tag* waitOutcome(std::chrono::seconds bound = std::chrono::seconds(60)) {
        auto waiter = std::async(std::launch::async, [] { return m_pm.Wait(); });
        if (waiter.wait_for(bound) != std::future_status::ready) m_pm.ReturnOutcome(nullptr);
        return waiter.get();
    }

    std::vector<Bytes> commands() {
        std::lock_guard<std::mutex> lock(level1().mutex);
        return level1().commands;
    }

    TestMainProcess main_;
};

inline std::string opsOf(Tag* outcome) {
    Tag* ops = outcome != nullptr ? outcome->Find(entry::tags::kDF8129) : nullptr;
    return ops != nullptr ? hexOf(ops->value) : "";
}

inline std::string errorsOf(Tag* outcome) {
    Tag* disc = outcome != nullptr ? outcome->Find(entry::tags::kFF8106) : nullptr;
    Tag* err = disc != nullptr ? disc->Find(entry::tags::kDF8115) : nullptr;
    return err != nullptr ? hexOf(err->value) : "";
}

}  // namespace entry_test
