// Whole contact transactions with the simulated card and a scripted host:
// offline approval and decline, online approval with issuer authentication
// and scripts, issuer decline with advice, referral, unable to go online,
// refund online, CDA at both GENERATE ACs, and STOP in each waiting state.
#include <gtest/gtest.h>

#include <algorithm>

#include "debug_capture.h"
#include "emv_harness.h"

using namespace emv_test;
using kernel_test::Objects;
using kernel_test::setObject;

namespace {

// Terminal capabilities without PIN or signature: the card's CVM List then
// ends with "no CVM required", and the amount is under the floor limit.
const std::vector<std::pair<std::uint32_t, Bytes>> kOfflineTerminal = {{0x9F33, hex("E008C8")},
                                                                       {0x9F1B, hex("00004E20")}};
// Online capable terminal with online PIN, offline PIN and signature.
const std::vector<std::pair<std::uint32_t, Bytes>> kOnlineTerminal = {{0x9F33, hex("E0F8C8")},
                                                                      {0x9F1B, hex("00004E20")}};

int status(KernelHarness& h) {
    Tag* out = h.finalOut;
    Tag* ops = out != nullptr ? out->Find(tagName(0xDF8129)) : nullptr;
    return ops != nullptr && !ops->value.empty() ? ops->value[0] >> 4 : -1;
}

Bytes outObject(Tag* out, std::uint32_t name) {
    Tag* t = out != nullptr ? out->Find(tagName(name)) : nullptr;
    return t != nullptr ? t->value : Bytes{};
}

Bytes recordObject(Tag* out, std::uint32_t record, std::uint32_t name) {
    Tag* r = out != nullptr ? out->Find(tagName(record)) : nullptr;
    Tag* t = r != nullptr ? r->Find(tagName(name)) : nullptr;
    return t != nullptr ? t->value : Bytes{};
}

// The objects of a record by name, and the names of a list that the
// database holds: a record built from that list holds exactly these.
std::vector<std::string> namesIn(Tag* record) {
    std::vector<std::string> out;
    if (record != nullptr)
        for (auto& kv : record->children) out.push_back(hexOf(Bytes(kv.first.begin(), kv.first.end())));
    return out;
}
std::vector<std::string> heldOf(KernelHarness& h, std::initializer_list<std::uint32_t> names) {
    std::vector<std::string> out;
    for (std::uint32_t n : names) {
        const std::string name = tagName(n);
        if (h.db(n) != nullptr) out.push_back(hexOf(Bytes(name.begin(), name.end())));
    }
    return out;
}
// The reversal record: no 9F26, 9F27, 9F34, 9F37, 9F02, 9F03, 5F25.
std::vector<std::string> reversalOf(KernelHarness& h) {
    return heldOf(h, {0x57,   0x5A,   0x5F24, 0x5F2A, 0x5F34, 0x82,   0x8A,   0x95,   0x9A,
                      0x9C,   0x9F01, 0x9F10, 0x9F15, 0x9F16, 0x9F19, 0x9F1A, 0x9F1C, 0x9F1E,
                      0x9F21, 0x9F24, 0x9F33, 0x9F35, 0x9F36, 0x9F39, 0x9F5B});
}

// GENERATE AC commands: P1 of each.
std::vector<std::string> generateAcs(KernelHarness& h) {
    std::vector<std::string> out;
    for (const Bytes& c : h.commands)
        if (c.size() > 2 && c[1] == 0xAE) out.push_back(hexOf(Bytes{c[2]}));
    return out;
}

TEST(EmvTransaction, OfflineApprovalWithCdaAndNoCvm) {
    KernelHarness h;
    h.startWithCard(contactProfile(), kOfflineTerminal);
    h.run();
    ASSERT_EQ(status(h), 1);
    EXPECT_EQ(generateAcs(h), std::vector<std::string>{"50"});  // TC with CDA
    Tag* out = h.finalOut;
    EXPECT_EQ(hexOf(recordObject(out, 0xFF8105, 0x8A)), "5931");  // Y1
    EXPECT_EQ(hexOf(recordObject(out, 0xFF8105, 0x9F39)), "05");
    EXPECT_EQ(hexOf(recordObject(out, 0xFF8105, 0x9F34)), "1F0302");
    EXPECT_EQ(hexOf(recordObject(out, 0xFF8105, 0x95)), "0000000000");
    EXPECT_EQ(hexOf(recordObject(out, 0xFF8105, 0x9F27)), "40");
    EXPECT_EQ(recordObject(out, 0xFF8105, 0x9F26).size(), 8u);  // from the signed data
    EXPECT_EQ(hexOf(outObject(out, 0xDF8129)), "10F0F0F0A8F0FF00");
    EXPECT_EQ(hexOf(outObject(out, 0xDF8116)).substr(0, 2), "03");
    EXPECT_EQ(hexOf(recordObject(out, 0xFF8106, 0xD1)), "00");
    EXPECT_EQ(hexOf(h.tsi()), "E800");  // ODA, CVM, card and terminal risk management
    // The approval is logged for the next floor limit check.
    EXPECT_EQ(hexOf(h.log).substr(0, 4), "BF4D");
}

TEST(EmvTransaction, OfflineApprovalWithStaticAuthentication) {
    KernelHarness h;
    h.startWithCard(contactProfile({{"\"aip\": \"3D00\"", "\"aip\": \"5C00\""}}), kOfflineTerminal);
    h.run();
    ASSERT_EQ(status(h), 1);
    EXPECT_EQ(generateAcs(h), std::vector<std::string>{"40"});
    EXPECT_EQ(hexOf(recordObject(h.finalOut, 0xFF8105, 0x95)).substr(0, 2), "02");  // SDA selected
}

TEST(EmvTransaction, OfflineDecline) {
    KernelHarness h;
    h.startWithCard(contactProfile({{"\"decision\": \"requested\"", "\"decision\": \"aac\""}}), kOfflineTerminal);
    h.run();
    ASSERT_EQ(status(h), 2);
    EXPECT_EQ(hexOf(recordObject(h.finalOut, 0xFF8105, 0x8A)), "5A31");  // Z1
    EXPECT_EQ(hexOf(outObject(h.finalOut, 0xDF8116)).substr(0, 2), "07");
    EXPECT_TRUE(h.log.empty());
}

TEST(EmvTransaction, OnlineApprovalWithIssuerAuthenticationAndScripts) {
    KernelHarness h;
    // 8A 00, 91 of 10 bytes, a 71 script of two commands and a 72 script of one.
    h.hostAnswer = "8A023030 910A11223344556677880000"
                   "711C 9F180400000001 860D84240000081122334455667788 8604841E0000"
                   "720D 9F180400000002 8604841E0000";
    h.startWithCard(contactProfile(), kOnlineTerminal);
    h.run();
    ASSERT_EQ(status(h), 1);
    EXPECT_EQ(generateAcs(h), (std::vector<std::string>{"90", "50"}));  // ARQC, then TC, both with CDA
    EXPECT_EQ(h.commandsWithIns(0x82), 1);  // EXTERNAL AUTHENTICATE
    // Online PIN (the first rule) entered: the PIN block leaves in D0.
    EXPECT_EQ(hexOf(recordObject(h.finalOut, 0xFF8106, 0xD0)), "241234FFFFFFFFFF");
    EXPECT_EQ(hexOf(recordObject(h.finalOut, 0xFF8105, 0x8A)), "3030");
    // Both scripts ran: 9F5B holds their results in script order.
    EXPECT_EQ(hexOf(recordObject(h.finalOut, 0xFF8105, 0x9F5B)), "2000000001" "2000000002");
    EXPECT_EQ(hexOf(h.tsi()).substr(0, 2), "FC");
    EXPECT_EQ(h.finalOut->Find(tagName(0xFF35)), nullptr);  // no reversal
}

// With debug output on, nothing of a card whose PDOL, CDOL1, CDOL2 and DDOL
// ask for its PAN and track 2 is written in clear: an online approval with
// CDA at both GENERATE ACs and a script, and an offline approval with DDA.
TEST(EmvTransaction, DebugOutputNeverShowsCardDataInClear) {
    const std::vector<std::pair<std::string, std::string>> askForCardData = {
        {"\"5F2D\": \"656E6672\",", "\"5F2D\": \"656E6672\", \"9F38\": \"5A085713\","},
        {"\"8C\": \"9F02069F03069F1A0295055F2A029A039C019F3704\"",
         "\"8C\": \"9F02069F03069F1A0295055F2A029A039C019F37045A085713\""},
        {"\"8D\": \"8A0295059F3704\"", "\"8D\": \"8A0295059F37045A085713\""},
        {"\"9F49\": \"9F3704\"", "\"9F49\": \"9F37045A085713\""}};
    kernel_test::DebugCapture capture;
    {
        KernelHarness h;
        h.hostAnswer = "8A023030 910A11223344556677880000 720D 9F180400000002 8604841E0000";
        h.startWithCard(contactProfile(askForCardData), kOnlineTerminal);
        h.run();
        EXPECT_EQ(status(h), 1);
        EXPECT_EQ(generateAcs(h), (std::vector<std::string>{"90", "50"}));
    }
    {
        KernelHarness h;
        auto dda = askForCardData;
        dda.emplace_back("\"aip\": \"3D00\"", "\"aip\": \"7C00\"");
        h.startWithCard(contactProfile(dda), kOfflineTerminal);
        h.run();
        EXPECT_EQ(status(h), 1);
        EXPECT_EQ(h.commandsWithIns(0x88), 1) << "INTERNAL AUTHENTICATE with the DDOL data";
        EXPECT_EQ(hexOf(h.tvr()).substr(0, 2), "00") << "the signature over the DDOL data checks";
    }
    const std::string out = capture.text();
    EXPECT_NE(out.find("state = "), std::string::npos) << "debug lines were written";
    for (const char* clear : {"5413330089600010", "D25122010000000000000"}) {
        EXPECT_FALSE(kernel_test::showsInClear(out, clear)) << clear << "\n" << kernel_test::linesShowing(out, clear);
    }
}

// A failing command ends its own script only: its entry says which command
// failed (F from the fifteenth on), the TVR which kind of script, and the
// next script still runs.
TEST(EmvTransaction, AFailingScriptCommandEndsItsScriptOnly) {
    std::string sixteen = "9F180400000001";
    for (int i = 0; i < 16; ++i) sixteen += "8604841E0000";
    std::string sixteenAnswers;
    for (int i = 0; i < 15; ++i) sixteenAnswers += "\"9000\", ";
    struct Case {
        const char* what;
        std::string answer;   // the host's
        std::string scripts;  // the card's answers to the script commands
        int sent;             // script commands sent
        const char* results;  // 9F5B
        const char* tvr5;
        bool afterLine;       // the line of the scripts after the second GENERATE AC
        bool performed = true;  // TSI "script processing performed"
    } cases[] = {
        {"the second of three commands, before the second GENERATE AC",
         "8A023030 7122 9F180400000001 860D84240000081122334455667788 8604841E0000 8604841E0000"
         "7107 9F180400000002",
         "\"9000\", \"6A82\"", 2, "1200000001" "0000000002", "20", false},
        {"the second of three commands, after the second GENERATE AC",
         "8A023030 7222 9F180400000001 860D84240000081122334455667788 8604841E0000 8604841E0000"
         "7207 9F180400000002",
         "\"9000\", \"6A82\"", 2, "1200000001" "0000000002", "10", true},
        {"the sixteenth of sixteen commands", "8A023030 7167 " + sixteen, sixteenAnswers + "\"6A82\"", 16,
         "1F00000001", "20", false},
        {"warnings 62 83 and 63 C1 count as done", "8A023030 7113 9F180400000001 8604841E0000 8604841E0000",
         "\"6283\", \"63C1\"", 2, "2000000001", "00", false},
        {"the first command fails, the next script runs",
         "8A023030 7113 9F180400000001 8604841E0000 8604841E0000 710D 9F180400000002 8604841E0000",
         "\"6A82\", \"9000\"", 2, "1100000001" "2000000002", "20", false},
        {"a template holding only its identifier", "8A023030 7107 9F180400000001", "", 0, "0000000001", "20", false},
        {"a template holding only its identifier, then a script",
         "8A023030 7107 9F180400000001 710D 9F180400000002 8604841E0000", "\"9000\"", 1, "0000000001" "2000000002", "20",
         false},
        {"an identifier of 5 bytes is reported as none", "8A023030 710E 9F18050000000001 8604841E0000", "\"9000\"", 1,
         "2000000000", "00", false},
        {"no script: the second GENERATE AC at once", "8A023030", "", 0, "", "00", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KernelHarness h;
        h.hostAnswer = c.answer;
        const std::string text = kernel_test::writtenWhile([&] {
            h.startWithCard(contactProfile({{"\"script_answers\": []", "\"script_answers\": [" + c.scripts + "]"}}),
                            kOnlineTerminal);
            h.run();
        });
        ASSERT_EQ(status(h), 1);
        EXPECT_EQ(text.find("m_sc = ") != std::string::npos, c.afterLine);
        EXPECT_EQ(h.commandsWithIns(0x24) + h.commandsWithIns(0x1E), c.sent);  // none after the failing one
        EXPECT_EQ(hexOf(recordObject(h.finalOut, 0xFF8105, 0x9F5B)), c.results);
        EXPECT_EQ(hexOf(h.tvr()).substr(8, 2), c.tvr5);  // script failed before or after the final GENERATE AC
        EXPECT_EQ((h.tsi().at(0) & 0x04) != 0, c.performed);
    }
}

// The host's scripts run in the order of their order numbers, whatever the
// order of the answer's children; an answer without scripts leaves the
// script results the activation's scripts prefilled.
TEST(EmvTransaction, TheHostsScriptsFollowTheirOrderNumbers) {
    KernelHarness h;
    h.hostAnswer = "8A023030 710D 9F180400000001 8604841E0000 710D 9F180400000002 8604841E0001";
    h.startWithCard(contactProfile({{"\"script_answers\": []", "\"script_answers\": [\"9000\", \"6A82\"]"}}),
                    kOnlineTerminal);
    auto main = h.mainProcess;
    h.mainProcess = [&](Tag* s) {
        Tag* act = main(s);
        if (act == nullptr || !act->TagOf(tagname::ACT)) return act;
        // The same two templates, their order numbers swapped.
        std::vector<Tag*> scripts;
        for (auto& kv : act->children)
            if (kv.second->TagOf(tagName(0x71))) scripts.push_back(kv.second);
        if (scripts.size() == 2) std::swap(scripts[0]->order, scripts[1]->order);
        return act;
    };
    h.run();
    ASSERT_EQ(status(h), 1);
    std::vector<std::string> sent;
    for (const Bytes& c : h.commands)
        if (c.size() > 1 && c[1] == 0x1E) sent.push_back(hexOf(c));
    EXPECT_EQ(sent, (std::vector<std::string>{"841E0001", "841E0000"}));
    EXPECT_EQ(hexOf(recordObject(h.finalOut, 0xFF8105, 0x9F5B)), "2000000002" "1100000001");

    // The activation's 72 script prefilled 9F5B; the host sends none.
    KernelHarness p;
    p.hostAnswer = "8A023030";
    p.useCardJson(contactProfile());
    p.installCardCaKey();
    Tag* act = p.makeAct(p.fciOfSelectedCard(), kOnlineTerminal, purchase());
    const Bytes script = hex("9F180411223344");
    act->Find(tagName(0xBF36))->Add(Tag::Create(tagName(0x72), script.data(), std::uint32_t(script.size()), true));
    act->Find(tagName(0xBF2E))->Add(Tag::Create(tagName(0x9F06), p.actAid, true));
    p.start(act);
    p.run();
    ASSERT_EQ(status(p), 1);
    EXPECT_EQ(hexOf(recordObject(p.finalOut, 0xFF8105, 0x9F5B)), "0011223344");
}

// A reset between transactions leaves nothing of the last one: neither the
// scripts a STOP left unsent nor the outcome kept for completion.
TEST(EmvTransaction, AResetLeavesNothingOfTheTransaction) {
    KernelHarness h;
    h.hostAnswer = "8A023030 710D 9F180400000001 8604841E0000 710D 9F180400000002 8604841E0000"
                   "720D 9F180400000003 8604841E0000";
    h.hold = [](const Bytes& c) { return c.size() > 1 && c[1] == 0x1E; };  // the first script command
    h.startWithCard(contactProfile(), kOnlineTerminal);
    h.run();
    ASSERT_EQ(h.emv.m_scripts71.size(), 1u);
    ASSERT_EQ(h.emv.m_scripts72.size(), 1u);
    h.emv.reset();
    EXPECT_TRUE(h.emv.m_scripts71.empty());
    EXPECT_TRUE(h.emv.m_scripts72.empty());
    EXPECT_TRUE(h.emv.m_scriptCommands.empty());
    EXPECT_EQ(h.emv.m_sc, 0);
    EXPECT_EQ(h.emv.m_rcp, 0);

    KernelHarness approved;
    approved.startWithCard(contactProfile(), kOnlineTerminal);
    approved.run();
    ASSERT_EQ(status(approved), 1);
    ASSERT_NE(approved.emv.m_finalOutcome, nullptr);
    approved.emv.reset();
    EXPECT_EQ(approved.emv.m_finalOutcome, nullptr);
}

// A decline the card asks an advice for sends one, unless the terminal
// sends no advices (DF43 byte 1 bit 01); a decline whose CID asks for none
// sends none.
TEST(EmvTransaction, IssuerDeclineWithAdvice) {
    struct Case {
        const char* what;
        bool cardAsks;
        const char* options;  // DF43, or nullptr for none
        int advices;
        const char* host = "8A023035";  // 05: do not honour
        int externalAuthenticate = 0;
    } cases[] = {
        {"the card asks for an advice", true, nullptr, 1},
        {"the card asks for none", false, nullptr, 0},
        {"the card asks for an advice, the terminal sends none", true, "0100", 0},
        {"the issuer declines with its authentication data", false, nullptr, 0, "8A023035 910A11223344556677880000", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool cardAsks = c.cardAsks;
        KernelHarness h;
        h.hostAnswer = c.host;
        auto terminal = kOnlineTerminal;
        if (c.options != nullptr) terminal.emplace_back(0xDF43, hex(c.options));
        h.startWithCard(contactProfile({{"\"advice\": false", cardAsks ? "\"advice\": true" : "\"advice\": false"}}),
                        terminal);
        int advices = 0;
        Tag* advice = nullptr;
        auto main = h.mainProcess;
        h.mainProcess = [&](Tag* s) {
            if (s->TagOf(tagName(0xFF68))) {
                ++advices;
                advice = s->Find(tagName(0xFF8105));
            }
            return main(s);
        };
        h.run();
        ASSERT_EQ(status(h), 2);
        EXPECT_EQ(generateAcs(h), (std::vector<std::string>{"90", "00"}));  // the AAC without CDA
        EXPECT_EQ(h.commandsWithIns(0x82), c.externalAuthenticate);
        EXPECT_EQ(advices, c.advices);
        // The advice record: no 9F26, no 9F03.
        if (advice != nullptr) {
            EXPECT_EQ(namesIn(advice),
                      heldOf(h, {0x57,   0x5A,   0x5F24, 0x5F25, 0x5F2A, 0x5F34, 0x82,   0x8A,   0x95,   0x9A,
                                 0x9C,   0x9F01, 0x9F02, 0x9F10, 0x9F15, 0x9F16, 0x9F19, 0x9F1A, 0x9F1C, 0x9F1E,
                                 0x9F21, 0x9F24, 0x9F27, 0x9F33, 0x9F34, 0x9F35, 0x9F36, 0x9F37, 0x9F39, 0x9F5B}));
            EXPECT_NE(h.db(0x9F26), nullptr);
            EXPECT_NE(h.db(0x9F03), nullptr);
        }
        EXPECT_EQ(hexOf(recordObject(h.finalOut, 0xFF8105, 0x8A)), "3035");
        EXPECT_EQ(h.finalOut->Find(tagName(0xFF35)), nullptr);  // the host declined: nothing to reverse
    }
}

// Issuer data the card cannot take is not sent: issuer authentication data
// to a card whose AIP does not offer issuer authentication, or
// outside 8 to 16 bytes fails issuer authentication, a script command shorter
// than a command header or whose Lc disagrees with its length fails its
// script.
TEST(EmvTransaction, IssuerDataTheCardCannotTakeIsNotSent) {
    struct Case {
        const char* what;
        const char* answer;
        int externalAuthenticate;
        int scriptCommands;  // INS 1E
        const char* tvr5;
        const char* scriptResults;  // 9F5B, or "" for none
        std::vector<std::pair<std::string, std::string>> card = {};
    } cases[] = {
        {"authentication data of 10 bytes", "8A023030 910A11223344556677880000", 1, 0, "00", ""},
        {"authentication data of 4 bytes", "8A023030 910411223344", 0, 0, "40", ""},
        {"authentication data of 7 bytes", "8A023030 910711223344556677", 0, 0, "40", ""},
        {"authentication data of 8 bytes", "8A023030 91081122334455667788", 1, 0, "00", ""},
        {"authentication data of 16 bytes", "8A023030 9110 11223344556677889900112233445566", 1, 0, "00", ""},
        {"a card that does no issuer authentication", "8A023030 910A11223344556677880000", 0, 0, "40", "",
         {{"\"aip\": \"3D00\"", "\"aip\": \"3900\""}}},
        {"authentication data of 17 bytes", "8A023030 9111 1122334455667788990011223344556677", 0, 0, "40", ""},
        {"a script command of 2 bytes", "8A023030 7111 9F180400000001 8602841E 8604841E0000", 0, 0, "20",
         "1100000001"},
        {"a script command of 4 bytes", "8A023030 710D 9F180400000001 8604841E0000", 0, 1, "00", "2000000001"},
        {"a script command whose Lc names more bytes than follow it", "8A023030 7110 9F180400000001 8607841E000003AABB",
         0, 0, "20", "1100000001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KernelHarness h;
        h.hostAnswer = c.answer;
        h.startWithCard(contactProfile(c.card), kOnlineTerminal);
        h.run();
        EXPECT_EQ(status(h), 1);
        EXPECT_EQ(h.commandsWithIns(0x82), c.externalAuthenticate);
        EXPECT_EQ(h.commandsWithIns(0x1E), c.scriptCommands);
        EXPECT_EQ(hexOf(h.tvr()).substr(8, 2), c.tvr5);
        EXPECT_EQ(hexOf(recordObject(h.finalOut, 0xFF8105, 0x9F5B)), c.scriptResults);
    }
}

// Data object lists whose data a command cannot carry (above 255 bytes; the
// PDOL's above 252, inside its template 83) end the transaction with a card
// data error before the command; the most a command carries is sent.
TEST(EmvTransaction, DolDataACommandCannotCarryEndsTheTransaction) {
    const std::pair<std::string, std::string> dda{"\"aip\": \"3D00\"", "\"aip\": \"7C00\""};
    const auto pdol = [](const char* dol) {
        return std::make_pair(std::string("\"5F2D\": \"656E6672\","),
                              std::string("\"5F2D\": \"656E6672\", \"9F38\": \"") + dol + "\",");
    };
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> changes;
        std::vector<std::pair<std::uint32_t, Bytes>> terminal;
        std::uint8_t ins;  // the command that carries the data
        int sent;          // commands of that INS the card got
        bool ends;         // END APPLICATION with a card data error
    } cases[] = {
        {"PDOL data of 252 bytes", {pdol("DF01FC")}, kOfflineTerminal, 0xA8, 1, false},
        {"PDOL data of 253 bytes", {pdol("DF01FD")}, kOfflineTerminal, 0xA8, 0, true},
        {"DDOL data of 256 bytes", {dda, {"\"9F49\": \"9F3704\"", "\"9F49\": \"9F3704DF01FC\""}}, kOfflineTerminal,
         0x88, 0, true},
        {"CDOL1 data of 284 bytes",
         {{"\"8C\": \"9F02069F03069F1A0295055F2A029A039C019F3704\"",
           "\"8C\": \"9F02069F03069F1A0295055F2A029A039C019F3704DF01FF\""}},
         kOfflineTerminal, 0xAE, 0, true},
        {"CDOL2 data of 266 bytes", {{"\"8D\": \"8A0295059F3704\"", "\"8D\": \"8A0295059F3704DF01FF\""}},
         kOnlineTerminal, 0xAE, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KernelHarness h;
        h.startWithCard(contactProfile(c.changes), c.terminal);
        h.run();
        EXPECT_EQ(h.commandsWithIns(c.ins), c.sent);
        if (!c.ends) continue;
        EXPECT_EQ(hexOf(h.outcomeParameters()).substr(0, 2), "40");
        EXPECT_EQ(hexOf(h.errorIndication()), "000600000000");
    }
}

// The second answer decides, "Short EMV" (DF43 byte 2 bit 01) aside: that
// option approves an answer the card gave with an ARQC, never one with an
// AAC or the reserved type. Its line is written whenever the option is
// looked at: a TC asked for, not given, and DF43 present. A second answer
// that says the service is not allowed ends the transaction; one without
// 9F10 leaves the first answer's. A TC never approves what the terminal
// asked to decline.
TEST(EmvTransaction, TheSecondAnswerDecides) {
    struct Case {
        const char* what;
        const char* options;  // DF43, or null
        std::uint8_t secondCid;
        int status;
        bool line;                   // "Short EMV" written
        bool withoutIad = false;     // the second answer without 9F10
        const char* message = "03";  // DF8116 byte 1 of the outcome
        const char* host = "8A023030";  // the host's answer
        const char* secondP1 = "40";    // what the second GENERATE AC asks for
    } cases[] = {
        {"short EMV, the card answers ARQC", "0001", 0x80, 1, true},
        {"short EMV, the card declines", "0001", 0x00, 2, true, false, "07"},
        {"short EMV, the card answers the reserved type", "0001", 0xC0, 2, true, false, "07"},
        {"no short EMV, the card answers ARQC", "0000", 0x80, 2, true, false, "07"},
        {"no short EMV, the card answers TC", "0000", 0x40, 1, false},
        {"no options, the card answers ARQC", nullptr, 0x80, 2, false, false, "07"},
        {"service not allowed", nullptr, 0x01, 4, false, false, "0C"},
        {"reason 5 (not service not allowed)", nullptr, 0x45, 1, false},
        {"the second answer without 9F10", nullptr, 0x40, 1, false, true},
        {"the issuer declines, the card answers TC", nullptr, 0x40, 2, false, false, "07", "8A023035", "00"},
        {"the issuer declines, short EMV, the card answers TC", "0001", 0x40, 2, false, false, "07", "8A023035", "00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KernelHarness h;
        h.hostAnswer = c.host;
        int gac = 0;
        Bytes firstIad;
        // The card's second answer with its cryptogram type replaced (no CDA
        // on this card, so nothing signs it), and without 9F10 when asked.
        h.answer = [&](const Bytes& cmd) {
            CardAnswer a;
            if (cmd[1] != 0xAE) return a;
            a.rapdu = h.card->apdu(cmd);
            Tag* body = Tag::CreateFromTLV(a.rapdu.data(), std::uint32_t(a.rapdu.size() - 2), true);
            if (body == nullptr) return a;
            if (++gac == 1) {
                firstIad = body->Find(tagName(0x9F10))->value;
                return a;
            }
            Tag* cid = body->Find(tagName(0x9F27));
            cid->value[0] = std::uint8_t((cid->value[0] & 0x3F) | c.secondCid);
            if (c.withoutIad) body->Remove(tagName(0x9F10));
            const Bytes sw(a.rapdu.end() - 2, a.rapdu.end());
            a.rapdu = body->GetTLV();
            a.rapdu.insert(a.rapdu.end(), sw.begin(), sw.end());
            return a;
        };
        auto terminal = kOnlineTerminal;
        if (c.options != nullptr) terminal.emplace_back(0xDF43, hex(c.options));
        const std::string text = kernel_test::writtenWhile([&] {
            h.startWithCard(contactProfile({{"\"aip\": \"3D00\"", "\"aip\": \"5C00\""}}), terminal);
            h.run();
        });
        EXPECT_EQ(generateAcs(h), (std::vector<std::string>{"80", c.secondP1}));
        EXPECT_EQ(status(h), c.status);
        EXPECT_EQ(hexOf(outObject(h.finalOut, 0xDF8116)).substr(0, 2), c.message);
        const auto lines = kernel_test::writtenLines(text);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Short EMV"), c.line ? 1 : 0);
        EXPECT_EQ(!h.log.empty(), c.status == 1);  // only an approval is logged
        if (c.withoutIad) {
            ASSERT_FALSE(firstIad.empty());
            EXPECT_EQ(h.dbValue(0x9F10), firstIad);
            EXPECT_EQ(recordObject(h.finalOut, 0xFF8105, 0x9F10), firstIad);
        }
    }
}

// A second answer the kernel refuses ends the transaction with the first
// answer's objects back in the database where the second gave none (here
// the cryptogram; what it gave stays); one refused by its status bytes
// never took them out.
TEST(EmvTransaction, ARefusedSecondAnswerLeavesTheFirstAnswersObjects) {
    for (const char* second : {"7709 9F270140 9F36020777 9000", "6985"}) {
        SCOPED_TRACE(second);
        KernelHarness h;
        int gac = 0;
        h.answer = [&](const Bytes& cmd) {
            CardAnswer a;
            if (cmd[1] == 0xAE && ++gac == 2) a.rapdu = hex(second);
            return a;
        };
        h.startWithCard(contactProfile({{"\"aip\": \"3D00\"", "\"aip\": \"5C00\""}}), kOnlineTerminal);
        Bytes first;
        auto main = h.mainProcess;
        h.mainProcess = [&](Tag* s) {
            if (first.empty()) first = h.dbValue(0x9F26);
            return main(s);
        };
        h.run();
        EXPECT_EQ(generateAcs(h), (std::vector<std::string>{"80", "40"}));
        EXPECT_EQ(hexOf(h.outcomeParameters()).substr(0, 2), "40");  // END APPLICATION
        ASSERT_EQ(first.size(), 8u);
        for (std::uint32_t name : {0x9F27u, 0x9F36u, 0x9F26u, 0x9F10u}) EXPECT_NE(h.db(name), nullptr) << std::hex << name;
        EXPECT_EQ(h.dbValue(0x9F26), first);
        if (second[0] == '7') {
            EXPECT_EQ(hexOf(h.dbValue(0x9F36)), "0777");
        }
    }
}

// The host's answers 01 to 03 refer the transaction to the issuer.
TEST(EmvTransaction, ReferralAnsweredByTheIssuer) {
    struct Case {
        const char* answer;  // the host's
        const char* referral;
        const char* secondP1;
        int status;
    } cases[] = {{"8A023032", "8A023030", "50", 1},
                 {"8A023032", "8A023035", "00", 2},
                 {"8A023032", "none", "00", 2},
                 {"8A023031", "8A023030", "50", 1},
                 {"8A023033", "8A023030", "50", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.answer) + " " + c.referral);
        KernelHarness h;
        h.hostAnswer = c.answer;
        h.referralAnswer = c.referral;
        const std::string text = kernel_test::writtenWhile([&] {
            h.startWithCard(contactProfile(), kOnlineTerminal);
            h.run();
        });
        EXPECT_EQ(status(h), c.status);
        EXPECT_EQ(generateAcs(h), (std::vector<std::string>{"90", c.secondP1}));
        // The referral's lines are the answer's: none where the request leaves.
        const auto lines = kernel_test::writtenLines(text);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Referal m_rcp = 10"), 1);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "REFERRAL"), 0);
        ASSERT_FALSE(h.messages.empty());
        bool callYourBank = false;
        for (Tag* m : h.messages) {
            Tag* ui = m->Find(tagName(0xDF8116));
            callYourBank = callYourBank || (ui != nullptr && ui->value.at(0) == 0x04);
        }
        EXPECT_TRUE(callYourBank);
    }
}

// No answer, or an answer code that is not two bytes long: the kernel
// decides as a terminal unable to go online.
TEST(EmvTransaction, UnableToGoOnlineDecidesByTheDefaultCodes) {
    struct Case {
        const char* what;
        const char* iacDefault;  // replaces the card's 9F0D
        const char* secondP1;
        int status;
        const char* code;
        const char* host = "none";  // the host's answer
        const char* aip = "3D00";   // the card's; 3C00 offers DDA, not CDA
        const char* firstP1 = "90";
    } cases[] = {
        {"default codes not hit", "0000000000", "50", 1, "5933"},
        {"default codes hit", "0000040000", "00", 2, "5A33"},
        {"an answer code of three bytes", "0000000000", "50", 1, "5933", "8A03303030"},
        {"an empty answer code", "0000000000", "50", 1, "5933", "8A00"},
        {"default codes not hit, CDA not chosen", "0000000000", "40", 1, "5933", "none", "3C00", "80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KernelHarness h;
        h.hostAnswer = c.host;
        h.startWithCard(contactProfile({{"\"9F0D\": \"B050840000\"", std::string("\"9F0D\": \"") + c.iacDefault + "\""},
                                        {"\"aip\": \"3D00\"", std::string("\"aip\": \"") + c.aip + "\""}}),
                        kOnlineTerminal);
        h.run();
        EXPECT_EQ(status(h), c.status);
        EXPECT_EQ(generateAcs(h), (std::vector<std::string>{c.firstP1, c.secondP1}));
        EXPECT_EQ(hexOf(recordObject(h.finalOut, 0xFF8105, 0x8A)), c.code);
        // The acquirer may hold an authorisation the card did not confirm.
        EXPECT_EQ(hexOf(recordObject(h.finalOut, 0xFF35, 0x8A)), c.code);
        EXPECT_EQ(namesIn(h.finalOut->Find(tagName(0xFF35))), reversalOf(h));
    }
}

// A refund the card declined goes online from a terminal that can; an
// offline-only one declines it at once (Z1), asking no host.
TEST(EmvTransaction, ARefundTheCardDeclinedIsApprovedOnlyByTheIssuer) {
    struct Case {
        const char* answer;
        int status;
        const char* code;
        const char* terminalType = "22";
        int onlineRequests = 1;
    } cases[] = {{"8A023030", 1, "3030"},         {"8A023035", 2, "3035"},         {"8A025A33", 2, "5A33"},
                 {"none", 2, "5A33"},             {"8A023030", 2, "5A31", "23", 0}, {"8A023030", 2, "5A31", "26", 0},
                 {"8A023030", 2, "5A31", "13", 0}, {"8A023030", 1, "3030", "25"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.answer) + " at a terminal of type " + c.terminalType);
        KernelHarness h;
        h.hostAnswer = c.answer;
        int onlineRequests = 0;
        auto main = h.mainProcess;
        h.mainProcess = [&](Tag* s) {
            Tag* ops = s->TagOf(tagname::OUT) ? s->Find(tagName(0xDF8129)) : nullptr;
            if (ops != nullptr && !ops->value.empty() && (ops->value[0] >> 4) == 3) ++onlineRequests;
            return main(s);
        };
        std::vector<std::pair<std::uint32_t, Bytes>> refund = purchase();
        for (auto& kv : refund)
            if (kv.first == 0x9C) kv.second = hex("20");
        auto terminal = kOfflineTerminal;
        terminal.emplace_back(0x9F35, hex(c.terminalType));
        h.startWithCard(contactProfile(), terminal, refund);
        h.run();
        EXPECT_EQ(onlineRequests, c.onlineRequests);
        EXPECT_EQ(hexOf(h.dbValue(0x9F35)), c.terminalType);
        EXPECT_EQ(status(h), c.status);
        EXPECT_EQ(generateAcs(h), std::vector<std::string>{"00"});  // an AAC, whatever the codes
        EXPECT_EQ(hexOf(recordObject(h.finalOut, 0xFF8105, 0x8A)), c.code);
        EXPECT_EQ(!h.log.empty(), c.status == 1);  // only an approval is logged
    }
}

TEST(EmvTransaction, CombinedSignatureFailures) {
    struct Case {
        const char* what;
        int failAtGac;      // the GENERATE AC whose signature is broken
        const char* host;   // the host's answer
        int status;
        std::vector<std::string> gacs;
        const char* options = nullptr;  // DF43
        int signedCid = -1;             // the CID the card signs, when not its answer's
    } cases[] = {
        {"TC at the first GENERATE AC", 1, "8A023030", 2, {"50"}},
        {"ARQC at the first: an AAC at once", 1, "8A023030", 2, {"90", "00"}},
        {"TC at the second after approval", 2, "8A023030", 2, {"90", "50"}},
        // Short EMV approves an ARQC asked to be a TC, never one whose signature failed.
        {"an ARQC signed at the second, short EMV", 0, "8A023030", 2, {"90", "50"}, "0001", 0x80},
    };
    for (std::size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        KernelHarness h;
        h.hostAnswer = c.host;
        int gac = 0;
        h.answer = [&](const Bytes& cmd) {
            CardAnswer a;
            if (cmd[1] == 0xAE && ++gac == c.failAtGac) {
                a.rapdu = h.card->apdu(cmd);
                // The signature's last byte (9F10 of 21 bytes and SW1 SW2 follow it).
                if (a.rapdu.size() > 40) a.rapdu[a.rapdu.size() - 24] ^= 0x01;
            }
            return a;
        };
        auto terminal = i == 0 ? kOfflineTerminal : kOnlineTerminal;
        if (c.options != nullptr) terminal.emplace_back(0xDF43, hex(c.options));
        h.startWithCard(contactProfile(), terminal, {},
                        [&c](cardsim::EmvProfile& p) { p.applications.at(0).signedCid = c.signedCid; });
        h.run();
        EXPECT_EQ(status(h), c.status);
        EXPECT_EQ(generateAcs(h), c.gacs);
        EXPECT_EQ(hexOf(h.tvr()).substr(0, 2), "04");
    }
}

// A combined signature over another CID than the answer's: CDA fails and the
// signed CID is the one the kernel goes on with (an ARQC for the TC asked:
// declined at once with a second GENERATE AC for an AAC).
TEST(EmvTransaction, ASignedCidThatDiffersFailsCdaAndIsTaken) {
    KernelHarness h;
    h.hostAnswer = "none";
    h.hold = [](const Bytes& c) { return c[1] == 0xAE && c[2] == 0x00; };
    h.startWithCard(contactProfile(), kOfflineTerminal, {},
                    [](cardsim::EmvProfile& p) { p.applications.at(0).signedCid = 0x80; });
    h.run();
    EXPECT_EQ(generateAcs(h), (std::vector<std::string>{"50", "00"}));
    EXPECT_EQ(hexOf(h.dbValue(0x9F27)), "80");
    EXPECT_EQ(hexOf(h.tvr()).substr(0, 2), "04");
    EXPECT_EQ(hexOf(h.dbValue(0x8A)), "5A31");
}

// CDA asked for at the second GENERATE AC: an AAC answer is checked like
// any other. A card that signs its AAC keeps "CDA failed" clear; one that
// does not fails the check.
TEST(EmvTransaction, AnAacAtTheSecondGenerateAcIsCheckedForItsSignature) {
    for (bool signs : {true, false}) {
        SCOPED_TRACE(signs);
        KernelHarness h;
        h.hostAnswer = "8A023030";
        h.startWithCard(contactProfile({{"\"second_generate_ac\": \"requested\"",
                                         std::string("\"second_generate_ac\": \"aac\", \"signs_aac\": ") +
                                             (signs ? "true" : "false")}}),
                        kOnlineTerminal);
        h.run();
        EXPECT_EQ(status(h), 2);
        EXPECT_EQ(generateAcs(h), (std::vector<std::string>{"90", "50"}));
        EXPECT_EQ(hexOf(h.tvr()).substr(0, 2), signs ? "00" : "04");
        EXPECT_TRUE(h.tsi().at(0) & 0x80);  // offline data authentication performed
        EXPECT_EQ(hexOf(recordObject(h.finalOut, 0xFF8105, 0x9F27)), "00");
        // The host approved what the card declined: the authorisation is reversed.
        EXPECT_EQ(hexOf(recordObject(h.finalOut, 0xFF35, 0x8A)), "3030");
        EXPECT_EQ(namesIn(h.finalOut->Find(tagName(0xFF35))), reversalOf(h));
    }
}

// STOP in every state that waits: END APPLICATION with the STOP error, its
// label, and D2 as the state leaves it (00 once a first GENERATE AC answer
// was taken or after the early stops, else 01).
TEST(EmvTransaction, StopInEveryWaitingState) {
    const std::pair<std::string, std::string> plaintextPin{"\"8E\": \"000000000000000042031E031F03\"",
                                                           "\"8E\": \"0000000000000000410342031E031F03\""};
    const std::pair<std::string, std::string> encipheredPin{"\"8E\": \"000000000000000042031E031F03\"",
                                                            "\"8E\": \"0000000000000000440342031E031F03\""};
    const std::pair<std::string, std::string> dda{"\"aip\": \"3D00\"", "\"aip\": \"7C00\""};
    const std::pair<std::string, std::string> aac{"\"decision\": \"requested\"", "\"decision\": \"aac\""};
    // Signed: an AAC without its signature would fail CDA and be declined with no advice.
    const std::pair<std::string, std::string> advice{"\"advice\": false", "\"advice\": true, \"signs_aac\": true"};
    const char* withScript = "8A023030 910A11223344556677880000 710D 9F180400000001 8604841E0000";
    const char* with72 = "8A023030 910A11223344556677880000 720D 9F180400000002 8604841E0000";
    Objects refund = purchase();
    setObject(refund, 0x9C, hex("20"));
    const Objects dataExchange = {{0x9F33, hex("E008C8")}, {0x9F1B, hex("00004E20")}, {0xDF811E, hex("5A")}};
    // Waiting for the PIN pad's DF7C, as after a PIN try counter.
    const auto offlinePin = [](KernelHarness& h) { h.state = Emv::WAIT_OFFLINE_PIN; };
    // The DF7C's PIN sent to the card for verification.
    const auto verify = [](KernelHarness& h) {
        h.state = Emv::WAIT_OFFLINE_PIN;
        h.hold = [](const Bytes& cmd) { return cmd[1] == 0x20; };
        h.post(Tag::Create(tagName(0xDF7C), hex("001234"), true));
        h.run();
    };
    const std::vector<std::string> early = {"SR4.8", "STOP"}, waiting = {"SR4.8"};
    // An earlier payment on the same kernel object, stopped where D2 became
    // 00; the kernel process resets the kernel between the two.
    const auto stoppedBefore = [](KernelHarness& h) {
        auto main = h.mainProcess;
        h.mainProcess = [main](Tag* s) { return s->TagOf(tagName(0xDF7D)) ? nullptr : main(s); };
        h.startWithCard(contactProfile(), kOfflineTerminal);
        h.run();
        h.post(Tag::Create(tagname::STOP, true));
        h.run();
        EXPECT_EQ(hexOf(h.outDiscretionary(0xD2)), "00");
        h.mainProcess = main;
        h.emv.reset();
    };
    struct Case {
        const char* what;
        std::uint8_t heldIns;      // the command left unanswered (its n-th of that INS)
        int nth;
        std::uint32_t heldSignal;  // or the request to the main process (or the DEK) left unanswered
        Objects terminal;
        std::vector<std::pair<std::string, std::string>> changes;
        int state;
        const char* d2;
        std::vector<std::string> labels;
        const char* host = nullptr;  // the host's answer, when not the one with a 71 script
        Objects data = {};           // the transaction data, when not a purchase
        std::function<void(KernelHarness&)> then = nullptr;  // from the held point on to the state
        std::function<void(KernelHarness&)> before = nullptr;  // on the kernel object before this payment
    } cases[] = {
        {"language", 0, 0, 0xDF7D, kOfflineTerminal, {}, Emv::WAIT_LANGUAGE, "00", early},
        {"GET PROCESSING OPTIONS", 0xA8, 1, 0, kOfflineTerminal, {}, Emv::WAIT_GPO, "00", early},
        {"READ RECORD", 0xB2, 2, 0, kOfflineTerminal, {}, Emv::WAIT_READ_RECORD, "00", early},
        {"INTERNAL AUTHENTICATE", 0x88, 1, 0, kOfflineTerminal, {dda}, Emv::WAIT_INTERNAL_AUTHENTICATE, "01", waiting},
        {"online PIN", 0, 0, 0xDF67, kOnlineTerminal, {}, Emv::WAIT_ONLINE_PIN, "01", waiting},
        {"PIN try counter", 0xCA, 1, 0, kOnlineTerminal, {plaintextPin}, Emv::WAIT_PIN_TRY_COUNTER, "01", waiting},
        {"offline PIN", 0xCA, 1, 0, kOnlineTerminal, {plaintextPin}, Emv::WAIT_OFFLINE_PIN, "01", waiting, nullptr,
         {}, offlinePin},
        {"GET CHALLENGE", 0x84, 1, 0, kOnlineTerminal, {encipheredPin}, Emv::WAIT_GET_CHALLENGE, "01", waiting},
        {"VERIFY", 0xCA, 1, 0, kOnlineTerminal, {plaintextPin}, Emv::WAIT_VERIFY, "01", waiting, nullptr, {}, verify},
        {"ATC", 0xCA, 1, 0, kOfflineTerminal, {}, Emv::WAIT_ATC, "01", waiting},
        {"last online ATC", 0xCA, 2, 0, kOfflineTerminal, {}, Emv::WAIT_LAST_ONLINE_ATC, "01", waiting},
        {"first GENERATE AC", 0xAE, 1, 0, kOfflineTerminal, {}, Emv::WAIT_GAC1, "01", waiting},
        {"first GENERATE AC of the payment after a stopped one", 0xAE, 1, 0, kOfflineTerminal, {}, Emv::WAIT_GAC1,
         "01", waiting, nullptr, {}, nullptr, stoppedBefore},
        {"online answer", 0, 0, 0xFF73, kOnlineTerminal, {}, Emv::WAIT_ONLINE_ANSWER, "00", waiting},
        {"advice", 0, 0, 0xFF68, kOfflineTerminal, {aac, advice}, Emv::WAIT_ADVICE1, "00", waiting},
        {"EXTERNAL AUTHENTICATE", 0x82, 1, 0, kOnlineTerminal, {}, Emv::WAIT_EXTERNAL_AUTHENTICATE, "00", waiting},
        {"script command", 0x1E, 1, 0, kOnlineTerminal, {}, Emv::WAIT_SCRIPT71, "00", waiting},
        {"second GENERATE AC", 0xAE, 2, 0, kOnlineTerminal, {}, Emv::WAIT_GAC2, "00", waiting},
        {"script command after the second", 0x1E, 1, 0, kOnlineTerminal, {}, Emv::WAIT_SCRIPT72, "00", waiting,
         with72},
        {"referral", 0, 0, 0xFF69, kOnlineTerminal, {}, Emv::WAIT_REFERRAL, "00", waiting, "8A023032"},
        {"data exchange", 0, 0, 0xFF76, dataExchange, {}, Emv::WAIT_DET, "01", {"CTDEX STOP"}},
        {"online answer for a refund", 0, 0, 0xFF73, kOfflineTerminal, {}, Emv::WAIT_REFUND_ONLINE_ANSWER, "00",
         waiting, nullptr, refund},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KernelHarness h;
        if (c.before) c.before(h);
        h.hostAnswer = c.host != nullptr ? c.host : withScript;
        bool held = false;
        int seen = 0;
        h.hold = [&](const Bytes& cmd) {
            if (held || c.heldIns == 0 || cmd[1] != c.heldIns || ++seen != c.nth) return false;
            return held = true;
        };
        auto main = h.mainProcess;
        h.mainProcess = [&](Tag* s) -> Tag* {
            if (!held && c.heldSignal != 0 && s->TagOf(tagName(c.heldSignal))) {
                held = true;
                return nullptr;
            }
            return main(s);
        };
        h.terminal = [&](Tag*) -> Tag* {
            held = held || c.heldSignal == 0xFF76;
            return nullptr;
        };
        h.startWithCard(contactProfile(c.changes), c.terminal, c.data);
        h.run();
        ASSERT_TRUE(held);
        if (c.then) c.then(h);
        ASSERT_EQ(h.state, c.state);
        const std::size_t outs = h.outs.size();
        std::string text;
        {
            kernel_test::DebugCapture capture;
            h.post(Tag::Create(tagname::STOP, true));
            h.run();
            text = capture.text();
        }
        EXPECT_EQ(h.state, 0);
        ASSERT_EQ(h.outs.size(), outs + 1);
        EXPECT_EQ(hexOf(h.outcomeParameters()).substr(0, 2), "40");
        EXPECT_EQ(hexOf(h.errorIndication()), "000002000000");
        EXPECT_EQ(hexOf(h.outDiscretionary(0xD2)), c.d2);
        EXPECT_EQ(kernel_test::labelsOutOfOrder(text, c.labels), "");
    }
}

}  // namespace
