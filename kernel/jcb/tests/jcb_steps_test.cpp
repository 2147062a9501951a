// The JCB kernel's steps with scripted card answers: the start, the choice
// of mode and the GET PROCESSING OPTIONS answer, the limits, the answers to
// GENERATE AC that end without a decision, and a failed script command.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <list>
#include <string>

#include "debug_capture.h"
#include "jcb_harness.h"

using namespace jcb_test;

namespace {

TEST(JcbStart, MissingFciPdolOrIssuerDataEndAtOnce) {
    struct Case {
        const char* name;
        std::function<Tag*(Harness&)> act;
        int status;
    } cases[] = {
        {"no FCI", [](Harness& h) { return h.makeAct(nullptr, defaultConfig(), purchase()); }, 5},
        {"an answer code without scripts",
         [](Harness& h) {
             Objects t = purchase();
             setObject(t, 0x8A, hex("3030"));
             return h.act(defaultConfig(), t);
         },
         4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.useJcb();
        h.start(c.act(h));
        h.run();
        ASSERT_EQ(h.outs.size(), 1u);
        EXPECT_EQ(h.status(), c.status);
        EXPECT_TRUE(h.commands.empty());
        EXPECT_EQ(h.ops()[3], 0x3F) << "the CVM byte keeps its start value";
        EXPECT_EQ(h.lastOut()->children.size(), 1u) << "DF8129 only";
    }
}

// The reader's modes against the card's: a PDOL without 9F52 needs legacy
// mode on the reader, a card without EMV mode needs mag-stripe mode.
TEST(JcbStart, ModesTheReaderLacksSelectTheNextApplication) {
    struct Case {
        const char* name;
        Edits edits;
        const char* options;  // DF8103
        int status;
        int gpo;
    } cases[] = {
        {"no 9F52 in the PDOL, no legacy mode", {{"9F52019F0206", "9F0206"}}, "2601", 5, 0},
        {"no EMV mode on the card, no mag-stripe mode", {{"\"aip\": \"3980\"", "\"aip\": \"3900\""}}, "2301", 5, 1},
        {"EMV mode on the card, none on the reader", {}, "2501", 5, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.useJcb(c.edits);
        Objects config = defaultConfig();
        setObject(config, 0xDF8103, hex(c.options));
        h.pay(config);
        EXPECT_EQ(h.status(), c.status);
        EXPECT_EQ(h.count(0xA8), c.gpo);
        EXPECT_EQ(h.count(0xB2), 0);
    }
}

// A card answer is one template with nothing but padding after it; a
// GENERATE AC answer is one TLV, of the template asked for when one is.
TEST(JcbParsers, CardAnswersAreTakenOnlyWhole) {
    struct Case {
        const char* what;
        const char* body;      // without SW1 SW2
        const char* expected;  // template of the GENERATE AC answer; nullptr: a record
        int result;
    } cases[] = {
        {"record with padding", "70065F2403271231" "0000", nullptr, 1},
        {"record and a second template", "70065F2403271231" "7000", nullptr, 0},
        {"record cut short", "70075F2403271231", nullptr, 0},
        {"answer in any template", "77149F2701809F360200059F26081122334455667788", "", 1},
        {"answer in the template asked for", "77149F2701809F360200059F26081122334455667788", "\x77", 1},
        {"answer in another template", "77149F2701809F360200059F26081122334455667788", "\x80", 0},
        {"answer with a byte after it", "77149F2701809F360200059F2608112233445566778801", "", 0},
        {"answer without its cryptogram", "77099F2701809F36020005", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        const Bytes body = hex(c.body);
        std::list<Tag*> out;
        if (c.expected == nullptr) {
            EXPECT_EQ(h.jcb.parseCardResponseHelper(body.data(), int(body.size()), out), c.result);
            EXPECT_EQ(out.size(), std::size_t(c.result));
            EXPECT_TRUE(h.dbValue(0x5F24).empty()) << "the helper stores nothing";
            Bytes response = body;
            response.insert(response.end(), {0x90, 0x00});
            EXPECT_EQ(h.jcb.parseAndStoreCardResponse(response), c.result);
            EXPECT_EQ(h.dbValue(0x5F24).size(), c.result ? 3u : 0u);
        } else {
            EXPECT_EQ(h.jcb.parseAndStoreGenacCardResponse(body.data(), int(body.size()), c.expected, out),
                      c.result);
            if (c.result) {
                EXPECT_EQ(hexOf(h.dbValue(0x9F27)), "80");
            }
        }
    }
}

// A GENERATE AC answer that repeats an object, in itself or from the
// database (the ATC aside), is refused as a duplicate.
TEST(JcbParsers, GenerateAcAnswerRefusesDuplicates) {
    struct Case {
        const char* what;
        const char* body;
        int result;
    } cases[] = {
        {"a cryptogram the database holds", "770F9F2701809F26081122334455667788", 0},
        {"the CID twice", "77089F2701809F270180", 0},
        {"the ATC the database holds", "77099F2701809F36020005", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.database.SetTag(Tag::Create(tagName(0x9F26), hex("0102030405060708"), true));
        h.database.SetTag(Tag::Create(tagName(0x9F36), hex("0004"), true));
        std::string text(c.body);
        text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
        const Bytes body = hex(text);
        std::list<Tag*> out, all;
        kernel_test::DebugCapture capture;
        EXPECT_EQ(h.jcb.parseCardResponseTagsctExt(body.data() + 2, int(body.size() - 2), out, &all), c.result);
        const std::string written = capture.text();
        EXPECT_EQ(written.find("Duplicate tag") != std::string::npos, c.result == 0) << written;
    }
}

// An object the card may not send is passed over and told with the tests
// it failed: known, from the card, valid in the transaction's mode, format.
TEST(JcbParsers, PassedOverObjectsTellTheTestsTheyFailed) {
    struct Case {
        const char* what;
        std::uint32_t mode;
        const char* record;
        const char* line;
    } cases[] = {
        {"terminal data in EMV mode", 1, "70099F0206000000000100", "FAILED 1, 0, 0, 1"},
        {"unknown object", 1, "7004DF0101AA", "FAILED 0, 1, 1, 1"},
        {"card data of a wrong length in EMV mode", 1, "70045F240125", "FAILED 1, 1, 1, 0"},
        {"card data of a wrong length in mag-stripe mode", 2, "70045F240125", "FAILED 1, 1, 0, 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.jcb.transactionMode = c.mode;
        Bytes response = hex(c.record);
        response.insert(response.end(), {0x90, 0x00});
        const std::string written =
            kernel_test::writtenWhile([&] { EXPECT_EQ(h.jcb.parseAndStoreCardResponse(response), 1); });
        EXPECT_EQ(kernel_test::labelsOutOfOrder(written, {c.line}), "");
    }
}

// The FCI is accepted with "TRUE" once the objects of its BF0C are in;
// without BF0C it is accepted without it.
TEST(JcbParsers, FciIsToldAcceptedAfterItsDirectoryDiscretionaryTemplate) {
    struct Case {
        const char* fci;
        bool told;
    } cases[] = {
        {"8407A0000000651010 A5065004 4A434220", false},
        {"8407A0000000651010 A50E5004 4A434220 BF0C05 9F4D020B0A", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fci);
        Harness h;
        std::string text(c.fci);
        text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
        int accepted = 0;
        const std::string written = kernel_test::writtenWhile(
            [&] { accepted = h.jcb.parseAndStoreFci(Tag::Create(tagName(0xBF35), hex(text), true)); });
        EXPECT_EQ(accepted, 1);
        EXPECT_EQ(kernel_test::labelsOutOfOrder(written, {"A5", "BFOC", "TRUE"}).empty(), c.told);
        EXPECT_EQ(written.find("TRUE") != std::string::npos, c.told);
    }
}

TEST(JcbGpo, AnswersThatAreNotUsableSelectTheNextApplication) {
    struct Case {
        const char* answer;
        int records;
    } cases[] = {
        {"6985", 0},
        {"8009398008010101100102" "9000", 0},    // format 1 with the AFL short of a byte
        {"770482023980" "9000", 0},              // no AFL in EMV mode
        {"770A82023980940408020100" "9000", 0},  // first record beyond the last
        {"80063980080101019000", 1},             // one record, without the card's keys for CDA
        {"770B820239809405080101010090 00", 0},   // an AFL of 5 bytes
        {"770F82023980940908010101100102010090 00", 0},  // the card's AFL and one byte more
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        Harness h;
        h.useJcb();
        std::string answer(c.answer);
        answer.erase(std::remove(answer.begin(), answer.end(), ' '), answer.end());
        h.script({{0xA8, answer}});
        h.pay();
        EXPECT_EQ(h.status(), 5) << hexOf(h.ops());
        EXPECT_EQ(h.count(0xB2), c.records);
        EXPECT_EQ(h.count(0xAE), 0);
    }
}

// A record of SFI 11 to 30 joins the static data when the record itself,
// without SW1 SW2, fits within 2048 bytes.
TEST(JcbRecords, LaterSfiRecordFitsWithoutItsStatusBytes) {
    struct Case {
        int valueLength;  // the record is 70, one length byte and this many bytes
        bool appended;
    } cases[] = {
        {46, true},   // 2000 + 48 = 2048
        {47, false},  // 2000 + 49
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.valueLength);
        Harness h;
        h.jcb.lists[Jcb::AFL_WORK] = hex("58010101");
        h.jcb.lists[Jcb::STATIC_DATA] = Bytes(2000, 0xA5);
        Bytes record{0x70, std::uint8_t(c.valueLength), 0xDF, 0x30, std::uint8_t(c.valueLength - 3)};
        record.resize(2 + std::size_t(c.valueLength), 0x11);
        Bytes response = record;
        response.insert(response.end(), {0x90, 0x00});
        h.jcb.jcb_state_rad(Tag::Create(tagname::RA, response, true));
        const Bytes& data = h.jcb.lists[Jcb::STATIC_DATA];
        if (c.appended) {
            ASSERT_EQ(data.size(), 2048u);
            EXPECT_EQ(Bytes(data.begin() + 2000, data.end()), record);
        } else {
            EXPECT_EQ(data.size(), 2000u);
        }
        EXPECT_EQ(h.jcb.odaDataError, c.appended ? 0 : 1);
    }
}

TEST(JcbRisk, LimitsAndRefundEndBeforeGenerateAc) {
    struct Case {
        const char* name;
        const char* amount;
        const char* type;
        int status;
    } cases[] = {
        {"at the transaction limit", "000000300000", "00", 5},
        {"a refund", "000000000100", "20", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.useJcb();
        Objects t = purchase();
        setObject(t, 0x9F02, hex(c.amount));
        setObject(t, 0x9C, hex(c.type));
        h.pay(defaultConfig(), t);
        EXPECT_EQ(h.status(), c.status);
        EXPECT_EQ(h.count(0xAE), 0);
    }
}

// GENERATE AC answered with a status word: on-device CVM asks for a restart
// with the field off, 6984 for the other interface, a lost card for a
// restart after a communication error.
TEST(JcbGac, StatusWordsAndLostCardsEndAsTheyShould) {
    struct Case {
        const char* answer;  // "" a lost card
        int status;
        int start;
        std::uint8_t message;
        std::size_t uis;
    } cases[] = {
        {"6986", 4, 1, 0x20, 2},
        {"6984", 6, 0xF, 0x18, 1},
        {"6A81", 5, 2, 0xFF, 0},
        {"", 4, 1, 0x21, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        Harness h;
        h.useJcb();
        h.script({{0xAE, c.answer}});
        h.pay();
        EXPECT_EQ(h.status(), c.status);
        EXPECT_EQ(h.ops()[1] >> 4, c.start);
        ASSERT_EQ(h.uis().size(), c.uis);
        if (c.uis == 0) continue;
        EXPECT_EQ(h.uis()[0][0], c.message);
        if (c.uis == 2) {
            EXPECT_EQ(hexOf(h.uis()[0]).substr(4, 6), "00000D") << "hold time";
            EXPECT_EQ(hexOf(h.uis()[1]).substr(0, 10), "2102000000") << "the restart's own request has none";
        }
        if (c.message == 0x20) {
            EXPECT_EQ(h.ops()[6], 0x0D) << "field off";
        }
    }
    EXPECT_FALSE(Jcb::jcb_recovery_context.empty()) << "the lost card left a torn record";
}

// A card answer the kernel has no outcome for ends the application rather
// than leave the payment waiting: a cryptogram of the reserved type C0, or
// an online request whose issuer update parameter 9F60 is none it knows.
TEST(JcbGac, AnswersWithoutAnOutcomeEndTheApplication) {
    struct Case {
        const char* what;
        const char* answer;
    } cases[] = {
        {"reserved cryptogram type", "77149F2701C09F360200059F260811223344556677889000"},
        {"issuer update parameter 03", "77189F2701809F360200059F260811223344556677889F6001039000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.useJcb();
        Objects config = defaultConfig();
        setObject(config, 0xDF8103, hex("0701"));  // no CDA; the issuer update offered
        h.script({{0xAE, c.answer}});
        h.pay(config);
        ASSERT_EQ(h.outs.size(), 1u);
        EXPECT_EQ(h.count(0xAE), 1);
        EXPECT_EQ(h.status(), 4) << hexOf(h.ops());
    }
}

// A GENERATE AC answer holding a template: the data the combined signature
// covers are the answer's primitive objects in the card's order, so a card
// that signs them so is approved.
TEST(JcbGac, CombinedSignatureCoversThePrimitiveObjectsOfTheAnswer) {
    Harness h;
    h.useJcb({{"\"extra\": { \"9F50\": \"00\" } }",
               "\"extra\": { \"9F50\": \"00\", \"E1\": \"DF0101AA\" }, \"signs\": \"primitive\" }"}});
    h.pay();
    EXPECT_EQ(h.status(), 1) << hexOf(h.ops());
    const std::string data = hexOf(h.jcb.lists[Jcb::GAC_RESPONSE_DATA]);
    EXPECT_EQ(data.find("E104"), std::string::npos) << data;
    EXPECT_NE(data.find("9F500100"), std::string::npos) << data;
}

// A critical script command that fails, or that is too short to be sent:
// the rest of its script is dropped and TVR byte 5 bit 20 set; the next
// script runs and the second GENERATE AC still follows.
TEST(JcbIssuerUpdate, FailedScriptCommandDropsTheRestOfItsScript) {
    struct Case {
        const char* what;
        const char* scripts;
        const char* answer;  // the card's to every script command
        const char* sent;    // the script commands sent, in order
    } cases[] = {
        {"refused by the card", "7115" "9F180400000001" "860584DA000000" "860584DA000100", "6A82", "84DA000000"},
        {"too short to be sent",
         "7113" "9F180400000001" "860384DA00" "860584DA000100" "710E" "9F180400000002" "860584DA000200", "9000",
         "84DA000200"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.useJcb({{"\"9F50\": \"00\"", "\"9F50\": \"00\", \"9F60\": \"02\""}});
        Objects online = purchase();
        setObject(online, 0x9F02, hex("000000020000"));
        h.pay(defaultConfig(), online);
        ASSERT_EQ(h.status(), 3);

        h.commands.clear();
        h.outs.clear();
        setObject(online, 0x8A, hex("3030"));
        Tag* act = h.act(defaultConfig(), online);
        const Bytes scripts = hex(c.scripts);
        std::size_t at = 0;
        while (at < scripts.size()) {
            const std::size_t length = 2u + scripts[at + 1];
            act->Find(tagName(0xBF36))->Add(Tag::CreateFromTLV(scripts.data() + at, std::uint32_t(length)));
            at += length;
        }
        act->Find(tagName(0xBF36))->Add(Tag::Create(tagName(0x91), hex("11223344556677883030")));
        h.script({{0xDA, c.answer}, {0xAE, "77149F2701409F360200059F260811223344556677889000"}});
        h.start(act);
        h.run();
        EXPECT_EQ(h.status(), 1);
        std::string sent;
        for (const Bytes& command : h.commands)
            if (command.size() > 1 && command[1] == 0xDA) sent += hexOf(command);
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(h.dbValue(0x95)[4] & 0x20, 0x20);
    }
}

}  // namespace

namespace {

// Random transaction selection below the floor limit: below the threshold
// the random percentage against the target percentage, between threshold
// and floor limit against the biased target; a selected transaction goes
// online. A card on the exception file is marked in the TVR.
TEST(JcbRisk, RandomSelectionAndExceptionFileMarkTheTvr) {
    struct Case {
        const char* name;
        const char* options;  // DF8103
        const char* amount;
        std::uint8_t random;  // the byte drawn after the unpredictable number
        bool onException;
        std::uint8_t tvr1, tvr4;
        std::uint8_t p1;
    } cases[] = {
        {"below the threshold, 0 %", "2F01", "000000000100", 0x00, false, 0x00, 0x10, 0x90},
        {"below the threshold, 99 %", "2F01", "000000000100", 0xFF, false, 0x00, 0x00, 0x50},
        {"biased, 0 % against 49.5 %", "2F01", "000000007500", 0x00, false, 0x00, 0x10, 0x90},
        {"biased, 99 % against 49.5 %", "2F01", "000000007500", 0xFF, false, 0x00, 0x00, 0x50},
        {"on the exception file", "3701", "000000000100", 0xFF, true, 0x10, 0x00, 0x90},
        {"exception file not checked", "2701", "000000000100", 0xFF, true, 0x00, 0x00, 0x50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.useJcb();
        if (c.onException) {
            h.installExceptionFile({{"3540000000000003", "01"}});
        }
        Objects config = defaultConfig();
        setObject(config, 0xDF8103, hex(c.options));
        setObject(config, Jcb::kRandomThreshold, hex("000000005000"));
        setObject(config, Jcb::kRandomTarget, hex("00"));
        setObject(config, Jcb::kRandomMaxTarget, hex("99"));
        Objects t = purchase();
        setObject(t, 0x9F02, hex(c.amount));
        h.randomSeed = std::uint8_t(c.random - 4);
        h.pay(config, t);
        ASSERT_EQ(h.count(0xAE), 1);
        EXPECT_EQ(h.commands.back()[2], c.p1);
        const Bytes tvr = h.dbValue(0x95);
        ASSERT_EQ(tvr.size(), 5u);
        EXPECT_EQ(tvr[0] & 0x10, c.tvr1);
        EXPECT_EQ(tvr[3] & 0x10, c.tvr4);
    }
    // No random byte for the selection: END APPLICATION, no GENERATE AC.
    Harness h;
    h.useJcb();
    Objects config = defaultConfig();
    setObject(config, 0xDF8103, hex("2F01"));
    setObject(config, Jcb::kRandomThreshold, hex("000000005000"));
    setObject(config, Jcb::kRandomTarget, hex("00"));
    h.randomLengths = {-1, 0};
    h.pay(config);
    EXPECT_EQ(h.status(), 4);
    EXPECT_EQ(h.count(0xAE), 0);
}

}  // namespace

namespace {

// Processing restrictions mark the TVR: the card's usage control against a
// domestic or international purchase and cash back, its expiry and
// effective dates; an effective date that is no date selects the next
// application.
TEST(JcbRisk, ProcessingRestrictionsMarkTheTvr) {
    struct Case {
        const char* what;
        Edits card;
        const char* country;       // 9F1A of the terminal
        const char* amountOther;   // 9F03
        std::uint8_t tvr2;
        int status;                // -1: any outcome after GENERATE AC; else no GENERATE AC
    } cases[] = {
        {"everything allowed", {}, "0392", "000000000000", 0x00, -1},
        {"not for terminals other than ATMs", {{"\"9F07\": \"FFC0\"", "\"9F07\": \"FEC0\""}}, "0392",
         "000000000000", 0x10, 2},
        {"no domestic goods or services", {{"\"9F07\": \"FFC0\"", "\"9F07\": \"D7C0\""}}, "0392",
         "000000000000", 0x10, 2},
        {"no international goods or services", {{"\"9F07\": \"FFC0\"", "\"9F07\": \"EBC0\""}}, "0840",
         "000000000000", 0x10, 2},
        {"international goods allowed", {{"\"9F07\": \"FFC0\"", "\"9F07\": \"D7C0\""}}, "0840",
         "000000000000", 0x00, -1},
        {"no domestic cash back", {{"\"9F07\": \"FFC0\"", "\"9F07\": \"FF40\""}}, "0392", "000000000050",
         0x10, 2},
        {"expired", {{"\"5F24\": \"271231\"", "\"5F24\": \"251130\""}}, "0392", "000000000000", 0x40, -1},
        {"not yet effective", {{"\"5F25\": \"240101\"", "\"5F25\": \"260101\""}}, "0392", "000000000000",
         0x20, -1},
        {"an effective date that is no date", {{"\"5F25\": \"240101\"", "\"5F25\": \"241301\""}}, "0392",
         "000000000000", 0x00, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.useJcb(c.card);
        Objects config = defaultConfig();
        setObject(config, 0x9F1A, hex(c.country));
        Objects terminal = purchase();
        setObject(terminal, 0x9F03, hex(c.amountOther));
        h.pay(config, terminal);
        ASSERT_EQ(h.outs.size(), 1u);
        const Bytes tvr = h.dbValue(0x95);
        ASSERT_EQ(tvr.size(), 5u);
        EXPECT_EQ(tvr[1], c.tvr2);
        if (c.status >= 0) {
            EXPECT_EQ(h.status(), c.status);
            EXPECT_EQ(h.count(0xAE), 0);
        } else {
            EXPECT_EQ(h.count(0xAE), 1);
        }
    }
}

}  // namespace
