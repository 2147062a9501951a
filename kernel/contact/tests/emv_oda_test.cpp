// Offline data authentication on the simulated card's test PKI: the method
// chosen, the keys recovered, INTERNAL AUTHENTICATE, and each tampering with
// the TVR and TSI bits it gives.
#include <gtest/gtest.h>

#include "emv_harness.h"

using namespace emv_test;

namespace {

struct Oda {
    std::vector<std::pair<std::string, std::string>> profileChanges;
    const char* aip = "3D00";
    std::vector<std::pair<std::uint32_t, Bytes>> config;
    // Flips one byte of the answer to READ RECORD (SFI, record) at an offset
    // (from the end when negative).
    int flipSfi = 0, flipRecord = 0, flipAt = 0;
    std::string internalAuthenticate;  // replaces the card's answer when not empty
    std::string afterAnswer;           // bytes put after the card's own answer, before its status
    std::function<void(KernelHarness&)> before;

    void flip(int sfi, int record, int at) {
        flipSfi = sfi;
        flipRecord = record;
        flipAt = at;
    }
    void change(const std::string& from, const std::string& to) { profileChanges.emplace_back(from, to); }
};

// Runs reading and authentication; the transaction ends (for now) after
// processing restrictions, so TVR and TSI are those authentication left.
void run(KernelHarness& h, const Oda& o) {
    h.hold = [](const Bytes& c) { return c[1] == 0xAE || c[1] == 0xCA; };
    h.answer = [&h, &o](const Bytes& c) {
        CardAnswer a;
        if (c[1] == 0xB2 && o.flipSfi != 0 && (c[3] >> 3) == o.flipSfi && c[2] == o.flipRecord) {
            a.rapdu = h.card->apdu(c);
            a.rapdu.at(o.flipAt >= 0 ? std::size_t(o.flipAt) : a.rapdu.size() - std::size_t(-o.flipAt)) ^= 0x01;
        }
        if (c[1] == 0x88 && !o.internalAuthenticate.empty()) a.rapdu = hex(o.internalAuthenticate);
        if (c[1] == 0x88 && !o.afterAnswer.empty()) {
            a.rapdu = h.card->apdu(c);
            const Bytes more = hex(o.afterAnswer);
            a.rapdu.insert(a.rapdu.end() - 2, more.begin(), more.end());
        }
        return a;
    };
    // The AIP is signed with the static data: the card is built with it.
    auto changes = o.profileChanges;
    changes.emplace_back("\"aip\": \"3D00\"", std::string("\"aip\": \"") + o.aip + "\"");
    h.useCardJson(contactProfile(changes));
    h.actAid = h.card->profile().applications.at(0).aid;
    h.installCardCaKey();
    if (o.before) o.before(h);
    h.start(h.makeAct(h.fciOfSelectedCard(), o.config, purchase()));
    h.run();
}

TEST(EmvOda, CombinedAuthenticationRecoversTheKeysForGenerateAc) {
    KernelHarness h;
    run(h, Oda{});
    EXPECT_TRUE(h.emv.m_cdaPending);
    EXPECT_EQ(hexOf(h.tvr()).substr(0, 2), "00");
    EXPECT_TRUE(h.tsi().at(0) & 0x80);  // offline data authentication performed
    EXPECT_EQ(h.emv.lists[Emv::ICC_PK_MODULUS], h.card->profile().applications.at(0).iccKey->modulus());
    EXPECT_EQ(h.commandsWithIns(0x88), 0);
}

// A format 1 answer is its first object 80: what follows it is not signed
// and not looked at.
TEST(EmvOda, DynamicAuthenticationAsksTheCardToSign) {
    struct Case {
        int format;
        const char* after;  // bytes after the card's answer
    } cases[] = {{1, ""}, {2, ""}, {1, "9F36020001"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.format) + " " + c.after);
        KernelHarness h;
        Oda o;
        o.aip = "7C00";
        o.afterAnswer = c.after;
        o.profileChanges = {{"\"pin\": \"1234\"", "\"internal_authenticate_format\": " +
                                                       std::to_string(c.format) + ", \"pin\": \"1234\""}};
        run(h, o);
        ASSERT_EQ(h.commandsWithIns(0x88), 1);
        for (const Bytes& c : h.commands) {
            if (c[1] == 0x88) {
                EXPECT_EQ(hexOf(c), "0088000004" + hexOf(h.dbValue(0x9F37)) + "00");
            }
        }
        EXPECT_EQ(hexOf(h.tvr()).substr(0, 2), "00");
        EXPECT_TRUE(h.tsi().at(0) & 0x80);  // offline data authentication performed
        EXPECT_EQ(h.dbValue(0x9F4C).size(), 8u);
    }
}

