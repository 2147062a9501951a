// A host program pays with simulated Mir cards through the facade, from the
// shipped configuration and the test PKI's CA keys: both card protocols to
// their decisions, and a card lost in the middle of a transaction.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <bkr_contactless_l1.h>
#include <bkr_contactless_l1_control.h>

#include "kernel_api/kernel_api.h"
#include "kernel_api/tlv_functions.h"
#include "kernel_api/xml_config.h"

#include "facade_test_host.h"

using Bytes = std::vector<std::uint8_t>;

namespace {

using namespace facade_test;

// The card's commands as the kernel noted them (CLA INS pairs of DF0B).
int tracedCommands(const Outcome& o, std::uint8_t ins) {
    const Bytes trace = KernelApi::getTagValue("DF0B", o.discretionary);
    int n = 0;
    for (std::size_t i = 1; i < trace.size(); i += 2)
        if ((trace[i - 1] == 0x80 || trace[i - 1] == 0x00) && trace[i] == ins) ++n;
    return n;
}

// A Mir payment may change the configuration: each test ends with the
// shipped one.
class FacadeMir : public HostTest {
protected:
    void TearDown() override {
        HostTest::TearDown();
        configureContactless(readFile("share/mps/emv_config.xml"));
    }
};

}  // namespace

TEST_F(FacadeMir, EachCardDecisionReachesTheHostAsItsFinalOutcome) {
    struct Case {
        const char* scenario;
        int status;
        const char* cid;
        int online;
        const char* performed;  // the command that computed the cryptogram
    } cases[] = {
        {"scenario_mir.json", 1, "40", 0, "AE"},           // protocol 1, APPROVED offline with CDA
        {"scenario_mir_online.json", 1, "80", 1, "AE"},    // online, approved by the host
        {"scenario_mir_declined.json", 2, "00", 0, "AE"},  // DECLINED by the card
        {"scenario_mir_p2.json", 1, "40", 0, "A6"},        // protocol 2, APPROVED offline with CDA
        {"scenario_mir_p2_online.json", 1, "80", 1, "A6"},
        {"scenario_mir_p2_declined.json", 2, "00", 0, "A6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        onlineRequests = 0;
        presentScenario(c.scenario);
        const Outcome o = pay();
        ASSERT_EQ(o.ops.size(), 8u) << KernelApi::hexToString(o.all);
        EXPECT_EQ(o.status(), c.status) << KernelApi::hexToString(o.all);
        EXPECT_EQ(o.inRecord("9F27"), hex(c.cid));
        EXPECT_EQ(o.inRecord("9F26").size(), 8u);
        EXPECT_EQ(o.inRecord("9F02"), hex("000000000100"));
        EXPECT_EQ(o.inRecord("9F39"), hex("07"));
        EXPECT_EQ(o.inDiscretionary("DF810C"), hex("FD"));
        EXPECT_EQ(onlineRequests.load(), c.online);
        EXPECT_EQ(o.inRecord("8A"), c.online ? hex("3030") : Bytes{});
        EXPECT_EQ(commandsWith(std::uint8_t(std::stoi(c.performed, nullptr, 16))), 1);
        // A signature checked offline leaves its results, all clear.
        if (c.status == 1 && c.online == 0) {
            EXPECT_EQ(o.inRecord("9F70"), hex("0000"));
        }
    }
}

// A protocol 2 card lost while the kernel waits for PERFORM TRANSACTION,
// COMPLETE TRANSACTION or READ RECORD ends the payment at once with END
// APPLICATION and its data record: the terminal neither asks for the
// card again nor waits for it, even when it comes back into the field. A
// terminal that allows no attempt ends before it would look (status 11).
TEST_F(FacadeMir, CardLostMidTransactionEndsTheApplicationAtOnce) {
    const std::string card = readFile("share/cardsim/mir_p2.json");
    const std::string later = replaced(card, "\"cda\": true }", "\"cda\": true, \"cryptogram_later\": true }");
    const std::string shipped = readFile("share/mps/emv_config.xml");
    const std::string noAttempts = replaced(shipped, "<tag name=\"DF56\">02</tag>", "<tag name=\"DF56\">00</tag>");
    struct Case {
        const char* what;
        const std::string* profile;  // null: the recovery scenario of share/cardsim
        const char* lost;             // the instruction byte whose answer is lost
        int returnsAfterProbes;       // 0: the card stays away
        const std::string* config;
        int status;                   // DF8116 byte 2
    } cases[] = {
        {"PERFORM TRANSACTION, the card comes back", nullptr, "A6", 3, &shipped, 0x05},
        {"COMPLETE TRANSACTION, the card comes back", &later, "AA", 3, &shipped, 0x05},
        {"READ RECORD, the card comes back", &card, "B2", 3, &shipped, 0x05},
        {"PERFORM TRANSACTION, the card stays away", &card, "A6", 0, &shipped, 0x05},
        {"PERFORM TRANSACTION, no attempt allowed", &card, "A6", 3, &noAttempts, 0x11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MessageLog::clear();
        configureContactless(*c.config);
        if (c.profile == nullptr) {
            presentScenario("scenario_mir_recovery.json");
        } else {
            presentScenario(cardsim::loadScenario(
                "{\"cards\": [{\"type\": \"emv\", \"profile\": " + *c.profile + "}], \"tear_at_ins\": \"" + c.lost +
                    "\", \"torn_card_returns_after_probes\": " + std::to_string(c.returnsAfterProbes) + "}",
                sourcePath("share/cardsim"), cardsim::diskFiles()));
        }
        const auto begun = std::chrono::steady_clock::now();
        const Outcome o = pay();
        // Asking for the card again would wait for it up to 30 s.
        EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(15));
        ASSERT_EQ(o.ops.size(), 8u) << KernelApi::hexToString(o.all);
        EXPECT_EQ(o.status(), 4) << KernelApi::hexToString(o.all);
        EXPECT_TRUE(MessageLog::shown(0xFF, c.status));
        EXPECT_FALSE(MessageLog::shown(0x21)) << "present card again";
        const std::uint8_t lost = hex(c.lost)[0];
        EXPECT_EQ(commandsWith(lost), 1) << "the lost command is not repeated";
        EXPECT_EQ(tracedCommands(o, 0xA4), 0) << "the application is not selected again";
        EXPECT_EQ(o.inRecord("9F39"), hex("07")) << "with its data record";
    }
}

// Cardholder verification of a protocol 2 card: what the card asks for
// (9F71), what the terminal can do (DF55) and the amount against the CVM
// limit decide; the host sees the method, the online PIN block it entered
// and the signature to collect.
TEST_F(FacadeMir, CardholderVerificationReachesTheHost) {
    // The floor limit above the CVM limit, so an amount between them stays offline.
    const std::string config = replaced(readFile("share/mps/emv_config.xml"), "<tag name=\"DF51\">000000010000</tag>",
                                        "<tag name=\"DF51\">000000500000</tag>");
    const std::string card = readFile("share/cardsim/mir_p2.json");
    struct Case {
        const char* what;
        const char* requirements;  // 9F71
        const char* processing;    // DF70
        const char* capabilities;  // DF55
        const char* amount;
        int status;
        const char* cvmResults;    // 9F34
        bool pinBlock;             // D0 in the discretionary data
        bool signature;            // D1 in the data record
    } cases[] = {
        {"no CVM below the limit", "2000", "0001020080", "2000", "000000000100", 1, "1F0002", false, false},
        {"verified on the phone", "0100", "0001020080", "2000", "000000000100", 1, "200002", false, false},
        {"online PIN above the limit", "8000", "0001020080", "A000", "000000100001", 1, "020000", true, false},
        {"signature above the limit", "8002", "0001020080", "6000", "000000100001", 1, "1E0000", false, true},
        {"the card asks to be presented again", "0200", "00010200C0", "2000", "000000000100", 4, "200001", false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        configureContactless(replaced(config, "<tag name=\"DF55\">2000</tag>",
                                      std::string("<tag name=\"DF55\">") + c.capabilities + "</tag>"));
        std::string profile = replaced(card, "\"9F71\": \"A000\"", std::string("\"9F71\": \"") + c.requirements + "\"");
        profile = replaced(profile, "\"DF70\": \"0001020080\"", std::string("\"DF70\": \"") + c.processing + "\"");
        presentScenario(cardsim::loadScenario("{\"cards\": [{\"type\": \"emv\", \"profile\": " + profile + "}]}",
                                              sourcePath("share/cardsim"), cardsim::diskFiles()));
        const Outcome o = pay(c.amount);
        ASSERT_EQ(o.ops.size(), 8u) << KernelApi::hexToString(o.all);
        EXPECT_EQ(o.status(), c.status) << KernelApi::hexToString(o.all);
        EXPECT_EQ(o.inRecord("9F34"), hex(c.cvmResults));
        EXPECT_EQ(o.inDiscretionary("D0"), c.pinBlock ? hex(kPinBlock) : Bytes{});
        EXPECT_EQ(o.inRecord("D1"), c.signature ? hex("01") : Bytes{});
    }
}
