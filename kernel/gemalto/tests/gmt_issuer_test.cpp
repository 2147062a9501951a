// Through the kernel harness only, as the entry point cannot reach them:
// data retrieval (GET DATA) and data element update (PUT DATA) with the
// templates a terminal gives in the dynamic terminal parameters, and the
// second tap that carries the issuer's answer with scripts.
#include <algorithm>

#include <gtest/gtest.h>

#include "cardsim/bytes.h"
#include "debug_capture.h"
#include "gmt_harness.h"
#include "kernel_core/tag_index.h"

using namespace gmt_test;

namespace {

// The templates BF71 and BF70 join the terminal parameters as a terminal
// would give them; the activation itself cannot carry them.
void withTemplates(Harness& h, const char* bf71, const char* bf70) {
    const std::string retrieval = bf71, update = bf70;
    h.gmt.terminalParametersHook = [retrieval, update](Tag* bf76) {
        if (!retrieval.empty()) bf76->Add(Tag::Create(tagName(0xBF71), hex(retrieval)));
        if (!update.empty()) bf76->Add(Tag::Create(tagName(0xBF70), hex(update)));
    };
}

Objects featuresConfig(const char* df8110) {
    Objects config = defaultConfig();
    set(config, 0xDF8110, hex(df8110));
    return config;
}

Objects ofType(std::uint8_t type) {
    Objects terminal = purchase();
    set(terminal, 0x9C, Bytes{type});
    return terminal;
}

std::vector<Bytes> commandsWith(Harness& h, std::uint8_t ins) {
    std::vector<Bytes> out;
    for (const auto& c : h.commands)
        if (c.size() > 1 && c[1] == ins) out.push_back(c);
    return out;
}

CardAnswer answerOf(const char* rapdu) {
    CardAnswer a;
    a.rapdu = hex(rapdu);
    return a;
}

}  // namespace

// GET DATA of each listed element: refused or foreign answers count as the
// element's name with a zero length; the retrieval ends the transaction.
TEST(GemaltoDataElements, RetrievalListsEachElementAsTheCardAnswers) {
    Harness h;
    h.useGemalto();
    withTemplates(h, "9F700C9F5006DF01009F36029F1302", "");
    h.answer = [](const Bytes& c) {
        if (c[1] != 0xCA) return CardAnswer{};
        if (c[2] == 0xDF) return answerOf("6A88");
        if (c[2] == 0x9F && c[3] == 0x36) return answerOf("9F020600000000010090 00");  // not what was asked
        if (c[2] == 0x9F && c[3] == 0x13) return answerOf("9F3602000190 00");  // a card's object, not asked
        return CardAnswer{};
    };
    h.pay(featuresConfig("80"), ofType(0x78));
    EXPECT_EQ(commandsWith(h, 0xCA).size(), 4u);
    EXPECT_EQ(h.instructions().size(), 4u) << "no GET PROCESSING OPTIONS";
    EXPECT_EQ(hexOf(h.ops()), "40F0F0F090F0FF00");
    EXPECT_EQ(h.ui()[0], 0x10);
    EXPECT_EQ(hexOf(h.outDiscretionary(0x9F71)), "000000012345" "DF0100" "9F3600" "9F1300");
    EXPECT_EQ(hexOf(h.dbValue(0x9F02)), "000000000100") << "the card cannot replace the amount";
    EXPECT_TRUE(h.dbValue(0x9F36).empty()) << "an object not asked for is not kept";
}

// Nothing to retrieve: no GET DATA, and a retrieval ends at once.
TEST(GemaltoDataElements, RetrievalWithNothingListedEndsAtOnce) {
    for (const char* bf71 : {"9F0100", "9F7000"}) {
        SCOPED_TRACE(bf71);
        Harness h;
        h.useGemalto();
        withTemplates(h, bf71, "");
        h.pay(featuresConfig("80"), ofType(0x78));
        EXPECT_TRUE(h.instructions().empty()) << "no GET DATA, no GET PROCESSING OPTIONS";
        EXPECT_EQ(hexOf(h.ops()), "40F0F0F090F0FF00");
        ASSERT_FALSE(h.ui().empty());
        EXPECT_EQ(h.ui()[0], 0x10);
    }
}

