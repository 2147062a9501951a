// A host program pays with simulated Mastercard cards through the facade:
// init, configuration from the shipped XML files and the test PKI's CA keys,
// then payments that end approved offline with CDA, online, declined, on the
// other interface, and after a card torn away and presented again.
#include <atomic>
#include <chrono>
#include <memory>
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

std::atomic<int> onlineRequests{0};
Bytes onOnline(const Bytes&) {
    ++onlineRequests;
    return hex("8A023030");
}

Bytes purchase() {
    return hex("9F0206000000000100" "9F0306000000000000" "9C0100" "5F2A020643" "9A03251214" "9F2103101500");
}

class FacadeMastercard : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        KernelApi::_L2Events events{};
        events.onlineRequest = onOnline;
        startHost(events);
    }
    static void TearDownTestSuite() { KernelApi::done(); }

    void SetUp() override { onlineRequests = 0; }
    void TearDown() override {
        bkr::contactlessField().resetAll();
        KernelApi::contactlessClose();
    }

    static void present(const std::string& scenario) { presentScenario(scenario); }

    static Outcome pay() {
        EXPECT_EQ(KernelApi::contactlessOpen(), 0);
        EXPECT_EQ(KernelApi::contactlessStart(), 0);
        int rc = -9;
        for (int i = 0; i < 200 && rc != 0; ++i) rc = KernelApi::contactlessProbe();
        EXPECT_EQ(rc, 0) << "a card in the field";
        return split(KernelApi::contactlessKernelPayment(purchase()));
    }
};

}  // namespace

TEST_F(FacadeMastercard, EachCardDecisionReachesTheHostAsItsFinalOutcome) {
    // The first payment after init comes first: it must find the amount too.
    const std::string shipped = readFile("share/mps/emv_config.xml");
    // A terminal that also reads contact chips (card data input capability).
    const std::string withContacts =
        replaced(shipped, "<tag name=\"DF8117\">00</tag>", "<tag name=\"DF8117\">20</tag>");
    struct Case {
        const char* scenario;
        bool contacts;
        int status;
        const char* cid;
        int online;
    } cases[] = {
        {"scenario_mastercard.json", false, 1, "40", 0},                 // APPROVED offline with CDA
        {"scenario_mastercard_online.json", false, 3, "80", 1},          // ONLINE REQUEST, authorised by the host
        {"scenario_mastercard_other_interface.json", false, 2, "00", 0}, // DECLINED: no contact reader
        {"scenario_mastercard_declined.json", true, 2, "00", 0},         // DECLINED: a phone has no contact chip
        {"scenario_mastercard_other_interface.json", true, 6, "00", 0},  // TRY ANOTHER INTERFACE
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.scenario) + (c.contacts ? " with contacts" : ""));
        configureContactless(c.contacts ? withContacts : shipped);
        onlineRequests = 0;
        present(c.scenario);
        const Outcome o = pay();
        ASSERT_EQ(o.ops.size(), 8u) << KernelApi::hexToString(o.all);
        EXPECT_EQ(o.status(), c.status) << KernelApi::hexToString(o.all);
        // The final outcome: DF8129, then the data record, then the discretionary data.
        EXPECT_EQ(KernelApi::getTag("DF8129", o.all), Bytes(o.all.begin(), o.all.begin() + 12));
        EXPECT_EQ(KernelApi::getTag("FF8105", o.all).size() + KernelApi::getTag("FF8106", o.all).size() + 12,
                  o.all.size());
        EXPECT_EQ(o.inRecord("9F27"), hex(c.cid));
        EXPECT_EQ(o.inRecord("9F26").size(), 8u);
        EXPECT_EQ(o.inRecord("9F02"), hex("000000000100"));
        EXPECT_EQ(o.inRecord("5A"), hex("5413330089010011"));
        EXPECT_EQ(o.inDiscretionary("DF8115"), hex("0000000000FF"));
        EXPECT_EQ(onlineRequests.load(), c.online);
        // The host's answer code travels with the data record of an online request.
        EXPECT_EQ(o.inRecord("8A"), c.online ? hex("3030") : Bytes{});
        EXPECT_EQ(commandsWith(0xAE), 1);
        const Bytes tvr = o.inRecord("95");
        ASSERT_EQ(tvr.size(), 5u);
        EXPECT_EQ(tvr[0] & 0x04, 0) << "CDA did not fail";
    }
    configureContactless(shipped);
}

// Torn away during GET PROCESSING OPTIONS: TRY AGAIN, start B; the card
// presented again is paid.
TEST_F(FacadeMastercard, TornCardGivesTryAgainAndIsPaidWhenPresentedAgain) {
    present("scenario_mastercard.json");
    cardsim::Field& field = bkr::contactlessField();
    const auto card = field.cards().at(0);
    field.tearAtIns(0xA8);
    const Outcome torn = pay();
    ASSERT_EQ(torn.ops.size(), 8u) << KernelApi::hexToString(torn.all);
    EXPECT_EQ(torn.status(), 7) << KernelApi::hexToString(torn.all);
    EXPECT_EQ(torn.start(), 1);
    EXPECT_TRUE(field.cards().empty());

    ASSERT_TRUE(field.insert(card));
    const Outcome again = pay();
    EXPECT_EQ(again.status(), 1) << KernelApi::hexToString(again.all);
    EXPECT_EQ(again.inRecord("9F27"), hex("40"));
}

// With a torn log in the configuration, a card torn away during GENERATE AC
// is recovered on its next tap with RECOVER AC: no second cryptogram.
TEST_F(FacadeMastercard, CardTornAtGenerateAcIsRecoveredOnItsNextTap) {
    std::string xml = readFile("share/mps/emv_config.xml");
    xml = replaced(xml, "<tag name=\"DF811D\">00</tag>", "<tag name=\"DF811D\">01</tag>");
    xml = replaced(xml, "<tag name=\"DF811C\">0000</tag>", "<tag name=\"DF811C\">012C</tag>");
    configureContactless(xml);

    present("scenario_mastercard_torn.json");
    cardsim::Field& field = bkr::contactlessField();
    const auto card = field.cards().at(0);
    const Outcome torn = pay();
    ASSERT_EQ(torn.ops.size(), 8u) << KernelApi::hexToString(torn.all);
    EXPECT_EQ(torn.status(), 4) << KernelApi::hexToString(torn.all);
    EXPECT_EQ(torn.start(), 1);
    EXPECT_EQ(commandsWith(0xAE), 1);

    field.clearEvents();
    ASSERT_TRUE(field.insert(card));
    const Outcome again = pay();
    EXPECT_EQ(again.status(), 1) << KernelApi::hexToString(again.all);
    EXPECT_EQ(commandsWith(0xD0), 1) << "RECOVER AC";
    EXPECT_EQ(commandsWith(0xAE), 0);
    EXPECT_EQ(again.inRecord("9F27"), hex("40"));

    configureContactless(readFile("share/mps/emv_config.xml"));
}
