// The Visa kernel's steps with prepared data and scripted card answers: the
// answers to GET PROCESSING OPTIONS, the AFL walk and its static data, the
// data exchange, the path choice and the PAN check, the restrictions and
// cardholder verification, the tracks of the mag-stripe path, the issuer
// update's script results, and signals in each waiting state.
#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "callers_list.h"
#include "debug_capture.h"
#include "kernel_core/tag_index.h"
#include "step_ending.h"
#include "visa_test_data.h"

using namespace visa_test;

namespace {

// A harness whose card takes every command and answers none: the kernel
// waits in the state under test with its start values written.
struct Waiting {
    VisaHarness h;
    explicit Waiting(const Objects& config = shippedKernelConfig(), const Objects& terminal = purchase()) {
        h.useCard("visa_qvsdc.json");
        h.installCardCaKey();
        h.hold = [](const Bytes&) { return true; };
        h.start(h.makeAct(h.fciOfSelectedCard(), config, terminal));
        h.run();
    }
    // Answers the command the kernel waits on.
    void answer(const Bytes& rapdu) {
        h.post(Tag::Create(tagname::RA, rapdu, true));
        h.run();
    }
    void signal(Tag* s) {
        h.post(s);
        h.run();
    }
    Bytes errorIndication() { return h.outDiscretionary(0xDF8115); }
};

TEST(VisaStart, WritesItsDefaultsAndAsksForProcessingOptions) {
    Waiting w;
    EXPECT_EQ(w.h.state, Qvsdc::WAIT_GPO);
    const std::pair<std::uint32_t, const char*> expected[] = {
        {0x9F39, "07"},     {0x95, "0000000000"}, {0xDF811B, "0000"},  {0xDF8130, "0A"},
        {0x9F09, "0001"},   {0xDF32, "01"},       {0xDF8129, "F0F0F0F000F0FF00"},
        {0xDF8115, "000000000000"}, {0x9F06, "A0000000031010"}, {0x4F, "A0000000031010"},
        {0x9F66, "36004000"}, {0x9F37, "11121314"}, {0x9A, "251214"}, {0x9F21, "081320"},
    };
    for (const auto& e : expected) EXPECT_EQ(hexOf(w.h.dbValue(e.first)), e.second) << std::hex << e.first;
    // The language preference of the card stands in the message data.
    EXPECT_EQ(hexOf(w.h.dbValue(0xDF8116)), "FFFF000000" "656E727500000000" + std::string(18, '0'));
    ASSERT_EQ(w.h.commands.size(), 1u);
    EXPECT_EQ(hexOf(w.h.commands[0]),
              "80A8000023832136004000000000000100000000000000064300000000000643251214001112131400");
}

TEST(VisaStart, TransactionTypeAndRandomBytesAreChecked) {
    Waiting cash(shippedKernelConfig(), withChanges(purchase(), {{0x9C, hex("09")}}));
    EXPECT_EQ(cash.h.dbValue(0x9C), hex("00"));
    // The card's PDOL puts 9C after 28 bytes of data: 80 A8 00 00 Lc 83 L, then the data.
    ASSERT_EQ(cash.h.commands.size(), 1u);
    ASSERT_GT(cash.h.commands[0].size(), 7u + 28u);
    EXPECT_EQ(cash.h.commands[0][1], 0xA8);
    EXPECT_EQ(cash.h.commands[0][7 + 28], 0x00) << "the card is told of a purchase";
    VisaHarness h;
    h.randomLength = 3;
    h.useCard("visa_qvsdc.json");
    h.start(h.makeAct(h.fciOfSelectedCard(), shippedKernelConfig(), purchase()));
    h.run();
    EXPECT_EQ(status(h.outValue(0xDF8129)), 4);
    EXPECT_EQ(h.outDiscretionary(0xDF8115).at(1), 0x0F);
    EXPECT_TRUE(h.commands.empty());
}

// Qualifiers by dynamic reader limit (the last matching program id wins),
// by the combination's pre-processing, or SELECT NEXT as soon as a matching
// limit or the combination forbids the application. Each limit whose
// qualifiers are taken is dumped. Qualifiers are what follows the indicator
// byte, none when nothing does; an indicator without its byte ends the
// transaction on the reader's data.
TEST(VisaStart, TerminalQualifiersComeFromTheReaderLimitsOrThePreprocessing) {
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, const char*>> drls;  // 9F5A, DF14
        const char* combinationDf14;
        bool transit;
        const char* ttq;  // nullptr: SELECT NEXT, or the END APPLICATION of l2
        int taken;        // limits dumped as taken
        int l2 = 0;
    } cases[] = {
        {"two matches, the later wins", {{"3106", "0026000000"}, {"310643", "0028000000"}}, nullptr, false, "28000000",
         2},
        {"a match without DF14 does not count", {{"3106", nullptr}}, "0022800000", false, "22800000", 0},
        {"no match: the combination", {{"4106", "0026000000"}}, "0022800000", false, "22800000", 0},
        {"transit ignores the limits", {{"3106", "0026000000"}}, nullptr, true, "36004000", 0},
        {"transit ignores the limits, not the combination", {{"3106", "0026000000"}}, "0022800000", true, "22800000",
         0},
        {"an entry with an empty program ID matches nothing", {{"", "0026000000"}}, "0022800000", false, "22800000", 0},
        {"forbidden by a limit", {{"3106", "0226000000"}}, nullptr, false, nullptr, 0},
        {"forbidden by an earlier limit, allowed by a later one",
         {{"3106", "0226000000"}, {"310643", "0028000000"}}, nullptr, false, nullptr, 0},
        {"allowed by an earlier limit, forbidden by a later one",
         {{"3106", "0026000000"}, {"310643", "0228000000"}}, nullptr, false, nullptr, 1},
        {"forbidden by the combination", {}, "0222800000", false, nullptr, 0},
        {"a limit of the indicator byte alone", {{"3106", "00"}}, nullptr, false, "", 1},
        {"a combination indicator byte alone", {}, "00", false, "", 0},
        {"a limit without its indicator byte", {{"3106", ""}}, nullptr, false, nullptr, 0, 0x0F},
        {"a combination without its indicator byte", {}, "", false, nullptr, 0, 0x0F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VisaHarness h;
        h.useCard("visa_qvsdc.json");
        h.hold = [](const Bytes&) { return true; };
        Objects config = shippedKernelConfig();
        if (c.transit) config = withChanges(config, {{0x8B, hex("0001020001")}});
        Tag* act = h.makeAct(h.fciOfSelectedCard(), config, purchase());
        Tag* ff0f = act->Find(tagName(0xBF2E))->Find(tagName(0xFF0F));
        if (c.combinationDf14 != nullptr) ff0f->Add(Tag::Create(tagName(0xDF14), hex(c.combinationDf14), true));
        if (!c.drls.empty()) {
            Tag* ff37 = ff0f->Add(Tag::Create(tagName(0xFF37), true));
            for (const auto& d : c.drls) {
                Tag* entry = ff37->Add(Tag::Create(tagName(0xFF36), true));
                entry->Add(Tag::Create(tagName(0x9F5A), hex(d.first), true));
                if (d.second != nullptr) entry->Add(Tag::Create(tagName(0xDF14), hex(d.second), true));
            }
        }
        const std::string written = kernel_test::writtenWhile([&] {
            h.start(act);
            h.run();
        });
        int taken = 0;
        for (const std::string& line : kernel_test::writtenLines(written)) taken += line.rfind("EPPI FROM DRL:", 0) == 0;
        EXPECT_EQ(taken, c.taken);
        if (c.l2 != 0) {
            ASSERT_EQ(h.outs.size(), 1u);
            EXPECT_EQ(status(h.outValue(0xDF8129)), 4);
            EXPECT_EQ(h.outDiscretionary(0xDF8115).at(1), c.l2);
            EXPECT_TRUE(h.commands.empty());
        } else if (c.ttq == nullptr) {
            ASSERT_EQ(h.outs.size(), 1u);
            EXPECT_EQ(hexOf(h.outValue(0xDF8129)), "5020F0F800F0FF00");
            EXPECT_NE(h.combination->Find(tagName(0x9F45)), nullptr);
        } else {
            ASSERT_NE(h.db(0x9F66), nullptr);
            EXPECT_EQ(hexOf(h.dbValue(0x9F66)), c.ttq);
            EXPECT_EQ(h.state, Qvsdc::WAIT_GPO);
        }
    }
}

// A refused FCI selects the next application; a card without a PDOL asks
// for nothing GET PROCESSING OPTIONS could carry: END APPLICATION, card
// data missing.
TEST(VisaStart, RefusedFciSelectsTheNextApplication) {
    struct Case {
        const char* fci;
        int status;
    } cases[] = {
        {"", 5},
        {"500456495341", 5},
        {"8407A0000000031010", 5},
        {"8407A00000000310108407A0000000031010A500", 5},
        {"8407A0000000031010 A506500456495341", 4},  // no PDOL
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fci);
        VisaHarness h;
        h.start(h.makeAct(Tag::Create(tagName(0xBF35), hex(c.fci), true), shippedKernelConfig(), purchase()));
        h.run();
        ASSERT_EQ(h.outs.size(), 1u);
        EXPECT_EQ(status(h.outValue(0xDF8129)), c.status);
        EXPECT_TRUE(h.commands.empty());
        if (c.status == 5) {
            EXPECT_NE(h.combination->Find(tagName(0x9F45)), nullptr);
        } else {
            EXPECT_EQ(hexOf(h.outDiscretionary(0xDF8115)).substr(2, 2), "01") << "card data missing";
        }
    }
}