TEST(GemaltoDataElements, UpdateWritesTheTemplatesOfEachStage) {
    // One more template than the count of writes holds.
    std::string many;
    for (int i = 0; i < 256; ++i) many += "A2049F4D0101";
    struct Case {
        const char* what;
        const char* bf70;
        std::uint8_t type;
        const char* refuse;  // P2 of the PUT DATA the card refuses
        std::vector<std::uint8_t> ins;
        const char* result;  // 9F74
        int status;
        const char* lose = "";  // P2 of the PUT DATA whose answer is lost
    } cases[] = {
        {"update, one template before GPO", "A207850100" "9F4D0101", 0x79, "", {0xDA}, "0201", 4},
        {"update, before and after GPO", "A207850100" "9F4D0101" "A3059F4D020B0B", 0x79, "", {0xDA, 0xA8, 0xDA}, "0202", 4},
        {"refused, options stop", "A2078501019F4D0101", 0x00, "A2", {0xDA}, "0100", 4},
        // The refused template's options decide, not those of the one after it.
        {"refused first of two, its options stop", "A2078501019F4D0101" "A2078501009F4D0102", 0x00, "A2", {0xDA},
         "0100", 4},
        {"refused, payment goes on", "A2078501009F4D0101" "A3049F4D0101", 0x00, "A2",
         {0xDA, 0xA8, 0xB2, 0xB2, 0xB2, 0xB2, 0xCA, 0xCA, 0xAE, 0xCA, 0xCA}, "0100", 1},
        {"refused without options, payment goes on", "A2049F4D0101" "A3049F4D0101", 0x00, "A2",
         {0xDA, 0xA8, 0xB2, 0xB2, 0xB2, 0xB2, 0xCA, 0xCA, 0xAE, 0xCA, 0xCA}, "0100", 1},
        {"options only: never sent", "A203850100", 0x79, "", {}, "0000", 4},
        {"update, 256 templates before GPO: the count wraps", many.c_str(), 0x79, "",
         std::vector<std::uint8_t>(256, 0xDA), "0200", 4},
        // A lost answer: the update outcome for an update, TRY AGAIN in a payment.
        {"update, lost before GPO", "A207850100" "9F4D0101", 0x79, "", {0xDA}, "0200", 4, "A2"},
        {"payment, lost before GPO", "A207850100" "9F4D0101", 0x00, "", {0xDA}, "0200", 7, "A2"},
        {"update, lost after GPO", "A207850100" "9F4D0101" "A3059F4D020B0B", 0x79, "", {0xDA, 0xA8, 0xDA}, "0201", 4,
         "A3"},
        {"payment, lost after GPO", "A207850100" "9F4D0101" "A3059F4D020B0B", 0x00, "", {0xDA, 0xA8, 0xDA}, "0201", 7,
         "A3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.useGemalto();
        withTemplates(h, "", c.bf70);
        const std::string refuse = c.refuse, lose = c.lose;
        h.answer = [refuse, lose](const Bytes& cmd) {
            CardAnswer a;
            if (cmd[1] != 0xDA) return a;
            if (!lose.empty() && cmd[3] == hex(lose)[0]) {
                a.l1Error = 1;
                return a;
            }
            return answerOf(!refuse.empty() && cmd[3] == hex(refuse)[0] ? "6985" : "9000");
        };
        h.pay(featuresConfig("40"), ofType(c.type));
        EXPECT_EQ(h.instructions(), c.ins);
        EXPECT_EQ(hexOf(h.dbValue(0x9F74)), c.result);
        EXPECT_EQ(h.status(), c.status) << hexOf(h.ops());
        if (c.status == 4) {
            EXPECT_EQ(hexOf(h.ops()), "40F0F0F090F0FF00") << "the update outcome";
            EXPECT_EQ(hexOf(h.outDiscretionary(0x9F74)), c.result);
        }
    }
}

// PUT DATA carries the template's data objects without the options 85.
TEST(GemaltoDataElements, PutDataCarriesTheTemplateWithoutItsOptions) {
    Harness h;
    h.useGemalto();
    withTemplates(h, "", "A20B9F4D020B0B850101C10100");
    h.answer = [](const Bytes& c) { return c[1] == 0xDA ? answerOf("9000") : CardAnswer{}; };
    h.pay(featuresConfig("40"), ofType(0x79));
    const auto puts = commandsWith(h, 0xDA);
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(hexOf(puts[0]), "80DA00A2089F4D020B0BC10100");
}

// After the cryptogram, A4 templates are written unless their options
// exclude the cryptogram the card gave.
TEST(GemaltoDataElements, TemplatesAfterTheCryptogramFollowTheirOptions) {
    Harness h;
    h.useGemalto();
    withTemplates(h, "", "A4078501409F4D0101" "A4078501009F4D0102");
    h.answer = [](const Bytes& c) { return c[1] == 0xDA ? answerOf("9000") : CardAnswer{}; };
    h.pay(featuresConfig("40"));
    EXPECT_EQ(h.status(), 1) << hexOf(h.ops());
    const auto puts = commandsWith(h, 0xDA);
    ASSERT_EQ(puts.size(), 1u) << "the TC excludes the first";
    EXPECT_EQ(hexOf(puts[0]), "80DA00A4049F4D0102");
    EXPECT_EQ(hexOf(h.dbValue(0x9F74)), "0201");
    const auto ins = h.instructions();
    const auto gac = std::find(ins.begin(), ins.end(), 0xAE);
    ASSERT_NE(gac, ins.end());
    EXPECT_EQ(std::vector<std::uint8_t>(gac + 1, ins.end()), (std::vector<std::uint8_t>{0xDA, 0xCA, 0xCA}))
        << "balance reading follows";
}

// After the cryptogram: PUT DATA of the templates of type 3 and balance
// reading, each answer lost, refused or given; none ends the transaction.
TEST(GemaltoDataElements, AfterTheCryptogramNothingLostEndsThePayment) {
    struct Case {
        const char* what;
        std::uint8_t ins;
        std::uint8_t p2;  // of the command answered so
        int answer;       // 0: lost, else the status word
        const char* updateResult;  // 9F74; empty: none
        const char* balance;       // DF8116 bytes 14 to 22 (qualifier, value, currency)
        std::vector<std::uint8_t> after;  // the commands after GENERATE AC
        const char* options = "1600004869";  // DF8102
    } cases[] = {
        {"everything answered", 0, 0, 0x9000, "0201", "20" "000000012345" "0643", {0xDA, 0xCA, 0xCA}},
        {"PUT DATA lost", 0xDA, 0xA4, 0, "0200", "20" "000000012345" "0643", {0xDA, 0xCA, 0xCA}},
        {"PUT DATA refused", 0xDA, 0xA4, 0x6985, "0100", "20" "000000012345" "0643", {0xDA, 0xCA, 0xCA}},
        {"balance lost", 0xCA, 0x50, 0, "0201", "00" "000000000000" "0000", {0xDA, 0xCA, 0xCA}},
        {"currency lost", 0xCA, 0xCD, 0, "0201", "20" "000000012345" "0000", {0xDA, 0xCA, 0xCA}},
        {"balance refused", 0xCA, 0x50, 0x6A88, "0201", "00" "000000000000" "0000", {0xDA, 0xCA, 0xCA}},
        {"balance reading not asked for", 0, 0, 0x9000, "0201", "00" "000000000000" "0000", {0xDA}, "1600004069"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.useGemalto();
        withTemplates(h, "", "A4078501009F4D0102");
        const Case k = c;
        h.answer = [k](const Bytes& cmd) {
            CardAnswer a;
            if (cmd[1] == 0xDA && k.ins != 0xDA) a.rapdu = hex("9000");
            if (cmd[1] != k.ins || cmd[3] != k.p2) return a;
            if (k.answer == 0) a.l1Error = 1;
            else a.rapdu = {std::uint8_t(k.answer >> 8), std::uint8_t(k.answer)};
            return a;
        };
        Objects config = defaultConfig();
        set(config, 0xDF8110, hex("40"));
        set(config, 0xDF8102, hex(c.options));
        h.pay(config);
        EXPECT_EQ(h.status(), 1) << hexOf(h.ops());
        const auto ins = h.instructions();
        const auto gac = std::find(ins.begin(), ins.end(), 0xAE);
        ASSERT_NE(gac, ins.end());
        EXPECT_EQ(std::vector<std::uint8_t>(gac + 1, ins.end()), c.after);
        EXPECT_EQ(hexOf(h.dbValue(0x9F74)), c.updateResult);
        const Bytes ui = h.ui();
        ASSERT_EQ(ui.size(), 22u);
        EXPECT_EQ(hexOf(Bytes(ui.begin() + 13, ui.end())), c.balance);
    }
}

namespace {

// The second tap: the issuer's answer in the activation, CDOL2 in the
// configuration, and the card's answers scripted.
struct SecondTap {
    Harness h;
    std::vector<std::uint16_t> scriptAnswers;  // per script command, in order; 0: the answer is lost
    std::string gac2 = "771A9F2701409F360200089F2608A1A2A3A4A5A6A7A89F1003010203" "9000";  // empty: lost
    bool cdol2 = true;  // 8D in the configuration

    void run(const char* arc, const char* scripts, bool issuerData = true, bool echoFlag = false,
             const Objects& configChanges = {}) {
        h.useGemalto();
        h.answer = [this](const Bytes& c) {
            CardAnswer a;
            if (c[1] == 0xAE) {
                if (gac2.empty()) a.l1Error = 1;
                else a = answerOf(gac2.c_str());
                return a;
            }
            const std::uint16_t sw = scriptAnswers.empty() ? 0x9000 : scriptAnswers.front();
            if (!scriptAnswers.empty()) scriptAnswers.erase(scriptAnswers.begin());
            if (sw == 0) a.l1Error = 1;
            a.rapdu = {std::uint8_t(sw >> 8), std::uint8_t(sw)};
            return a;
        };
        Objects config = defaultConfig();
        set(config, 0xDF8102, hex("1600804869"));
        if (cdol2) set(config, 0x8D, hex("8A0291089505"));
        if (echoFlag) set(config, 0xDF8106, hex("01"));
        config = kernel_test::withChanges(config, configChanges);
        Objects terminal = purchase();
        set(terminal, 0x8A, hex(arc));
        if (issuerData) set(terminal, 0x91, hex("0102030405060708"));
        Tag* act = h.act(config, terminal);
        if (*scripts) {
            Tag* issuer = Tag::Create(tagName(0xFF01), hex(scripts));
            ASSERT_NE(issuer, nullptr);
            Tag* bf36 = act->Find(tagName(0xBF36));
            for (auto& kv : issuer->children) bf36->Add(kv.second);
        }
        h.start(act);
        h.run();
    }
};

}  // namespace

// The flag to take the result from an ECHO answer (DF8106) counts only
// when such an answer is held.
TEST(GemaltoSecondTap, IssuerApprovalGivesTheSecondCryptogram) {
    for (bool echoFlag : {false, true}) {
        SCOPED_TRACE(echoFlag ? "DF8106 = 1 with no ECHO answer" : "without DF8106");
        SecondTap t;
        t.run("3030", "", true, echoFlag);
        ASSERT_EQ(t.h.instructions(), (std::vector<std::uint8_t>{0xAE}));
        EXPECT_EQ(t.h.commands[0][2], 0x40) << "a TC asked for";
        EXPECT_EQ(hexOf(Bytes(t.h.commands[0].begin() + 5, t.h.commands[0].begin() + 7)), "3030");
        EXPECT_EQ(t.h.status(), 1) << hexOf(t.h.ops());
        EXPECT_EQ(t.h.inRecord(0x9F26), hex("A1A2A3A4A5A6A7A8"));
    }
    // The answer's objects stand over those held before it.
    SecondTap t;
    t.run("3030", "", true, false, {{0x9F26, hex("0102030405060708")}});
    EXPECT_EQ(t.h.status(), 1) << hexOf(t.h.ops());
    EXPECT_EQ(t.h.inRecord(0x9F26), hex("A1A2A3A4A5A6A7A8"));
}

TEST(GemaltoSecondTap, DeclinesAndEndingsWithoutTheSecondCryptogram) {
    // Recovery allowed: the terminal's consent and 9F75 before the card is read.
    const Objects recovery = {{0xDF8102, hex("1600A04869")}, {0x9F75, hex("01")}};
    struct Case {
        const char* what;
        const char* arc;
        bool issuerData;
        const char* gac2;  // null: lost; empty: the default answer
        int status;
        const char* record;  // 9F73 in a data record; null: no data record
        const char* scripts = "";
        std::vector<std::uint16_t> scriptAnswers = {};
        Objects config = {};
        const char* recoveryIndicator = "00";  // DF8104
        bool cdol2 = true;
    } cases[] = {
        {"the card approves what the issuer declined", "3035", true, "", 2, nullptr},
        {"answer without 9F10", "3030", true, "77149F2701409F360200089F2608A1A2A3A4A5A6A7A89000", 2, nullptr},
        // The 9F10 held before is put back only after the answer was checked.
        {"answer without 9F10, one held before", "3030", true, "77149F2701409F360200089F2608A1A2A3A4A5A6A7A89000",
         2, nullptr, "", {}, {{0x9F10, hex("0A0B0C")}}},
        {"no CDOL2", "3030", true, "", 4, nullptr, "", {}, {}, "00", false},
        {"no issuer authentication data", "3030", false, "", 4, nullptr},
        {"no issuer authentication data, a script run", "3030", false, "", 4, "2000000000",
         "720D" "9F180422222222" "860484240000"},
        {"the answer lost", "3030", true, nullptr, 4, nullptr},
        {"the answer lost, recovery allowed", "3030", true, nullptr, 7, nullptr, "", {}, recovery, "02"},
        {"a script command's answer lost", "3030", true, "", 7, nullptr, "710D" "9F180411111111" "860484240000", {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SecondTap t;
        t.scriptAnswers = c.scriptAnswers;
        t.cdol2 = c.cdol2;
        t.gac2 = c.gac2 == nullptr ? "" : *c.gac2 ? c.gac2 : t.gac2;
        t.run(c.arc, c.scripts, c.issuerData, false, c.config);
        EXPECT_EQ(t.h.status(), c.status) << hexOf(t.h.ops());
        if (c.status == 7) {
            EXPECT_EQ(hexOf(t.h.ops()), "7010F0F080F01300");
        }
        if (c.issuerData && !c.scriptAnswers.empty()) {
            EXPECT_EQ(t.h.instructions(), (std::vector<std::uint8_t>{0x24})) << "no second GENERATE AC";
        } else if (!c.cdol2) {
            EXPECT_TRUE(t.h.commands.empty()) << "no second GENERATE AC";
        } else if (c.issuerData) {
            EXPECT_EQ(t.h.commands.at(0)[2], std::string(c.arc) == "3030" ? 0x40 : 0x00);
        }
        for (const auto& o : c.config)
            if (o.first == 0x9F10) {
                EXPECT_EQ(hexOf(t.h.dbValue(0x9F10)), hexOf(o.second)) << "put back";
            }
        Tag* out = t.h.lastOut();
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->Find(tagName(0xFF8105)) != nullptr, c.record != nullptr);
        if (c.record != nullptr) {
            EXPECT_EQ(hexOf(t.h.inRecord(0x9F73)), c.record);
        }
        EXPECT_EQ(hexOf(t.h.dbValue(0xDF8104)), c.recoveryIndicator);
    }
}

// Scripts before and after the second GENERATE AC, in the host's order; a
// refused command fails the rest of its script; every script has its result.
TEST(GemaltoSecondTap, ScriptsRunInOrderAndReportTheirResults) {
    SecondTap t;
    t.scriptAnswers = {0x9000, 0x6985, 0x6300};
    // 71 (id 11111111): two commands; 72 (id 22222222): one command; 72 without commands.
    const std::string out = kernel_test::writtenWhile([&t] {
        t.run("3030",
              "7113" "9F180411111111" "860484240000" "860484240001"
              "710E" "9F180433333333" "860580DA000000"
              "720C" "9F180422222222" "8603000000"
              "7207" "9F180444444444");
    });
    EXPECT_EQ(kernel_test::labelsInOrder(kernel_test::writtenLines(out), {"scr72-3", "failed script 72"}), "")
        << "the script without commands";
    const auto ins = t.h.instructions();
    EXPECT_EQ(ins, (std::vector<std::uint8_t>{0x24, 0x24, 0xDA, 0xAE})) << "the 3-byte command is not sent";
    // The result byte of each script; the identifier is not written.
    EXPECT_EQ(hexOf(t.h.dbValue(0x9F73)),
              "1200000000" "2000000000" "1100000000" "0000000000");
    EXPECT_EQ(hexOf(Bytes{t.h.dbValue(0x95).at(4)}), "30") << "failed before and after the cryptogram";
    EXPECT_EQ(t.h.status(), 1) << hexOf(t.h.ops());
}

// A script command is sent whole when a short command APDU holds it,
// header to Le (4 to 261 bytes); a longer one fails its script unsent.
TEST(GemaltoSecondTap, ScriptCommandsAreSentUpToTheLongestShortCommand) {
    struct Case {
        std::size_t length;  // of the command
        bool sent;
        const char* result;  // 9F73
        std::uint8_t tvr5;
    } cases[] = {{4, true, "2000000000", 0x00}, {261, true, "2000000000", 0x00}, {262, false, "1100000000", 0x20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        Bytes command = {0x80, 0xDA, 0x9F, 0x4F};
        if (c.length > 4) {
            command.push_back(std::uint8_t(c.length - 6));
            command.resize(c.length - 1, 0x5A);
            command.push_back(0x00);
        }
        Bytes script = cardsim::makeTlv(0x9F18, hex("11111111"));
        cardsim::append(script, cardsim::makeTlv(0x86, command));
        SecondTap t;
        t.run("3030", hexOf(cardsim::makeTlv(0x71, script)).c_str());
        const std::vector<Bytes> puts = commandsWith(t.h, 0xDA);
        EXPECT_EQ(puts.size(), c.sent ? 1u : 0u);
        if (c.sent && !puts.empty()) {
            EXPECT_EQ(puts[0], command);
        }
        EXPECT_EQ(commandsWith(t.h, 0xAE).size(), 1u) << "the second GENERATE AC follows";
        EXPECT_EQ(hexOf(t.h.dbValue(0x9F73)), c.result);
        EXPECT_EQ(t.h.dbValue(0x95).at(4), c.tvr5);
    }
}

// While the card has a script command or the second GENERATE AC: STOP
// cancels; any other signal than the card's answer in place of the
// cryptogram counts as no answer, and the scripts after it still run.
TEST(GemaltoSecondTap, SignalsWhileTheCardWorks) {
    struct Case {
        const char* what;
        std::uint8_t held;  // INS of the command left unanswered
        std::string signal;
        const char* ops;
        std::vector<std::uint8_t> sent;
    } cases[] = {
        {"STOP during a script before the cryptogram", 0x24, tagname::STOP, "40F0F0F080F0FF00", {0x24}},
        {"STOP during the second GENERATE AC", 0xAE, tagname::STOP, "40F0F0F080F0FF00", {0x24, 0xAE}},
        {"STOP during a script after the cryptogram", 0x18, tagname::STOP, "40F0F0F080F0FF00", {0x24, 0xAE, 0x18}},
        {"a time-out in place of the cryptogram", 0xAE, tagname::TIMEOUT, "40F0F0F028F0FF00", {0x24, 0xAE, 0x18}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SecondTap t;
        const std::uint8_t held = c.held;
        t.h.hold = [held](const Bytes& cmd) { return cmd[1] == held; };
        t.run("3030", "710D" "9F180411111111" "860484240000" "720D" "9F180422222222" "860480180000");
        ASSERT_TRUE(t.h.outs.empty());
        t.h.hold = nullptr;
        t.h.post(Tag::Create(c.signal));
        t.h.run();
        ASSERT_EQ(t.h.outs.size(), 1u);
        EXPECT_EQ(hexOf(t.h.ops()), c.ops);
        EXPECT_EQ(t.h.instructions(), c.sent);
    }
}

// A failed script command's number in the script's result, F from the
// fifteenth command on.
TEST(GemaltoSecondTap, FailedCommandNumberStopsAtF) {
    for (const auto& c : std::vector<std::pair<std::size_t, const char*>>{{14, "1E00000000"}, {16, "1F00000000"}}) {
        SCOPED_TRACE(c.first);
        Bytes script = cardsim::makeTlv(0x9F18, hex("11111111"));
        for (std::size_t i = 0; i < c.first; ++i) cardsim::append(script, cardsim::makeTlv(0x86, hex("84240000")));
        SecondTap t;
        t.scriptAnswers.assign(c.first - 1, 0x9000);
        t.scriptAnswers.push_back(0x6985);
        t.run("3030", hexOf(cardsim::makeTlv(0x71, script)).c_str());
        EXPECT_EQ(commandsWith(t.h, 0x24).size(), c.first);
        EXPECT_EQ(hexOf(t.h.dbValue(0x9F73)), c.second);
    }
}

// Data no short command carries (PDOL data in their template, CDOL2, DDOL
// or a template's PUT DATA over 255 bytes) end the transaction with SELECT
// NEXT, the command unsent; data that just fill one are sent.
TEST(GemaltoCommandData, DataNoShortCommandCarriesEndTheTransactionUnsent) {
    const std::string pdol = "\"9F38\": \"9F02069F37045F2A029A039C01";  // 16 bytes of data
    // A template of type 2 or 3 whose data (its one child) take this many bytes.
    auto putDataOf = [](std::uint32_t name, std::size_t size) {
        return hexOf(cardsim::makeTlv(name, cardsim::makeTlv(0x9F4D, Bytes(size - 4, 0x5A))));
    };
    struct Case {
        const char* what;
        std::function<void(SecondTap&)> run;
        std::uint8_t ins;  // the command of the data
        bool sent;
    } cases[] = {
        {"PDOL data filling the command with their template",
         [pdol](SecondTap& t) {
             t.h.useGemalto({{pdol + "\"", pdol + "DF7FEC\""}});
             t.h.pay();
         },
         0xA8, true},
        {"PDOL data a byte more", [pdol](SecondTap& t) {
             t.h.useGemalto({{pdol + "\"", pdol + "DF7FED\""}});
             t.h.pay();
         },
         0xA8, false},
        {"CDOL2 data", [](SecondTap& t) { t.run("3030", "", true, false, {{0x8D, hex("8A0291089505DF7FFF")}}); }, 0xAE,
         false},
        {"DDOL data", [](SecondTap& t) {
             t.h.useGemalto({{"\"9F49\": \"9F3704\"", "\"9F49\": \"9F3704DF7FFC\""}});
             t.h.pay(defaultConfig(), ofType(0x31));
         },
         0x88, false},
        {"a template filling PUT DATA", [putDataOf](SecondTap& t) {
             t.h.useGemalto();
             withTemplates(t.h, "", putDataOf(0xA2, 255).c_str());
             t.h.pay(featuresConfig("40"), ofType(0x79));
         },
         0xDA, true},
        {"a template a byte more", [putDataOf](SecondTap& t) {
             t.h.useGemalto();
             withTemplates(t.h, "", putDataOf(0xA2, 256).c_str());
             t.h.pay(featuresConfig("40"), ofType(0x79));
         },
         0xDA, false},
        {"a template a byte more after the cryptogram", [putDataOf](SecondTap& t) {
             t.h.useGemalto();
             withTemplates(t.h, "", putDataOf(0xA4, 256).c_str());
             t.h.pay(featuresConfig("40"));
         },
         0xDA, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SecondTap t;
        t.h.answer = [](const Bytes& cmd) { return cmd[1] == 0xDA ? answerOf("9000") : CardAnswer{}; };
        c.run(t);
        ASSERT_EQ(t.h.outs.size(), 1u);
        const std::vector<Bytes> commands = commandsWith(t.h, c.ins);
        if (c.sent) {
            ASSERT_EQ(commands.size(), 1u);
            EXPECT_EQ(commands[0].at(4), 0xFF) << "255 bytes of data";
            EXPECT_NE(hexOf(t.h.ops()), "5020F0F000F0FF00");
        } else {
            EXPECT_TRUE(commands.empty());
            EXPECT_EQ(hexOf(t.h.ops()), "5020F0F000F0FF00") << "SELECT NEXT, start C";
        }
    }
}

// With debug output on, nothing of a card whose PDOL, CDOL1 and DDOL ask
// for its PAN and track 2, and nothing of the issuer's script commands, is
// written in clear: a payment with CDA, the offline authentication with
// DDA, and a second tap with a script.
TEST(GemaltoDebugOutput, NeverShowsCardDataOrScriptCommandsInClear) {
    const Edits askForCardData = {
        {"\"9F38\": \"9F02069F37045F2A029A039C01\"", "\"9F38\": \"9F02069F37045F2A029A039C015A085713\""},
        {"9F37049814\"", "9F370498145A085713\""},
        {"\"9F49\": \"9F3704\"", "\"9F49\": \"9F37045A085713\""}};
    kernel_test::DebugCapture capture;
    {
        Harness h;
        h.useGemalto(askForCardData);
        h.pay();
        EXPECT_EQ(h.status(), 1) << hexOf(h.ops());
        EXPECT_EQ(h.gmt.m_odaMethod, 2) << "CDA";
    }
    {
        Harness h;
        h.useGemalto(askForCardData);
        h.pay(defaultConfig(), ofType(0x31));
        EXPECT_EQ(h.gmt.m_odaMethod, 3) << "DDA";
        EXPECT_EQ(h.dbValue(0x95).at(0) & 0x08, 0) << "the signature over the DDOL data checks";
    }
    {
        // A script command that carries the card number.
        SecondTap t;
        t.run("3030", "7216" "9F180422222222" "860D" "04DA9F4F08" "4123450000000019");
        EXPECT_EQ(t.h.instructions(), (std::vector<std::uint8_t>{0xAE, 0xDA}));
        EXPECT_EQ(t.h.status(), 1) << hexOf(t.h.ops());
    }
    {
        // A card that gives its PAN first in its GENERATE AC answer, beside a
        // track 2 too long to be taken: both are in the answer CDA hashes.
        Harness h;
        h.useGemalto({{"\"tags\": [\"57\", \"5A\", ", "\"tags\": [\"57\", "},
                      {"\"extra\": { \"C5\": \"80\" } },",
                       "\"extra\": { \"C5\": \"80\", \"5A\": \"4123450000000019\", "
                       "\"57\": \"4123450000000019D4912201000000000000000F\" } },"}});
        h.pay();
        EXPECT_EQ(h.gmt.m_odaMethod, 2) << "CDA";
        EXPECT_EQ(h.status(), 1) << hexOf(h.ops());
    }
    const std::string out = capture.text();
    EXPECT_NE(out.find("scr72-3"), std::string::npos) << "debug lines were written";
    EXPECT_NE(out.find("gacrsp:"), std::string::npos) << "the answer was written";
    for (const char* clear : {"4123450000000019", "D49122010000000000000"}) {
        EXPECT_FALSE(kernel_test::showsInClear(out, clear)) << clear << "\n" << kernel_test::linesShowing(out, clear);
    }
}

// The step labels a lab follows, in order, on each main path of the kernel.
namespace {

typedef std::vector<std::string> Labels;
using kernel_test::joined;

const Labels kTemplate = {"K2.3", "MDTP", "MDTP-0-3", "MDTP-0-4", "MDTP-1", "MDTP-2", "MDTP-4"};
const Labels kFirstTap = {"K2.3-3", "K2.3-5", "K2.3-8", "K2.3-10", "K2.3-14", "K2.4", "K2.4-3", "K2.4-5", "K2.4-9"};
const Labels kPayment = {"K2.5", "K2.5-7", "K2.5-8", "K2.5-9", "K2.5-12", "9.2.6", "9.2.6-1", "K6.4-1", "K6.4-4",
                         "K6.4-5", "K6.4-6", "K6.4-7", "9.2.8"};
// The card's four records: the first signed, the last ends the reading.
const Labels kRecords = {
    "K8.4-4", "K8.4-6", "K8.4-7",  "K8.4-9",  "K8.4-10", "K8.4-14", "K8.4-15", "K8.4-16", "K8.4-17",
    "K8.4-25", "K8.4-26", "K8.4-4", "K8.4-6",  "K8.4-7",  "K8.4-9",  "K8.4-10", "K8.4-14", "K8.4-25",
    "K8.4-26", "K8.4-4", "K8.4-6",  "K8.4-7",  "K8.4-9",  "K8.4-10", "K8.4-14", "K8.4-25", "K8.4-26",
    "K8.4-4", "K8.4-6",  "K8.4-7",  "K8.4-9",  "K8.4-14", "K8.4-22", "K8.4-23", "K8.4-24", "K8.4-25"};
const Labels kReadComplete = {"K8.6-1", "K8.6-3"};
const Labels kCdaChosen = {"K9.3", "K9.3-1", "K9.3-2", "K9.3-4", "K9.3-18-1"};
const Labels kNoMethod = {"K9.3", "K9.3-19", "K9.3-20", "K9.3-18-1"};
const Labels kAnalysis = {"9.2.10", "K10.4-AVN", "10.4.2-UAC", "10.4.2-3", "10.4.2-9", "10.4.2-11", "10.4.3-AEXD",
                          "10.4.3-5", "9.2.11", "K11.3-1", "9.2.12", "K12.4", "VELOCITY CHECKING", "K12.4-2",
                          "K12.4-3", "K12.4-4", "K12.4-5", "K12.4-10", "9.2.13", "K13.3-2", "TAA.1", "TAA.4",
                          "TAA.4.1-excluded", "TAA.6", "TAA.7", "TAA.10"};
const Labels kAfterAnswer = {"14.4-14", "14.4-16", "K14.5",   "K14.5-2", "K14.5-5", "K14.5-7", "9.2.16",
                             "K16.3-1", "K16.3-2", "K16.3-3", "K16.3-4", "K16.3-5", "K16.3-5", "K16.3-6",
                             "K16.3-7", "K16.3-8", "K16.4",   "9.2.17"};
// The check of the signature: this kernel's own lines, no other kernel's.
const Labels kCdaChecked = {"K17.3-5", "K17.3-6", "EMV B2:6.5 (CDA)", "pdolrd", "cdolrd", "TDHC", "CID1", "K17.3-8"};
const Labels kNotThisKernels = {"SDA  Decrypted", "hash2", "hash", "SSAD Decrypted"};

// A written line as the table names it: a dump or a line of numbers by the
// words before its values ("TDHC: ...", "CID1 = 40, ...").
std::vector<std::string> namedLines(const std::string& out) {
    std::vector<std::string> named;
    for (const std::string& line : kernel_test::writtenLines(out)) {
        std::size_t cut = std::min(line.find(": "), line.find(" = "));
        if (line.size() > 1 && line.back() == ':') cut = std::min(cut, line.size() - 1);
        named.push_back(line.substr(0, cut));
    }
    return named;
}

struct LabelRun {
    std::string out;
    int status = -1;
};

// Runs a payment of this card with debug output on.
LabelRun payWithLabels(const char* card, const Objects& config, std::function<CardAnswer(const Bytes&)> answer = {},
                       const Objects& terminal = purchase()) {
    Harness h;
    h.useCard(card);
    h.installCardCaKey();
    if (answer) h.answer = answer;
    kernel_test::DebugCapture capture;
    h.pay(config, terminal);
    LabelRun r;
    r.out = capture.text();
    r.status = h.status();
    return r;
}

Objects withOptions(const char* df8102, bool recovery = false) {
    Objects config = defaultConfig();
    set(config, 0xDF8102, hex(df8102));
    if (recovery) set(config, 0x9F75, hex("01"));
    return config;
}

}  // namespace

TEST(GemaltoDebugOutput, EachPathPrintsItsStepLabelsInOrder) {
    struct Case {
        const char* what;
        std::function<LabelRun()> run;
        int status;
        Labels labels;
        Labels absent = kNotThisKernels;
    } cases[] = {
        {"approved offline with CDA", [] { return payWithLabels("gemalto_cda.json", defaultConfig()); }, 1,
         joined({kTemplate, kFirstTap, {"K2.4-11"}, kPayment, kRecords, kReadComplete, kCdaChosen, kAnalysis,
                 {"TAA.12", "9.2.14", "K14.4-4", "14.4-6", "14.4-7", "14.4-8", "14.4-12"}, kAfterAnswer, kCdaChecked,
                 {"9.2.18", "K18.4-1", "K18.4-2", "K21.5", "K21.5-1", "K21.5-6"}})},
        {"declined by the card", [] { return payWithLabels("gemalto_aac.json", defaultConfig()); }, 2,
         joined({kTemplate, kFirstTap, {"K2.4-11"}, kPayment, kRecords, kReadComplete, kNoMethod, kAnalysis,
                 {"TAA.11", "9.2.14", "K14.4-4", "14.4-6", "14.4-7", "14.4-9"}, kAfterAnswer,
                 {"9.2.18", "K18.4-1", "K18.5", "K21.5"}})},
        {"online request for a second tap",
         [] { return payWithLabels("gemalto_arqc.json", withOptions("1600804869")); }, 3,
         joined({kTemplate, kFirstTap, {"K2.4-11"}, kPayment, kRecords, kReadComplete, kCdaChosen, kAnalysis,
                 {"TAA.12", "9.2.14", "K14.4-4", "14.4-6", "14.4-7", "14.4-8", "14.4-12"}, kAfterAnswer, kCdaChecked,
                 {"9.2.18", "K18.4-1", "K18.6-1", "K18.6-2", "K21.9", "K21.5-1", "K21.5-6"}})},
        {"the issuer's answer on the second tap",
         [] {
             SecondTap t;
             kernel_test::DebugCapture capture;
             t.run("3030", "");
             LabelRun r;
             r.out = capture.text();
             r.status = t.h.status();
             return r;
         },
         1,
         joined({kTemplate, {"K2.3-1", "K2.4", "K2.4-3", "K2.4-5", "K2.4-9", "K2.4-11", "K2.5", "K2.5-1", "K2.5-3",
                             "K2.5-4", "K2.5-6", "9.2.3", "K3.3-1", "K3.3-3", "K3.4", "K3.4-1", "K3.4-3", "K3.4-4",
                             "K3.5-3", "K3.5-4", "K3.7", "K21.5", "K21.5-1", "K21.5-6"}})},
        {"offline authentication transaction with DDA",
         [] { return payWithLabels("gemalto_cda.json", defaultConfig(), {}, ofType(0x31)); }, 4,
         joined({kTemplate,
                 {"K2.3-3", "K2.3-5", "K2.3-8", "K2.3-10", "K2.3-11", "K2.3-12", "K2.4", "K2.4-3", "K2.4-5", "K2.4-9",
                  "K2.4-11", "K2.5", "K2.5-7", "K2.5-8", "K2.5-12", "9.2.6", "9.2.6-1", "K6.4-1", "K6.4-4", "K6.4-5",
                  "K6.4-6", "K6.4-7", "9.2.8"},
                 kRecords,
                 {"K8.6-1", "K8.6-2", "K9.3", "K9.3-19", "K9.3-5", "K9.3-6", "K9.3-8", "K9.3-9", "K9.3-13", "K9.3-15",
                  "K9.3-16", "K9.3-18-2", "9.2.16", "K16.4", "9.2.17", "K17.3-9", "B2:6.5 (DDA)", "9.2.18",
                  "K18.3-1", "K21.3-2"}})},
        {"GENERATE AC answer lost, recovery allowed",
         [] {
             return payWithLabels("gemalto_cda.json", withOptions("1600204869", true), [](const Bytes& c) {
                 CardAnswer r;
                 if (c[1] == 0xAE) r.l1Error = 1;
                 return r;
             });
         },
         7,
         joined({kTemplate, kFirstTap, {"K2.4-10"}, kPayment, kRecords, kReadComplete, kCdaChosen, kAnalysis,
                 {"TAA.12", "9.2.14", "K14.4-1", "K14.4-3", "K21.13"}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const LabelRun r = c.run();
        EXPECT_EQ(r.status, c.status);
        const std::vector<std::string> named = namedLines(r.out);
        EXPECT_EQ(kernel_test::labelsInOrder(named, c.labels), "");
        for (const std::string& other : c.absent) {
            EXPECT_EQ(std::count(named.begin(), named.end(), other), 0) << other;
        }
    }
}

namespace {

// The lines written with debug output on, and how many stand as this line.
std::size_t countOf(const std::vector<std::string>& lines, const std::string& line) {
    return std::size_t(std::count(lines.begin(), lines.end(), line));
}
std::size_t startingWith(const std::vector<std::string>& lines, const std::string& start) {
    return std::size_t(std::count_if(lines.begin(), lines.end(),
                                     [&](const std::string& l) { return l.compare(0, start.size(), start) == 0; }));
}

// The card with one of its record objects changed after signing, its records
// built again (the certificates' records are not signed).
std::function<void(cardsim::EmvProfile&)> changedObject(std::uint32_t tag, std::function<void(Bytes&)> change) {
    return [tag, change](cardsim::EmvProfile& p) {
        cardsim::EmvApplication& a = p.applications.at(0);
        change(a.data.at(tag));
        for (auto& rec : a.records) {
            Bytes value;
            for (std::uint32_t t : rec.tags) cardsim::append(value, cardsim::makeTlv(t, a.data.at(t)));
            rec.encoded = cardsim::makeTlv(0x70, value);
        }
    };
}
void flipLastBit(Bytes& b) { b.back() ^= 0x01; }
void dropLastByte(Bytes& b) { b.pop_back(); }

}  // namespace

// The FCI's lines: why a child of its own is passed over (a template or an
// empty one by name), the DF name taken, and "TRUE" only after BF0C.
TEST(GemaltoDebugOutput, FciStepsWriteTheirLines) {
    struct Case {
        const char* what;
        const char* more;  // objects added to the FCI's own children
        const char* bf0c;  // added to A5
        Labels labels;
        Labels absent;
    } cases[] = {
        {"the card's FCI", "", "", {"MDTP-1", "Enter", "tag accepted ", "tag bypassed 2 A5", "A5", "MDTP-2"},
         {"TRUE", "BFOC", "tag bypassed 1 "}},
        {"with issuer discretionary data", "", "BF0C00",
         {"Enter", "tag accepted ", "tag bypassed 2 A5", "A5", "BFOC", "TRUE", "MDTP-2"}, {}},
        {"with an empty object and one the card may not give", "5F2D00" "9F0206000000000100", "",
         {"Enter", "tag bypassed 2 5F2D", "tag accepted ", "tag bypassed 1 ", "tag bypassed 2 A5", "A5", "MDTP-2"},
         {"TRUE"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.useGemalto();
        Tag* fci = Tag::Clone(h.fciOfSelectedCard());
        if (*c.more) {
            Tag* more = Tag::Create(tagName(0xFF01), hex(c.more));
            for (auto& kv : more->children) fci->Add(kv.second);
        }
        if (*c.bf0c) {
            Tag* bf0c = Tag::Create(tagName(0xFF01), hex(c.bf0c));
            for (auto& kv : bf0c->children) fci->Find(tagName(0xA5))->Add(kv.second);
        }
        kernel_test::DebugCapture capture;
        h.start(h.act(defaultConfig(), purchase(), 0x00, fci));
        h.run();
        const std::vector<std::string> lines = kernel_test::writtenLines(capture.text());
        EXPECT_EQ(h.status(), 1) << hexOf(h.ops());
        EXPECT_EQ(kernel_test::labelsInOrder(lines, c.labels), "");
        EXPECT_EQ(countOf(lines, "tag accepted "), 1u) << "the DF name only";
        for (const std::string& line : c.absent) EXPECT_EQ(countOf(lines, line), 0u) << line;
    }
}

// The signature checks of CDA: each line where its check stands, none for a
// step that has none. The card's certificates or signature changed; the
// payment is declined each time.
TEST(GemaltoDebugOutput, SignatureChecksWriteTheirLinesAtTheirSteps) {
    // The first GENERATE AC answer with its signed data changed.
    auto signature = [](std::function<void(Bytes&)> change) {
        return [change](Harness& h) {
            h.answer = [&h, change](const Bytes& cmd) {
                CardAnswer a;
                if (cmd[1] != 0xAE) return a;
                a.rapdu = h.card->apdu(cmd);
                Bytes& r = a.rapdu;
                for (std::size_t i = 0; i + 4 < r.size(); ++i) {
                    if (r[i] != 0x9F || r[i + 1] != 0x4B) continue;
                    const std::size_t at = r[i + 2] == 0x81 ? i + 4 : i + 3;
                    const std::size_t n = r[i + 2] == 0x81 ? r[i + 3] : r[i + 2];
                    Bytes value(r.begin() + std::ptrdiff_t(at), r.begin() + std::ptrdiff_t(at + n));
                    change(value);
                    std::copy(value.begin(), value.end(), r.begin() + std::ptrdiff_t(at));
                    break;
                }
                return a;
            };
        };
    };
    struct Case {
        const char* what;
        std::function<void(cardsim::EmvProfile&)> card;
        std::function<void(Harness&)> prepare;
        Labels present;  // the start of each line
        Labels absent;
    } cases[] = {
        {"a signature beyond the ICC key", nullptr,
         signature([](Bytes& b) { std::fill(b.begin(), b.end(), 0xFF); }), {"EMV B2:6.5 (CDA)"}, {"sda format error"}},
        {"a signature of another block", nullptr, signature(flipLastBit), {"sda format error"},
         {"hash comparison failed"}},
        {"a CA key of another algorithm", nullptr,
         [](Harness& h) {
             h.config->Find(tagName(0xBF33))->Find(tagName(0xBF36))->Find(tagName(0xBF41))->Find(tagName(0xBF34))
                 ->Find(tagName(0x9F3D))->value = hex("02");
         },
         {"Invalid Algorithm Indicator 02", "Invalid Algorithm Indicator"}, {}},
        {"an issuer certificate of another block", changedObject(0x90, flipLastBit), nullptr, {}, {"ca/iss size mismatch"}},
        {"an issuer certificate of another length", changedObject(0x90, dropLastByte), nullptr,
         {"ca/iss size mismatch ca = "}, {}},
        {"an ICC certificate of another block", changedObject(0x9F46, flipLastBit), nullptr, {"Invalid ICC cert format"},
         {"iss = "}},
        {"an ICC certificate of another length", changedObject(0x9F46, dropLastByte), nullptr, {},
         {"iss = ", "Invalid ICC cert format"}},
        // The hashed data are shown before the dynamic data are found short.
        {"dynamic data one byte short of their dynamic number",
         [](cardsim::EmvProfile& p) { p.applications.at(0).dynamicDataShortBy = 1; }, nullptr,
         {"pdolrd: ", "cdolrd: ", "gacrsp:", "TDHC: "}, {"hashx", "CID1"}},
        // The card's TC signed as an ARQC: the signed type is not taken.
        {"a signature naming another cryptogram type",
         [](cardsim::EmvProfile& p) { p.applications.at(0).signedCid = 0x80; }, nullptr, {"CID1 = 80, CID2 = 40"},
         {"hashx"}},
        // The remainder is shown as the data to be hashed are gathered,
        // before the tag list they include is looked at.
        {"a static data tag list naming another object",
         changedObject(0x9F4A, [](Bytes& b) { b = hex("829F36"); }), nullptr, {"Remainder:"},
         {"Hash verification failed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.useCardEdited("gemalto_cda.json", {}, c.card);
        if (c.prepare) c.prepare(h);
        kernel_test::DebugCapture capture;
        h.pay();
        const std::vector<std::string> lines = kernel_test::writtenLines(capture.text());
        EXPECT_EQ(h.status(), 2) << hexOf(h.ops());
        EXPECT_EQ(h.gmt.m_odaMethod, 2);
        EXPECT_EQ(h.dbValue(0x95).at(0) & 0x04, 0x04) << "CDA failed";
        EXPECT_EQ(hexOf(h.dbValue(0x9F27)), "00");
        for (const std::string& line : c.present) EXPECT_EQ(startingWith(lines, line), 1u) << line;
        for (const std::string& line : c.absent) EXPECT_EQ(startingWith(lines, line), 0u) << line;
    }
}

// CDA dumps the data it hashes; a CA key that went missing is reported once.
TEST(GemaltoDebugOutput, CdaShowsItsTransactionDataAndAMissingKeyOnce) {
    Harness h;
    h.useGemalto();
    {
        kernel_test::DebugCapture capture;
        h.pay();
        const std::vector<std::string> lines = kernel_test::writtenLines(capture.text());
        ASSERT_EQ(h.status(), 1) << hexOf(h.ops());
        EXPECT_EQ(countOf(lines, "pdolrd: " + hexOf(h.gmt.m_pdolData)), 1u);
        EXPECT_EQ(countOf(lines, "cdolrd: " + hexOf(h.gmt.m_cdol1Data)), 1u);
    }
    h.config->Find(tagName(0xBF33))->Find(tagName(0xBF36))->Find(tagName(0x9F36))->value = hex("A000000000");
    kernel_test::DebugCapture capture;
    EXPECT_EQ(h.gmt.gmt_retrieveKeys(true), 0);
    EXPECT_EQ(countOf(kernel_test::writtenLines(capture.text()), "CA key not Found"), 1u);
}

// The terminal's qualifiers DF810A, one bit per pre-processing indicator of
// the selected combination; the zero amount and the floor limit share one.
TEST(GemaltoStart, TheQualifiersComeFromThePreprocessingIndicators) {
    const struct {
        std::uint8_t indicators;
        const char* line;
    } cases[] = {{0x00, "MDTP-0 00"}, {0x01, "MDTP-0 80"}, {0x02, "MDTP-0 08"}, {0x04, "MDTP-0 40"},
                 {0x08, "MDTP-0 20"}, {0x10, "MDTP-0 40"}, {0x14, "MDTP-0 40"}, {0x1F, "MDTP-0 E8"},
                 {0xE0, "MDTP-0 00"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Harness h;
        h.useGemalto();
        kernel_test::DebugCapture capture;
        h.pay(defaultConfig(), purchase(), c.indicators);
        EXPECT_EQ(countOf(kernel_test::writtenLines(capture.text()), c.line), 1u);
    }
}

// The start checks of the dynamic terminal parameters: missing objects end
// the transaction before any command, SELECT NEXT on the first tap and END
// APPLICATION on the second; a second tap without the card's FCI goes on to
// the issuer's answer only with issuer data and a tap option.
TEST(GemaltoStart, TheTerminalParametersChooseThePathOrTheEnding) {
    enum class Fci { Card, None, WithoutDfName, ObjectTwice };
    const Objects secondTap = {{0x8A, hex("3030")}};
    const Objects withIssuerData = {{0x8A, hex("3030")}, {0x91, hex("0102030405060708")}};
    const char* const selectNext = "5020F0F000F0FF00";
    const char* const endApplication = "40F0F0F008F0FF00";
    struct Case {
        const char* what;
        Objects config;    // changes to the default configuration
        Objects terminal;  // added to the purchase
        std::vector<std::uint32_t> left;  // left out of both
        Fci fci;
        const char* ops;
        std::vector<std::uint8_t> ins;
        Labels labels;
        Labels absent = {};
        int random = -1;  // length of the unpredictable number
        bool indicators = true;  // the combination's DF14
    } cases[] = {
        {"a payment without the terminal's country code", {}, {}, {0x9F1A}, Fci::Card, selectNext, {},
         {"K2.3-3", "K2.3-14", "K2.3-15", "K2.6", "K21.1", "K2.3-16"}},
        {"a second tap without the amount", {}, secondTap, {0x9F02}, Fci::Card, endApplication, {},
         {"K2.3-1", "K2.3-2", "K2.6", "K21.11", "K2.3-16"}},
        {"a second tap without the amount, with another kernel's object", {},
         {{0x8A, hex("3030")}, {0xDF8117, hex("00")}}, {0x9F02}, Fci::Card, endApplication, {},
         {"MDTP", "unknown tag", "K2.6", "K21.11"}},
        {"a second tap without the currency", {}, secondTap, {0x5F2A}, Fci::Card, endApplication, {},
         {"K2.3-1", "K2.3-2", "K2.6", "K21.11", "K2.3-16"}},
        {"a second tap without the unpredictable number", {}, secondTap, {}, Fci::Card, endApplication, {},
         {"K2.3-1", "K2.3-2", "K2.6", "K21.11", "K2.3-16"}, {}, 0},
        {"a second tap without the FCI or issuer data", {}, secondTap, {}, Fci::None, endApplication, {},
         {"K2.4", "K2.4-7", "K2.4-8", "K2.5", "K2.5-13", "K2.6", "K21.11"}},
        {"a second tap without the FCI, issuer data but no tap option", {{0xDF8102, hex("1600804869")}},
         withIssuerData, {}, Fci::None, endApplication, {}, {"K2.4-7", "K2.4-8", "K2.5-13", "K21.11"}},
        {"a second tap without the FCI, issuer data and the long tap",
         {{0xDF8102, hex("1600904869")}, {0x8D, hex("8A0291089505")}}, withIssuerData, {}, Fci::None, endApplication,
         {0xAE}, {"K2.4-7", "K2.5", "K2.5-1", "K2.5-3", "9.2.3", "K3.3-1", "K3.3-3", "K3.4", "K3.4-1"}, {"K2.4-8"}},
        {"another card on the second tap", {{0xDF8102, hex("1600904869")}, {0xDF8104, hex("03")}}, withIssuerData, {},
         Fci::None, "20F0F0F088F0FF00", {}, {"9.2.3", "K3.3-1", "K3.3-2", "K3.7", "K3.7-4", "K3.7-6", "K21.5"}},
        {"an FCI without its DF name, first tap", {}, {}, {}, Fci::WithoutDfName, selectNext, {},
         {"No ADF", "MDTP-3", "K2.4-3", "K2.4-4", "K2.5", "K2.5-13", "K2.6", "K21.1"}},
        {"an FCI without its DF name, second tap", {}, secondTap, {}, Fci::WithoutDfName, endApplication, {},
         {"MDTP-3", "K2.4-3", "K2.4-4", "K2.5-13", "K2.6", "K21.11"}},
        // BF76 already holds the language when the FCI gives it a second time.
        {"an FCI giving an object twice", {}, {}, {}, Fci::ObjectTwice, selectNext, {},
         {"MDTP-1", "A5", "BFOC", "Tag is present", "MDTP-3", "K2.4-3", "K2.4-4", "K2.5-13", "K2.6", "K21.1"}},
        // Left out of BF76, and the payment goes on.
        {"a payment with another kernel's object", {}, {{0xDF8117, hex("00")}}, {}, Fci::Card, "10F0F0F0A8F0FF00",
         {0xA8, 0xB2, 0xB2, 0xB2, 0xB2, 0xCA, 0xCA, 0xAE, 0xCA, 0xCA}, {"MDTP", "unknown tag", "K2.3-14", "K2.4"},
         {"K2.3-15"}},
        {"a payment with an object only the card gives", {}, {{0x9F26, hex("0102030405060708")}}, {}, Fci::Card,
         "10F0F0F0A8F0FF00", {0xA8, 0xB2, 0xB2, 0xB2, 0xB2, 0xCA, 0xCA, 0xAE, 0xCA, 0xCA},
         {"MDTP", "unknown tag", "K2.3-14", "K2.4"}, {"K2.3-15"}},
        {"a payment from a combination without pre-processing indicators", {}, {}, {}, Fci::Card, selectNext, {},
         {"K2.3-14", "K2.3-15", "K2.6", "K21.1"}, {}, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.useGemalto();
        if (c.random >= 0) h.randomLength = c.random;
        Objects config = kernel_test::withChanges(defaultConfig(), c.config);
        Objects terminal = kernel_test::withChanges(purchase(), c.terminal);
        for (std::uint32_t n : c.left) {
            for (Objects* list : {&config, &terminal}) {
                list->erase(std::remove_if(list->begin(), list->end(),
                                           [n](const std::pair<std::uint32_t, Bytes>& o) { return o.first == n; }),
                            list->end());
            }
        }
        Tag* fci = Tag::Clone(h.fciOfSelectedCard());
        if (c.fci == Fci::WithoutDfName) fci->Remove(tagName(0x84));
        if (c.fci == Fci::ObjectTwice) fci->Find(tagName(0xA5))->Add(Tag::Create(tagName(0xBF0C), hex("5F2D027275")));
        Tag* act = h.act(config, terminal, 0x00, fci);
        if (c.fci == Fci::None) act->Remove(tagName(0xBF35));
        if (!c.indicators) act->Find(tagName(0xBF2E))->Find(tagName(0xFF0F))->Remove(tagName(0xDF14));
        bool foreign = false, qualifiers = false;
        h.gmt.terminalParametersHook = [&](Tag* bf76) {
            foreign = bf76->Find(tagName(0xDF8117)) != nullptr || bf76->Find(tagName(0x9F26)) != nullptr;
            qualifiers = bf76->Find(tagName(0xDF810A)) != nullptr;
        };
        kernel_test::DebugCapture capture;
        h.start(act);
        h.run();
        const std::vector<std::string> lines = kernel_test::writtenLines(capture.text());
        ASSERT_EQ(h.outs.size(), 1u);
        EXPECT_EQ(hexOf(h.ops()), c.ops);
        EXPECT_EQ(h.instructions(), c.ins);
        EXPECT_EQ(kernel_test::labelsInOrder(lines, c.labels), "");
        for (const std::string& line : c.absent) EXPECT_EQ(countOf(lines, line), 0u) << line;
        EXPECT_FALSE(foreign);
        EXPECT_EQ(qualifiers, c.indicators);
    }
}

// After the last record, the line of a static data tag list of 82 whether
// or not the AIP is there to add (the card answers the last READ RECORD
// once it is gone).
TEST(GemaltoDebugOutput, TheTagListLineWhetherOrNotTheAipIsThere) {
    for (bool aip : {true, false}) {
        SCOPED_TRACE(aip ? "with the AIP" : "without it");
        Harness h;
        h.useGemalto();
        Bytes last;
        h.hold = [&last](const Bytes& c) {
            if (c[1] != 0xB2 || c[2] != 0x03 || c[3] != 0x14) return false;
            last = c;
            return true;
        };
        std::vector<std::string> lines;
        int waiting = 0;
        {
            kernel_test::DebugCapture capture;
            h.pay();
            waiting = h.state;
            if (!aip) h.database.Remove(tag_index::gmt::T_82);
            if (!last.empty()) h.post(Tag::Create(tagname::RA, h.card->apdu(last), true));
            h.run();
            lines = kernel_test::writtenLines(capture.text());
        }
        EXPECT_EQ(waiting, Gemalto::WAIT_READ_RECORD);
        const Labels labels = aip ? Labels{"K8.4-22", "K8.4-23", "K8.4-24", "K8.4-25"} : Labels{"K8.4-22", "K8.4-23", "K8.4-25"};
        EXPECT_EQ(kernel_test::labelsInOrder(lines, labels), "");
        EXPECT_EQ(countOf(lines, "K8.4-24"), aip ? 1u : 0u);
    }
}
