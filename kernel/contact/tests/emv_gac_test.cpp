// Terminal action analysis as a table, the GENERATE AC answers the kernel
// accepts or refuses, and the first cryptogram decision.
#include <gtest/gtest.h>

#include "debug_capture.h"
#include "emv_harness.h"

using namespace emv_test;

namespace {

// A kernel waiting for the language, with TVR and the action codes set;
// action analysis is then called directly and the GENERATE AC held.
struct Analysis {
    Analysis() {
        h.mainProcess = nullptr;
        h.hold = [](const Bytes&) { return true; };
        h.startWithCard(contactProfile());
        h.run();
        set(0x8C, "9F02069F0306 9F3704");
    }
    void set(std::uint32_t name, const char* value) { h.database.SetTag(Tag::Create(tagName(name), hex(value), true)); }
    std::string p1() {
        for (const Bytes& c : h.commands)
            if (c[1] == 0xAE) return hexOf(Bytes{c[2]});
        return "";
    }
    KernelHarness h;
};

TEST(EmvActionAnalysis, ChoosesTheCryptogram) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::uint32_t, const char*>> objects;
        bool cda;
        const char* p1;
        const char* arc;  // 8A afterwards, or "" for none
    } cases[] = {
        {"refund: AAC whatever the codes", {{0x9C, "20"}}, true, "00", "5A31"},
        {"nothing set, online capable: TC", {}, false, "40", "5931"},
        {"nothing set, with CDA", {}, true, "50", "5931"},
        {"online code hit", {{0x95, "0000008000"}, {0x9F0F, "0000008000"}}, false, "80", ""},
        {"online code hit, with CDA", {{0x95, "0000008000"}, {0x9F0F, "0000008000"}}, true, "90", ""},
        {"a TVR bit, no issuer online code", {{0x95, "0000001000"}}, false, "80", ""},
        {"a TVR bit the online codes ignore", {{0x95, "0000001000"}, {0x9F0F, "0000008000"}}, false, "40", "5931"},
        {"denial code hit", {{0x95, "0000008000"}, {0x9F0E, "0000008000"}}, false, "00", "5A31"},
        {"terminal denial code hit", {{0x95, "8000000000"}, {0xDF8121, "8000000000"}}, false, "00", "5A31"},
        {"online-only terminal", {{0x9F35, "14"}}, false, "80", ""},
        {"online-only terminal, denial code hit", {{0x9F35, "14"}, {0x95, "0000008000"}, {0x9F0E, "0000008000"}},
         false, "00", "5A31"},
        {"offline-only terminal, a TVR bit", {{0x9F35, "23"}, {0x95, "0000001000"}}, false, "00", "5A31"},
        {"offline-only terminal, default code missed",
         {{0x9F35, "23"}, {0x95, "0000001000"}, {0x9F0D, "0000008000"}}, false, "40", "5931"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Analysis a;
        for (const auto& o : c.objects) a.set(o.first, o.second);
        a.h.emv.m_cdaPending = c.cda;
        a.h.emv.ct_terminal_action_analysis();
        a.h.run();
        EXPECT_EQ(a.p1(), c.p1);
        EXPECT_EQ(hexOf(a.h.dbValue(0x8A)), c.arc);
        EXPECT_EQ(a.h.state, Emv::WAIT_GAC1);
    }
}

// The default TDOL is noted in the TVR before the action codes are weighed,
// and again when it gives the TC hash value, on a refund too.
TEST(EmvActionAnalysis, TheDefaultTdolIsNotedInTheTvr) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::uint32_t, const char*>> objects;
        const char* tvr5;
    } cases[] = {
        {"no TC hash asked", {{0xDF72, "9F0206"}}, "80"},
        {"a refund asking for the TC hash", {{0xDF72, "9F0206"}, {0x9C, "20"}, {0x8C, "9814 9F3704"}}, "80"},
        {"the card's own TDOL", {{0xDF72, "9F0206"}, {0x97, "9F0206"}, {0x8C, "9814 9F3704"}}, "00"},
        {"no default TDOL", {{0x8C, "9814 9F3704"}}, "00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Analysis a;
        for (const auto& o : c.objects) a.set(o.first, o.second);
        a.h.emv.ct_terminal_action_analysis();
        EXPECT_EQ(hexOf(a.h.tvr()).substr(8, 2), c.tvr5);
    }
}