// Issuer scripts of the activation pre-fill the results in their order in
// the host's message.
TEST(VisaStart, ScriptsOfTheActivationPrefillTheirResults) {
    VisaHarness h;
    h.useCard("visa_qvsdc.json");
    h.hold = [](const Bytes&) { return true; };
    Tag* act = h.makeAct(h.fciOfSelectedCard(), shippedKernelConfig(), purchase());
    Tag* bf36 = act->Find(tagName(0xBF36));
    Tag* first = Tag::Create(tagName(0x72), hex("9F180455667788"), true);
    first->order = 1;
    Tag* second = Tag::Create(tagName(0x71), hex("9F1803AABBCC"), true);
    second->order = 2;
    bf36->Add(second);
    bf36->Add(first);
    h.start(act);
    h.run();
    EXPECT_EQ(hexOf(h.dbValue(0x9F5B)), "0055667788" "0000000000");
}

TEST(VisaGpo, AnswersEndOrGoOnAsTheirFormatSays) {
    struct Case {
        const char* what;
        const char* rapdu;
        int status;       // -1: the kernel reads on
        int l2;
        const char* more; // the next command (hex), when reading goes on
        std::uint32_t held = 0;  // an object the database holds before the answer
        bool odaFailed = false;  // fast DDA marked as failed while reading goes on
    } cases[] = {
        {"empty body", "9000", 4, 0x04, nullptr},
        {"format 1", "800620001001010090 00", -1, 0, "00B2011400"},
        {"format 1 of 2 + 3 bytes", "80052000100101" "9000", 4, 0x04, nullptr},
        {"format 1 with a byte after it", "80062000100101000190 00", 4, 0x04, nullptr},
        {"format 1 with an AIP already stored", "800620001001010090 00", 4, 0x04, nullptr, 0x82},
        {"format 1 with an AFL already stored", "800620001001010090 00", 4, 0x04, nullptr, 0x94},
        {"format 2 repeating a data object", "770882022000820220009000", 4, 0x04, nullptr},
        {"format 2 repeating the FCI's 84", "770D82022000" "8407A0000000031010" "9000", 4, 0x04, nullptr},
        {"format 2 without AIP", "7706940410010100" "9000", 4, 0x01, nullptr},
        {"first entry with SFI 31", "770A820220009404F8010100" "9000", 4, 0x06, nullptr},
        {"first entry with SFI 30", "770A820220009404F0010100" "9000", -1, 0, "00B201F400"},
        {"first entry with record 0", "770A82022000940410000100" "9000", 4, 0x06, nullptr},
        {"AFL of 5 bytes", "770B8202200094051001010000" "9000", 4, 0x06, nullptr},
        {"another template", "7004820220009000", 4, 0x04, nullptr},
        {"first entry counting more records than it names", "770A82022000940410010102" "9000", -1, 0, "00B2011400", 0,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Waiting w;
        if (c.held == 0x82) w.h.database.SetTag(Tag::Create(tagName(0x82), hex("2000"), true));
        if (c.held == 0x94) w.h.database.SetTag(Tag::Create(tagName(0x94), hex("10010100"), true));
        w.answer(hex(c.rapdu));
        if (c.status < 0) {
            EXPECT_EQ(w.h.state, Qvsdc::WAIT_RECORD);
            EXPECT_EQ(hexOf(w.h.commands.back()), c.more);
            EXPECT_EQ(w.h.qvsdc.m_oda_failed, c.odaFailed ? 1 : 0);
            continue;
        }
        ASSERT_EQ(w.h.outs.size(), 1u);
        EXPECT_EQ(status(w.h.outValue(0xDF8129)), c.status);
        EXPECT_EQ(w.errorIndication().at(1), c.l2);
    }
}

// The parser every card answer goes through takes the response APDU with
// its status words, as the contact kernel's does; a refused answer stores
// nothing.
TEST(VisaGpo, CardResponsesAreParsedWithTheirStatusWords) {
    struct Case {
        const char* what;
        const char* response;
        bool stored;
    } cases[] = {
        {"a template and the status words", "77059F36020001" "9000", true},
        {"the status words missing", "77059F36020001", false},
        {"the status words alone", "9000", false},
        {"one byte", "90", false},
        {"a data object repeated", "770D9F2701809F360200019F270180" "9000", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Waiting w;
        EXPECT_EQ(w.h.qvsdc.parseAndStoreCardResponse(hex(c.response)), c.stored);
        EXPECT_EQ(w.h.dbValue(0x9F36), c.stored ? hex("0001") : Bytes{});
        EXPECT_FALSE(w.h.db(0x9F27)) << "nothing of a refused answer";
    }
}

// The exported parsers compare the answer with the accepted list their
// caller hands in, and keep it.
TEST(VisaGpo, ResponseParsersCompareWithTheCallersList) {
    VisaHarness h;
    kernel_test::expectCallersList(
        [&h](const Bytes& answer, std::list<Tag*>& accepted) {
            return h.qvsdc.parseCardResponseTags(answer.data() + 2, std::uint32_t(answer.size() - 2), accepted);
        },
        kernel_test::CallersList::Compared);
    kernel_test::expectCallersList(
        [&h](const Bytes& answer, std::list<Tag*>& accepted) {
            return h.qvsdc.parseCardResponseHelper(answer.data(), std::uint32_t(answer.size()), accepted);
        },
        kernel_test::CallersList::Compared);
}

TEST(VisaGpo, StatusWordsChooseTheirOutcome) {
    struct Case {
        const char* sw;
        const char* ttq;
        const char* ops;
        const char* ui;  // first five bytes of DF8116; nullptr: not in the outcome
        int msgOnError;
    } cases[] = {
        {"6984", "36004000", "60F0F0F09010FF00", "1D05000000", 0x1C},
        {"6984", "26004000", "40F0F0F090F0FF00", "1C05000000", 0x1C},
        {"6A81", "36004000", "40F0F0F090F0FF00", "1C05000000", 0x1C},
        {"6985", "36004000", "5020F0F010F0FF00", nullptr, 0x00},
        {"6986", "36004000", "7010F0F050F00D00", "200500000D", 0x00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sw) + " " + c.ttq);
        Waiting w(withChanges(shippedKernelConfig(), {{0x9F66, hex(c.ttq)}}));
        w.answer(hex(c.sw));
        ASSERT_EQ(w.h.outs.size(), 1u);
        EXPECT_EQ(hexOf(w.h.outValue(0xDF8129)), c.ops);
        const Bytes ui = w.h.outValue(0xDF8116);
        if (c.ui == nullptr) EXPECT_TRUE(ui.empty());
        else EXPECT_EQ(hexOf(Bytes(ui.begin(), ui.begin() + 5)), c.ui);
        const Bytes ei = w.errorIndication();
        ASSERT_EQ(ei.size(), 6u);
        EXPECT_EQ(hexOf(Bytes(ei.begin() + 1, ei.begin() + 5)), std::string("03") + "00" + c.sw);
        EXPECT_EQ(ei[5], c.msgOnError);
        EXPECT_EQ(w.h.combination->Find(tagName(0x9F45)) != nullptr, std::string(c.sw) == "6985");
    }
}

// Records named for authentication go into the static data: the value of
// 70 for SFI 1 to 10, the whole record for SFI 11 and above.
TEST(VisaRecords, AflWalkCollectsTheStaticData) {
    Waiting w;
    w.answer(hex("770E820220009408" "08010302" "58010101" "9000"));
    const Bytes rec1 = hex("70055F280206439000"), rec2 = hex("70059F0702FF009000"), rec3 = hex("70045F3401019000");
    const Bytes sfi11 = hex("7004DF01010A9000");
    for (const Bytes& r : {rec1, rec2, rec3}) w.answer(r);
    EXPECT_EQ(hexOf(w.h.commands.back()), "00B2015C00");
    w.answer(sfi11);
    EXPECT_EQ(hexOf(w.h.qvsdc.lists[Qvsdc::STATIC_DATA]), "5F280206439F0702FF00" "7004DF01010A");
    EXPECT_EQ(w.h.dbValue(0x5F34), hex("01")) << "records of SFI 1 to 10 are stored";
    EXPECT_EQ(w.h.outs.size(), 1u) << "the path choice ends the transaction";
}

TEST(VisaRecords, BadRecordsAndEntriesEndTheTransaction) {
    struct Case {
        const char* what;
        const char* gpo;
        const char* record;
        int l2;
    } cases[] = {
        {"status words", "770A82022000940410010100" "9000", "6A83", 0x03},
        {"not a 70 template", "770A82022000940410010100" "9000", "77035F340101" "9000", 0x04},
        {"not a 70 template, SFI 10", "770A82022000940450010100" "9000", "77035F340101" "9000", 0x04},
        {"a data object twice", "770A82022000940410010100" "9000", "70085F3401015F340101" "9000", 0x04},
        {"a bad next entry", "770E8202200094081001010000010100" "9000", "70045F340101" "9000", 0x06},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Waiting w;
        w.answer(hex(c.gpo));
        w.answer(hex(c.record));
        ASSERT_EQ(w.h.outs.size(), 1u);
        EXPECT_EQ(status(w.h.outValue(0xDF8129)), 4);
        EXPECT_EQ(w.errorIndication().at(1), c.l2);
        const Bytes ei = w.errorIndication();
        if (c.l2 == 0x03) {
            EXPECT_EQ(hexOf(Bytes(ei.begin() + 3, ei.begin() + 5)), "6A83");
        }
    }
}

// The terminal asks for 5A, which the card sends only in 57: the PAN is
// derived for it; its DET cannot change card data.
TEST(VisaRecords, DataExchangeSendsADerivedPanAndTakesOnlyTerminalData) {
    Waiting w(withChanges(shippedKernelConfig(), {{0xDF811E, hex("5A9F02")}}));
    w.h.terminal = [](Tag*) {
        Tag* det = Tag::Create(tagname::DET, true);
        det->Add(Tag::Create(tagName(0x9F26), hex("0102030405060708"), true));
        det->Add(Tag::Create(tagName(0x9F1A), hex("0840"), true));
        det->Add(Tag::Create(tagName(0x5F2A), hex("097800"), true));  // one byte too long
        return det;
    };
    w.answer(hex("771082022000" "570A476173900101001D2712" "9000"));
    ASSERT_EQ(w.h.deks.size(), 1u);
    Tag* toSend = w.h.deks[0]->Find(tagName(0xFF8104));
    ASSERT_NE(toSend, nullptr);
    EXPECT_EQ(hexOf(toSend->value), "5A08476173900101001F" "9F0206000000000100");
    EXPECT_FALSE(w.h.db(0x5A)) << "the derived PAN is not stored";
    EXPECT_EQ(w.h.dbValue(0x9F1A), hex("0840"));
    EXPECT_NE(w.h.dbValue(0x9F26), hex("0102030405060708"));
    EXPECT_NE(w.h.dbValue(0x5F2A), hex("097800"));
    EXPECT_EQ(w.h.outs.size(), 1u);
}

// The PAN derived from 57 for a terminal that asks for 5A alone: whatever
// 57 holds before its separator, none of it when it starts with the
// separator or is empty; a PAN the 10 bytes of 5A cannot hold is not sent.
TEST(VisaRecords, DataExchangeDerivesThePanFromTrack2) {
    struct Case {
        const char* what;
        const char* track2;  // 57 in the answer to GET PROCESSING OPTIONS
        const char* sent;    // FF8104 of the DEK; nullptr: no DEK
    } cases[] = {
        {"an odd number of digits", "570A476173900101001D2712", "5A08476173900101001F"},
        {"an even number of digits", "570A4761739001010010D271", "5A084761739001010010"},
        {"no digits before the separator", "5702D251", "5A00"},
        {"an empty track 2", "5700", "5A00"},
        {"as many digits as 5A holds", "570B12345678901234567890D2", "5A0A12345678901234567890"},
        {"more digits than 5A holds", "570C1234567890123456789012D2", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Waiting w(withChanges(shippedKernelConfig(), {{0xDF811E, hex("5A")}}));
        const std::string objects = std::string("82022000") + c.track2;
        w.answer(hex("77" + hexOf(Bytes{std::uint8_t(objects.size() / 2)}) + objects + "9000"));
        if (c.sent == nullptr) {
            EXPECT_TRUE(w.h.deks.empty());
            EXPECT_EQ(w.h.outs.size(), 1u) << "the path is chosen at once";
            continue;
        }
        ASSERT_EQ(w.h.deks.size(), 1u);
        Tag* toSend = w.h.deks[0]->Find(tagName(0xFF8104));
        ASSERT_NE(toSend, nullptr);
        EXPECT_EQ(hexOf(toSend->value), c.sent);
        EXPECT_FALSE(w.h.db(0x5A)) << "the derived PAN is not stored";
    }
}

// STOP while the kernel waits for the terminal's DET ends the transaction;
// a time-out goes on as an empty DET would: the card-read message, then the
// path (here END APPLICATION for lack of qVSDC data).
TEST(VisaRecords, SignalsWhileWaitingForTheTerminal) {
    struct Case {
        const char* what;
        bool stop;
        const char* ops;
        int errorByte;  // of DF8115
        int error;
        std::size_t messages;
    } cases[] = {
        {"stop", true, "40F0F0F010F0FF00", 2, 0x02, 0},
        {"time-out", false, "40F0F0F090F0FF00", 1, 0x01, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Waiting w(withChanges(shippedKernelConfig(), {{0xDF811E, hex("9F02")}}));
        w.answer(hex("770482022000" "9000"));
        ASSERT_EQ(w.h.state, Qvsdc::WAIT_DET);
        w.signal(Tag::Create(c.stop ? tagname::STOP : tagname::TIMEOUT, true));
        ASSERT_EQ(w.h.outs.size(), 1u);
        EXPECT_EQ(hexOf(w.h.outValue(0xDF8129)), c.ops);
        EXPECT_EQ(w.errorIndication().at(std::size_t(c.errorByte)), c.error);
        EXPECT_EQ(w.h.messages.size(), c.messages);
    }
}

// The AIP joins the static data after the last record when 9F4A lists it
// alone; a tag list of two bytes adds nothing.
TEST(VisaRecords, AipJoinsTheStaticDataOnlyForATagListOf82Alone) {
    struct Case {
        const char* tagList;  // 9F4A in the record
        const char* staticData;
    } cases[] = {
        {"9F4A0182", "5F280206439F4A0182" "2000"},
        {"9F4A02825A", "5F280206439F4A02825A"},
        {"9F4A02829F", "5F280206439F4A02829F"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tagList);
        Waiting w;
        w.answer(hex("770A82022000940408010101" "9000"));
        const std::string body = std::string("5F28020643") + c.tagList;
        w.answer(hex("70" + hexOf(Bytes{std::uint8_t(body.size() / 2)}) + body + "9000"));
        EXPECT_EQ(hexOf(w.h.qvsdc.lists[Qvsdc::STATIC_DATA]), c.staticData);
        EXPECT_EQ(w.h.outs.size(), 1u);
    }
}

// While the last record is being completed (state 6) no signal is taken:
// nothing is sent and the state stays.
TEST(VisaRecords, SignalsWhileCompletingTheRecordsAreIgnored) {
    const std::function<Tag*()> signals[] = {
        [] { return Tag::Create(tagname::RA, hex("70045F3401019000"), true); },
        [] { return Tag::Create(tagname::STOP, true); },
        [] { return Tag::Create(tagname::L1RSP, Bytes{0x01}, true); },
        [] { return Tag::Create(tagname::DET, true); },
    };
    for (const auto& make : signals) {
        Waiting w;
        w.answer(hex("770A82022000940410010100" "9000"));
        const std::size_t commands = w.h.commands.size();
        w.h.state = Qvsdc::READ_COMPLETE;
        Tag* s = make();
        const std::string name = s->GetName();
        SCOPED_TRACE(hexOf(Bytes(name.begin(), name.end())));
        w.signal(s);
        EXPECT_EQ(w.h.state, Qvsdc::READ_COMPLETE);
        EXPECT_TRUE(w.h.outs.empty());
        EXPECT_TRUE(w.h.messages.empty());
        EXPECT_EQ(w.h.commands.size(), commands);
    }
}

// An AFL entry that counts more records for authentication than it names
// is read all the same; only fast DDA is then failed. The first entry is
// checked with the answer, a later one when reading reaches it.
TEST(VisaRecords, EntryCountingMoreRecordsThanItNamesOnlyFailsFastDda) {
    struct Case {
        const char* what;
        const char* gpo;
        std::vector<const char*> records;
        const char* next;  // the READ RECORD then sent
    } cases[] = {
        {"first entry", "770A82022000940410010102" "9000", {}, "00B2011400"},
        {"later entry", "770E820220009408" "10010100" "18010103" "9000", {"70045F3401019000"}, "00B2011C00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Waiting w;
        w.answer(hex(c.gpo));
        for (const char* r : c.records) {
            EXPECT_EQ(w.h.qvsdc.m_oda_failed, 0) << "before the entry comes up";
            w.answer(hex(r));
        }
        EXPECT_EQ(w.h.qvsdc.m_oda_failed, 1);
        EXPECT_EQ(w.h.state, Qvsdc::WAIT_RECORD);
        EXPECT_TRUE(w.h.outs.empty());
        EXPECT_EQ(hexOf(w.h.commands.back()), c.next);
    }
}

// The path: qVSDC or MSD by the terminal's qualifiers, by the AIP when they
// allow both or neither.
TEST(VisaPath, QualifiersAndAipChooseThePath) {
    struct Case {
        const char* ttq;
        const char* aip;
        int path;  // 0: END APPLICATION with L2 01
    } cases[] = {
        {"20000000", "0080", Qvsdc::kPathQvsdc}, {"80000000", "0000", Qvsdc::kPathMsd},
        {"A0000000", "0080", Qvsdc::kPathMsd},   {"A0000000", "0000", Qvsdc::kPathQvsdc},
        {"00000000", "0080", Qvsdc::kPathMsd},   {"00000000", "0000", Qvsdc::kPathQvsdc},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ttq) + " " + c.aip);
        Waiting w(withChanges(shippedKernelConfig(), {{0x9F66, hex(c.ttq)}}));
        w.answer(hex(std::string("77048202") + c.aip + "9000"));
        EXPECT_EQ(w.h.qvsdc.m_path, c.path);
    }
}

// Data the path choice or the qVSDC path needs and does not find: END
// APPLICATION with card data missing.
TEST(VisaPath, MissingDataEndsTheTransaction) {
    struct Case {
        const char* what;
        const char* ttq;
        const char* gpo;
        int removed;  // slot taken out while the terminal is asked; -1: none
    } cases[] = {
        {"no reader qualifiers", "36004000", "770482022000" "9000", tag_index::visa::T_9F66},
        {"no AIP when both paths are allowed", "A0004000", "770482022000" "9000", tag_index::visa::T_82},
        {"no track 2 on the qVSDC path", "36004000",
         "771E" "820220009F260801020304050607089F360200019F100706011203A00000" "9000", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Waiting w(withChanges(shippedKernelConfig(), {{0x9F66, hex(c.ttq)}, {0xDF811E, hex("9F02")}}));
        w.answer(hex(c.gpo));
        ASSERT_EQ(w.h.state, Qvsdc::WAIT_DET);
        if (c.removed >= 0) {
            ASSERT_NE(w.h.database.Get(c.removed), nullptr);
            w.h.database.Remove(c.removed);
        }
        w.signal(Tag::Create(tagname::DET, true));
        ASSERT_EQ(w.h.outs.size(), 1u);
        EXPECT_EQ(status(w.h.outValue(0xDF8129)), 4);
        EXPECT_EQ(w.errorIndication().at(1), 0x01);
    }
}

TEST(VisaPath, PanOfTrack2MustBeThePan) {
    struct Case {
        const char* pan;
        const char* track2;
        bool match;
    } cases[] = {
        {"4761739001010 01F", "4761739001010 01D2712", true},
        {"4761739001010010", "4761739001010010D2712", true},
        {"4761739001010 012", "4761739001010 01D2712", false},  // one digit more, not an F
        {"4761739001010010", "4761739001010010 1D2712", false},
        {"4761739001010011", "4761739001010010D2712", false},
        {"4761739001010010", "47617390010100102712", false},
        {"", "47D2712", false},
        {"", "D2712", false},
        {"4761739001010010", "47617390D2", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.track2);
        std::string pan(c.pan), track2(c.track2);
        pan.erase(std::remove(pan.begin(), pan.end(), ' '), pan.end());
        track2.erase(std::remove(track2.begin(), track2.end(), ' '), track2.end());
        if (track2.size() % 2) track2 += "F";
        Waiting w;
        w.h.database.SetTag(Tag::Create(tagName(0x5A), hex(pan), true));
        const std::string body = "820220009F260801020304050607089F360200019F100706011203A00000" "57" +
                                 hexOf(Bytes{std::uint8_t(track2.size() / 2)}) + track2 + "9F270140";
        w.answer(hex("77" + hexOf(Bytes{std::uint8_t(body.size() / 2)}) + body + "9000"));
        ASSERT_EQ(w.h.outs.size(), 1u);
        const bool mismatch = status(w.h.outValue(0xDF8129)) == 4 && w.errorIndication().at(1) == 0x06;
        EXPECT_EQ(!mismatch, c.match);
    }
}

// The card's cryptogram type, read from the issuer application data when
// 9F27 is absent, sets the reader indicators.
TEST(VisaPath, CryptogramSetsTheReaderIndicators) {
    struct Case {
        const char* cid;  // nullptr: from 9F10 byte 5
        const char* iad;
        const char* type;
        const char* ttq;
        int indicators;
        int outcome;  // status of DF8129: 3 online request, 2 declined offline
        const char* ctq = "2000";
    } cases[] = {
        {"80", "06011203A00000", "00", "36004000", Qvsdc::kOnlineRequested, 3},
        {nullptr, "06011203A00000", "00", "36004000", Qvsdc::kOnlineRequested, 3},  // byte 5 A0: ARQC
        {"00", "06011203000000", "00", "36004000", Qvsdc::kDeclineRequested, 2},
        // A refund is never declined here; the failed authentication (no
        // certificates) then asks for online, as the card's qualifiers say.
        {"00", "06011203000000", "20", "36004000", Qvsdc::kOnlineRequested, 3},
        // Both asked for: the decline wins, no online request goes out.
        {"00", "06011203000000", "00", "36804000", Qvsdc::kDeclineRequested | Qvsdc::kOnlineRequested, 2},
        {"40", "06011203A00000", "00", "36804000", Qvsdc::kOnlineRequested, 3},
        // An ARQC is not authenticated: without certificates it would fail,
        // and these card qualifiers would then decline or switch interface.
        {"80", "06011203A00000", "00", "36004000", Qvsdc::kOnlineRequested, 3, "0000"},
        {"80", "06011203A00000", "00", "36004000", Qvsdc::kOnlineRequested, 3, "1000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cid ? c.cid : "iad") + " " + c.type + " " + c.ttq + " " + c.ctq);
        Waiting w(withChanges(shippedKernelConfig(), {{0x9F66, hex(c.ttq)}}), withChanges(purchase(), {{0x9C, hex(c.type)}}));
        // Neither restrictions nor authentication add to the indicators: no
        // date test for these cryptograms, no certificates to fail, no CTQ.
        w.h.qvsdc.expiryCheckDisabled = 1;
        const std::string cid = c.cid ? std::string("9F2701") + c.cid : "";
        const std::string body = std::string("820220009F2608010203040506070" "89F36020001" "9F1007") + c.iad +
                                 "570A4761739001010010D271" "9F6C02" + c.ctq + cid;
        w.answer(hex("77" + hexOf(Bytes{std::uint8_t(body.size() / 2)}) + body + "9000"));
        EXPECT_EQ(w.h.qvsdc.m_reader_indicators & 0x03, c.indicators & 0x03);
        ASSERT_EQ(w.h.outs.size(), 1u);
        EXPECT_EQ(status(w.h.outValue(0xDF8129)), c.outcome);
    }
}

TEST(VisaPath, ShortIssuerApplicationDataIsBadCardData) {
    Waiting w;
    const std::string body = "820220009F260801020304050607089F360200019F1003060112570A4761739001010010D271";
    w.answer(hex("77" + hexOf(Bytes{std::uint8_t(body.size() / 2)}) + body + "9000"));
    EXPECT_EQ(status(w.h.outValue(0xDF8129)), 4);
    EXPECT_EQ(w.errorIndication().at(1), 0x06);
}

}  // namespace

namespace {

struct VisaStep {
    const char* what;
    std::function<void(Qvsdc&)> call;
};

std::vector<VisaStep> everyVisaStep() {
    const Bytes body = hex("7700");
    std::vector<VisaStep> steps = {
        {"start", [](Qvsdc& q) { q.state_started_k3(Tag::Create(tagname::ACT)); }},
        {"issuer update", [](Qvsdc& q) { q.k3issuer_update_processing(Tag::Create(tagname::ACT)); }},
        {"reset", [](Qvsdc& q) { q.reset(); }},
        {"discretionary data", [](Qvsdc& q) { q.createEmvDiscretionaryData(); }},
        {"FCI", [](Qvsdc& q) { q.parseAndStoreFci(Tag::Create(tagName(0x6F))); }},
        {"card answer",
         [body](Qvsdc& q) {
             std::list<Tag*> out;
             q.parseCardResponseTags(body.data(), std::uint32_t(body.size()), out);
         }},
        {"card answer, one template",
         [body](Qvsdc& q) {
             std::list<Tag*> out;
             q.parseCardResponseHelper(body.data(), std::uint32_t(body.size()), out);
         }},
        {"answer stored", [](Qvsdc& q) { q.parseAndStoreCardResponse(hex("77009000")); }},
        {"reading ends", [](Qvsdc& q) { q.k3read_complete(); }},
        {"terminal data", [](Qvsdc& q) { q.updateWithDetData(Tag::Create(tagname::DET)); }},
        {"reading ends, after the terminal", [](Qvsdc& q) { q.k3read_complete2(); }},
        {"data record", [](Qvsdc& q) { q.CreateEMVDataRecordK3(); }},
        {"restrictions", [](Qvsdc& q) { q.k3processing_restrictions(); }},
        {"cardholder verification", [](Qvsdc& q) { q.k3cardholder_verification(); }},
        {"keys", [](Qvsdc& q) { q.retrieveKeys(); }},
        {"fast DDA",
         [](Qvsdc& q) {
             Bytes dynamic;
             q.fDDA(dynamic);
         }},
        {"offline authentication", [](Qvsdc& q) { q.k3offline_auth(); }},
        {"mag-stripe path", [](Qvsdc& q) { q.k3msd_path(); }},
        {"track 1", [](Qvsdc& q) { q.AssembleTrack1Visa(); }},
        {"track 2", [](Qvsdc& q) { q.AssembleTrack2Visa(); }},
        {"mag-stripe record", [](Qvsdc& q) { q.CreateMSDataRecordK3(); }},
        {"mag-stripe record, CVN 17", [](Qvsdc& q) { q.CreateMSCVN17DataRecordK3(); }},
        {"scripts", [](Qvsdc& q) { q.ProcessIssuerScripts(); }},
        {"issuer update ends", [](Qvsdc& q) { q.k3end_iup(); }},
        {"end with an error", [](Qvsdc& q) { q.k3end_with_error(0x06); }},
        {"end application", [](Qvsdc& q) { q.k3end_application(); }},
        {"decline", [](Qvsdc& q) { q.k3decline_application(); }},
        {"stop", [](Qvsdc& q) { q.k3stop_application(); }},
        {"level 1 error", [](Qvsdc& q) { q.k3lrsp(Tag::CreateL1RSP(0x02)); }},
        {"online", [](Qvsdc& q) { q.k3online_processing(); }},
        {"offline", [](Qvsdc& q) { q.k3offline_completion(); }},
        {"select next", [](Qvsdc& q) { q.k3select_next_application(); }},
        {"another interface", [](Qvsdc& q) { q.k3try_another_interface(0x18, 0x20); }},
    };
    for (int state = Qvsdc::WAIT_ACT; state <= Qvsdc::WAIT_DET; ++state) {
        steps.push_back({"a waiting state, answered",
                         [state](Qvsdc& q) { q.dispatch(state, Tag::Create(tagname::RA, hex("9000"))); }});
        steps.push_back({"a waiting state, card lost", [state](Qvsdc& q) { q.dispatch(state, Tag::CreateL1RSP(0x02)); }});
        steps.push_back({"a waiting state, terminal data", [state](Qvsdc& q) { q.dispatch(state, Tag::Create(tagname::DET)); }});
        steps.push_back({"a waiting state, activation", [state](Qvsdc& q) { q.dispatch(state, Tag::Create(tagname::ACT)); }});
    }
    return steps;
}

}  // namespace

// A host may call any step at any time: before any transaction, and after
// reset; each ends without a transaction's objects.
TEST(VisaStart, EveryStepCalledOutsideATransactionEnds) {
    // One harness at a time: each one empties the tag pool when it goes.
    for (const VisaStep& s : everyVisaStep()) {
        SCOPED_TRACE(std::string("before any transaction: ") + s.what);
        VisaHarness fresh;
        fresh.refuseEveryCommand();
        const kernel_test::StepStart before = kernel_test::stepStart(fresh);
        s.call(fresh.qvsdc);
        fresh.run();
        kernel_test::expectStepEnded(fresh, before, false);
    }
    VisaHarness paid;
    pay(paid, "visa_qvsdc.json");
    ASSERT_NE(status(paid.outValue(0xDF8129)), -1);
    paid.refuseEveryCommand();
    for (const VisaStep& s : everyVisaStep()) {
        SCOPED_TRACE(std::string("after reset: ") + s.what);
        paid.qvsdc.reset();
        paid.state = 0;
        const kernel_test::StepStart before = kernel_test::stepStart(paid);
        s.call(paid.qvsdc);
        paid.run();
        kernel_test::expectStepEnded(paid, before);
    }
}

// A host that calls the step after the records goes on to the steps after
// it, as the kernel itself does, up to the outcome.
TEST(VisaRecords, EachStepCalledDirectlyGoesOnToTheNext) {
    struct Case {
        const char* what;
        std::function<void(Qvsdc&)> step;
    } cases[] = {
        {"reading ends, nothing for the terminal", [](Qvsdc& q) { q.k3read_complete(); }},
        {"reading ends, after the terminal", [](Qvsdc& q) { q.k3read_complete2(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VisaHarness h;
        pay(h, "visa_qvsdc.json");
        const int first = status(h.outValue(0xDF8129));
        ASSERT_NE(first, -1);
        ASSERT_EQ(h.db(0xDF811E), nullptr) << "nothing asked for the terminal";
        const std::size_t outs = h.outs.size();
        h.state = 0;
        c.step(h.qvsdc);
        h.run();
        ASSERT_EQ(h.outs.size(), outs + 1) << "on to the outcome";
        EXPECT_EQ(status(h.outValue(0xDF8129)), first);
    }
}
