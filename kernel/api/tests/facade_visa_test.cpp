// A host program pays with simulated Visa cards through the facade: init,
// configuration from the shipped XML files and the test PKI's CA keys, then
// payments that end approved offline after fast DDA, declined, online (with
// online PIN), on the other interface, on the mag-stripe path, and with the
// issuer update of a second tap.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include <bkr_contactless_l1.h>
#include <bkr_contactless_l1_control.h>
#include <cardsim/scenario.h>

#include "kernel_api/kernel_api.h"
#include "kernel_api/tlv_functions.h"
#include "kernel_api/xml_config.h"

#include "facade_test_host.h"

using Bytes = std::vector<std::uint8_t>;

namespace {

using namespace facade_test;

std::mutex hostMutex;
Bytes hostAnswer = hex("8A023030");
std::atomic<int> onlineRequests{0};
std::atomic<int> pinRequests{0};

Bytes onOnline(const Bytes&) {
    ++onlineRequests;
    std::lock_guard<std::mutex> lock(hostMutex);
    return hostAnswer;
}
int onOnlinePin(const Bytes&, std::string, Bytes& pinBlock) {
    ++pinRequests;
    pinBlock = hex("041234FFFFFFFFFF");
    return 0;
}

// 2.00 RUB: one currency unit (1.00) would ask the card for a status check online.
Bytes purchase() {
    return hex("9F0206000000000200" "9F0306000000000000" "9C0100" "5F2A020643" "9A03251214" "9F2103101500");
}

class FacadeVisa : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        KernelApi::_L2Events events{};
        events.onlineRequest = onOnline;
        events.getOnlinePinblock = onOnlinePin;
        startHost(events);
    }
    static void TearDownTestSuite() { KernelApi::done(); }

    void SetUp() override {
        onlineRequests = 0;
        pinRequests = 0;
        std::lock_guard<std::mutex> lock(hostMutex);
        hostAnswer = hex("8A023030");
    }
    void TearDown() override {
        bkr::contactlessField().resetAll();
        KernelApi::contactlessClose();
        configureContactless(readFile("share/mps/emv_config.xml"));
    }

    static void present(const std::string& scenario) { presentScenario(scenario); }

    // The built-in reader's payment, or with the entry point's own second
    // tap (`withSecondTap`).
    static Outcome pay(bool withSecondTap = false) {
        EXPECT_EQ(KernelApi::contactlessOpen(), 0);
        EXPECT_EQ(KernelApi::contactlessStart(), 0);
        int rc = -9;
        for (int i = 0; i < 200 && rc != 0; ++i) rc = KernelApi::contactlessProbe();
        EXPECT_EQ(rc, 0) << "a card in the field";
        return split(withSecondTap ? KernelApi::contactlessPayment(purchase())
                                   : KernelApi::contactlessKernelPayment(purchase()));
    }
};

}  // namespace

