// The contact kernel's frame: its start, the activation's data and scripts,
// the language, and the exact bytes of the outcomes every step ends with.
#include <algorithm>

#include <gtest/gtest.h>

#include "debug_capture.h"
#include "emv_harness.h"

using namespace emv_test;

namespace {

std::string outHex(KernelHarness& h) { return h.lastOut() != nullptr ? hexOf(h.lastOut()->GetTLV()) : ""; }

TEST(EmvFrame, StartsWithItsDefaultsTakesTheTransactionDataAndAsksForTheLanguage) {
    KernelHarness h;
    h.mainProcess = nullptr;  // no language answer: the kernel waits in state 22
    h.startWithCard(contactProfile(), {{0x9F33, hex("E0F0C8")}}, purchase());
    EXPECT_EQ(h.state, Emv::APPLICATION_INITIATION);
    EXPECT_EQ(hexOf(h.dbValue(0x9F33)), "E0F0C8");  // configured: kept
    EXPECT_EQ(hexOf(h.dbValue(0x9F40)), "FF80F0A011");
    EXPECT_EQ(hexOf(h.dbValue(0x9F35)), "22");
    EXPECT_EQ(hexOf(h.dbValue(0x9F06)), "A0000000041010");
    EXPECT_EQ(hexOf(h.database.Get(kernel_common::kSlotDF8129)->value), "F0F0F0F000F0FF00");
    EXPECT_EQ(hexOf(h.dbValue(0x95)), "0000000000");
    h.run();
    EXPECT_EQ(h.state, Emv::WAIT_LANGUAGE);
    ASSERT_EQ(h.toMain.size(), 1u);
    EXPECT_EQ(hexOf(h.toMain[0]->GetTLV()), "DF7D04656E6672");  // the card's language preference
    EXPECT_EQ(hexOf(h.dbValue(0x81)), "000003E8");                // 10.00 as a binary amount
    EXPECT_EQ(hexOf(h.dbValue(0x9F04)), "00000000");
    EXPECT_EQ(hexOf(h.dbValue(0x9F37)), "11121314");
    EXPECT_FALSE(h.emv.m_expiryCheckDisabled);

    // Any other signal than the language goes on without it.
    h.post(Tag::Create(tagName(0xDF7E), hex("656E6672"), true));
    h.hold = [](const Bytes&) { return true; };
    h.run();
    ASSERT_EQ(h.commands.size(), 1u);
    EXPECT_EQ(hexOf(h.commands[0]), "80A80000028300" "00");
    EXPECT_EQ(hexOf(Bytes(h.database.Get(kernel_common::kSlotDF8116)->value.begin() + 5,
                          h.database.Get(kernel_common::kSlotDF8116)->value.begin() + 7)),
              "0000");
}

TEST(EmvFrame, ALevelOneAnswerInsteadOfTheLanguageGoesOnWithoutIt) {
    KernelHarness h;
    h.mainProcess = nullptr;
    h.startWithCard(contactProfile());
    h.run();
    ASSERT_EQ(h.state, Emv::WAIT_LANGUAGE);
    h.post(Tag::Create(tagname::L1RSP, Bytes{0x01}, true));
    h.hold = [](const Bytes&) { return true; };
    h.run();
    EXPECT_TRUE(h.outs.empty());
    ASSERT_EQ(h.commands.size(), 1u);
    EXPECT_EQ(hexOf(h.commands[0]), "80A80000028300" "00");
    EXPECT_EQ(h.state, Emv::WAIT_GPO);
}

// The activation's transaction data: the binary amounts it gives and the
// merchant's wish to go online.
struct TransactionData {
    const char* what;
    std::vector<std::pair<std::uint32_t, Bytes>> replaced;  // over a purchase
    const char* amount;                                     // 81
    const char* otherAmount;                                // 9F04
    const char* tvr;
};

const TransactionData kTransactionData[] = {
    {"a purchase", {}, "000003E8", "00000000", "0000000000"},
    {"amounts above 16 bits", {{0x9F02, hex("000123456789")}, {0x9F03, hex("000087654321")}}, "075BCD15", "05397FB1",
     "0000000000"},
    {"forced online", {{0xDF0A, hex("01")}}, "000003E8", "00000000", "0000000800"},
    {"not forced online", {{0xDF0A, hex("00")}}, "000003E8", "00000000", "0000000000"},
    {"forced online empty", {{0xDF0A, {}}}, "000003E8", "00000000", "0000000000"},
};

TEST(EmvFrame, TakesTheActivationsTransactionData) {
    for (const TransactionData& c : kTransactionData) {
        SCOPED_TRACE(c.what);
        auto data = purchase();
        for (const auto& r : c.replaced) {
            auto it = std::find_if(data.begin(), data.end(), [&](const auto& d) { return d.first == r.first; });
            if (it != data.end()) it->second = r.second;
            else data.push_back(r);
        }
        KernelHarness h;
        h.mainProcess = nullptr;
        h.startWithCard(contactProfile(), {}, data);
        h.run();
        ASSERT_EQ(h.state, Emv::WAIT_LANGUAGE);
        EXPECT_EQ(hexOf(h.dbValue(0x81)), c.amount);
        EXPECT_EQ(hexOf(h.dbValue(0x9F04)), c.otherAmount);
        EXPECT_EQ(hexOf(h.dbValue(0x95)), c.tvr);
    }
}

TEST(EmvFrame, ActivationScriptsPrefillTheScriptResultsInReceivedOrder) {
    KernelHarness h;
    h.mainProcess = nullptr;
    // BF36 as the host sent it: 72, 71, 72 (the middle one without 9F18) and DF0A.
    const Bytes bf36 = hex("BF36 1C 7207 9F180411223344 7103 860100 7207 9F180455667788 DF0A0101 9C0100");
    h.useCardJson(contactProfile());
    Tag* act = h.makeAct(h.fciOfSelectedCard(), {}, {});
    act->Remove(tagName(0xBF36));
    act->Add(Tag::Create(tagName(0xBF36), bf36.data() + 3, std::uint32_t(bf36.size() - 3), true));
    h.start(act);
    h.run();
    EXPECT_EQ(hexOf(h.dbValue(0x9F5B)), "0011223344" "0000000000" "0055667788");
    EXPECT_EQ(hexOf(h.dbValue(0x95)), "0000000800");  // merchant forced online (DF0A)
    EXPECT_EQ(h.emv.m_actScripts.size(), 3u);

    // A malformed GET PROCESSING OPTIONS answer ends the application: the
    // ending carries the results.
    h.answer = [](const Bytes& c) {
        CardAnswer a;
        if (c.size() > 1 && c[1] == 0xA8) a.rapdu = hex("8007198008010100009000");
        return a;
    };
    h.post(Tag::Create(tagName(0xDF7E), hex("656E"), true));
    h.run();
    EXPECT_EQ(hexOf(h.outcomeParameters()).substr(0, 2), "40");
    EXPECT_EQ(hexOf(h.outValue(0x9F5B)), "0011223344" "0000000000" "0055667788");

    // The next activation starts from a reset: no script of this one is left.
    h.emv.reset();
    EXPECT_TRUE(h.emv.m_actScripts.empty());
    EXPECT_EQ(h.emv.m_d2Flag, 1);
}

TEST(EmvFrame, VendorDataSwitchesTheExpiryChecksOff) {
    // "-": DF50 present and empty.
    for (const char* df50 : {"", "-", "00", "01", "02"}) {
        SCOPED_TRACE(df50);
        KernelHarness h;
        h.mainProcess = nullptr;
        const Bytes value = std::string(df50) == "-" ? Bytes{} : hex(df50);
        if (*df50 != '\0') h.config->Add(Tag::Create(tagName(0xBF50), false))->Add(Tag::Create(tagName(0xDF50), value, false));
        h.startWithCard(contactProfile());
        EXPECT_EQ(h.emv.m_expiryCheckDisabled, std::string(df50) == "01");
    }
}

// One transaction per ending, with the card's answer to one command replaced
// or held, and the outcome compared byte for byte.
struct Ending {
    const char* what;
    std::uint8_t ins;       // the command answered or held
    const char* answer;     // hex R-APDU; "L1" a level-1 error; "STOP" held and a STOP posted
    const char* outcome;    // the OUT signal, hex
};

const Ending kEndings[] = {
    {"GET PROCESSING OPTIONS refused with 6985: SELECT NEXT", 0xA8, "6985", "FF730CDF8129085020F0F000F0FF00"},
    {"GET PROCESSING OPTIONS refused otherwise: END APPLICATION", 0xA8, "6A81",
     "FF7326DF8116161C05000000656E000000000000000000000000000000DF81290840F0F0F080F0FF00"},
    {"level-1 error on GET PROCESSING OPTIONS: TRY AGAIN", 0xA8, "L1",
     "FF7326DF8116162105000000656E000000000000000000000000000000DF81290870F0F0F080F0FF00"},
    {"GET PROCESSING OPTIONS answer of format 1 with 7 value bytes", 0xA8, "8007198008010100009000",
     "FF7343DF8116161C05000000656E000000000000000000000000000000DF81290840F0F0F080F0FF00"
     "FF810619D20101DF0B0480A85241DF810C01FEDF811506000000000000"},
    {"STOP while GET PROCESSING OPTIONS is answered", 0xA8, "STOP",
     "FF7329DF81290840F0F0F000F0FF00FF810619D20100DF0B0480A85354DF810C01FEDF811506000002000000"},
    {"STOP while a record is read: D2 00", 0xB2, "STOP",
     "FF732DDF81290840F0F0F000F0FF00FF81061DD20100DF0B0880A8524100B25354DF810C01FEDF811506000002000000"},
};

TEST(EmvFrame, EndingsCarryTheirExactBytes) {
    for (const Ending& e : kEndings) {
        SCOPED_TRACE(e.what);
        KernelHarness h;
        const std::string answer = e.answer;
        h.hold = [&](const Bytes& c) { return answer == "STOP" && c.size() > 1 && c[1] == e.ins; };
        h.answer = [&](const Bytes& c) {
            CardAnswer a;
            if (c.size() > 1 && c[1] == e.ins && answer != "STOP") {
                if (answer == "L1") a.l1Error = 1;
                else a.rapdu = hex(answer);
            }
            return a;
        };
        h.startWithCard(contactProfile());
        h.run();
        if (answer == "STOP") {
            h.post(Tag::Create(tagname::STOP, true));
            h.run();
        }
        ASSERT_EQ(h.outs.size(), 1u);
        EXPECT_EQ(outHex(h), e.outcome);
        EXPECT_EQ(h.state, 0);
    }
}

// The start and the SELECT NEXT and END APPLICATION outcomes write no line
// of their own: the step that leads to them says what happened.
TEST(EmvFrame, TheStartAndTheOutcomeBuildersWriteNoLineOfTheirOwn) {
    struct Case {
        const char* what;
        std::function<void(KernelHarness&)> start;
        int status;  // DF8129 byte 1 high nibble
    } cases[] = {
        {"an FCI without 84: SELECT NEXT",
         [](KernelHarness& h) {
             h.useCardJson(contactProfile());
             const Bytes v = hex("A5055003414243");
             h.start(h.makeAct(Tag::Create(tagName(0xBF35), v.data(), std::uint32_t(v.size()), true), {}, purchase()));
         },
         5},
        {"a CVM List of odd length: END APPLICATION",
         [](KernelHarness& h) {
             h.startWithCard(contactProfile({{"\"8E\": \"000000000000000042031E031F03\"",
                                              "\"8E\": \"000000000000000042031E031F0300\""}}));
         },
         4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KernelHarness h;
        const std::string text = kernel_test::writtenWhile([&] {
            c.start(h);
            h.run();
        });
        EXPECT_EQ(h.status(), c.status);
        EXPECT_NE(text.find("kct:state_iap ACT"), std::string::npos);  // debug output was on
        for (const std::string& line : kernel_test::writtenLines(text)) {
            EXPECT_NE(line, "kct:state_ct_started");
            EXPECT_NE(line, "SELECT NEXT");
            EXPECT_NE(line, "END APPLICATION");
        }
    }
}

TEST(EmvFrame, AStopAwaitingInternalAuthenticateKeepsD2) {
    KernelHarness h;
    h.hold = [](const Bytes& c) { return c.size() > 1 && c[1] == 0x88; };
    // The AIP is signed with the static data: the card is built with it.
    h.startWithCard(contactProfile({{"\"aip\": \"3D00\"", "\"aip\": \"7C00\""}}));
    h.run();
    ASSERT_EQ(h.state, Emv::WAIT_INTERNAL_AUTHENTICATE);
    h.post(Tag::Create(tagname::STOP, true));
    h.run();
    EXPECT_EQ(hexOf(h.outDiscretionary(0xD2)), "01");
    EXPECT_EQ(hexOf(h.errorIndication()), "000002000000");
    EXPECT_EQ(hexOf(h.outcomeParameters()).substr(0, 2), "40");
}

TEST(EmvFrame, TheFciMustNameItsApplicationAndHoldNothingTwice) {
    struct Case {
        const char* what;
        const char* bf35;  // value of BF35, hex
        bool accepted;
    } cases[] = {
        {"84 and A5", "8407A0000000041010 A5055003414243", true},
        {"no 84", "A5055003414243", false},
        {"no A5", "8407A0000000041010", false},
        {"no children", "", false},
        {"84 twice", "8407A0000000041010 8407A0000000041010 A5055003414243", false},
        {"50 in A5 and in BF0C", "8407A0000000041010 A50D 5003414243 BF0C05 5003414243", false},
        {"no FCI at all: goes on without its objects", nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KernelHarness h;
        h.hold = [](const Bytes&) { return true; };
        h.useCardJson(contactProfile());
        Tag* bf35 = nullptr;
        if (c.bf35 != nullptr) {
            const Bytes v = hex(c.bf35);
            bf35 = Tag::Create(tagName(0xBF35), v.data(), std::uint32_t(v.size()), true);
            ASSERT_NE(bf35, nullptr);
        }
        h.start(h.makeAct(bf35, {}, purchase()));
        h.run();
        if (c.accepted) {
            EXPECT_TRUE(h.outs.empty());
            EXPECT_EQ(h.state, Emv::WAIT_GPO);
            if (c.bf35 == nullptr) EXPECT_EQ(h.db(0x84), nullptr);
        } else {
            EXPECT_EQ(outHex(h), "FF730CDF8129085020F0F800F0FF00");
        }
    }
}

TEST(EmvFrame, TerminalDataOfADetAreStoredButNotTheCardsObjects) {
    KernelHarness h;
    h.mainProcess = nullptr;
    h.startWithCard(contactProfile());
    const Bytes det = hex("71079F180411223344 9F1B0400001388 9F1A020276 5A0854133300896000 9F3500");
    Tag* signal = Tag::Create(tagname::DET, det.data(), std::uint32_t(det.size()), true);
    ASSERT_NE(signal, nullptr);
    h.emv.UpdateWithDetDataCt(signal);
    EXPECT_EQ(hexOf(h.dbValue(0x9F1B)), "00001388");
    EXPECT_EQ(hexOf(h.dbValue(0x9F1A)), "0276");
    // A template the terminal may send is kept whole.
    ASSERT_NE(h.db(0x71), nullptr);
    EXPECT_EQ(hexOf(h.db(0x71)->GetTLV()), "71079F180411223344");
    EXPECT_EQ(h.db(0x5A), nullptr);
    EXPECT_EQ(hexOf(h.dbValue(0x9F35)), "22");  // one byte expected, none given: refused
}

}  // namespace
