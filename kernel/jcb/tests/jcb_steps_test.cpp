// The JCB kernel's steps with scripted card answers: the start, the choice
// of mode and the GET PROCESSING OPTIONS answer, the limits, the answers to
// GENERATE AC that end without a decision, and a failed script command.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "callers_list.h"
#include "debug_capture.h"
#include "jcb_harness.h"
#include "kernel_core/tag_index.h"
#include "step_ending.h"

using namespace jcb_test;

namespace {

// A torn record of the test card, as a GENERATE AC lost without CDA leaves it.
void keepTornRecord() {
    Tag* torn = Tag::Create(tagName(0xFF8101));
    torn->Add(Tag::Create(tagName(0x57), hex("3540000000000003D2712201123456789F")));
    Jcb::jcb_recovery_context = torn->GetTLV();
}

// The terminal's data with the transaction type given, or without one.
Objects withoutType(Objects terminal, const char* type) {
    if (type != nullptr) {
        setObject(terminal, 0x9C, hex(type));
        return terminal;
    }
    terminal.erase(std::remove_if(terminal.begin(), terminal.end(),
                                  [](const std::pair<std::uint32_t, Bytes>& o) { return o.first == 0x9C; }),
                   terminal.end());
    return terminal;
}

Edits with(Edits base, const Edits& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

// The activation with this FCI on a reader whose configuration holds the
// FCI's language already.
std::function<Tag*(Harness&)> withHeldLanguage(const char* fci) {
    return [fci](Harness& h) {
        Objects config = defaultConfig();
        setObject(config, 0x5F2D, hex("6A61656E"));
        return h.makeAct(Tag::Create(tagName(0xBF35), hex(fci)), config, purchase());
    };
}

TEST(JcbStart, MissingFciPdolOrIssuerDataEndAtOnce) {
    struct Case {
        const char* name;
        std::function<Tag*(Harness&)> act;
        int status;
    } cases[] = {
        {"no FCI", [](Harness& h) { return h.makeAct(nullptr, defaultConfig(), purchase()); }, 5},
        {"an FCI without PDOL",
         [](Harness& h) {
             return h.makeAct(Tag::Create(tagName(0xBF35), hex("8407A0000000651010A5055F2D026A61")), defaultConfig(),
                              purchase());
         },
         5},
        {"an empty PDOL",
         [](Harness& h) {
             return h.makeAct(Tag::Create(tagName(0xBF35), hex("8407A0000000651010A5089F38005F2D026A61")),
                              defaultConfig(), purchase());
         },
         5},
        {"an answer code without scripts",
         [](Harness& h) {
             Objects t = purchase();
             setObject(t, 0x8A, hex("3030"));
             return h.act(defaultConfig(), t);
         },
         4},
        {"an FCI object the database already holds",
         [](Harness& h) {
             Objects config = defaultConfig();
             setObject(config, 0x5F2D, hex("6A61656E"));
             return h.act(config, purchase());
         },
         5},
        // The whole FCI is refused. A level's children are taken in name
        // order, so here 5F2D is met before the PDOL; one in BF0C is met
        // after it, and the PDOL stored by then starts nothing.
        {"an FCI object the database already holds, after the PDOL",
         withHeldLanguage("8407A0000000651010A518" "9F38109F52019F02069F37045F2A029A039C01" "5F2D026A61"), 5},
        {"an FCI object the database already holds, in BF0C",
         withHeldLanguage("8407A0000000651010A51B" "9F38109F52019F02069F37045F2A029A039C01" "BF0C055F2D026A61"), 5},
        {"no unpredictable number",
         [](Harness& h) {
             h.randomLength = 3;
             return h.act(defaultConfig(), purchase());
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

// The terminal's transaction date and time stand; each one it does not
// give comes from the local clock.
TEST(JcbStart, TransactionDateAndTimeFromTheTerminalOrTheClock) {
    struct Case {
        const char* what;
        bool date, time;  // given by the terminal
        const char* expectedDate;
        const char* expectedTime;
    } cases[] = {
        {"both given", true, true, "251214", "081320"},
        {"date only", true, false, "251214", "030405"},
        {"neither", false, false, "260102", "030405"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.useJcb();
        h.clock = 1767323045;  // 2026-01-02 03:04:05 UTC, another day than the terminal's
        Objects terminal;
        for (const auto& o : purchase())
            if ((o.first != 0x9A || c.date) && (o.first != 0x9F21 || c.time)) terminal.push_back(o);
        h.pay(defaultConfig(), terminal);
        ASSERT_EQ(h.outs.size(), 1u);
        EXPECT_EQ(hexOf(h.inRecord(0x9A)), c.expectedDate);
        EXPECT_EQ(hexOf(h.inRecord(0x9F21)), c.expectedTime);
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
        int odaDataError = 0;
    } cases[] = {
        {"6985", 0},
        {"8009398008010101100102" "9000", 0},    // format 1 with the AFL short of a byte
        {"770482023980" "9000", 0},              // no AFL in EMV mode
        // no AFL in EMV mode, though the answer holds what reading must find
        {"7722820238808C039F020657113540000000000003D2712201123456789F5F2403271231" "9000", 0},
        {"770A82023980940408020100" "9000", 0},  // first record beyond the last
        {"770A82023980940408010102" "9000", 0},  // more records to authenticate than the entry names
        {"80063980080101019000", 1},             // one record, without the card's keys for CDA
        {"770B820239809405080101010090 00", 0},   // an AFL of 5 bytes
        {"770F82023980940908010101100102010090 00", 0},  // the card's AFL and one byte more
        // A later entry with more records to authenticate than it names is
        // not read; the card's keys were in it.
        {"770E8202398094080801010110010203 9000", 1, 1},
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
        EXPECT_EQ(h.jcb.odaDataError, c.odaDataError);
    }
}

// A format 1 answer is taken only as an AIP and whole AFL entries; a value
// refused leaves neither AIP nor AFL behind.
TEST(JcbGpo, FormatOneAnswerIsTakenWithWholeAflEntriesOnly) {
    struct Case {
        const char* answer;
        const char* aip;  // "" when refused
    } cases[] = {
        {"80063980080101019000", "3980"},
        {"8007398008010101009000", ""},
        {"800639800801010101" "9000", ""},  // a byte after the template
        {"800239809000", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        Harness h;
        h.useJcb();
        h.script({{0xA8, c.answer}});
        h.pay();
        EXPECT_EQ(h.status(), 5);
        EXPECT_EQ(hexOf(h.dbValue(0x82)), c.aip);
        EXPECT_EQ(hexOf(h.dbValue(0x94)), *c.aip ? "08010101" : "");
    }
}

// A record of SFI 11 to 30 joins the static data when the record itself,
// without SW1 SW2, fits within 2048 bytes ("RAD.23", else "RAD.24").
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
        const std::string written =
            kernel_test::writtenWhile([&] { h.jcb.jcb_state_rad(Tag::Create(tagname::RA, response, true)); });
        EXPECT_EQ(kernel_test::labelsOutOfOrder(written, {"RAD.22", c.appended ? "RAD.23" : "RAD.24", "RAD.25"}), "");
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

// The AIP joins the static data after the last record only within their
// 2048 bytes, and is told so only when it joins.
TEST(JcbRecords, AipJoinsTheStaticDataWithinTheLimitOnly) {
    struct Case {
        std::size_t held;  // bytes of static data before the record
        bool joins;
    } cases[] = {{2042, true}, {2044, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.held);
        Harness h;
        h.database.SetTag(Tag::Create(tagName(0x82), hex("3980")));
        h.jcb.lists[Jcb::AFL_WORK] = hex("08010101");
        h.jcb.lists[Jcb::STATIC_DATA] = Bytes(c.held, 0xA5);
        const std::string written = kernel_test::writtenWhile(
            [&] { h.jcb.jcb_state_rad(Tag::Create(tagname::RA, hex("70049F4A0182" "9000"), true)); });
        const Bytes& data = h.jcb.lists[Jcb::STATIC_DATA];
        EXPECT_EQ(data.size(), c.held + 4 + (c.joins ? 2 : 0));
        EXPECT_EQ(kernel_test::labelsOutOfOrder(written, {"RAD.20", "RAD.25", "RAD.26"}), "");
        const std::vector<std::string> lines = kernel_test::debugLines(written);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "RAD.27"), c.joins ? 1 : 0);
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
        {"a script without commands", "7107" "9F180400000001" "710E" "9F180400000002" "860584DA000200", "9000",
         "84DA000200"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        ASSERT_EQ(h.payForTwoPresentments(), 3);
        Tag* act = h.secondPresentment();
        const Bytes scripts = hex(c.scripts);
        std::size_t at = 0;
        while (at < scripts.size()) {
            const std::size_t length = 2u + scripts[at + 1];
            act->Find(tagName(0xBF36))->Add(Tag::CreateFromTLV(scripts.data() + at, std::uint32_t(length)));
            at += length;
        }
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

// An online context kept without its CDOL2: the critical scripts run, then
// the issuer update ends without a second GENERATE AC.
TEST(JcbIssuerUpdate, WithoutCdol2TheUpdateEndsAfterTheCriticalScripts) {
    Harness h;
    ASSERT_EQ(h.payForTwoPresentments(), 3);
    const Bytes& kept = Jcb::jcb_online_transaction_context;
    Tag* context = Tag::CreateFromTLV(kept.data(), std::uint32_t(kept.size()));
    ASSERT_NE(context, nullptr);
    ASSERT_NE(context->Find(tagName(0x8D)), nullptr);
    context->Remove(tagName(0x8D));
    ASSERT_EQ(context->Find(tagName(0x8D)), nullptr);
    Jcb::jcb_online_transaction_context = context->GetTLV();

    Tag* act = h.secondPresentment();
    const Bytes script = hex("710E" "9F180400000001" "860584DA000000");
    act->Find(tagName(0xBF36))->Add(Tag::CreateFromTLV(script.data(), std::uint32_t(script.size())));
    h.script({{0xDA, "9000"}});
    h.start(act);
    h.run();
    ASSERT_EQ(h.outs.size(), 1u);
    EXPECT_EQ(h.status(), 4);
    ASSERT_EQ(h.commands.size(), 1u);
    EXPECT_EQ(hexOf(h.commands[0]), "84DA000000");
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
        const char* target = "00";  // the target percentage
    } cases[] = {
        {"below the threshold, 0 %", "2F01", "000000000100", 0x00, false, 0x00, 0x10, 0x90},
        {"below the threshold, 99 %", "2F01", "000000000100", 0xFF, false, 0x00, 0x00, 0x50},
        {"biased, 0 % against 49.5 %", "2F01", "000000007500", 0x00, false, 0x00, 0x10, 0x90},
        {"biased, 99 % against 49.5 %", "2F01", "000000007500", 0xFF, false, 0x00, 0x00, 0x50},
        {"on the exception file", "3701", "000000000100", 0xFF, true, 0x10, 0x00, 0x90},
        {"exception file not checked", "2701", "000000000100", 0xFF, true, 0x00, 0x00, 0x50},
        {"FF is 99 %, within a target of 99", "2F01", "000000000100", 0xFF, false, 0x00, 0x10, 0x90, "99"},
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
        setObject(config, Jcb::kRandomTarget, hex(c.target));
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
        const char* type = "00";   // 9C; nullptr: absent
    } cases[] = {
        {"everything allowed", {}, "0392", "000000000000", 0x00, -1},
        {"not for terminals other than ATMs", {{"\"9F07\": \"FFC0\"", "\"9F07\": \"FEC0\""}}, "0392",
         "000000000000", 0x10, 2},
        {"no domestic goods or services", {{"\"9F07\": \"FFC0\"", "\"9F07\": \"D7C0\""}}, "0392",
         "000000000000", 0x10, 2},
        {"no domestic goods or services, no transaction type", {{"\"9F07\": \"FFC0\"", "\"9F07\": \"D7C0\""}},
         "0392", "000000000000", 0x00, -1, nullptr},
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
        Objects terminal = withoutType(purchase(), c.type);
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

namespace {

// Every outcome builder: its outcome parameters, its user interface
// requests (the restart's own one last), the balance 9F5F where it shows
// one, the CVM from 9F50 and the objects of the outcome.
TEST(JcbOutcomes, EachBuilderSetsItsParametersAndObjects) {
    // DF8116: message and status, hold time, then the balance or none.
    auto ui = [](const char* message, const char* hold, bool balance) {
        return std::string(message) + hold + std::string(16, '0') + (balance ? "20000000012345" "0392" : std::string(18, '0'));
    };
    struct Case {
        const char* what;
        const char* cvs;  // 9F50; nullptr: absent
        std::function<Tag*(Jcb&)> build;  // the outcome it returns; null: it sent one
        const char* ops;
        std::vector<std::string> uis;
        std::set<std::uint32_t> objects;
    } cases[] = {
        {"end application", nullptr, [](Jcb& k) { return k.jcb_end_application(), nullptr; }, "40F0F03F00F0FF00", {},
         {0xDF8129}},
        {"stop", nullptr, [](Jcb& k) { return k.jcb_stop(), nullptr; }, "40F0F03F00F0FF00", {}, {0xDF8129}},
        {"select next", nullptr, [](Jcb& k) { return k.jcb_select_next(), nullptr; }, "5020F03F00F0FF00", {},
         {0xDF8129}},
        {"another interface", nullptr, [](Jcb& k) { return k.jcb_try_another_interface(), nullptr; },
         "60F0F03F8010FF00", {ui("1802", "000000", false)}, {0xDF8129, 0xDF8116}},
        {"restart after a communication error", nullptr,
         [](Jcb& k) { return k.jcb_end_application_with_restart_ce(), nullptr; }, "4010F03FC0F0FF00",
         {ui("2105", "00000D", false), ui("2102", "000000", false)}, {0xDF8129, 0xDF8116}},
        {"card lost", nullptr, [](Jcb& k) { return k.jcb_lrsp(), nullptr; }, "4010F03FC0F0FF00",
         {ui("2105", "00000D", false), ui("2102", "000000", false)}, {0xDF8129, 0xDF8116}},
        {"restart for on-device verification", nullptr,
         [](Jcb& k) { return k.jcb_end_application_with_restart_odcvm(), nullptr; }, "4010F03FC0F00D00",
         {ui("2005", "00000D", false), ui("2102", "000000", false)}, {0xDF8129, 0xDF8116}},
        {"declined", nullptr, [](Jcb& k) { return k.jcb_declined(), nullptr; }, "20F0F03FA8F0FF00",
         {ui("0704", "000000", true)}, {0xFF8105, 0xDF8129, 0xDF8116}},
        {"approved, signature", "10", [](Jcb& k) { return k.jcb_make_approved(); }, "10F0F010A8F0FF00",
         {ui("1AFF", "000000", true)}, {0xFF8105, 0xDF8129, 0xDF8116}},
        {"approved, no CVM", "00", [](Jcb& k) { return k.jcb_make_approved(); }, "10F0F000A8F0FF00",
         {ui("03FF", "000000", true)}, {0xFF8105, 0xDF8129, 0xDF8116}},
        {"approved, on-device verification", "35", [](Jcb& k) { return k.jcb_make_approved(); }, "10F0F035A8F0FF00",
         {ui("03FF", "000000", true)}, {0xFF8105, 0xDF8129, 0xDF8116}},
        {"approved, a status of no known kind", "40", [](Jcb& k) { return k.jcb_make_approved(); },
         "10F0F0F0A8F0FF00", {ui("03FF", "000000", true)}, {0xFF8105, 0xDF8129, 0xDF8116}},
        {"approved, no status", nullptr, [](Jcb& k) { return k.jcb_make_approved(); }, "10F0F0F0A8F0FF00",
         {ui("03FF", "000000", true)}, {0xFF8105, 0xDF8129, 0xDF8116}},
        {"online, online PIN", "20", [](Jcb& k) { return k.jcb_make_online_request(); }, "30F0F020A0F0FF00",
         {ui("09FF", "000000", true)}, {0xFF8105, 0xDF8129, 0xDF8116}},
        {"online, signature", "10", [](Jcb& k) { return k.jcb_make_online_request(); }, "30F0F010A0F0FF00",
         {ui("1BFF", "000000", true)}, {0xFF8105, 0xDF8129, 0xDF8116}},
        {"online, two presentments", "00", [](Jcb& k) { return k.jcb_make_online_request_two_presentments(); },
         "30100000E0F0FF00", {ui("1BFF", "000000", true), ui("2102", "000000", true)},
         {0xFF8105, 0xDF8129, 0xDF8116}},
        {"online, present and hold", "00", [](Jcb& k) { return k.jcb_make_online_request_present_and_hold(); },
         "30301000E0F0FF32", {ui("1BFF", "000000", true), ui("1603", "000000", true)},
         {0xFF8105, 0xDF8129, 0xDF8116}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.database.Set(tag_index::global::T_DF8129_AT_108, hex("F0F0F03F00F0FF00"));
        Bytes start(22, 0x00);
        start[0] = start[1] = 0xFF;
        h.database.Set(tag_index::global::T_DF8116_AT_176, start);
        h.database.SetTag(Tag::Create(tagName(0x9F5F), hex("000000012345")));
        h.database.SetTag(Tag::Create(tagName(0x5F2A), hex("0392")));
        h.database.SetTag(Tag::Create(tagName(Jcb::kRemovalTimeout), hex("0032")));
        if (c.cvs != nullptr) h.database.SetTag(Tag::Create(tagName(0x9F50), hex(c.cvs)));
        h.state = Jcb::WAIT_GAC_EMV;
        if (Tag* out = c.build(h.jcb)) {
            EXPECT_EQ(h.state, Jcb::WAIT_GAC_EMV) << "returned, not sent";
            h.outs.push_back(out);
        } else {
            h.run();
            EXPECT_EQ(h.state, 0);
        }
        ASSERT_EQ(h.outs.size(), 1u);
        EXPECT_EQ(hexOf(h.ops()), c.ops);
        std::vector<std::string> uis;
        for (const Bytes& b : h.uis()) uis.push_back(hexOf(b));
        EXPECT_EQ(uis, c.uis);
        std::set<std::uint32_t> objects;
        for (auto& kv : h.lastOut()->children) {
            std::uint32_t n = 0;
            for (unsigned char b : kv.first) n = (n << 8) | b;
            objects.insert(n);
        }
        EXPECT_EQ(objects, c.objects) << "no discretionary data, no error indication";
        if (c.objects.count(0xFF8105) != 0) {
            EXPECT_EQ(hexOf(h.inRecord(0x9F39)), "00") << "no mode chosen";
        }
    }
}

// A command whose data the card's DOLs make longer than one command
// carries is not sent: the card data fail, SELECT NEXT outside a recovery,
// END APPLICATION with the torn record dropped during one. The issuer
// update ends as for a missing CDOL2.
TEST(JcbCommands, DataOneCommandCannotCarryEndsTheTransaction) {
    struct Case {
        const char* what;
        Edits card;
        std::uint8_t ins;   // the command not sent
        int status;
        bool recovering = false;
        bool issuerUpdate = false;
    } cases[] = {
        {"GET PROCESSING OPTIONS", {{"9F52019F02069F37045F2A029A039C01", "9F52019F02069F37045F2A029A039C01DF01FF"}},
         0xA8, 5},
        {"GET PROCESSING OPTIONS in a recovery",
         {{"9F52019F02069F37045F2A029A039C01", "9F52019F02069F37045F2A029A039C01DF01FF"}}, 0xA8, 4, true},
        {"GENERATE AC", {{"\"8C\": \"9F02069F03069F1A0295055F2A029A039C019F3704\"",
                          "\"8C\": \"9F02069F03069F1A0295055F2A029A039C019F3704DF01FF\""}},
         0xAE, 5},
        {"GENERATE AC in legacy mode",
         with(legacyCard(), {{"\"8C\": \"9F02069F03069F1A0295055F2A029A039C019F3704\"",
                             "\"8C\": \"9F02069F03069F1A0295055F2A029A039C019F3704DF01FF\""}}),
         0xAE, 5},
        {"GET MAG STRIPE DATA",
         {{"\"aip\": \"3980\"", "\"aip\": \"3900\""}, {"\"8E\", \"9F4A\"]", "\"8E\", \"9F4A\", \"9F5C\"]"},
          {"\"9F4A\": \"82\",", "\"9F4A\": \"82\", \"9F5C\": \"9F0206DF01FF\","}},
         0xD0, 5},
        {"second GENERATE AC", {{"\"8D\": \"8A029F02069F3704\"", "\"8D\": \"8A029F02069F3704DF01FF\""}},
         0xAE, 4, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        if (c.issuerUpdate) ASSERT_EQ(h.payForTwoPresentments(c.card), 3);
        else h.useJcb(c.card);
        if (c.recovering) {
            keepTornRecord();
            h.script({{0xDF, "9000"}});
        }
        h.start(c.issuerUpdate ? h.secondPresentment() : h.act(defaultConfig(), purchase()));
        h.run();
        ASSERT_EQ(h.outs.size(), 1u);
        EXPECT_EQ(h.status(), c.status) << hexOf(h.ops());
        EXPECT_EQ(h.count(c.ins), 0);
        EXPECT_TRUE(Jcb::jcb_recovery_context.empty());
    }
}

// What a GENERATE AC answer must hold when the command asked for CDA: the
// signature instead of the cryptogram. The first GENERATE AC asked for it by
// its reference control parameter; the second never does.
TEST(JcbParsers, GenerateAcAnswerIsJudgedByWhatItsCommandAskedFor) {
    struct Case {
        const char* what;
        std::uint8_t reference;  // acReferenceControl
        int state;
        const char* body;
        int result;
        const char* line;
    } cases[] = {
        {"signed, CDA asked", 0x90, Jcb::WAIT_GAC_EMV, "77109F2701809F36020005 9F4B0411223344", 1,
         "TC or ARQC returned and cda was requested 80"},
        {"signed, CDA not asked", 0x80, Jcb::WAIT_GAC_EMV, "77109F2701809F36020005 9F4B0411223344", 0,
         "AAC returned or cda not requested 80"},
        {"not signed, CDA asked", 0x90, Jcb::WAIT_GAC_EMV, "77149F2701809F360200059F26081122334455667788", 0,
         "TC or ARQC returned and cda was requested 80"},
        {"signed, second GENERATE AC", 0x90, Jcb::WAIT_GAC2, "77109F2701409F36020005 9F4B0411223344", 0,
         "AAC returned or cda not requested 40"},
        {"a cryptogram, second GENERATE AC", 0x90, Jcb::WAIT_GAC2, "77149F2701409F360200059F26081122334455667788", 1,
         "AAC returned or cda not requested 40"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.jcb.acReferenceControl = c.reference;
        h.state = c.state;
        std::string text(c.body);
        text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
        const Bytes body = hex(text);
        std::list<Tag*> out;
        int result = -1;
        const std::string written = kernel_test::writtenWhile(
            [&] { result = h.jcb.parseAndStoreGenacCardResponse(body.data(), int(body.size()), std::string(), out); });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(kernel_test::labelsOutOfOrder(written, {c.line}), "");
    }
}

// The parsers as the kernel's interface names them: writable buffers, a
// GENERATE AC answer as one byte vector, the answer to process as its RA.
TEST(JcbParsers, InterfaceSignaturesTakeTheAnswersAsNamed) {
    int (Jcb::*tags)(unsigned char*, int, std::list<Tag*>&) = &Jcb::parseCardResponseTags;
    int (Jcb::*tagsExt)(unsigned char*, int, std::list<Tag*>&, std::list<Tag*>*) = &Jcb::parseCardResponseTagsctExt;
    int (Jcb::*genac)(unsigned char*, int, std::string, std::list<Tag*>&) = &Jcb::parseAndStoreGenacCardResponse;
    int (Jcb::*gac)(const std::vector<std::uint8_t>&) = &Jcb::parseAndStoreGacResponse;
    void (Jcb::*process)(Tag*) = &Jcb::jcb_process_gac_response;
    (void)process;
    Harness h;
    Bytes value = hex("5F24032712319F3602000A");
    std::list<Tag*> out, all;
    EXPECT_EQ((h.jcb.*tags)(value.data(), int(value.size()), out), 1);
    EXPECT_EQ(out.size(), 2u);
    EXPECT_EQ((h.jcb.*tagsExt)(value.data(), int(value.size()), out, &all), 1);
    EXPECT_EQ(all.size(), 2u);
    Bytes answer = hex("77149F2701409F360200059F260811223344556677889000");
    h.state = Jcb::WAIT_GAC2;
    EXPECT_EQ((h.jcb.*genac)(answer.data(), int(answer.size() - 2), std::string("\x77", 1), out), 1);
    h.database.Clear();
    EXPECT_EQ((h.jcb.*gac)(answer), 1);
    EXPECT_EQ(hexOf(h.dbValue(0x9F26)), "1122334455667788");
}

// Each parser empties the caller's list before it parses.
TEST(JcbParsers, ResponseParsersEmptyTheCallersListFirst) {
    Harness h;
    kernel_test::expectCallersList(
        [&h](const Bytes& answer, std::list<Tag*>& list) {
            Bytes v(answer.begin() + 2, answer.end());
            return h.jcb.parseCardResponseTags(v.data(), int(v.size()), list);
        },
        kernel_test::CallersList::Emptied);
    kernel_test::expectCallersList(
        [&h](const Bytes& answer, std::list<Tag*>& list) {
            Bytes v(answer.begin() + 2, answer.end());
            return h.jcb.parseCardResponseTagsctExt(v.data(), int(v.size()), list, nullptr);
        },
        kernel_test::CallersList::Emptied);
    kernel_test::expectCallersList(
        [&h](const Bytes& answer, std::list<Tag*>& list) {
            return h.jcb.parseCardResponseHelper(answer.data(), int(answer.size()), list);
        },
        kernel_test::CallersList::Emptied);
}

}  // namespace

namespace {

// Terminal action analysis by the kind of terminal: an online-only one asks
// for an ARQC whatever the codes say, an offline-only one for a TC or an
// AAC; a reader that verifies the cardholder itself (9F53 byte 1 bit 04)
// declines in mag-stripe and legacy modes, and in EMV mode for a card on
// the exception file. A purchase at the CVM limit asks for a CVM, which a
// card that did none fails; without a transaction type nothing is asked.
TEST(JcbRisk, TerminalKindAndTheCvmLimitChooseTheCryptogram) {
    // A card whose issuer asks for nothing online, on a reader that neither.
    const Edits noOnlineAction = {{"\"8E\", \"9F4A\"]", "\"8E\", \"9F4A\", \"9F0F\"]"},
                                  {"\"9F4A\": \"82\",", "\"9F4A\": \"82\", \"9F0F\": \"0000000000\","}};
    struct Case {
        const char* what;
        const char* terminal;  // 9F35
        const char* tip;       // the static terminal interchange profile
        const char* options;   // DF8103
        const char* amount;
        const char* type;      // 9C; nullptr: absent
        Edits card;
        bool listed;           // the card on the exception file
        int status;
        int p1;                // of GENERATE AC; -1: none sent
        const char* exponent = "02";  // 5F36; nullptr: absent
    } cases[] = {
        {"other terminal, no online action", "22", "700000", "2701", "000000020000", "00", noOnlineAction, false, 1,
         0x50},
        {"online-only terminal, no online action", "21", "700000", "2701", "000000000100", "00", noOnlineAction, false,
         3, 0x90},
        {"online-only terminal 34, no online action", "34", "700000", "2701", "000000000100", "00", noOnlineAction,
         false, 3, 0x90},
        {"one currency unit under its floor-limit rule", "22", "700000", "6701", "000000000100", "00", {}, false, 3,
         0x90},
        {"one currency unit without an exponent: 100", "22", "700000", "6701", "000000000100", "00", {}, false, 3,
         0x90, nullptr},
        {"offline-only terminal", "23", "700000", "2701", "000000000100", "00", {}, false, 1, 0x50},
        {"offline-only terminal above the floor limit", "23", "700000", "2701", "000000020000", "00", {}, false, 2,
         -1},
        // The card gives no default action code: FF.. stands in, so any TVR bit declines.
        {"offline-only terminal, card on the exception file", "23", "700000", "3701", "000000000100", "00", {}, true, 2,
         -1},
        {"reader verifies, card on the exception file", "22", "740000", "3701", "000000000100", "00", {}, true, 2, -1},
        {"reader verifies, card not on the file", "22", "740000", "3701", "000000000100", "00", {}, false, 1, 0x50},
        {"reader verifies, mag-stripe mode", "22", "740000", "2701", "000000000100", "00",
         {{"\"aip\": \"3980\"", "\"aip\": \"3900\""}}, false, 2, -1},
        {"reader verifies, legacy mode", "22", "740000", "2701", "000000000100", "00", legacyCard(), false, 2, -1},
        {"purchase at the CVM limit, no CVM done", "22", "700000", "2701", "000000050000", "00", {}, false, 2, 0x90},
        {"at the CVM limit without a transaction type", "22", "700000", "2701", "000000050000", nullptr, {}, false, 3,
         0x90},
        {"cash back at the CVM limit, no CVM done", "22", "700000", "2701", "000000050000", "09", {}, false, 2, 0x90},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.useJcb(c.card);
        if (c.listed) h.installExceptionFile({{"3540000000000003", "01"}});
        Objects config = defaultConfig();
        setObject(config, 0x9F35, hex(c.terminal));
        setObject(config, Jcb::kStaticTip, hex(c.tip));
        setObject(config, 0xDF8103, hex(c.options));
        setObject(config, 0xDF8122, hex("0000000000"));
        if (c.exponent == nullptr)
            config.erase(std::remove_if(config.begin(), config.end(),
                                        [](const std::pair<std::uint32_t, Bytes>& o) { return o.first == 0x5F36; }),
                         config.end());
        Objects terminal = withoutType(purchase(), c.type);
        setObject(terminal, 0x9F02, hex(c.amount));
        h.pay(config, terminal);
        ASSERT_EQ(h.outs.size(), 1u);
        EXPECT_EQ(h.status(), c.status) << hexOf(h.ops());
        EXPECT_EQ(h.count(0xD0), 0);
        if (c.p1 < 0) {
            EXPECT_EQ(h.count(0xAE), 0);
            continue;
        }
        ASSERT_EQ(h.count(0xAE), 1);
        EXPECT_EQ(h.commands.back()[2], c.p1);
    }
}

}  // namespace

namespace {

// The edits that make the JCB card one without EMV mode (mag-stripe mode on
// the default reader).
Edits magStripeCard() { return {{"\"aip\": \"3980\"", "\"aip\": \"3900\""}}; }

// The answer of a card in mag-stripe mode: 57 with cardholder verification
// status 2 as its last digit.
const char* const kMagStripeAnswer = "57113540000000000003D2712201123456782F9000";

// Mag-stripe and legacy modes: no offline data authentication, the issuer's
// action codes replaced, no processing restrictions in mag-stripe mode and
// GET MAG STRIPE DATA whatever the decision; in legacy mode a refund
// declines at once and the format 1 answer is taken only whole and new.
TEST(JcbRisk, MagStripeAndLegacyModesTakeTheirOwnActions) {
    struct Case {
        const char* what;
        Edits card;
        const char* type;       // 9C
        std::vector<std::pair<std::uint8_t, std::string>> answers;
        std::uint8_t ins;       // the completion's command; 0 none
        std::uint8_t p1;
        int status;
        std::uint8_t tvr2;
        const char* iad = nullptr;  // 9F10 of the data record, when checked
    } cases[] = {
        {"mag-stripe, the card's denial code replaced",
         with(magStripeCard(), {{"\"8E\", \"9F4A\"]", "\"8E\", \"9F4A\", \"9F0E\"]"},
                                {"\"9F4A\": \"82\",", "\"9F4A\": \"82\", \"9F0E\": \"FFFFFFFFFF\","}}),
         "00", {{0xD0, kMagStripeAnswer}}, 0xD0, 0x80, 3, 0x00},
        {"mag-stripe, a refund still asks the card", magStripeCard(), "20", {{0xD0, kMagStripeAnswer}}, 0xD0, 0x00, 3,
         0x00},
        {"mag-stripe, no restrictions for an expired card",
         with(magStripeCard(), {{"\"5F24\": \"271231\"", "\"5F24\": \"251130\""}}), "00", {{0xD0, kMagStripeAnswer}},
         0xD0, 0x80, 3, 0x00},
        {"legacy", legacyCard(), "00", {}, 0xAE, 0x80, 3, 0x00, "0601120390000000"},
        {"legacy, the card's denial code replaced",
         with(legacyCard(), {{"\"8E\", \"9F4A\"]", "\"8E\", \"9F4A\", \"9F0E\"]"},
                             {"\"9F4A\": \"82\",", "\"9F4A\": \"82\", \"9F0E\": \"FFFFFFFFFF\","}}),
         "00", {}, 0xAE, 0x80, 3, 0x00},
        {"legacy, an answer without issuer application data", legacyCard(), "00",
         {{0xAE, "800B80000511223344556677889000"}}, 0xAE, 0x80, 3, 0x00, ""},
        {"legacy, a cryptogram the records gave", with(legacyCard(), {{"\"8E\", \"9F4A\"]", "\"8E\", \"9F4A\", \"9F26\"]"},
                                                                     {"\"9F4A\": \"82\",", "\"9F4A\": \"82\", \"9F26\": \"0102030405060708\","}}),
         "00", {}, 0xAE, 0x80, 2, 0x00},
        {"legacy, a refund", legacyCard(), "20", {}, 0, 0, 2, 0x00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.useJcb(c.card);
        h.script(c.answers);
        h.pay(defaultConfig(), withoutType(purchase(), c.type));
        ASSERT_EQ(h.outs.size(), 1u);
        EXPECT_EQ(h.status(), c.status) << hexOf(h.ops());
        EXPECT_EQ(h.count(0xAE) + h.count(0xD0), c.ins != 0 ? 1 : 0);
        if (c.ins != 0) {
            ASSERT_EQ(h.count(c.ins), 1);
            EXPECT_EQ(h.commands.back()[2], c.p1);
        }
        const Bytes tvr = h.dbValue(0x95);
        ASSERT_EQ(tvr.size(), 5u);
        EXPECT_EQ(tvr[0] & 0x80, 0x80) << "offline data authentication not performed";
        EXPECT_EQ(tvr[1], c.tvr2);
        if (c.iad != nullptr) {
            Tag* record = h.lastOut()->Find(tagName(0xFF8105));
            ASSERT_NE(record, nullptr);
            Tag* iad = record->Find(tagName(0x9F10));
            ASSERT_NE(iad, nullptr);
            EXPECT_EQ(hexOf(iad->value), c.iad);
        }
    }
}

// The card data the end of reading needs: CDOL1, and on a reader and card
// with CDA the objects of the card's keys. Without one the next
// application is selected before GENERATE AC.
TEST(JcbRecords, CardDataMissingAtTheEndOfReadingSelectsTheNextApplication) {
    struct Case {
        const char* what;
        Edits card;
    } cases[] = {
        {"no CDOL1", {{"\"9F07\", \"8C\",", "\"9F07\","}}},
        {"no issuer public key certificate", {{"\"8F\", \"90\",", "\"8F\","}}},
        {"no ICC public key exponent", {{"\"9F46\", \"9F47\",", "\"9F46\","}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.useJcb(c.card);
        h.pay();
        ASSERT_EQ(h.outs.size(), 1u);
        EXPECT_EQ(h.status(), 5) << hexOf(h.ops());
        EXPECT_EQ(h.count(0xB2), 3);
        EXPECT_EQ(h.count(0xAE), 0);
    }
}

// A STOP or a lost card while a recovery waits for ECHO, GET PROCESSING
// OPTIONS or a record ends it and drops the torn record.
TEST(JcbRecovery, StopOrLostCardDuringTheRecoveryDropsTheTornRecord) {
    struct Case {
        std::uint8_t ins;  // the command left unanswered
        bool lost;         // the card lost, else STOP
    } cases[] = {{0xDF, false}, {0xA8, false}, {0xB2, false}, {0xDF, true}, {0xA8, true}, {0xB2, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(hexOf(Bytes{c.ins}) + (c.lost ? " lost" : " STOP"));
        Harness h;
        h.useJcb();
        keepTornRecord();
        const Bytes echo = hex("9000");
        h.answerRecovery(echo);
        h.hold = [&c](const Bytes& command) { return command.size() > 1 && command[1] == c.ins; };
        h.pay();
        ASSERT_TRUE(h.outs.empty());
        ASSERT_EQ(h.commands.back()[1], c.ins);
        h.post(Tag::Create(c.lost ? tagname::L1RSP : tagname::STOP));
        h.run();
        ASSERT_EQ(h.outs.size(), 1u);
        EXPECT_EQ(h.status(), 4);
        EXPECT_EQ(h.ops()[1] >> 4, c.lost ? 0x1 : 0xF) << "a restart only for the lost card";
        EXPECT_TRUE(Jcb::jcb_recovery_context.empty());
    }
}

// Starts a transaction that stops waiting for the card's answer in `state`:
// states 1, 2 and 9 in a recovery, 6 to 8 in an issuer update (with a script
// for 6 and 8), 3 to 5 in EMV, mag-stripe and legacy modes.
void waitIn(Harness& h, int state) {
    static const Bytes echo = hex("9000");
    const char* tc = "77149F2701409F360200059F26081122334455667788" "9000";
    Tag* act = nullptr;
    std::uint8_t held = 0xAE;
    switch (state) {
    case Jcb::WAIT_GPO:
    case Jcb::WAIT_READ_RECORD:
    case Jcb::WAIT_ECHO:
        h.useJcb();
        keepTornRecord();
        h.answerRecovery(echo);
        held = state == Jcb::WAIT_GPO ? 0xA8 : state == Jcb::WAIT_READ_RECORD ? 0xB2 : 0xDF;
        break;
    case Jcb::WAIT_GAC_EMV: h.useJcb(); break;
    case Jcb::WAIT_MAG_STRIPE:
        h.useJcb(magStripeCard());
        held = 0xD0;
        break;
    case Jcb::WAIT_GAC_LEGACY: h.useJcb(legacyCard()); break;
    default: {
        ASSERT_EQ(h.payForTwoPresentments(), 3);
        act = h.secondPresentment();
        const Bytes script = hex(state == Jcb::WAIT_SCRIPT72 ? "720E9F180400000002860584DA000200"
                                                             : "710E9F180400000001860584DA000000");
        if (state != Jcb::WAIT_GAC2)
            act->Find(tagName(0xBF36))->Add(Tag::CreateFromTLV(script.data(), std::uint32_t(script.size())));
        h.script({{0xAE, tc}});
        if (state != Jcb::WAIT_GAC2) held = 0xDA;
    }
    }
    if (act == nullptr) act = h.act(defaultConfig(), purchase());
    h.hold = [held](const Bytes& command) { return command.size() > 1 && command[1] == held; };
    h.start(act);
    h.run();
    ASSERT_TRUE(h.outs.empty());
    ASSERT_EQ(h.commands.back()[1], held);
}

// Hands the signal straight to the handler of the state.
void handle(Jcb& jcb, int state, Tag* signal) {
    switch (state) {
    case Jcb::WAIT_GPO: return jcb.jcb_state_iap(signal);
    case Jcb::WAIT_READ_RECORD: return jcb.jcb_state_rad(signal);
    case Jcb::WAIT_GAC_EMV: return jcb.jcb_state_completion_emv(signal);
    case Jcb::WAIT_MAG_STRIPE: return jcb.jcb_state_completion_magstripe(signal);
    case Jcb::WAIT_GAC_LEGACY: return jcb.jcb_state_completion_legacy(signal);
    case Jcb::WAIT_SCRIPT71: return jcb.jcb_state_script71(signal);
    case Jcb::WAIT_GAC2: return jcb.jcb_state_gac2(signal);
    case Jcb::WAIT_SCRIPT72: return jcb.jcb_state_script72(signal);
    case Jcb::WAIT_ECHO: return jcb.jcb_state_echo(signal);
    default: FAIL() << state;
    }
}

// The handlers of the card's answers tell a lost card and a STOP themselves,
// also when called straight; a recovery ends with either.
TEST(JcbRecovery, HandlersTellLostCardsAndStops) {
    for (int state : {Jcb::WAIT_GPO, Jcb::WAIT_READ_RECORD, Jcb::WAIT_MAG_STRIPE, Jcb::WAIT_GAC_LEGACY,
                      Jcb::WAIT_GAC2, Jcb::WAIT_ECHO}) {
        for (bool lost : {true, false}) {
            SCOPED_TRACE(std::to_string(state) + (lost ? " lost" : " STOP"));
            Harness h;
            waitIn(h, state);
            handle(h.jcb, state, Tag::Create(lost ? tagname::L1RSP : tagname::STOP));
            h.run();
            ASSERT_EQ(h.outs.size(), 1u);
            EXPECT_EQ(h.status(), 4);
            // The issuer update goes on with the first presentment's outcome data.
            if (state != Jcb::WAIT_GAC2) {
                EXPECT_EQ(h.ops()[1] >> 4, lost ? 0x1 : 0xF) << "a restart only when lost";
            }
            EXPECT_EQ(h.uis().size(), lost ? 2u : 0u) << "the messages of a restart only for the lost card";
            EXPECT_TRUE(Jcb::jcb_recovery_context.empty());
        }
    }
}

// A signal other than a card's answer, a lost card or a STOP leaves each
// handler waiting, also when called straight.
TEST(JcbRecovery, HandlersIgnoreOtherSignals) {
    for (int state = Jcb::WAIT_GPO; state <= Jcb::WAIT_ECHO; ++state) {
        SCOPED_TRACE(state);
        Harness h;
        waitIn(h, state);
        const std::size_t sent = h.commands.size();
        const Bytes context = Jcb::jcb_recovery_context;
        handle(h.jcb, state, Tag::Create(tagname::DET));
        h.run();
        EXPECT_TRUE(h.outs.empty());
        EXPECT_EQ(h.commands.size(), sent);
        EXPECT_EQ(Jcb::jcb_recovery_context, context);
        if (state >= Jcb::WAIT_SCRIPT71 && state <= Jcb::WAIT_SCRIPT72) {
            EXPECT_EQ(h.dbValue(0x95).at(4), 0x00) << "no script failed";
        }
    }
}

// The mode choice in a recovery (a host calling the GPO step with no mode
// chosen yet): a card without EMV mode, or a reader without the card's mode,
// ends the application and drops the torn record; nothing more is read.
TEST(JcbRecovery, ModeChoiceWithoutEmvModeEndsTheApplication) {
    struct Case {
        const char* what;
        const char* aip;
        std::uint8_t tci;  // 9F52
        const char* label;
    } cases[] = {
        {"a card without EMV mode, a reader with mag-stripe mode", "0000", 0x01, "3.14.4.4"},
        {"a card without EMV mode, a reader without mag-stripe mode", "0000", 0x02, "3.14.4.3-4"},
        {"a card with EMV mode, a reader without it", "3980", 0x01, "3.14.4.3-4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        waitIn(h, Jcb::WAIT_GPO);
        h.jcb.transactionMode = Jcb::MODE_NONE;
        h.database.SetTag(Tag::Create(tagName(0x9F52), Bytes{c.tci}, true));
        const std::size_t sent = h.commands.size();
        const Bytes answer = hex(std::string("770A8202") + c.aip + "9404080101006200");
        const std::vector<std::string> lines = kernel_test::debugLines(kernel_test::writtenWhile([&] {
            h.jcb.jcb_state_iap(Tag::Create(tagname::RA, answer, true));
            h.run();
        }));
        ASSERT_EQ(h.outs.size(), 1u);
        EXPECT_EQ(h.status(), 4);
        EXPECT_EQ(h.commands.size(), sent) << "nothing read";
        EXPECT_TRUE(Jcb::jcb_recovery_context.empty());
        EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(c.label)), 1);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("MAG STRIPE MODE")), 0);
    }
}

// A torn record met by an FCI without a PDOL to run the transaction again
// with: the record is dropped and the application ends, nothing sent.
TEST(JcbRecovery, WithoutAPdolTheTornRecordIsDropped) {
    for (const char* fci : {"8407A0000000651010A5055F2D026A61", "8407A0000000651010A5089F38005F2D026A61"}) {
        SCOPED_TRACE(fci);
        Harness h;
        h.useJcb();
        keepTornRecord();
        h.start(h.makeAct(Tag::Create(tagName(0xBF35), hex(fci)), defaultConfig(), purchase()));
        h.run();
        ASSERT_EQ(h.outs.size(), 1u);
        EXPECT_EQ(h.status(), 4);
        EXPECT_TRUE(h.commands.empty());
        EXPECT_TRUE(Jcb::jcb_recovery_context.empty());
    }
}

// The kernel object is not reset between transactions: each one starts
// afresh from what the last one left, whether it ended during reading or
// with a record the signature could not cover.
TEST(JcbStart, EachTransactionStartsAfreshOnTheSameKernelObject) {
    // The first transaction on the CDA card: none, one that ends at its
    // second record, one whose later AFL entry names more records to
    // authenticate than it has.
    enum First { NONE, REFUSED_RECORD, ODA_ERROR };
    struct Case {
        const char* what;
        First first;
        bool magStripeWithoutAfl;  // the second card, else the CDA card
        int status;
        int records;
    } cases[] = {
        {"a mag-stripe card without AFL", NONE, true, 3, 0},
        {"a mag-stripe card without AFL after reading ended early", REFUSED_RECORD, true, 3, 0},
        {"a card with CDA after reading ended early", REFUSED_RECORD, false, 1, 3},
        {"a card with CDA after a record the signature could not cover", ODA_ERROR, false, 1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.useJcb();
        if (c.first == REFUSED_RECORD) {
            auto records = std::make_shared<int>(0);
            h.answer = [records](const Bytes& command) {
                CardAnswer a;
                if (command.size() > 1 && command[1] == 0xB2 && ++*records == 2) a.rapdu = hex("6A83");
                return a;
            };
        }
        if (c.first == ODA_ERROR) h.script({{0xA8, "770E8202398094080801010110010203" "9000"}});
        if (c.first != NONE) {
            h.pay();
            ASSERT_EQ(h.status(), 5);
            h.outs.clear();
            h.commands.clear();
            h.answer = nullptr;
        }
        if (c.magStripeWithoutAfl) {
            h.useJcb(magStripeCard());
            h.script({{0xA8, "770482023900" "9000"}, {0xD0, kMagStripeAnswer}});
        } else {
            h.reselectCard();
        }
        h.pay();
        ASSERT_EQ(h.outs.size(), 1u);
        EXPECT_EQ(h.status(), c.status) << hexOf(h.ops());
        EXPECT_EQ(h.count(0xB2), c.records);
    }
    // The cryptogram a finished transaction asked for (with CDA) is not
    // the next one's, even when that one ends before its action analysis.
    Harness h;
    h.useJcb();
    h.pay();
    ASSERT_EQ(h.jcb.acReferenceControl & 0x10, 0x10) << "the first GENERATE AC asked for CDA";
    h.outs.clear();
    h.reselectCard();
    h.script({{0xA8, "6985"}});
    h.pay();
    EXPECT_EQ(h.status(), 5);
    EXPECT_EQ(h.jcb.acReferenceControl, 0);
}

}  // namespace

namespace {

struct JcbStep {
    const char* what;
    std::function<void(Jcb&)> call;
    // Called without the objects it decides on: it ends without an answer
    // or with END APPLICATION, never with a decision.
    bool errorEndingOnly = false;
};

std::vector<JcbStep> everyJcbStep() {
    const Bytes body = hex("7700");
    std::vector<JcbStep> steps = {
        {"start", [](Jcb& j) { j.state_started_jcb(Tag::Create(tagname::ACT)); }},
        {"reset", [](Jcb& j) { j.reset(); }},
        {"end application", [](Jcb& j) { j.jcb_end_application(); }},
        {"stop", [](Jcb& j) { j.jcb_stop(); }},
        {"select next", [](Jcb& j) { j.jcb_select_next(); }},
        {"another interface", [](Jcb& j) { j.jcb_try_another_interface(); }},
        {"restart, communication error", [](Jcb& j) { j.jcb_end_application_with_restart_ce(); }},
        {"lost card", [](Jcb& j) { j.jcb_lrsp(); }},
        {"restart, on-device CVM", [](Jcb& j) { j.jcb_end_application_with_restart_odcvm(); }},
        {"declined", [](Jcb& j) { j.jcb_declined(); }},
        {"approved", [](Jcb& j) { j.jcb_make_approved(); }},
        {"online request", [](Jcb& j) { j.jcb_make_online_request(); }},
        {"two presentments", [](Jcb& j) { j.jcb_make_online_request_two_presentments(); }},
        {"present and hold", [](Jcb& j) { j.jcb_make_online_request_present_and_hold(); }},
        {"data record", [](Jcb& j) { j.jcb_make_data_record(); }},
        {"FCI", [](Jcb& j) { j.parseAndStoreFci(Tag::Create(tagName(0xBF35))); }},
        {"initialisation", [](Jcb& j) { j.jcb_transaction_initialization(); }},
        {"reading ends", [](Jcb& j) { j.jcb_read_complete(); }},
        {"card answer",
         [body](Jcb& j) {
             std::list<Tag*> out, all;
             j.parseCardResponseTags(body.data(), int(body.size()), out);
             j.parseCardResponseTagsctExt(body.data(), int(body.size()), out, &all);
             j.parseCardResponseHelper(body.data(), int(body.size()), out);
         }},
        {"answer stored", [](Jcb& j) { j.parseAndStoreCardResponse(hex("77009000")); }},
        {"risk management", [](Jcb& j) { j.jcb_terminal_risk_management(); }},
        {"restrictions", [](Jcb& j) { j.jcb_processing_restrictions(); }},
        {"action analysis", [](Jcb& j) { j.jcb_terminal_action_analysis(); }},
        {"EMV mode", [](Jcb& j) { j.jcb_completion_emv_mode(); }},
        {"mag-stripe mode", [](Jcb& j) { j.jcb_completion_magstripe_mode(); }},
        {"legacy mode", [](Jcb& j) { j.jcb_completion_legacy_mode(); }},
        {"GENERATE AC answer", [](Jcb& j) { j.jcb_process_gac_response(Tag::Create(tagname::RA, hex("9000"))); }},
        {"GENERATE AC answer stored", [](Jcb& j) { j.parseAndStoreGacResponse(hex("77009000")); }},
        {"GENERATE AC answer body",
         [body](Jcb& j) {
             std::list<Tag*> out;
             j.parseAndStoreGenacCardResponse(body.data(), int(body.size()), tagName(0x77), out);
         }},
        {"CDA", [](Jcb& j) { j.jcb_cda(); }},
        {"issuer update", [](Jcb& j) { j.jcb_iup(); }},
        {"scripts 71", [](Jcb& j) { j.jcb_process_script71(); }},
        {"scripts 72", [](Jcb& j) { j.jcb_process_script72(); }},
        {"issuer update ends", [](Jcb& j) { j.jcb_completion_iup(); }},
        {"issuer update ends, no cryptogram information data",
         [](Jcb& j) {
             if (Tag* cid = j.database->FindTag(tagName(0x9F27))) j.database->Remove(cid->info->index);
             j.jcb_completion_iup();
         },
         true},
        {"issuer update ends, an empty cryptogram information data",
         [](Jcb& j) {
             j.database->SetTag(Tag::Create(tagName(0x9F27), Bytes{}));
             j.jcb_completion_iup();
         },
         true},
        {"recovery", [](Jcb& j) { j.jcb_torn_transaction_recovery(); }},
    };
    for (int state = Jcb::WAIT_GPO; state <= Jcb::WAIT_ECHO; ++state) {
        steps.push_back(
            {"a waiting state, answered", [state](Jcb& j) { j.dispatch(state, Tag::Create(tagname::RA, hex("9000"))); }});
        steps.push_back({"a waiting state, card lost", [state](Jcb& j) { j.dispatch(state, Tag::CreateL1RSP(0x02)); }});
    }
    return steps;
}

}  // namespace

// A host may call any step at any time: before any transaction, after one
// (the kernel object is not reset between transactions), and with a torn
// record kept but no ECHO answer; each does nothing or ends with an
// outcome, and never leaves the kernel waiting.
TEST(JcbStart, EveryStepCalledOutsideATransactionEnds) {
    // One harness at a time: each one empties the tag pool when it goes.
    for (bool torn : {false, true}) {
        for (const JcbStep& s : everyJcbStep()) {
            SCOPED_TRACE(std::string(torn ? "torn record kept: " : "before any transaction: ") + s.what);
            Harness fresh;
            if (torn) Jcb::jcb_recovery_context = hex("FF810109570735400000000000");
            fresh.refuseEveryCommand();
            const kernel_test::StepStart before = kernel_test::stepStart(fresh);
            s.call(fresh.jcb);
            fresh.run();
            kernel_test::expectStepEnded(fresh, before, false);
            // Before any transaction END APPLICATION may carry no parameter set.
            if (s.errorEndingOnly && fresh.outs.size() > before.outs) {
                EXPECT_TRUE(fresh.status() == 4 || fresh.status() == -1) << "status " << fresh.status();
            }
        }
    }
    Harness paid;
    paid.useJcb();
    paid.pay();
    ASSERT_NE(paid.status(), -1);
    paid.refuseEveryCommand();
    for (const JcbStep& s : everyJcbStep()) {
        SCOPED_TRACE(std::string("after a transaction: ") + s.what);
        paid.state = 0;
        const kernel_test::StepStart before = kernel_test::stepStart(paid);
        s.call(paid.jcb);
        paid.run();
        kernel_test::expectStepEnded(paid, before);
        if (s.errorEndingOnly && paid.outs.size() > before.outs) EXPECT_EQ(paid.status(), 4);
    }
}

// A host that calls one step after the records goes on to the steps after
// it, as the kernel itself does, up to GENERATE AC (the card held there).
TEST(JcbRisk, EachStepCalledDirectlyGoesOnToTheNext) {
    struct Case {
        const char* what;
        std::function<void(Jcb&)> step;
    } cases[] = {
        {"reading ends", [](Jcb& j) { j.jcb_read_complete(); }},
        {"risk management", [](Jcb& j) { j.jcb_terminal_risk_management(); }},
        {"restrictions", [](Jcb& j) { j.jcb_processing_restrictions(); }},
        {"action analysis", [](Jcb& j) { j.jcb_terminal_action_analysis(); }},
        {"EMV mode", [](Jcb& j) { j.jcb_completion_emv_mode(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.useJcb();
        h.hold = [](const Bytes& cmd) { return cmd.size() > 1 && cmd[1] == 0xAE; };
        h.pay();
        ASSERT_TRUE(h.outs.empty());
        const std::size_t sent = h.commands.size();
        h.state = 0;
        c.step(h.jcb);
        h.run();
        ASSERT_EQ(h.commands.size(), sent + 1);
        EXPECT_EQ(h.commands.back()[1], 0xAE) << "on to GENERATE AC";
        EXPECT_EQ(h.state, Jcb::WAIT_GAC_EMV);
        EXPECT_TRUE(h.outs.empty());
    }
}
