// Whole JCB transactions through the kernel harness: EMV mode with CDA
// (approved, online, two presentments, present and hold) against the
// simulated JCB card, the issuer update of the second presentment, legacy
// and mag-stripe modes, and the recovery of a transaction torn during its
// GENERATE AC.
#include <type_traits>

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "debug_capture.h"
#include "jcb_harness.h"

using namespace jcb_test;

namespace {

// The exchange trace of n card answers and no command of the kernel.
std::string answersOnly(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "RA";
    return out;
}

Objects amount(const char* value) {
    Objects t = purchase();
    setObject(t, 0x9F02, hex(value));
    return t;
}

TEST(JcbPayment, EmvModeWithCdaEndsAsTheCardDecides) {
    struct Case {
        const char* name;
        const char* amount;
        const char* issuerUpdate;  // 9F60 in the GENERATE AC answer; "" none
        int status;
        std::uint8_t p1;           // of GENERATE AC
        int start;                 // DF8129 byte 2 high nibble
        std::size_t uis;           // DF8116 objects in the outcome
        bool kept;                 // online context kept for a second presentment
        Edits card;
        std::uint32_t unconfigured;  // a reader object left out; 0 none
        // The "card read" message to the display: with a signed answer,
        // unless its 9F60 is other than 02 on a reader with legacy mode.
        std::size_t cardRead = 1;
        const char* options = "2701";  // DF8103
    } cases[] = {
        {"approved offline", "000000000100", "", 1, 0x50, 0xF, 1, false, {}, 0},
        {"online at the floor limit", "000000010000", "", 3, 0x90, 0xF, 1, false, {}, 0},
        {"online above the floor limit", "000000020000", "", 3, 0x90, 0xF, 1, false, {}, 0},
        {"online, two presentments", "000000020000", "02", 3, 0x90, 0x1, 2, true, {}, 0},
        {"online, present and hold", "000000020000", "01", 3, 0x90, 0x3, 2, true, {}, 0, 0},
        {"online, present and hold, no legacy mode", "000000020000", "01", 3, 0x90, 0x3, 2, true, {}, 0, 1, "2601"},
        {"online, no issuer update asked", "000000020000", "00", 3, 0x90, 0xF, 1, false, {}, 0, 0},
        {"no floor limit on the reader: approved offline", "000000020000", "", 1, 0x50, 0xF, 1, false, {}, 0xDF8123},
        // The reader's CDA option alone asks for no CA key.
        {"a card without CDA or its CA key index: online without CDA", "000000000100", "", 3, 0x80, 0xF, 1, false,
         {{"\"aip\": \"3980\"", "\"aip\": \"3880\""},
          {"\"tags\": [\"8F\", \"90\"", "\"tags\": [\"90\""}},
         0, 0},
        // Without the reader's issuer update option the card's request for
        // a second presentment is a plain online request.
        {"present and hold asked, no issuer update on the reader", "000000020000", "01", 3, 0x90, 0xF, 1, false, {}, 0,
         0, "2700"},
        {"two presentments asked, no issuer update on the reader", "000000020000", "02", 3, 0x90, 0xF, 1, false, {}, 0,
         1, "2700"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        const std::string extra = std::string("\"9F50\": \"00\"") + (*c.issuerUpdate ? std::string(", \"9F60\": \"") + c.issuerUpdate + "\"" : "");
        Edits edits = c.card;
        edits.push_back({"\"9F50\": \"00\"", extra});
        h.useJcb(edits);
        Objects config = defaultConfig();
        config.erase(std::remove_if(config.begin(), config.end(),
                                    [&](const std::pair<std::uint32_t, Bytes>& o) { return o.first == c.unconfigured; }),
                     config.end());
        setObject(config, 0xDF8103, hex(c.options));
        h.pay(config, amount(c.amount));
        ASSERT_EQ(h.outs.size(), 1u);
        EXPECT_EQ(h.status(), c.status) << hexOf(h.ops());
        EXPECT_EQ(h.ops()[1] >> 4, c.start);
        EXPECT_EQ(h.uis().size(), c.uis);
        ASSERT_EQ(h.count(0xAE), 1);
        EXPECT_EQ(h.commands.back()[2], c.p1);
        EXPECT_EQ(hexOf(h.inRecord(0x9F39)), "07");
        EXPECT_EQ(h.inRecord(0x9F26).size(), 8u) << "the cryptogram from the signature";
        EXPECT_EQ(hexOf(h.inRecord(0x9F34)), "1F0002") << "no CVM";
        EXPECT_EQ(h.ops()[3] >> 4, 0x0);
        EXPECT_EQ(h.uis()[0][0], c.status == 1 ? 0x03 : 0x1B);
        EXPECT_EQ(!Jcb::jcb_online_transaction_context.empty(), c.kept);
        ASSERT_EQ(h.messages.size(), c.cardRead);
        if (c.cardRead != 0) {
            Tag* ui = h.messages[0]->Find(tagName(0xDF8116));
            ASSERT_NE(ui, nullptr);
            EXPECT_EQ(hexOf(ui->value).substr(0, 4), "1704");
        }
        EXPECT_EQ(std::string(h.trace.begin(), h.trace.end()), answersOnly(h.commands.size()))
            << "the kernel's commands leave no entry of their own in the exchange trace";
        if (c.start == 0x3) {
            EXPECT_EQ(h.ops()[7], 0x32) << "the configured removal time-out";
            EXPECT_EQ(hexOf(h.uis()[1]).substr(0, 4), "1603");
        }
        if (c.start == 0x1) {
            EXPECT_EQ(hexOf(h.uis()[1]).substr(0, 4), "2102");
        }
    }
}

// A signature that does not check declines, and a card that offers CDA but
// does not sign is declined as well.
TEST(JcbPayment, CdaThatFailsDeclines) {
    Harness altered;
    altered.useCardEdited("jcb_cda.json", {}, [](cardsim::EmvProfile& p) {
        p.applications.at(0).records.at(0).encoded.back() ^= 0x01;  // the signed record changes
    });
    altered.pay();
    EXPECT_EQ(altered.status(), 2);

    Harness unsigned_;
    unsigned_.useJcb();
    unsigned_.script({{0xAE, "771F9F2701409F360200049F260811223344556677889F10080601120390000000" "9000"}});
    unsigned_.pay();
    EXPECT_EQ(unsigned_.status(), 2);

    // A TC always needs its signature, even from a card without CDA whose
    // answer to an ARQC request holds everything else.
    Harness tcWithoutSignature;
    tcWithoutSignature.useJcb({{"\"aip\": \"3980\"", "\"aip\": \"3880\""}, {"\"tags\": [\"8F\", \"90\"", "\"tags\": [\"90\""}});
    tcWithoutSignature.script(
        {{0xAE, "77239F2701409F360200049F260811223344556677889F5001009F10080601120390000000" "9000"}});
    tcWithoutSignature.pay(defaultConfig(), amount("000000000100"));
    ASSERT_EQ(tcWithoutSignature.count(0xAE), 1);
    EXPECT_EQ(tcWithoutSignature.status(), 2);

    // A kept answer to a GENERATE AC that asked for no signature (its torn
    // record holds no signed data) is still declined without one when the
    // reader and the card both do CDA.
    Harness recovered;
    recovered.useJcb();
    Bytes lost;
    recovered.loseGenerateAc(lost);
    recovered.pay();
    ASSERT_EQ(recovered.status(), 4);
    const Bytes& kept = Jcb::jcb_recovery_context;
    Tag* torn = Tag::CreateFromTLV(kept.data(), std::uint32_t(kept.size()));
    ASSERT_NE(torn, nullptr);
    ASSERT_NE(torn->Find(tagName(0xDF57)), nullptr);
    Tag* unsignedTorn = Tag::Create(tagName(0xFF8101), true);
    for (std::uint32_t n : {0x57u, 0x9F37u}) {
        Tag* t = torn->Find(tagName(n));
        ASSERT_NE(t, nullptr);
        unsignedTorn->Add(Tag::Clone(t));
    }
    Jcb::jcb_recovery_context = unsignedTorn->GetTLV();
    lost = hex("77149F2701809F360200049F260811223344556677889000");
    recovered.outs.clear();
    recovered.commands.clear();
    recovered.reselectCard();
    recovered.answerRecovery(lost);
    recovered.pay();
    ASSERT_EQ(recovered.outs.size(), 1u);
    EXPECT_EQ(recovered.count(0xAE), 0) << "the kept answer is judged";
    EXPECT_EQ(recovered.status(), 2) << hexOf(recovered.ops());
}

// The second presentment after an online request for two presentments,
// with the issuer's authentication data and a critical script: the
// script's commands, GENERATE AC asking for a TC after the issuer's "00" to
// "11", then APPROVED; an issuer's "05" asks for an AAC and declines. The
// answer must carry its own cryptogram and counter, and those of the first
// presentment, its 9F10 too, are not brought back to stand in for them.
TEST(JcbPayment, IssuerUpdateRunsTheScriptsAndTheSecondGenerateAc) {
    const char* tc = "77149F2701409F360200059F26081122334455667788";
    struct Case {
        const char* what;
        const char* arc;
        std::uint8_t p1;
        const char* gac;  // the card's answer, without its status
        int status;
        const char* cvs = nullptr;  // 9F50 of the kept online context, when changed
        std::uint8_t cvm = 0x00;    // DF8129 byte 4 of an approval
    } cases[] = {
        {"00", "3030", 0x40, tc, 1},
        {"02", "3032", 0x40, tc, 1},
        {"11", "3131", 0x40, tc, 1},
        {"05", "3035", 0x00, "77149F2701009F360200059F26081122334455667788", 2},
        // Codes whose bytes only sum like an approval's are declines.
        {"Q1", "5131", 0x00, "77149F2701009F360200059F26081122334455667788", 2},
        {"A0", "4130", 0x00, "77149F2701009F360200059F26081122334455667788", 2},
        {"a reserved type: no outcome to make but the end", "3030", 0x40,
         "77149F2701C09F360200059F26081122334455667788", 4},
        {"no counter", "3030", 0x40, "770F9F2701409F26081122334455667788", 4},
        {"no cryptogram", "3030", 0x40, "77099F2701409F36020005", 4},
        {"an issuer application data of its own", "3030", 0x40,
         "771A9F2701409F360200059F260811223344556677889F1003AABBCC", 1},
        // Online PIN was done online: the approval asks for none.
        {"online PIN", "3030", 0x40, tc, 1, "20", 0xF0},
        {"signature", "3030", 0x40, tc, 1, "10", 0x10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        ASSERT_EQ(h.payForTwoPresentments(), 3);
        ASSERT_FALSE(Jcb::jcb_online_transaction_context.empty());
        if (c.cvs != nullptr) {
            const Bytes& kept = Jcb::jcb_online_transaction_context;
            Tag* context = Tag::CreateFromTLV(kept.data(), std::uint32_t(kept.size()));
            ASSERT_NE(context, nullptr);
            Tag* status = context->Find(tagName(0x9F50));
            ASSERT_NE(status, nullptr);
            status->value = hex(c.cvs);
            Jcb::jcb_online_transaction_context = context->GetTLV();
        }

        Tag* act = h.secondPresentment(c.arc);
        const Bytes script = hex("7115" "9F180400000001" "860584DA000000" "860584DA000100");
        act->Find(tagName(0xBF36))->Add(Tag::CreateFromTLV(script.data(), std::uint32_t(script.size())));
        h.script({{0xDA, "9000"}, {0xDA, "6283"}, {0xAE, std::string(c.gac) + "9000"}});
        h.start(act);
        h.run();
        ASSERT_EQ(h.outs.size(), 1u);
        EXPECT_EQ(h.status(), c.status) << hexOf(h.ops());
        ASSERT_EQ(h.commands.size(), 3u);
        EXPECT_EQ(hexOf(h.commands[0]), "84DA000000");
        EXPECT_EQ(h.commands[2][1], 0xAE);
        EXPECT_EQ(h.commands[2][2], c.p1);
        EXPECT_EQ(h.dbValue(0x95)[4] & 0x20, 0) << "the scripts succeeded";
        EXPECT_EQ(std::string(h.trace.begin(), h.trace.end()), answersOnly(h.commands.size()))
            << "script commands leave no entry in the exchange trace either";
        if (c.status == 1) {
            EXPECT_EQ(h.ops()[3], c.cvm);
            EXPECT_EQ(hexOf(h.inRecord(0x9F36)), "0005");
            const std::string gac = c.gac;
            EXPECT_EQ(hexOf(h.inRecord(0x9F10)), gac.find("9F1003") != std::string::npos ? "AABBCC" : "");
        }
    }
}

// A card without EMV mode on a reader with mag-stripe mode: GET MAG STRIPE
// DATA, the cardholder verification status from the last digit of 57.
// A card whose PDOL does not ask for the reader's modes: legacy mode, with
// its format 1 answers.
TEST(JcbPayment, MagStripeAndLegacyModesGoOnline) {
    Harness magStripe;
    magStripe.useJcb({{"\"aip\": \"3980\"", "\"aip\": \"3900\""}});
    magStripe.script({{0xD0, "57113540000000000003D2712201123456782F9000"}});
    magStripe.pay();
    EXPECT_EQ(magStripe.status(), 3);
    EXPECT_EQ(magStripe.count(0xAE), 0);
    ASSERT_EQ(magStripe.count(0xD0), 1);
    EXPECT_EQ(hexOf(magStripe.inRecord(0x9F39)), "91");
    EXPECT_EQ(magStripe.uis()[0][0], 0x09) << "cvs 2: online PIN";
    EXPECT_EQ(magStripe.ops()[3], 0x20) << "the byte the main process asks an online PIN for";

    Harness legacy;
    legacy.useJcb(legacyCard());
    legacy.pay();
    EXPECT_EQ(legacy.status(), 3) << hexOf(legacy.ops());
    ASSERT_EQ(legacy.count(0xAE), 1);
    EXPECT_EQ(legacy.commands.back()[2], 0x80) << "legacy mode always goes online, never with CDA";
    EXPECT_EQ(hexOf(legacy.inRecord(0x9F39)), "91");
    EXPECT_EQ(hexOf(legacy.inRecord(0x9F27)), "80");
}

// The cardholder verification of EMV mode from the card's status 9F50
// against what the reader supports (9F53 byte 1: 40 signature, 20 online
// PIN, 10 on-device, 04 the reader verifies itself), and the CVM the outcome
// and 9F34 carry, once, also over a 9F34 the terminal held. A purchase at the
// CVM limit needs one.
TEST(JcbPayment, CardholderVerificationStatusChoosesTheCvm) {
    struct Case {
        const char* what;
        const char* cvs;  // 9F50
        const char* tip;
        const char* amount;
        int status;
        std::uint8_t cvm;      // DF8129 byte 4
        const char* results;   // 9F34
        std::uint8_t message;
        const char* held = nullptr;  // 9F34 in the reader's configuration
    } cases[] = {
        {"none", "00", "700000", "000000000100", 1, 0x00, "1F0002", 0x03},
        {"signature", "10", "700000", "000000000100", 1, 0x10, "1E0000", 0x1A},
        {"signature over a 9F34 held", "10", "700000", "000000000100", 1, 0x10, "1E0000", 0x1A, "3F0001"},
        {"online PIN", "20", "700000", "000000000100", 1, 0x20, "020000", 0x03},
        {"on the device", "35", "700000", "000000000100", 1, 0x35, "010002", 0x03},
        {"a status of no known kind", "40", "700000", "000000000100", 1, 0xF0, "3F0001", 0x03},
        {"the reader verifies", "10", "740000", "000000000100", 1, 0x00, "1F0002", 0x1A},
        {"signature at the CVM limit", "10", "700000", "000000050000", 3, 0x10, "1E0000", 0x1B},
        {"nothing done at the CVM limit", "00", "700000", "000000050000", 2, 0, nullptr, 0x07},
        {"a signature the reader cannot take", "10", "300000", "000000000100", 2, 0, nullptr, 0x07},
        {"online PIN the reader cannot take", "20", "500000", "000000000100", 2, 0, nullptr, 0x07},
        {"on-device verification the reader cannot take", "35", "600000", "000000000100", 2, 0, nullptr, 0x07},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.useJcb({{"\"9F50\": \"00\"", std::string("\"9F50\": \"") + c.cvs + "\""}});
        Objects config = defaultConfig();
        setObject(config, Jcb::kStaticTip, hex(c.tip));
        if (c.held != nullptr) setObject(config, 0x9F34, hex(c.held));
        h.pay(config, amount(c.amount));
        ASSERT_EQ(h.outs.size(), 1u);
        EXPECT_EQ(h.status(), c.status) << hexOf(h.ops());
        EXPECT_EQ(h.count(0xAE), 1);
        EXPECT_EQ(h.uis().at(0)[0], c.message);
        if (c.results == nullptr) continue;
        EXPECT_EQ(h.ops()[3], c.cvm);
        EXPECT_EQ(hexOf(h.inRecord(0x9F34)), c.results);
        Tag* record = h.lastOut()->Find(tagName(0xFF8105));
        ASSERT_NE(record, nullptr);
        const auto held = record->children.equal_range(tagName(0x9F34));
        EXPECT_EQ(std::distance(held.first, held.second), 1) << hexOf(record->GetTLV());
    }
}

// Legacy mode has no cardholder verification status: with a CVM required
// the card's CVM List chooses, its first rule for a signature or for online
// PIN; a list of neither declines.
TEST(JcbPayment, LegacyModeTakesTheCvmFromTheCvmList) {
    struct Case {
        const char* what;
        const char* amount;
        const char* list;  // 8E; nullptr: the card has none
        int status;
        std::uint8_t cvm;  // DF8129 byte 4 high nibble
    } cases[] = {
        {"no CVM required", "000000000100", "000000000000000042031E031F03", 3, 0x0},
        {"online PIN first", "000000050000", "000000000000000042031E031F03", 3, 0x2},
        {"signature first", "000000050000", "00000000000000001E0342031F03", 3, 0x1},
        {"neither", "000000050000", "00000000000000001F03", 2, 0},
        {"no list", "000000050000", nullptr, 3, 0xF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        Edits edits = legacyCard();
        if (c.list != nullptr) edits.push_back({"\"8E\": \"000000000000000042031E031F03\"", std::string("\"8E\": \"") + c.list + "\""});
        else edits.push_back({"\"8D\", \"8E\", \"9F4A\"", "\"8D\", \"9F4A\""});
        h.useJcb(edits);
        h.pay(defaultConfig(), amount(c.amount));
        ASSERT_EQ(h.outs.size(), 1u);
        EXPECT_EQ(h.status(), c.status) << hexOf(h.ops());
        EXPECT_EQ(h.count(0xAE), 1);
        if (c.status == 3) {
            EXPECT_EQ(h.ops()[3] >> 4, c.cvm);
        }
    }
}

// Non-critical scripts (72) run after the second GENERATE AC: each one
// taken marks the TSI, even one without commands; a command the card
// refuses drops the rest of its script and marks TVR byte 5 bit 10.
TEST(JcbPayment, NonCriticalScriptsMarkTheTsiAndTheirFailures) {
    struct Case {
        const char* what;
        const char* script;
        std::vector<const char*> answers;  // to the script's commands in turn
        const char* sent;                  // the script commands sent
        std::uint8_t tvr5;
        bool authentication = true;  // the issuer's 91 in the answer; without it the script alone starts the update
    } cases[] = {
        {"all done", "7215" "9F180400000002" "860584DA000200" "860584DA000300", {"9000", "6283"},
         "84DA000200" "84DA000300", 0x00},
        {"all done, no authentication data", "7215" "9F180400000002" "860584DA000200" "860584DA000300",
         {"9000", "6283"}, "84DA000200" "84DA000300", 0x00, false},
        {"the first command refused", "7215" "9F180400000002" "860584DA000200" "860584DA000300", {"6A82"},
         "84DA000200", 0x10},
        {"a script without commands", "7207" "9F180400000002", {}, "", 0x10},
        {"an empty script", "7200", {}, "", 0x10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        ASSERT_EQ(h.payForTwoPresentments(), 3);
        Tag* act = h.secondPresentment();
        Tag* bf36 = act->Find(tagName(0xBF36));
        if (!c.authentication) bf36->Remove(tagName(0x91));
        bf36->Add(Tag::Create(tagName(0x9B), hex("0000")));
        const Bytes script = hex(c.script);
        bf36->Add(Tag::CreateFromTLV(script.data(), std::uint32_t(script.size())));
        std::vector<std::pair<std::uint8_t, std::string>> answers = {
            {0xAE, "77149F2701409F360200059F260811223344556677889000"}};
        for (const char* a : c.answers) answers.push_back({0xDA, a});
        h.script(answers);
        h.start(act);
        h.run();
        ASSERT_EQ(h.outs.size(), 1u);
        EXPECT_EQ(h.status(), 1) << "script results do not change the outcome";
        ASSERT_FALSE(h.commands.empty());
        EXPECT_EQ(h.commands.front()[1], 0xAE) << "the second GENERATE AC first";
        std::string sent;
        for (const Bytes& command : h.commands)
            if (command.size() > 1 && command[1] == 0xDA) sent += hexOf(command);
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(hexOf(h.dbValue(0x9B)), "0400");
        ASSERT_EQ(h.dbValue(0x95).size(), 5u);
        EXPECT_EQ(h.dbValue(0x95)[4], c.tvr5);
    }
}

// The card is lost during GENERATE AC: END APPLICATION with a restart and a
// torn record. Presented again, the kernel asks ECHO for the lost answer,
// runs the transaction again (the card answers GET PROCESSING OPTIONS with
// 6200) and checks the answer's signature over the first presentment's
// data: APPROVED. Another card ends the recovery.
static_assert(std::is_same<decltype(Jcb::echoResponse), Tag*>::value, "the kept ECHO answer is a tag");

TEST(JcbPayment, TornTransactionIsRecoveredWithEcho) {
    for (bool sameCard : {true, false}) {
        SCOPED_TRACE(sameCard ? "same card" : "another card");
        Harness h;
        h.useJcb();
        Bytes lost;
        h.loseGenerateAc(lost);
        h.pay();
        ASSERT_EQ(h.status(), 4);
        EXPECT_EQ(h.ops()[1] >> 4, 0x1) << "restart at B";
        ASSERT_FALSE(Jcb::jcb_recovery_context.empty());

        h.outs.clear();
        h.commands.clear();
        if (!sameCard) h.useJcb({{"3540000000000003D", "3540000000000011D"}});
        else h.reselectCard();
        h.answerRecovery(lost);
        h.pay();
        ASSERT_EQ(h.outs.size(), 1u);
        EXPECT_EQ(h.commands.front()[1], 0xDF) << "ECHO first";
        EXPECT_EQ(h.count(0xAE), 0);
        EXPECT_EQ(h.status(), sameCard ? 1 : 4) << hexOf(h.ops());
        EXPECT_TRUE(Jcb::jcb_recovery_context.empty());
        // The kernel keeps the ECHO answer itself, outside the pool the
        // next transaction starts by emptying.
        ASSERT_NE(h.jcb.echoResponse, nullptr);
        EXPECT_EQ(h.jcb.echoResponse->value, lost);
        EXPECT_FALSE(h.jcb.echoResponse->IsPooled());
    }
}

// An answer code with neither scripts nor 91 ends at once, even with an
// online context kept for a second presentment: nothing of it comes back.
TEST(JcbPayment, AnswerCodeWithoutScriptsEndsWithAKeptOnlineContext) {
    Harness h;
    ASSERT_EQ(h.payForTwoPresentments(), 3);
    ASSERT_FALSE(Jcb::jcb_online_transaction_context.empty());
    h.start(h.act(defaultConfig(), kernel_test::withChanges(purchase(), {{0x9F02, hex("000000020000")}, {0x8A, hex("3030")}})));
    h.run();
    ASSERT_EQ(h.outs.size(), 1u);
    EXPECT_EQ(h.status(), 4);
    EXPECT_TRUE(h.commands.empty());
    EXPECT_EQ(h.ops()[3], 0x3F) << "the CVM byte keeps its start value";
    EXPECT_EQ(h.lastOut()->children.size(), 1u) << "DF8129 only";
}

// A card that refuses ECHO has no lost answer to give: the torn record is
// dropped and the transaction runs as a new one.
TEST(JcbPayment, RefusedEchoDropsTheTornRecord) {
    // Any status but 9000 refuses, one that starts with 90 too.
    for (const char* sw : {"6D00", "9001"}) {
        SCOPED_TRACE(sw);
        Harness h;
        h.useJcb();
        Bytes lost;
        h.loseGenerateAc(lost);
        h.pay();
        ASSERT_FALSE(Jcb::jcb_recovery_context.empty());
        h.outs.clear();
        h.commands.clear();
        h.reselectCard();
        h.script({{0xDF, sw}});
        h.pay();
        ASSERT_EQ(h.outs.size(), 1u);
        EXPECT_EQ(h.instructions().front(), 0xDF) << "ECHO first";
        EXPECT_EQ(h.count(0xAE), 1) << "a GENERATE AC of its own";
        EXPECT_EQ(h.status(), 1) << hexOf(h.ops());
        EXPECT_TRUE(Jcb::jcb_recovery_context.empty());
        ASSERT_NE(h.jcb.echoResponse, nullptr);
        EXPECT_EQ(hexOf(h.jcb.echoResponse->value), sw) << "the refusal replaced nothing older";
    }
}

// With debug output on, nothing of a card whose PDOL, CDOL1 and CDOL2 ask
// for its PAN and track 2 is written in clear: a payment with CDA, and an
// online request for two presentments followed by the issuer update.
TEST(JcbPayment, DebugOutputNeverShowsCardDataInClear) {
    const Edits askForCardData = {{"9F52019F02069F37045F2A029A039C01", "9F52019F02069F37045F2A029A039C015A085711"},
                                  {"\"8C\": \"9F02069F03069F1A0295055F2A029A039C019F3704\"",
                                   "\"8C\": \"9F02069F03069F1A0295055F2A029A039C019F37045A085711\""},
                                  {"\"8D\": \"8A029F02069F3704\"", "\"8D\": \"8A029F02069F37045A085711\""}};
    kernel_test::DebugCapture capture;
    {
        Harness h;
        h.useJcb(askForCardData);
        h.pay();
        EXPECT_EQ(h.status(), 1) << "the card signed the data the kernel sent";
    }
    {
        Harness h;
        ASSERT_EQ(h.payForTwoPresentments(askForCardData), 3);
        Tag* act = h.secondPresentment();
        h.script({{0xAE, "77149F2701409F360200059F260811223344556677889000"}});
        h.start(act);
        h.run();
        EXPECT_EQ(h.status(), 1);
        EXPECT_EQ(h.commands.back().size(), 5u + 2 + 6 + 4 + 8 + 17 + 1) << "CDOL2 data with the PAN and track 2";
    }
    const std::string out = capture.text();
    EXPECT_NE(out.find("RAD.29"), std::string::npos) << "debug lines were written";
    for (const char* clear : {"3540000000000003", "D2712201123456789"}) {
        EXPECT_FALSE(kernel_test::showsInClear(out, clear)) << clear << "\n" << kernel_test::linesShowing(out, clear);
    }
}

}  // namespace
