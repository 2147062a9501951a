// Cardholder verification: the CVM List walk as a table, and the PIN methods
// with the simulated card: plaintext and enciphered offline PIN (VERIFY done
// by the host), wrong tries, bypass, the try limit, and online PIN. No PIN
// reaches the debug output or the exchange trace.
#include <gtest/gtest.h>

#include <algorithm>

#include "debug_capture.h"
#include "emv_harness.h"
#include "kernel_core/logging.h"

using namespace emv_test;

namespace {

struct Walk {
    const char* what;
    const char* cvmList;       // 8E
    const char* capabilities;  // 9F33
    std::vector<std::pair<std::uint32_t, const char*>> objects;
    const char* cvmResults;    // 9F34 afterwards
    const char* tvr3;
    const char* d1 = "00";     // the discretionary data's signature flag after it
};

const Walk kWalks[] = {
    {"no CVM required", "0000000000000000 1F00", "E008C8", {}, "1F0002", "00"},
    {"no CVM required, unsupported", "0000000000000000 1F00", "E0F0C8", {}, "3F0001", "80"},
    {"online PIN if supported, passed over silently", "0000000000000000 4203 1F00", "E008C8", {}, "1F0002", "00"},
    {"online PIN without the capability", "0000000000000000 0200", "E0B8C8", {}, "3F0001", "90"},
    {"PIN without a PIN pad, the last rule", "0000000000000000 0100", "E000C8", {}, "3F0001", "90"},
    {"plaintext PIN unsupported where the PIN pad enciphers", "0000000000000000 0100", "E010C8", {}, "3F0001", "80"},
    {"unattended cash with PIN", "0000000000000000 0101", "E080C8", {{0x9C, "01"}, {0x9F35, "25"}}, "010100", "00"},
    {"unattended cash with PIN at a terminal of type 24", "0000000000000000 0101", "E080C8",
     {{0x9C, "01"}, {0x9F35, "24"}}, "010100", "00"},
    {"attended: the unattended cash rule is passed over", "0000000000000000 0101", "E080C8",
     {{0x9C, "01"}, {0x9F35, "22"}}, "3F0001", "80"},
    {"manual cash at an attended terminal of type 13", "0000000000000000 1F04", "E008C8",
     {{0x9C, "01"}, {0x9F35, "13"}}, "1F0402", "00"},
    {"manual cash at an attended terminal of type 21", "0000000000000000 1F04", "E008C8",
     {{0x9C, "01"}, {0x9F35, "21"}}, "1F0402", "00"},
    {"manual cash: a terminal of type 14 is unattended", "0000000000000000 1F04", "E008C8",
     {{0x9C, "01"}, {0x9F35, "14"}}, "3F0001", "80"},
    {"manual cash: a purchase is no cash", "0000000000000000 1F04", "E008C8", {{0x9C, "00"}, {0x9F35, "13"}},
     "3F0001", "80"},
    {"signature", "0000000000000000 1E03", "E020C8", {}, "1E0300", "00", "01"},
    {"unrecognised method", "0000000000000000 0700", "E0F8C8", {}, "3F0001", "C0"},
    {"fail CVM processing", "0000000000000000 0000", "E0F8C8", {}, "000001", "80"},
    {"fail CVM processing if supported: performed at once, failed, the next rule", "0000000000000000 4003 1F00",
     "E008C8", {}, "1F0002", "80"},
    {"under X in the transaction currency", "000007D000000000 1F06", "E008C8",
     {{0x9F42, "0978"}, {0x5F2A, "0978"}}, "1F0602", "00"},
    {"not under X", "000001F400000000 1F06", "E008C8", {{0x9F42, "0978"}, {0x5F2A, "0978"}}, "3F0001", "80"},
    {"under X in another currency", "000007D000000000 1F06", "E008C8", {{0x9F42, "0643"}, {0x5F2A, "0978"}}, "3F0001",
     "80"},
    {"not over X at X", "000003E800000000 1F07", "E008C8", {{0x9F42, "0978"}, {0x5F2A, "0978"}}, "3F0001", "80"},
    {"under Y", "00000000000007D0 1F08", "E008C8", {{0x9F42, "0978"}, {0x5F2A, "0978"}}, "1F0802", "00"},
    {"over Y, under X", "000007D0000001F4 1F09", "E008C8", {{0x9F42, "0978"}, {0x5F2A, "0978"}}, "1F0902", "00"},
    {"not cash: a purchase", "0000000000000000 1F02", "E008C8", {{0x9C, "00"}}, "1F0202", "00"},
    {"not cash: a refund is not a purchase", "0000000000000000 1F02", "E008C8", {{0x9C, "20"}}, "3F0001", "80"},
    {"purchase with cashback", "0000000000000000 1F05", "E008C8", {{0x9C, "09"}}, "1F0502", "00"},
    {"CVM List without rules", "0000000000000000", "E0F8C8", {}, "3F0000", "00"},
};

TEST(EmvCvm, WalksTheCvmList) {
    for (const Walk& w : kWalks) {
        SCOPED_TRACE(w.what);
        KernelHarness h;
        h.mainProcess = nullptr;  // stays before GET PROCESSING OPTIONS
        h.startWithCard(contactProfile(), {{0x9F33, hex(w.capabilities)}});
        h.run();
        h.database.SetTag(Tag::Create(tagName(0x82), hex("1C00"), true));
        h.database.SetTag(Tag::Create(tagName(0x8E), hex(w.cvmList), true));
        for (const auto& o : w.objects) h.database.SetTag(Tag::Create(tagName(o.first), hex(o.second), true));
        h.emv.ct_cardholder_verification();
        EXPECT_EQ(hexOf(h.dbValue(0x9F34)), w.cvmResults);
        EXPECT_EQ(hexOf(h.tvr()).substr(4, 2), w.tvr3);
        EXPECT_EQ(hexOf(h.emv.ct_create_emv_discretionary_data()->Find(tagName(0xD1))->value), w.d1);
    }
}

// The signature flag of the discretionary data: set by a performed method
// that includes a signature whose result is still unknown.
TEST(EmvCvm, TheSignatureFlagFollowsTheCvmResults) {
    struct Case {
        const char* cvmResults;  // 9F34
        const char* d1;
    } cases[] = {
        {"1E0300", "01"}, {"1E0302", "00"}, {"1E0301", "00"}, {"030000", "01"},
        {"050000", "01"}, {"5E0300", "01"}, {"010000", "00"}, {"1F0000", "00"},
    };
    KernelHarness h;
    h.mainProcess = nullptr;
    h.startWithCard(contactProfile());
    h.run();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cvmResults);
        h.database.SetTag(Tag::Create(tagName(0x9F34), hex(c.cvmResults), true));
        EXPECT_EQ(hexOf(h.emv.ct_create_emv_discretionary_data()->Find(tagName(0xD1))->value), c.d1);
    }
}