TEST(EmvOda, StaticAuthenticationChecksTheSignedData) {
    KernelHarness h;
    Oda o;
    o.aip = "5C00";
    run(h, o);
    EXPECT_EQ(hexOf(h.tvr()).substr(0, 2), "02");  // SDA selected, not failed
    EXPECT_TRUE(h.tsi().at(0) & 0x80);  // offline data authentication performed
    EXPECT_EQ(hexOf(h.dbValue(0x9F45)), "DAC1");
}

TEST(EmvOda, TheMethodFollowsTheCardAndTheTerminal) {
    struct Case {
        const char* aip;
        const char* capabilities;  // 9F33
        const char* tvr1;
        int internalAuthenticate;
    } cases[] = {
        {"7C00", "00F8C8", "00", 1},  // no CDA on the card: DDA
        {"7C00", "00F848", "00", 1},  // DDA at a terminal without SDA
        {"4100", "E0F880", "02", 0},  // no CDA at the terminal: SDA
        {"1C00", "00F8C8", "80", 0},  // none in common
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.aip);
        KernelHarness h;
        Oda o;
        o.aip = c.aip;
        o.config = {{0x9F33, hex(c.capabilities)}};
        run(h, o);
        EXPECT_EQ(hexOf(h.tvr()).substr(0, 2), c.tvr1);
        EXPECT_EQ(h.commandsWithIns(0x88), c.internalAuthenticate);
    }
}

// The DDOL is the card's 9F49, else the terminal's DF71; with neither, DDA
// fails without a command.
TEST(EmvOda, TheTerminalsDdolStandsInForTheCards) {
    for (bool terminalDdol : {true, false}) {
        SCOPED_TRACE(terminalDdol);
        KernelHarness h;
        Oda o;
        o.aip = "7C00";
        o.change("\"8E\", \"9F49\", \"9F4A\"", "\"8E\", \"9F4A\"");  // the card without 9F49
        if (terminalDdol) o.config = {{0xDF71, hex("9F3704")}};
        run(h, o);
        EXPECT_EQ(h.commandsWithIns(0x88), terminalDdol ? 1 : 0);
        EXPECT_EQ(hexOf(h.tvr()).substr(0, 2), terminalDdol ? "00" : "08");
    }
}

// Without terminal capabilities (a step called on its own: the start sets
// 9F33 whenever it is absent) the card's AIP alone chooses the method.
TEST(EmvOda, WithoutCapabilitiesTheCardChoosesTheMethod) {
    KernelHarness h;
    Oda o;
    o.aip = "7C00";
    run(h, o);
    ASSERT_EQ(h.commandsWithIns(0x88), 1);
    h.database.Remove(h.db(0x9F33)->info->index);
    h.database.Remove(h.db(0x9F4B)->info->index);
    h.database.Remove(h.db(0x9F4C)->info->index);
    h.emv.ctread_complete2();
    h.run();
    EXPECT_EQ(h.commandsWithIns(0x88), 2);
    EXPECT_EQ(hexOf(h.tvr()).substr(0, 2), "00");
}

