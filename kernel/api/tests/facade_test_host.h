// What the facade's host-program tests share: test data files, hex input,
// and the final outcome split into its parameter set, data record and
// discretionary data.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <bkr_contactless_l1_control.h>
#include <cardsim/scenario.h>

#include "kernel_api/kernel_api.h"
#include "kernel_api/tlv_functions.h"
#include "kernel_api/xml_config.h"

namespace facade_test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes hex(const char* text) { return KernelApi::stringToHex(text); }

inline std::string sourcePath(const std::string& relative) {
    const char* root = std::getenv("ZU_SOURCE_DIR");
    return std::string(root ? root : ".") + "/" + relative;
}

inline std::string readFile(const std::string& relative) {
    std::ifstream in(sourcePath(relative), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Outcome {
    Bytes all, ops, record, discretionary;
    int status() const { return ops.size() == 8 ? ops[0] >> 4 : -1; }
    int start() const { return ops.size() == 8 ? ops[1] >> 4 : -1; }
    Bytes errorIndication() const { return KernelApi::getTagValue("DF8115", discretionary); }
    Bytes inRecord(const char* tag) const { return KernelApi::getTagValue(tag, record); }
    Bytes inDiscretionary(const char* tag) const { return KernelApi::getTagValue(tag, discretionary); }
};

// The text with its first `from` replaced by `to`; a test failure when the
// text lacks it.
inline std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    if (at == std::string::npos) ADD_FAILURE() << "not in the configuration: " << from;
    else text.replace(at, from.size(), to);
    return text;
}

// The cards of a scenario in the stand-in's field, probed every millisecond.
inline void presentScenario(const cardsim::Scenario& scenario) {
    cardsim::Field& field = bkr::contactlessField();
    field.resetAll();
    cardsim::applyScenario(field, scenario);
    field.setProbeInterval(std::chrono::milliseconds(1));
}
// The same for a scenario file of share/cardsim.
inline void presentScenario(const std::string& scenario) {
    presentScenario(cardsim::loadScenarioFile(sourcePath("share/cardsim/" + scenario)));
}

// The reader's wait for a card: probe until one card answers.
inline int waitCard() {
    int rc = -9;
    for (int i = 0; i < 200 && rc != 0; ++i) rc = KernelApi::contactlessProbe();
    return rc;
}

// The messages (identifier and status) the host's message callback
// received; the callback runs on the stack's threads.
class MessageLog {
public:
    static void record(const Bytes& ui) {
        std::lock_guard<std::mutex> lock(mutex());
        if (!ui.empty()) messages().push_back(ui);
    }
    static bool shown(int message) { return shown(message, -1); }
    // With a status of -1, whatever the status.
    static bool shown(int message, int status) {
        std::lock_guard<std::mutex> lock(mutex());
        return std::any_of(messages().begin(), messages().end(), [&](const Bytes& ui) {
            return ui[0] == message && (status < 0 || (ui.size() > 1 && ui[1] == status));
        });
    }
    static void clear() {
        std::lock_guard<std::mutex> lock(mutex());
        messages().clear();
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<Bytes>& messages() {
        static std::vector<Bytes> v;
        return v;
    }
};

// Commands with this instruction byte the cards in the field received.
inline int commandsWith(std::uint8_t ins) {
    int n = 0;
    for (const auto& e : bkr::contactlessField().events())
        if (e.what == "apdu" && e.value == ins) ++n;
    return n;
}

// The stack configured from an XML contactless configuration.
inline void configureContactless(const std::string& xml) {
    const Bytes config = KernelApi::parseEmvContactlessConfig(xml);
    ASSERT_FALSE(config.empty());
    ASSERT_EQ(KernelApi::configureEmvContactless(config), 0);
}

// What a host does at start-up: its callbacks, the test PKI's CA keys, a
// short card-removal wait and the shipped contactless configuration.
inline void startHost(const KernelApi::_L2Events& events) {
    ASSERT_EQ(KernelApi::init(events), 0);
    const Bytes keys = KernelApi::parsePublicKeys(readFile("share/cardsim/public_keys.xml"));
    ASSERT_FALSE(keys.empty());
    ASSERT_EQ(KernelApi::configurePublicKeys(keys), 0);
    ASSERT_EQ(KernelApi::contactlessSetCardRemovalTimeout(1), 0);
    configureContactless(readFile("share/mps/emv_config.xml"));
}

inline Outcome split(const Bytes& final) {
    Outcome o;
    o.all = final;
    o.ops = KernelApi::getTagValue("DF8129", final);
    o.record = KernelApi::getTagValue("FF8105", final);
    o.discretionary = KernelApi::getTagValue("FF8106", final);
    return o;
}

// A host program's test suite on the stack: started once with host answers
// that approve every online request ("00") and enter a fixed PIN block; each
// test starts with no online request and no message, and ends with the field
// empty and the contactless interface closed.
class HostTest : public ::testing::Test {
protected:
    static constexpr const char* kPinBlock = "0412AC89FFFFFFFF";
    static constexpr const char* kOneRuble = "000000000100";
    static std::atomic<int> onlineRequests;

    static void SetUpTestSuite() {
        KernelApi::_L2Events events{};
        events.onlineRequest = [](const Bytes&) {
            ++onlineRequests;
            return hex("8A023030");
        };
        events.message = MessageLog::record;
        events.getOnlinePinblock = [](const Bytes&, std::string, Bytes& pinBlock) {
            pinBlock = hex(kPinBlock);
            return 0;
        };
        startHost(events);
    }
    static void TearDownTestSuite() { KernelApi::done(); }

    void SetUp() override {
        onlineRequests = 0;
        MessageLog::clear();
    }
    void TearDown() override {
        bkr::contactlessField().resetAll();
        KernelApi::contactlessClose();
    }

    // A purchase of `amount` (n12) in rubles on a fixed date.
    static Bytes purchase(const std::string& amount = kOneRuble) {
        return hex(("9F0206" + amount + "9F0306000000000000" "9C0100" "5F2A020643" "9A03251214" "9F2103101500")
                       .c_str());
    }
    // Waits for the card, lets the test script the field, then pays.
    template <typename Before>
    static Outcome payAfter(Before before, const std::string& amount = kOneRuble) {
        EXPECT_EQ(KernelApi::contactlessOpen(), 0);
        EXPECT_EQ(KernelApi::contactlessStart(), 0);
        EXPECT_EQ(waitCard(), 0) << "a card in the field";
        before();
        return split(KernelApi::contactlessKernelPayment(purchase(amount)));
    }
    static Outcome pay(const std::string& amount = kOneRuble) { return payAfter([] {}, amount); }
};
inline std::atomic<int> HostTest::onlineRequests{0};

}  // namespace facade_test