TEST(EmvCvm, ACvmListOfOddLengthEndsTheTransaction) {
    KernelHarness h;
    h.mainProcess = nullptr;
    h.startWithCard(contactProfile());
    h.run();
    h.database.SetTag(Tag::Create(tagName(0x82), hex("1C00"), true));
    h.database.SetTag(Tag::Create(tagName(0x8E), hex("00000000000000001F0000"), true));
    h.emv.ct_cardholder_verification();
    h.run();
    EXPECT_EQ(hexOf(h.outcomeParameters()).substr(0, 2), "40");
}

// The card's CVM List with one PIN method first, on a terminal that has a
// PIN pad: the whole transaction, offline.
struct PinTransaction {
    PinTransaction(const char* rule, std::vector<std::string> entries, const char* pinTries = "3",
                   const char* capabilities = "E098C8") {
        h.pinEntries = std::move(entries);
        h.startWithCard(contactProfile({{"\"8E\": \"000000000000000042031E031F03\"",
                                         std::string("\"8E\": \"0000000000000000") + rule + "1F03\""},
                                        {"\"pin_tries\": 3", std::string("\"pin_tries\": ") + pinTries}}),
                        {{0x9F33, hex(capabilities)}, {0x9F1B, hex("00004E20")}});
        h.run();
    }
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        for (Tag* m : h.messages) out.push_back(hexOf(Bytes{m->Find(tagName(0xDF8116))->value.at(0)}));
        return out;
    }
    KernelHarness h;
};