TEST_F(FacadeVisa, EachCardDecisionReachesTheHostAsItsFinalOutcome) {
    struct Case {
        const char* scenario;
        int status;
        const char* cid;
        int online;     // online requests to the host
        int pin;        // online PINs asked of the host
        std::uint8_t cvm;
        bool record;
    } cases[] = {
        {"scenario_visa_qvsdc.json", 1, "40", 0, 0, 0xF0, true},            // approved offline after fast DDA
        {"scenario_visa_cdcvm.json", 1, "40", 0, 0, 0x30, true},            // the phone verified the cardholder
        {"scenario_visa_aac.json", 2, "00", 0, 0, 0xF0, true},              // declined by the card
        {"scenario_visa_arqc.json", 1, "80", 1, 0, 0xF0, true},             // authorised by the host
        {"scenario_visa_online_pin.json", 1, "40", 1, 1, 0x20, true},       // online PIN, then the host
        {"scenario_visa_fdda_online.json", 1, "40", 1, 0, 0xF0, true},      // fast DDA failed: the host decides
        {"scenario_visa_fdda_declined.json", 2, "40", 0, 0, 0xF0, true},    // fast DDA failed: declined
        {"scenario_visa_fdda_other_interface.json", 6, "", 0, 0, 0xF0, false},  // fast DDA failed: contact chip
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        onlineRequests = 0;
        pinRequests = 0;
        present(c.scenario);
        const Outcome o = pay();
        ASSERT_EQ(o.ops.size(), 8u) << KernelApi::hexToString(o.all);
        EXPECT_EQ(o.status(), c.status) << KernelApi::hexToString(o.all);
        EXPECT_EQ(o.ops[3], c.cvm);
        EXPECT_EQ(onlineRequests.load(), c.online);
        EXPECT_EQ(pinRequests.load(), c.pin);
        EXPECT_EQ(o.inRecord("9F27"), hex(c.cid));
        EXPECT_EQ(!o.record.empty(), c.record);
        EXPECT_EQ(commandsWith(0xAE), 0) << "no GENERATE AC";
        if (c.record) {
            EXPECT_EQ(o.inRecord("9F02"), hex("000000000200"));
            EXPECT_EQ(o.inRecord("5A"), hex("4761739001010010"));
            EXPECT_EQ(o.inDiscretionary("DF810C"), hex("03"));
            EXPECT_EQ(o.inDiscretionary("DF3C"), hex("00")) << "no transit terminal";
        }
    }
}

TEST_F(FacadeVisa, MagStripeCardIsAuthorisedWithItsTracks) {
    std::string xml = readFile("share/mps/emv_config.xml");
    xml = replaced(xml, "<tag name=\"9F66\">36004000</tag>", "<tag name=\"9F66\">B6004000</tag>");
    xml = replaced(xml, "<tag name=\"DF811B\">0000</tag>", "<tag name=\"DF811B\">30</tag>");
    configureContactless(xml);
    present("scenario_visa_msd.json");
    const Outcome o = pay();
    ASSERT_EQ(o.ops.size(), 8u) << KernelApi::hexToString(o.all);
    EXPECT_EQ(o.status(), 1) << KernelApi::hexToString(o.all);
    EXPECT_EQ(onlineRequests.load(), 1);
    const Bytes track2 = o.inRecord("9F6B");
    ASSERT_GT(track2.size(), 1u);
    EXPECT_EQ(std::string(track2.begin(), track2.end() - 1), ";4761739001010010=27122011234567890?");
    EXPECT_FALSE(o.inRecord("56").empty());
    EXPECT_EQ(o.inRecord("9F39"), hex("91"));
    EXPECT_EQ(commandsWith(0xB2), 0);
}

// The host answers with issuer authentication data and a script: the card
// is asked for again, runs EXTERNAL AUTHENTICATE and the script command,
// and the script result reaches the host with the approval. (The built-in
// reader's payment leaves a second tap to its caller.)
TEST_F(FacadeVisa, IssuerUpdateRunsOnASecondTap) {
    {
        std::lock_guard<std::mutex> lock(hostMutex);
        hostAnswer = hex("8A023030" "910A11223344556677883030" "710E9F1804AABBCCDD86058424000000");
    }
    present("scenario_visa_arqc.json");
    const Outcome o = pay(true);
    ASSERT_EQ(o.ops.size(), 8u) << KernelApi::hexToString(o.all);
    EXPECT_EQ(o.status(), 1) << KernelApi::hexToString(o.all);
    EXPECT_EQ(onlineRequests.load(), 1);
    EXPECT_EQ(commandsWith(0xA8), 1) << "one GET PROCESSING OPTIONS, on the first tap";
    EXPECT_EQ(commandsWith(0x82), 1) << "EXTERNAL AUTHENTICATE";
    EXPECT_EQ(commandsWith(0x24), 1) << "the script command";
    EXPECT_EQ(o.inDiscretionary("9F5B"), hex("20AABBCCDD"));
}