TEST(EmvActionAnalysis, TheTcHashComesFromTheDefaultTdol) {
    Analysis a;
    a.set(0x8C, "9814 9F3704");
    a.set(0xDF72, "9F0206");
    a.h.emv.ct_terminal_action_analysis();
    a.h.run();
    // SHA-1 of the amount 10.00 as the default TDOL names it.
    EXPECT_EQ(hexOf(a.h.dbValue(0x98)), hexOf(cardsim::sha1(hex("000000001000"))));
    EXPECT_EQ(hexOf(a.h.tvr()).substr(8, 2), "80");  // default TDOL used
    ASSERT_FALSE(a.h.commands.empty());
    EXPECT_EQ(a.h.commands.back().at(4), 24);  // CDOL1 data: 20 + 4 bytes
}

// An answer the kernel cannot read ends the transaction; when it was to
// carry the combined signature, CDA counts as failed and performed.
TEST(EmvFirstGenerateAc, AnUnreadableAnswerToASignedRequestFailsCda) {
    struct Case {
        const char* what;
        bool cda;
        const char* answer;
        const char* tvr1;
        const char* tsi1;
    } cases[] = {
        {"empty, CDA asked", true, "9000", "04", "80"},
        {"another first byte, CDA asked", true, "5A0100 9000", "04", "80"},
        {"format 2 it cannot parse, CDA asked", true, "7703 9F2701 9000", "04", "80"},
        {"empty, no CDA asked", false, "9000", "00", "00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Analysis a;
        a.h.emv.m_cdaPending = c.cda;
        a.h.emv.ct_terminal_action_analysis();
        a.h.run();
        ASSERT_EQ(a.h.state, Emv::WAIT_GAC1);
        a.h.post(Tag::Create(tagname::RA, hex(c.answer), true));
        a.h.run();
        EXPECT_EQ(hexOf(a.h.tvr()).substr(0, 2), c.tvr1);
        EXPECT_EQ(hexOf(a.h.tsi()).substr(0, 2), c.tsi1);
        EXPECT_EQ(hexOf(a.h.outcomeParameters()).substr(0, 2), "40");  // END APPLICATION
    }
}

// Asked for with the combined signature, an AAC is checked like any other
// answer: one without a signature fails CDA, which counts as performed,
// and is declined at once, an advice asked for or not.
TEST(EmvFirstGenerateAc, AnAacToASignedRequestIsCheckedForItsSignature) {
    for (const char* cid : {"00", "08"}) {
        SCOPED_TRACE(cid);
        Analysis a;
        a.h.emv.m_cdaPending = true;
        a.h.emv.ct_terminal_action_analysis();
        a.h.run();
        ASSERT_EQ(a.p1(), "50");
        ASSERT_EQ(hexOf(a.h.tsi()).substr(0, 2), "00");
        const std::size_t outs = a.h.outs.size();
        a.h.post(Tag::Create(tagname::RA, hex(std::string("7714 9F2701") + cid + "9F36020006 9F26081122334455667788 9000"),
                             true));
        a.h.run();
        EXPECT_EQ(hexOf(a.h.tvr()).substr(0, 2), "04");
        EXPECT_EQ(hexOf(a.h.tsi()).substr(0, 2), "A0");  // offline data authentication and card risk management performed
        ASSERT_EQ(a.h.outs.size(), outs + 1) << "an outcome, not an advice waiting for the terminal";
        EXPECT_EQ(a.h.status(), 2);
        EXPECT_EQ(a.h.state, 0);
    }
}

// The first GENERATE AC answered with given bytes, CDA not asked: an ARQC
// asked for, with p1 00 an AAC (the transaction a refund), with p1 40 a TC
// (the card's online code hits nothing).
struct FirstAnswer {
    explicit FirstAnswer(const char* answer, const char* p1 = "80") {
        h.answer = [answer](const Bytes& c) {
            CardAnswer a;
            if (c[1] == 0xAE) a.rapdu = hex(answer);
            return a;
        };
        h.hostAnswer = "none";
        h.hold = [p1](const Bytes& c) { return c[1] == 0xAE && c[2] != hex(p1).at(0); };
        std::vector<std::pair<std::uint32_t, Bytes>> data = purchase();
        if (hex(p1).at(0) == 0x00) kernel_test::setObject(data, 0x9C, hex("20"));
        std::vector<std::pair<std::string, std::string>> card{{"\"aip\": \"3D00\"", "\"aip\": \"1C00\""}};  // no ODA
        if (hex(p1).at(0) == 0x40) card.emplace_back("\"9F0F\": \"B070848000\"", "\"9F0F\": \"0000000000\"");
        h.startWithCard(contactProfile(card),
                        {{0x9F33, hex("E008C8")}, {0x9F1B, hex("00000001")}},   // over the floor limit: online
                        data);
        h.run();
    }
    int firstStatus() {
        for (Tag* o : h.outs) {
            Tag* ops = o->Find(tagName(0xDF8129));
            if (ops != nullptr) return ops->value.at(0) >> 4;
        }
        return -1;
    }
    KernelHarness h;
};

TEST(EmvFirstGenerateAc, AcceptsOrRefusesTheAnswer) {
    struct Case {
        const char* what;
        std::string answer;
        int status;  // of the first outcome: 3 online request, 4 end application
        const char* refusal = nullptr;  // the line of the parser's refusal
        const char* p1 = "80";          // what the GENERATE AC asks for
    } cases[] = {
        {"format 2", "7714 9F270180 9F36020006 9F26081122334455667788 9000", 3},
        {"format 2 with fill bytes after it", "7714 9F270180 9F36020006 9F26081122334455667788 00FF 9000", 3},
        {"format 2 with a second object", "7714 9F270180 9F36020006 9F26081122334455667788 9F1000 9000", 4},
        {"format 2 with a broken object after it", "7714 9F270180 9F36020006 9F26081122334455667788 9F1005AA 9000", 4},
        {"format 2 without the cryptogram", "7709 9F270180 9F36020006 9000", 4},
        {"format 2 repeating the ATC", "7719 9F270180 9F36020006 9F36020006 9F26081122334455667788 9000", 3},
        {"format 2 repeating the CID", "7718 9F270180 9F270180 9F36020006 9F26081122334455667788 9000", 4,
         "Duplicate tag"},
        {"format 1, 11 bytes", "800B 80 0006 1122334455667788 9000", 3},
        {"format 1, 10 bytes", "800A 80 0006 11223344556677 9000", 4},
        {"format 1, 43 bytes", "802B 80 0006 1122334455667788" + std::string(64, '0') + "9000", 3},
        {"format 1, 44 bytes",
         "802C 80 0006 1122334455667788" + std::string(66, '0') + "9000", 4},
        {"a TC for an ARQC request", "800B 40 0006 1122334455667788 9000", 4},
        {"an ARQC for an AAC request", "800B 80 0006 1122334455667788 9000", 4, nullptr, "00"},
        {"a TC for an AAC request", "800B 40 0006 1122334455667788 9000", 4, nullptr, "00"},
        // Taken: the refund goes online, and without the host's answer it is declined.
        {"an AAC for an AAC request", "800B 00 0006 1122334455667788 9000", 2, nullptr, "00"},
        {"an ARQC for a TC request", "800B 80 0006 1122334455667788 9000", 3, nullptr, "40"},
        {"a TC for a TC request", "800B 40 0006 1122334455667788 9000", 1, nullptr, "40"},
        {"reserved cryptogram type", "800B C0 0006 1122334455667788 9000", 4},
        {"service not allowed", "800B 01 0006 1122334455667788 9000", 4},
        {"card refuses", "6985", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kernel_test::DebugCapture capture;
        FirstAnswer f(c.answer.c_str(), c.p1);
        EXPECT_EQ(f.firstStatus(), c.status);
        const std::string text = capture.text();
        if (c.refusal != nullptr) {
            EXPECT_EQ(kernel_test::labelsOutOfOrder(text, {c.refusal, "GAC response parsing error"}), "");
        }
        EXPECT_EQ(text.find("Tag already exits"), std::string::npos);
    }
}

// The parser of a format 2 answer called on its own, as the terminal's
// tools call it: it keeps what the signature covers anew on every call and
// stores what it accepted.
TEST(EmvFirstGenerateAc, TheAnswerParserStoresAndKeepsOneAnswer) {
    Analysis a;
    Emv& emv = a.h.emv;
    const Bytes atcOnly = hex("7705 9F36020006");
    std::list<Tag*> accepted;
    // The ATC alone: parsed, but the mandatory objects are missing.
    EXPECT_EQ(emv.ct_parse_and_store_genac_card_response(atcOnly.data(), std::uint32_t(atcOnly.size()), "", accepted),
              0);
    EXPECT_EQ(emv.ct_parse_and_store_genac_card_response(atcOnly.data(), std::uint32_t(atcOnly.size()), "", accepted),
              0);
    EXPECT_EQ(hexOf(emv.lists[Emv::GAC_RESPONSE]), "9F36020006");
    EXPECT_EQ(accepted.size(), 1u);

    const Bytes full = hex("7714 9F270180 9F36020007 9F26081122334455667788");
    EXPECT_EQ(emv.ct_parse_and_store_genac_card_response(full.data(), std::uint32_t(full.size()), "", accepted), 1);
    EXPECT_EQ(hexOf(emv.lists[Emv::GAC_RESPONSE]), "9F2701809F360200079F26081122334455667788");
    EXPECT_EQ(hexOf(a.h.dbValue(0x9F27)), "80");
    EXPECT_EQ(hexOf(a.h.dbValue(0x9F36)), "0007");
    EXPECT_EQ(hexOf(a.h.dbValue(0x9F26)), "1122334455667788");
}

// What the combined signature covers is the answer's primitive objects in
// its order: a template among them is no part of it.
TEST(EmvFirstGenerateAc, TheSignedAnswerDataHoldPrimitiveObjectsOnly) {
    Analysis a;
    const Bytes answer = hex("771A 9F270180 E104DF0101AA 9F36020007 9F26081122334455667788");
    std::list<Tag*> accepted;
    EXPECT_EQ(a.h.emv.ct_parse_and_store_genac_card_response(answer.data(), std::uint32_t(answer.size()), "", accepted),
              1);
    EXPECT_EQ(hexOf(a.h.emv.lists[Emv::GAC_RESPONSE]), "9F2701809F360200079F26081122334455667788");
}

// The objects an answer must hold follow the cryptogram it gives and
// whether the combined signature was asked for; an object the database
// already holds refuses the answer before anything of it is stored.
TEST(EmvFirstGenerateAc, TheAnswerMustHoldWhatItsCryptogramNeeds) {
    struct Case {
        const char* what;
        std::uint8_t rcp;
        const char* body;            // of template 77
        int result;
        const char* held = nullptr;  // 9F26 already in the database
        const char* atc = "0007";    // 9F36 stored
    } cases[] = {
        {"TC, CDA asked, signed", 0x50, "9F270140 9F36020007 9F4B03AABBCC", 1},
        {"TC, CDA asked, signed, no ATC", 0x50, "9F270140 9F4B03AABBCC", 0, nullptr, ""},
        {"AAC, CDA not asked, no ATC", 0x40, "9F270100 9F26081122334455667788", 0, nullptr, ""},
        {"TC, CDA asked, a cryptogram but no signature", 0x50, "9F270140 9F36020007 9F26081122334455667788", 0},
        {"ARQC, CDA asked, no signature", 0x90, "9F270180 9F36020007 9F26081122334455667788", 0},
        {"AAC, CDA asked, a cryptogram", 0x50, "9F270100 9F36020007 9F26081122334455667788", 1},
        {"AAC, CDA asked, a signature but no cryptogram", 0x50, "9F270100 9F36020007 9F4B03AABBCC", 0},
        {"TC, CDA not asked, a cryptogram", 0x40, "9F270140 9F36020007 9F26081122334455667788", 1},
        {"a cryptogram left from an earlier answer", 0x40, "9F270140 9F36020007 9F26081122334455667788", 0,
         "8877665544332211"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Analysis a;
        if (c.held != nullptr) a.set(0x9F26, c.held);
        a.h.emv.m_rcp = c.rcp;
        const Bytes body = hex(c.body);
        Bytes answer{0x77, std::uint8_t(body.size())};
        answer.insert(answer.end(), body.begin(), body.end());
        std::list<Tag*> accepted;
        EXPECT_EQ(a.h.emv.ct_parse_and_store_genac_card_response(answer.data(), std::uint32_t(answer.size()), "",
                                                                 accepted),
                  c.result);
        // A refused walk stores nothing; a missing object leaves what was taken.
        EXPECT_EQ(hexOf(a.h.dbValue(0x9F36)), c.held != nullptr ? "" : c.atc);
    }
}

// Format 1: the value is split, and an eleven-byte one still gives 9F10.
TEST(EmvFirstGenerateAc, AFormat1AnswerIsSplitIntoItsObjects) {
    struct Case {
        const char* answer;
        const char* iad;
    } cases[] = {{"800B 80 0006 1122334455667788 9000", ""}, {"800D 80 0006 1122334455667788 AABB 9000", "AABB"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        FirstAnswer f(c.answer);
        EXPECT_EQ(f.firstStatus(), 3);
        EXPECT_EQ(hexOf(f.h.dbValue(0x9F27)), "80");
        EXPECT_EQ(hexOf(f.h.dbValue(0x9F36)), "0006");
        EXPECT_EQ(hexOf(f.h.dbValue(0x9F26)), "1122334455667788");
        ASSERT_NE(f.h.db(0x9F10), nullptr);
        EXPECT_EQ(hexOf(f.h.dbValue(0x9F10)), c.iad);
    }
}

// The first cryptogram decides: "CDA failed" counts only when the
// signature was asked for, and an ARQC whose signature failed asks for an
// AAC at once, with no outcome.
TEST(EmvFirstGenerateAc, TheFirstCryptogramDecides) {
    struct Case {
        const char* what;
        const char* cid;
        const char* tvr;
        std::uint8_t rcp;
        int status;       // of the outcome, -1 for none
        const char* arc;  // 8A afterwards
        const char* p1;   // of a GENERATE AC sent, "" for none
    } cases[] = {
        {"TC", "40", "0000000000", 0x40, 1, "5931", ""},
        {"TC, CDA failed", "40", "0400000000", 0x50, 2, "5A31", ""},
        {"TC, the CDA bit without CDA asked", "40", "0400000000", 0x40, 1, "5931", ""},
        {"ARQC", "80", "0000000000", 0x80, 3, "", ""},
        {"ARQC, CDA failed", "80", "0400000000", 0x90, -1, "5A31", "00"},
        {"AAC", "00", "0000000000", 0x00, 2, "5A31", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Analysis a;
        a.set(0x9F27, c.cid);
        a.set(0x95, c.tvr);
        a.h.emv.m_rcp = c.rcp;
        const std::size_t outs = a.h.outs.size();
        a.h.emv.ProcessGenAC1();
        a.h.run();
        EXPECT_EQ(a.h.outs.size() == outs ? -1 : a.h.status(), c.status);
        EXPECT_EQ(hexOf(a.h.dbValue(0x8A)), c.arc);
        EXPECT_EQ(a.p1(), c.p1);
    }
}

TEST(EmvFirstGenerateAc, ServiceNotAllowedShowsNotAccepted) {
    FirstAnswer f("800B 01 0006 1122334455667788 9000");
    ASSERT_FALSE(f.h.outs.empty());
    EXPECT_EQ(hexOf(f.h.outs.front()->Find(tagName(0xDF8116))->value).substr(0, 2), "0C");
    EXPECT_EQ(f.h.outs.front()->Find(tagName(0xFF8106)), nullptr);
}

TEST(EmvFirstGenerateAc, AnOnlineRequestCarriesTheDataRecord) {
    FirstAnswer f("800B 80 0006 1122334455667788 9000");
    ASSERT_FALSE(f.h.outs.empty());
    Tag* out = f.h.outs.front();
    EXPECT_EQ(hexOf(out->Find(tagName(0xDF8129))->value), "30F0F0F0A0F0FF00");
    EXPECT_EQ(hexOf(out->Find(tagName(0xDF8116))->value).substr(0, 4), "1B04");
    // The database keeps its own message: the online request's is a copy.
    EXPECT_NE(hexOf(f.h.database.Get(kernel_common::kSlotDF8116)->value).substr(0, 2), "1B");
    Tag* record = out->Find(tagName(0xFF8105));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(hexOf(record->Find(tagName(0x9F26))->value), "1122334455667788");
    EXPECT_EQ(hexOf(record->Find(tagName(0x9F03))->value), "000000000000");
    EXPECT_EQ(hexOf(record->Find(tagName(0x9F39))->value), "05");
    EXPECT_EQ(f.h.db(0x9F39), nullptr);
    EXPECT_EQ(hexOf(out->Find(tagName(0xFF8106))->Find(tagName(0xD1))->value), "00");

    // Without an amount other: the record's zeros are the database's too.
    if (Tag* t = f.h.db(0x9F03)) f.h.database.Remove(t->info->index);
    Tag* again = f.h.emv.ct_create_emv_data_record();
    EXPECT_EQ(hexOf(f.h.dbValue(0x9F03)), "000000000000");
    Tag* zeros = again->Find(tagName(0x9F03));
    ASSERT_NE(zeros, nullptr);
    EXPECT_EQ(hexOf(zeros->value), "000000000000");
}

// The terminal's answer to the advice goes on to the decision when it holds
// 8A; without 8A the transaction ends. The combined signature was asked
// for: an AAC the card signed goes on to the advice, one without a good
// signature fails CDA and is declined at once, with no advice.
TEST(EmvFirstGenerateAc, AnAacThatAsksForAnAdviceWaitsForTheTerminal) {
    struct Case {
        const char* options;  // DF43
        bool advice;
        const char* answer = "8A023030";  // the terminal's answer to the advice
        int status = 2;                   // declined
        bool signs = true;                // the card signs its AAC
    } cases[] = {{nullptr, true},
                 {"0000", true},
                 {"0100", false},
                 {nullptr, true, "none", 4},
                 {nullptr, false, "8A023030", 2, false},
                 {"0100", false, "8A023030", 2, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.options != nullptr ? c.options : "none") + " " + c.answer +
                     (c.signs ? ", signed" : ", not signed"));
        KernelHarness h;
        h.adviceAnswer = c.answer;
        int advices = 0;
        auto main = h.mainProcess;
        h.mainProcess = [&](Tag* s) {
            if (s->TagOf(tagName(0xFF68))) ++advices;
            return main(s);
        };
        std::vector<std::pair<std::uint32_t, Bytes>> config{{0x9F33, hex("E008C8")}, {0x9F1B, hex("00004E20")}};
        if (c.options != nullptr) config.emplace_back(0xDF43, hex(c.options));
        const std::string signs = c.signs ? "true" : "false";
        h.startWithCard(contactProfile({{"\"decision\": \"requested\"", "\"decision\": \"aac\""},
                                        {"\"advice\": false", "\"advice\": true, \"signs_aac\": " + signs}}),
                        config);
        h.run();
        ASSERT_EQ(h.commandsWithIns(0xAE), 1);
        EXPECT_EQ(advices, c.advice ? 1 : 0);
        ASSERT_NE(h.finalOut, nullptr);
        EXPECT_EQ(h.finalOut->Find(tagName(0xDF8129))->value.at(0) >> 4, c.status);
        EXPECT_EQ(hexOf(h.tvr()).substr(0, 2), c.signs ? "00" : "04");
        EXPECT_TRUE(h.tsi().at(0) & 0x80);  // offline data authentication performed
    }
}

}  // namespace