TEST(EmvCvm, PlaintextOfflinePinWithOneWrongTry) {
    PinTransaction t("4100", {"1111", "1234"});
    EXPECT_EQ(hexOf(t.h.dbValue(0x9F34)), "410002");
    EXPECT_EQ(t.messages(), (std::vector<std::string>{"0A", "0D"}));  // incorrect PIN, PIN OK
    EXPECT_EQ(hexOf(t.h.dbValue(0x9F17)), "82");                      // two tries left, after a wrong one
    EXPECT_EQ(t.h.ioctls, (std::vector<int>{1, 4, 5, 6, 6, 2, 2, 3}));  // PIN, floor limit, log
    EXPECT_EQ(hexOf(t.h.tvr()).substr(4, 2), "00");
    EXPECT_EQ(t.h.commandsWithIns(0x20), 2);  // the host's two VERIFY commands
    EXPECT_EQ(t.h.card->apdu(hex("80CA9F1700")), hex("9F1701039000"));  // the card counts from 3 again
}

TEST(EmvCvm, EncipheredOfflinePinUnderTheIccKey) {
    PinTransaction t("4400", {"1234"});
    EXPECT_EQ(hexOf(t.h.dbValue(0x9F34)), "440002");
    EXPECT_EQ(t.h.commandsWithIns(0x84), 1);  // GET CHALLENGE
    ASSERT_EQ(t.h.commandsWithIns(0x20), 1);
    for (const Bytes& c : t.h.commands) {
        if (c[1] == 0x20) {
            EXPECT_EQ(hexOf(Bytes(c.begin(), c.begin() + 4)), "00200088");
        }
    }
    EXPECT_EQ(hexOf(t.h.tvr()).substr(4, 2), "00");
}

// A PIN that is half of the method leaves its result unknown: the
// signature is still to come, and "PIN OK" is not shown.
TEST(EmvCvm, APinAndSignatureMethodLeavesTheResultUnknown) {
    for (const char* rule : {"4300", "4500"}) {
        SCOPED_TRACE(rule);
        PinTransaction t(rule, {"1234"}, "3", "E0B8C8");
        EXPECT_EQ(hexOf(t.h.dbValue(0x9F34)), std::string(rule) + "00");
        EXPECT_EQ(t.messages(), std::vector<std::string>{});
        EXPECT_EQ(t.h.commandsWithIns(0x20), 1);
    }
}

// A challenge of another length than 8 bytes, or refused, fails the
// enciphered PIN rule without asking for the PIN; the next rule follows.
TEST(EmvCvm, AnUnusableChallengeFailsTheEncipheredPin) {
    for (const char* challenge : {"11223344556677 9000", "112233445566778899 9000", "6A81"}) {
        SCOPED_TRACE(challenge);
        KernelHarness h;
        h.answer = [challenge](const Bytes& c) {
            CardAnswer a;
            if (c[1] == 0x84) a.rapdu = hex(challenge);
            return a;
        };
        h.startWithCard(contactProfile({{"\"8E\": \"000000000000000042031E031F03\"", "\"8E\": \"000000000000000044001F03\""}}),
                        {{0x9F33, hex("E098C8")}, {0x9F1B, hex("00004E20")}});
        h.run();
        EXPECT_EQ(h.commandsWithIns(0x84), 1);
        EXPECT_EQ(h.commandsWithIns(0x20), 0);
        EXPECT_EQ(std::count(h.ioctls.begin(), h.ioctls.end(), 7), 0);
        EXPECT_EQ(hexOf(h.dbValue(0x9F34)), "1F0302");
    }
}