TEST(EmvOda, EachTamperingFailsWithItsBits) {
    const auto revoke = [](KernelHarness& h) {
        Tag* crl = h.config->Find(tagName(0xBF33))->Find(tagName(0xBF36))->Find(tagName(0xBF38));
        Tag* entry = crl->Add(Tag::Create(tagName(0xBF39), false));
        entry->Add(Tag::Create(tagName(0x9F3B), hex("F1"), false));
        entry->Add(Tag::Create(tagName(0x9F3A), hex("000011"), false));
    };
    const auto caAlgorithm = [](KernelHarness& h) {
        Tag* key = h.config->Find(tagName(0xBF33))->Find(tagName(0xBF36))->Find(tagName(0xBF41))->Find(tagName(0xBF34));
        key->Find(tagName(0x9F3D))->value = hex("02");
    };
    struct Case {
        const char* what;
        std::function<void(Oda&)> setup;
        const char* tvr1;
    } cases[] = {
        {"CDA, issuer certificate", [](Oda& o) { o.flip(3, 1, 20); }, "04"},
        {"CDA, ICC certificate", [](Oda& o) { o.flip(3, 2, 20); }, "04"},
        {"CDA, signed record changed", [](Oda& o) { o.flip(2, 1, -3); }, "24"},
        {"CDA, ICC certificate expired", [](Oda& o) { o.change("\"icc_expiry\": \"1249\"", "\"icc_expiry\": \"1125\""); },
         "04"},
        {"CDA, issuer certificate expired",
         [](Oda& o) { o.change("\"issuer_expiry\": \"1249\"", "\"issuer_expiry\": \"1125\""); }, "04"},
        {"CDA, issuer certificate valid through this month",
         [](Oda& o) { o.change("\"issuer_expiry\": \"1249\"", "\"issuer_expiry\": \"1225\""); }, "00"},
        {"CDA, revoked issuer certificate", [revoke](Oda& o) { o.before = revoke; }, "04"},
        {"CDA, CA key of another algorithm", [caAlgorithm](Oda& o) { o.before = caAlgorithm; }, "04"},
        {"CDA, no ICC certificate", [](Oda& o) { o.change("\"9F46\", \"9F47\", \"9F48\"", "\"9F47\", \"9F48\""); },
         "24"},
        {"CDA, issuer remainder missing", [](Oda& o) { o.change("\"8F\", \"90\", \"92\"", "\"8F\", \"90\""); }, "24"},
        {"CDA, ICC remainder missing", [](Oda& o) { o.change("\"9F47\", \"9F48\"", "\"9F47\""); }, "24"},
        {"DDA, signed record changed",
         [](Oda& o) {
             o.aip = "7C00";
             o.flip(2, 1, -3);
         },
         "28"},
        {"DDA, DDOL without the unpredictable number",
         [](Oda& o) {
             o.aip = "7C00";
             o.change("\"9F49\": \"9F3704\"", "\"9F49\": \"9F0206\"");
         },
         "08"},
        {"DDA, signature of another card",
         [](Oda& o) {
             o.aip = "7C00";
             o.internalAuthenticate = "808180" + std::string(256, '5') + "9000";
         },
         "08"},
        {"DDA, a format 1 answer that goes on after its 80: DDA checks its value",
         [](Oda& o) {
             o.aip = "7C00";
             o.internalAuthenticate = "800411223344 00 9000";
         },
         "08"},
        {"SDA, signed data changed",
         [](Oda& o) {
             o.aip = "5C00";
             o.flip(2, 1, -3);
         },
         "42"},
        {"SDA, signature changed",
         [](Oda& o) {
             o.aip = "5C00";
             o.flip(3, 3, 10);
         },
         "42"},
        {"SDA, issuer remainder missing",
         [](Oda& o) {
             o.aip = "5C00";
             o.change("\"8F\", \"90\", \"92\"", "\"8F\", \"90\"");
         },
         "62"},
        {"SDA, no signed data",
         [](Oda& o) {
             o.aip = "5C00";
             o.change("{ \"sfi\": 3, \"record\": 3, \"tags\": [\"93\"] },", "");
             o.change("08010100100102021801030058010101", "08010100100102021801020058010101");
         },
         "62"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KernelHarness h;
        Oda o;
        c.setup(o);
        run(h, o);
        EXPECT_EQ(hexOf(h.tvr()).substr(0, 2), c.tvr1);
        EXPECT_TRUE(h.tsi().at(0) & 0x80);  // offline data authentication performed
        EXPECT_EQ(h.emv.m_cdaPending, std::string(o.aip) == "3D00" && std::string(c.tvr1) == "00");
    }
}

TEST(EmvOda, AnUnusableInternalAuthenticateAnswerEndsTheTransaction) {
    for (const char* answer : {"80009000", "7703 9F3600 9000", "6A81"}) {
        SCOPED_TRACE(answer);
        KernelHarness h;
        Oda o;
        o.aip = "7C00";
        o.internalAuthenticate = answer;
        run(h, o);
        EXPECT_EQ(hexOf(h.outcomeParameters()).substr(0, 2), "40");
        if (std::string(answer) != "6A81") {
            EXPECT_EQ(hexOf(h.errorIndication()), "000400000000");
        }
    }
}

TEST(EmvOda, VendorExpiryRuleReplacesTheIccCertificatesDate) {
    struct Case {
        const char* df51;
        bool passes;
    } cases[] = {{"251231", true}, {"260101", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.df51);
        KernelHarness h;
        Oda o;
        o.profileChanges = {{"\"icc_expiry\": \"1249\"", "\"icc_expiry\": \"1124\""}};
        const std::string df51 = c.df51;
        o.before = [df51](KernelHarness& k) {
            Tag* bf50 = k.config->Add(Tag::Create(tagName(0xBF50), false));
            bf50->Add(Tag::Create(tagName(0xDF50), hex("01"), false));
            bf50->Add(Tag::Create(tagName(0xDF51), hex(df51), false));
        };
        run(h, o);
        EXPECT_EQ(h.emv.m_cdaPending, c.passes);
    }
}

}  // namespace