TEST(EmvCvm, PinEntryOutcomes) {
    struct Case {
        const char* what;
        const char* rule;
        std::vector<std::string> entries;
        const char* pinTries;
        const char* cvmResults;
        const char* tvr3;
    } cases[] = {
        // The next rule (no CVM) follows because the PIN rule lets it.
        {"bypassed", "4100", {"bypass"}, "3", "1F0302", "08"},
        {"PIN pad out of order", "4100", {"fail"}, "3", "1F0302", "10"},
        {"PIN pad answers without the card's status", "4100", {"no status"}, "3", "1F0302", "10"},
        {"try limit already reached", "4100", {}, "0", "1F0302", "20"},
        {"three wrong tries", "4100", {"1111", "2222", "3333"}, "3", "1F0302", "20"},
        {"bypassed, no next rule allowed", "0100", {"bypass"}, "3", "010001", "88"},
        // The second PIN rule fails without asking for the PIN again.
        {"bypassed, a later PIN rule", "41004100", {"bypass"}, "3", "1F0302", "88"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PinTransaction t(c.rule, c.entries, c.pinTries);
        EXPECT_EQ(hexOf(t.h.dbValue(0x9F34)), c.cvmResults);
        EXPECT_EQ(hexOf(t.h.tvr()).substr(4, 2), c.tvr3);
    }
}

// The try limit reached, told by the counter or by the card's answer to
// VERIFY, is shown after the last "incorrect PIN" the card answered.
TEST(EmvCvm, TheTryLimitIsShownOnTheDisplay) {
    struct Case {
        const char* what;
        std::vector<std::string> entries;
        const char* pinTries;
        std::vector<std::string> messages;
    } cases[] = {
        {"the counter says none are left", {}, "0", {"D5"}},
        {"VERIFY answered 69 84", {"blocked"}, "3", {"0A", "D5"}},
        {"three wrong tries", {"1111", "2222", "3333"}, "3", {"0A", "0A", "0A", "D5"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PinTransaction t("0100", c.entries, c.pinTries);
        EXPECT_EQ(t.messages(), c.messages);
        EXPECT_EQ(hexOf(t.h.dbValue(0x9F34)), "010001");
        EXPECT_EQ(hexOf(t.h.tvr()).substr(4, 2), "A0");  // try limit exceeded, verification failed
    }
}

// A PIN pad that answers every entry with "wrong PIN, one try left": the
// entries stop after the most a card can count down, and the PIN pad counts
// as not working; the next rule follows.
TEST(EmvCvm, APinEntryThatNeverEndsIsBounded) {
    PinTransaction t("4100", {"always wrong"});
    EXPECT_EQ(std::count(t.h.ioctls.begin(), t.h.ioctls.end(), 6), Emv::kMaxWrongPins + 1);
    EXPECT_EQ(hexOf(t.h.dbValue(0x9F34)), "1F0302");
    EXPECT_EQ(hexOf(t.h.tvr()).substr(4, 2), "10");
    EXPECT_EQ(t.h.status(), 1);
}

TEST(EmvCvm, OnlinePinAnswers) {
    struct Case {
        const char* answer;
        const char* cvmResults;
        const char* tvr3;
        bool d0;
        std::vector<std::string> lines;  // of the answer's step
    } cases[] = {
        {"00 241234FFFFFFFFFF", "420300", "04", true, {"code is 0", "Onlne PIN entered"}},
        {"01", "420301", "88", false, {"Online PIN bypassed"}},
        {"02", "420301", "10", false, {"Online PIN malfunction"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        KernelHarness h;
        h.onlinePin = hex(c.answer);
        h.hostAnswer = "8A023030";
        std::string text;
        {
            kernel_test::DebugCapture capture;
            h.startWithCard(contactProfile(), {{0x9F33, hex("E0F8C8")}, {0x9F1B, hex("00004E20")}});
            h.run();
            text = capture.text();
        }
        std::vector<std::string> lines;
        for (const std::string& line : kernel_test::writtenLines(text)) {
            for (const char* l : {"code is", "Onlne PIN", "Online PIN"})
                if (line.rfind(l, 0) == 0) lines.push_back(line);
        }
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(hexOf(h.dbValue(0x9F34)), c.cvmResults);
        EXPECT_EQ(hexOf(h.tvr()).substr(4, 2), c.tvr3);
        EXPECT_EQ(h.db(0xD0) != nullptr, c.d0);
        if (c.d0) {
            EXPECT_EQ(hexOf(h.database.Get(kernel_common::kSlotDF8129)->value).substr(6, 2), "20");
        }
    }
}

TEST(EmvCvm, APinEnteredOnThePinPadMakesTheBlockTheCardVerifies) {
    struct Case {
        const char* pin;  // DF7C after its 00
        const char* verify;  // the VERIFY sent, or null for a PIN pad failure
    } cases[] = {
        {"1234", "0020008008241234FFFFFFFFFF"},
        {"12345F", "0020008008251234 5FFFFFFFFF"},
        {"123456789012", "00200080082C123456789012FF"},
        {"123F", nullptr},           // three digits
        {"12345678901234", nullptr},  // fourteen
        {"12A4", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pin);
        KernelHarness h;
        h.mainProcess = nullptr;
        h.startWithCard(contactProfile());
        h.run();
        h.database.SetTag(Tag::Create(tagName(0x9F34), hex("410000"), true));
        h.database.SetTag(Tag::Create(tagName(0x8E), hex("00000000000000004100"), true));
        h.emv.m_cvmRuleIndex = 8;  // the PIN rule is the one waiting
        h.state = Emv::WAIT_OFFLINE_PIN;
        h.hold = [](const Bytes&) { return true; };
        Bytes answer = hex("00");
        const Bytes digits = hex(c.pin);
        answer.insert(answer.end(), digits.begin(), digits.end());
        h.post(Tag::Create(tagName(0xDF7C), answer, true));
        h.run();
        if (c.verify != nullptr) {
            ASSERT_FALSE(h.commands.empty());
            EXPECT_EQ(hexOf(h.commands.back()), hexOf(hex(c.verify)));
            EXPECT_EQ(h.state, Emv::WAIT_VERIFY);
        } else {
            EXPECT_EQ(hexOf(h.tvr()).substr(4, 2), "90");  // PIN pad failed, CVM not successful
        }
    }
}

TEST(EmvCvm, NoPinInTheDebugOutputOrTheTrace) {
    kernel_test::DebugCapture capture;
    Bytes trace;
    {
        PinTransaction t("4100", {"9174"});  // the card's PIN is 1234: a wrong try, then none
        trace = t.h.trace;
    }
    {
        KernelHarness h;
        h.mainProcess = nullptr;
        h.startWithCard(contactProfile());
        h.run();
        h.database.SetTag(Tag::Create(tagName(0x9F34), hex("410000"), true));
        h.state = Emv::WAIT_OFFLINE_PIN;
        h.hold = [](const Bytes&) { return true; };
        h.post(Tag::Create(tagName(0xDF7C), hex("009174"), true));
        h.run();
    }
    const std::string out = capture.text();
    EXPECT_NE(out.find("state = "), std::string::npos);  // debug output was on
    EXPECT_FALSE(kernel_test::showsInClear(out, "9174")) << kernel_test::linesShowing(out, "9174");
    EXPECT_EQ(hexOf(trace).find("9174"), std::string::npos);
}

}  // namespace
