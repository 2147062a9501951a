// The kernel frame: every outcome builder's parameter set, user interface
// request and objects; the CVM shown with approvals and online requests;
// the data records; signals a state does not wait for.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <list>
#include <set>

#include <gtest/gtest.h>

#include "callers_list.h"
#include "gmt_harness.h"
#include "step_ending.h"
#include "kernel_core/tag_index.h"

using namespace gmt_test;

namespace {

// The outcome objects as the start leaves them, and the kernel idle.
void startValues(Harness& h) {
    // Clearing first leaves only the two objects below, so every case starts from these values and
    // must set anything else it reads itself.
    h.database.Clear();
    h.database.Set(tag_index::global::T_DF8129_AT_108, hex("F0F0F0F000F0FF00"));
    // Twenty-two zero bytes with the first two set to FF; later tests assert this length of 22 and
    // compare it as "FFFF" followed by forty zeros.
    Bytes ui(22, 0x00);
    ui[0] = ui[1] = 0xFF;
    h.database.Set(tag_index::global::T_DF8116_AT_176, ui);
}

// Packs each child key's bytes big-endian into one integer: a key of bytes DF 81 29 becomes ((0xDF
// << 8 | 0x81) << 8) | 0x29 = 0xDF8129. Keys longer than four bytes lose their leading bytes to
// the 32-bit shift, and because the result is a set, a repeated name is counted once.
std::set<std::uint32_t> children(Tag* out) {
    std::set<std::uint32_t> names;
    for (auto& kv : out->children) {
        std::uint32_t n = 0;
        for (unsigned char c : kv.first) n = (n << 8) | c;
        names.insert(n);
    }
    return names;
}

}  // namespace

// Runs each outcome builder from WAIT_GAC and checks the whole parameter set, the first five
// user-interface bytes and exactly which objects the single outcome carries.
TEST(GemaltoOutcomes, EachBuilderSetsItsParametersAndObjects) {
    struct Case {
        const char* what;
        std::function<void(Gemalto&)> build;
        const char* ops;
        const char* ui;  // first five bytes; empty: no DF8116 in the outcome
        std::set<std::uint32_t> objects;
    } cases[] = {
        {"on error", [](Gemalto& g) { g.gmt_transactionCompletedOnError(); }, "5020F0F000F0FF00", "", {0xDF8129}},
        {"error reaction", [](Gemalto& g) { g.gmt_finTransactionCompletedErrReact(0); }, "40F0F0F008F0FF00", "",
         {0xDF8129}},
        {"error reaction, record 2", [](Gemalto& g) { g.gmt_finTransactionCompletedErrReact(2); },
         "40F0F0F028F0FF00", "", {0xDF8129, 0xFF8105}},
        {"another interface", [](Gemalto& g) { g.gmt_finTransactionCompletedTryAnotherInterface(); },
         "60F0F0F080F0FF00", "1804000000", {0xDF8129, 0xDF8116}},
        {"on-device CVM", [](Gemalto& g) { g.gmt_finTransactionCompletedOnDeviceCvmRequested(); },
         "4010F0F080F01300", "2005000013", {0xDF8129, 0xDF8116}},
        {"declined", [](Gemalto& g) { g.gmt_finTransactionCompletedDeclinedAAC(1); }, "20F0F0F0A8F0FF00",
         "0704000000", {0xDF8129, 0xDF8116, 0xFF8105}},
        {"approved", [](Gemalto& g) { g.gmt_finTransactionCompletedApprovedTC(); }, "10F0F0F0A8F0FF00",
         "0304000000", {0xDF8129, 0xDF8116, 0xFF8105}},
        {"online, second tap", [](Gemalto& g) { g.gmt_finTransactionCompletedOnlineRequestSecondTapForIR(); },
         "3010F0F0A8F0FF00", "1B04000000", {0xDF8129, 0xDF8116, 0xFF8105}},
        {"online, long tap", [](Gemalto& g) { g.gmt_finTransactionCompletedOnlineRequestLongTap(); },
         "303020F0A8F0FF05", "1B04000000", {0xDF8129, 0xDF8116, 0xFF8105}},
        {"online, no tap", [](Gemalto& g) { g.gmt_finTransactionCompletedOnlineRequestNoTap(); },
         "30F0F0F0A8F0FF05", "1B04000000", {0xDF8129, 0xDF8116, 0xFF8105}},
        {"retrieval", [](Gemalto& g) { g.gmt_nonFinTransactionCompletedRetrievalDataElements(); },
         "40F0F0F090F0FF00", "1004000000", {0xDF8129, 0xDF8116, 0xFF8106}},
        {"update", [](Gemalto& g) { g.gmt_nonFinTransactionCompletedDataElementsUpdateUsingPutData(); },
         "40F0F0F090F0FF00", "1004000000", {0xDF8129, 0xDF8116, 0xFF8106}},
        {"offline authentication", [](Gemalto& g) { g.gmt_nonFinTransactionCompletedOfflineAuthentication(); },
         "40F0F0F0B8F0FF00", "1004000000", {0xDF8129, 0xDF8116, 0xFF8105, 0xFF8106}},
        {"cancelled", [](Gemalto& g) { g.gmt_transactionCacellationByReader(); }, "40F0F0F080F0FF00", "1C05000000",
         {0xDF8129, 0xDF8116}},
        {"try again", [](Gemalto& g) { g.gmt_commErrorPaymentNotCompeted(); }, "7010F0F080F01300", "2105000013",
         {0xDF8129, 0xDF8116}},
        {"try again, result unknown", [](Gemalto& g) { g.gmt_commErrorUnknownPaymentResult(); }, "7010F0F080F01300",
         "2105000013", {0xDF8129, 0xDF8116}},
    };
    // Each case gets its own harness, so no outcome, state or object carries over from the case
    // before.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        startValues(h);
        // DF810D here supplies the 05 that the long-tap and no-tap cases show as their last
        // parameter byte; without it that byte becomes 00, as the next test shows.
        h.database.SetTag(Tag::Create(tagName(0xDF810D), hex("0500")));
        // Starting from a waiting state and expecting state 0 afterwards shows that each builder
        // returns the kernel to idle by itself.
        h.state = Gemalto::WAIT_GAC;
        c.build(h.gmt);
        h.run();
        // ASSERT stops the case here, because the checks below read the outcome and would index
        // into nothing if none was produced.
        ASSERT_EQ(h.outs.size(), 1u);
        EXPECT_EQ(h.state, 0);
        EXPECT_EQ(hexOf(h.ops()), c.ops);
        const Bytes ui = h.ui();
        // Truncating to min(5, size) lets an outcome without DF8116 compare as the empty string:
        // for "on error", ui() is empty, so the slice is empty and matches "".
        EXPECT_EQ(hexOf(Bytes(ui.begin(), ui.begin() + std::ptrdiff_t(std::min<std::size_t>(5, ui.size())))), c.ui);
        // Compares the full set of child names, so an extra object fails the case just as a
        // missing one does.
        EXPECT_EQ(children(h.lastOut()), c.objects);
    }
}

// Without DF810D the online requests that name the removal time-out give 00.
TEST(GemaltoOutcomes, RemovalTimeoutWithoutItsObjectIsZero) {
    // Both online builders that take the removal time-out are checked, each on a new harness.
    for (bool longTap : {true, false}) {
        SCOPED_TRACE(longTap ? "long tap" : "no tap");
        Harness h;
        startValues(h);
        // Presetting the last byte to 07 means the expected 00 can only come from the builder
        // writing that byte, not from it leaving the start value in place.
        h.database.Set(tag_index::global::T_DF8129_AT_108, hex("F0F0F0F000F0FF07"));
        if (longTap) h.gmt.gmt_finTransactionCompletedOnlineRequestLongTap();
        else h.gmt.gmt_finTransactionCompletedOnlineRequestNoTap();
        h.run();
        // The size is asserted before ops()[7] is indexed.
        ASSERT_EQ(h.ops().size(), 8u);
        EXPECT_EQ(h.ops()[7], 0x00);
    }
}

// The card's language, its balance and the discretionary data ride with the outcomes that name them.
TEST(GemaltoOutcomes, LanguageBalanceAndDiscretionaryData) {
    // The objects the outcome copies are set before the builder runs. The user-interface record
    // then has the language at bytes 5 to 12, byte 13, and the balance and CD at bytes 14 to 21.
    Harness h;
    startValues(h);
    // The four-byte language fills bytes 5 to 8; bytes 9 to 12 stay zero, as the expected eight
    // bytes show.
    h.database.SetTag(Tag::Create(tagName(0x5F2D), hex("7275656E")));
    // The six bytes of 9F50 go to bytes 14 to 19, and the two bytes of CD follow them at 20 and
    // 21, giving "000000012345" + "0643".
    h.database.SetTag(Tag::Create(tagName(0x9F50), hex("000000012345")));
    h.database.SetTag(Tag::Create(tagName(0xCD), hex("0643")));
    h.database.SetTag(Tag::Create(tagName(0x9F74), hex("0201")));
    h.gmt.gmt_finTransactionCompletedDeclinedAAC(0);
    h.run();
    const Bytes ui = h.ui();
    ASSERT_EQ(ui.size(), 22u);
    EXPECT_EQ(Bytes(ui.begin() + 5, ui.begin() + 13), hex("7275656E00000000"));
    EXPECT_EQ(ui[13], 0x20);
    EXPECT_EQ(Bytes(ui.begin() + 14, ui.end()), hex("0000000123450643"));
    EXPECT_EQ(h.outDiscretionary(0x9F74), hex("0201"));
    EXPECT_EQ(h.ops()[4], 0x98) << "UI, discretionary data and receipt";
}

// The same builders give different results depending on 9F34 alone. With approval, 1E0002 gives
// CVM 10 and message 1A, while 1E0001 gives F0 and the same 1A. Online, 020000 gives 20 and 020001
// gives F0, both with message 09. Without 9F34 the online outcome gives F0 and 1B.
TEST(GemaltoOutcomes, CvmResultsChooseTheMessageAndTheCvm) {
    struct Case {
        const char* cvmResults;  // empty: no 9F34
        bool approval;
        std::uint8_t cvm;
        std::uint8_t message;
    } cases[] = {
        {"1E0002", true, 0x10, 0x1A},  {"1F0001", true, 0xF0, 0x03},  {"020000", false, 0x20, 0x09},
        {"240002", true, 0x30, 0x03},  {"1F0000", false, 0x00, 0x1B}, {"3F0000", true, 0xF0, 0x03},
        {"", false, 0xF0, 0x1B},       {"1E0001", true, 0xF0, 0x1A},  {"020001", false, 0xF0, 0x09},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cvmResults) + (c.approval ? " approval" : " online"));
        Harness h;
        startValues(h);
        // An empty string leaves 9F34 out of the database entirely instead of storing an empty
        // value.
        if (*c.cvmResults) h.database.SetTag(Tag::Create(tagName(0x9F34), hex(c.cvmResults)));
        if (c.approval) h.gmt.gmt_finTransactionCompletedApprovedTC();
        else h.gmt.gmt_finTransactionCompletedOnlineRequestNoTap();
        h.run();
        EXPECT_EQ(h.ops()[3], c.cvm);
        EXPECT_EQ(h.ui()[0], c.message);
        // The second user-interface byte stays 04 in every case, whichever message is chosen.
        EXPECT_EQ(h.ui()[1], 0x04);
    }
}

// Each candidate object holds 0102. DF8109 lists 82 and 9F36, which record type 3 also holds in
// its own right, so the type 3 check shows the overlap is added only once.
TEST(GemaltoOutcomes, DataRecordsHoldTheirObjectsOnce) {
    Harness h;
    startValues(h);
    for (auto n : {0x82u, 0x95u, 0x9F36u, 0x9F73u, 0x9F02u, 0x84u})
        h.database.SetTag(Tag::Create(tagName(n), hex("0102")));
    h.database.SetTag(Tag::Create(tagName(0xDF8109), hex("82029F3602")));
    // Record type 0 yields no record at all.
    EXPECT_EQ(h.gmt.gmt_MakeDataRecord(0), nullptr);
    Tag* type3 = h.gmt.gmt_MakeDataRecord(3);
    EXPECT_EQ(children(type3), (std::set<std::uint32_t>{0x82, 0x95, 0x84, 0x9F36}));
    // The set in children() would hide a duplicate, so the number of 82 entries is counted
    // directly.
    EXPECT_EQ(type3->children.count(tagName(0x82)), 1u);
    Tag* type2 = h.gmt.gmt_MakeDataRecord(2);
    // 9F73 is part of record type 2 but not of type 1.
    EXPECT_TRUE(type2->IsPresent(tagName(0x9F73)));
    EXPECT_FALSE(h.gmt.gmt_MakeDataRecord(1)->IsPresent(tagName(0x9F73)));
}

// A state takes only the card's answer, a level-1 error or STOP; anything
// else leaves it waiting.
TEST(GemaltoFrame, WaitingStatesIgnoreOtherSignalsAndStopCancels) {
    Harness h;
    h.useGemalto();
    // Holding every command whose second byte is A8 leaves the transaction parked in WAIT_GPO,
    // waiting for an answer that never arrives.
    h.hold = [](const Bytes& c) { return c[1] == 0xA8; };
    h.pay();
    ASSERT_EQ(h.state, Gemalto::WAIT_GPO);
    // DET and TIMEOUT are posted together and run once; neither may produce an outcome or move the
    // state.
    h.post(Tag::Create(tagname::DET));
    h.post(Tag::Create(tagname::TIMEOUT));
    h.run();
    EXPECT_TRUE(h.outs.empty());
    EXPECT_EQ(h.state, Gemalto::WAIT_GPO);
    // STOP ends the wait with the same parameters and first message byte (1C) as the
    // reader-cancellation builder in the first test.
    h.post(Tag::Create(tagname::STOP));
    h.run();
    ASSERT_EQ(h.outs.size(), 1u);
    EXPECT_EQ(hexOf(h.ops()), "40F0F0F080F0FF00");
    EXPECT_EQ(h.ui()[0], 0x1C);

    // The next transaction starts from the start values again.
    h.hold = nullptr;
    // Reset comes before the card is loaded again, so the second payment runs on a kernel cleared
    // of the held transaction.
    h.gmt.reset();
    h.useGemalto();
    h.pay();
    // The parameter set is printed on failure to show which outcome came instead of status 1.
    EXPECT_EQ(h.status(), 1) << hexOf(h.ops());
    // A completed transaction leaves none of these lists filled.
    EXPECT_TRUE(h.gmt.m_updateA2.empty() && h.gmt.m_getDataList.empty() && h.gmt.m_scriptCommands.empty());

    // The other states that wait for the card before its cryptogram, each
    // entered with nothing sent; GET DATA with elements still to read, as its
    // command leaves it (with none left it has nothing to take an answer for).
    for (int waiting : {Gemalto::WAIT_ECHO, Gemalto::WAIT_SCRIPT_71, Gemalto::WAIT_SCRIPT_72, Gemalto::WAIT_GET_DATA,
                        Gemalto::WAIT_PUT_DATA_TYPE1, Gemalto::WAIT_PUT_DATA_TYPE2, Gemalto::WAIT_READ_RECORD}) {
        SCOPED_TRACE(waiting);
        Harness k;
        startValues(k);
        // WAIT_GET_DATA is given a two-entry list parsed from 9F36 and 9F13, so it has elements
        // left to take an answer for; the size check below shows the ignored signals consumed
        // neither.
        if (waiting == Gemalto::WAIT_GET_DATA) k.gmt.m_getDataList = Tag::ParseDOL(hex("9F36029F1304"));
        // The state is set directly with no command sent, so any command recorded afterwards would
        // have come from the ignored signals.
        k.state = waiting;
        k.post(Tag::Create(tagname::DET));
        k.post(Tag::Create(tagname::TIMEOUT));
        k.run();
        EXPECT_TRUE(k.outs.empty());
        EXPECT_TRUE(k.commands.empty());
        EXPECT_EQ(k.state, waiting);
        if (waiting == Gemalto::WAIT_GET_DATA) EXPECT_EQ(k.gmt.m_getDataList.size(), 2u);
        k.post(Tag::Create(tagname::STOP));
        k.run();
        ASSERT_EQ(k.outs.size(), 1u);
        // Each state's STOP gives the same cancellation parameters as the WAIT_GPO case above.
        EXPECT_EQ(hexOf(k.ops()), "40F0F0F080F0FF00");
    }
}

// The exported CVM list step called on its own: without a list, with one
// shorter than its two amounts, or with the amounts and no rule, nothing is
// left to verify with.
// The card response parser compares the answer with the accepted list its
// caller hands in, and keeps that list.
TEST(GemaltoFrame, ResponseParserComparesWithTheCallersList) {
    Harness h;
    kernel_test::expectCallersList(
        [&h](const Bytes& answer, std::list<Tag*>& accepted) {
            // The status word 90 00 is appended so the parser receives a complete response for the
            // answer the helper supplies.
            Bytes rapdu = answer;
            rapdu.insert(rapdu.end(), {0x90, 0x00});
            // `all` is a local scratch list; only `accepted`, passed by reference from the helper,
            // leaves the lambda.
            std::list<Tag*> all;
            return h.gmt.gmt_parseCardResponse(rapdu, accepted, all, tagName(0x77));
        },
        kernel_test::CallersList::Compared);
}

TEST(GemaltoFrame, CvmListStepCalledWithoutAUsableList) {
    // Three inputs: no 8E at all, four zero bytes, and eight zero bytes. All three must give the
    // same CVM results and TVR.
    for (const char* list : {"", "00000000", "0000000000000000"}) {
        SCOPED_TRACE(*list ? list : "no list");
        Harness h;
        startValues(h);
        // 82 and 95 are set so the step has its other inputs, and only the list varies between
        // cases.
        h.database.SetTag(Tag::Create(tagName(0x82), hex("7900")));
        h.database.SetTag(Tag::Create(tagName(0x95), hex("0000000000")));
        if (*list) h.database.SetTag(Tag::Create(tagName(0x8E), hex(list)));
        h.gmt.gmt_emvCardholderVerification();
        // 9F34 is written even though no rule could be applied.
        EXPECT_EQ(hexOf(h.dbValue(0x9F34)), "3F0000");
        EXPECT_EQ(hexOf(h.dbValue(0x95)), "2000000000") << "ICC data missing";
    }
}

// The second tap's steps called on their own, before any transaction gave
// the terminal's parameters: no issuer answer, so no second cryptogram.
TEST(GemaltoFrame, SecondTapStepsCalledWithoutTerminalParameters) {
    // Each step runs on a new harness that has never started a transaction. The first three end
    // with the same parameters as the error-reaction builder with record 0 in the first test. No
    // case may send a card command.
    struct Case {
        const char* what;
        std::function<void(Gemalto&)> step;
        const char* ops;
    } cases[] = {
        {"online response", [](Gemalto& g) { g.gmt_onlineResponseProcessing(); }, "40F0F0F008F0FF00"},
        {"second GENERATE AC", [](Gemalto& g) { g.gmt_k34(); }, "40F0F0F008F0FF00"},
        {"scripts after it", [](Gemalto& g) { g.gmt_k36(); }, "40F0F0F008F0FF00"},
        {"no answer to evaluate", [](Gemalto& g) { g.gmt_k35(nullptr); }, "20F0F0F088F0FF00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        startValues(h);
        // The step is called directly, not through a state handler, and run() then drains whatever
        // it posted.
        c.step(h.gmt);
        h.run();
        ASSERT_EQ(h.outs.size(), 1u);
        EXPECT_EQ(hexOf(h.ops()), c.ops);
        EXPECT_TRUE(h.commands.empty());
    }
}

namespace {

// Every step a host can call, each with the arguments a caller would give.
using Argument = kernel_test::StepArgument;
typedef kernel_test::KernelStep<Gemalto> Step;

// A new answer tag is created on each call, so no two steps share one.
Tag* answerOk() { return Tag::Create(tagname::RA, hex("9000")); }
Tag* emptyAct() { return Tag::Create(tagname::ACT); }

// The signals a waiting state's handler may meet.
kernel_test::SignalMakers signals() {
    // Three signals are offered to every waiting-state handler: a successful card answer, a
    // level-1 response built with 0x02, and DET.
    return {{"RA 9000", [] { return Tag::Create(tagname::RA, hex("9000")); }},
            {"card lost", [] { return Tag::CreateL1RSP(0x02); }},
            {"DET", [] { return Tag::Create(tagname::DET); }}};
}

std::vector<Step> everyStep() {
    // Each entry pairs a trace name with a direct call, using arguments of the shape the real
    // caller passes. Empty activations and an empty answer template give each step the least input
    // it can be handed.
    std::vector<std::pair<const char*, std::function<void(Gemalto&)>>> plain = {
        {"start", [](Gemalto& g) { g.state_started_gemalto(emptyAct()); }},
        {"reset", [](Gemalto& g) { g.reset(); }},
        {"error reaction", [](Gemalto& g) { g.gmt_k26(); }},
        {"on error", [](Gemalto& g) { g.gmt_transactionCompletedOnError(); }},
        {"error reaction outcome", [](Gemalto& g) { g.gmt_finTransactionCompletedErrReact(2); }},
        {"another interface", [](Gemalto& g) { g.gmt_finTransactionCompletedTryAnotherInterface(); }},
        {"on-device CVM", [](Gemalto& g) { g.gmt_finTransactionCompletedOnDeviceCvmRequested(); }},
        {"declined", [](Gemalto& g) { g.gmt_finTransactionCompletedDeclinedAAC(1); }},
        {"approved", [](Gemalto& g) { g.gmt_finTransactionCompletedApprovedTC(); }},
        {"second tap", [](Gemalto& g) { g.gmt_finTransactionCompletedOnlineRequestSecondTapForIR(); }},
        {"long tap", [](Gemalto& g) { g.gmt_finTransactionCompletedOnlineRequestLongTap(); }},
        {"no tap", [](Gemalto& g) { g.gmt_finTransactionCompletedOnlineRequestNoTap(); }},
        {"retrieval outcome", [](Gemalto& g) { g.gmt_nonFinTransactionCompletedRetrievalDataElements(); }},
        {"update outcome", [](Gemalto& g) { g.gmt_nonFinTransactionCompletedDataElementsUpdateUsingPutData(); }},
        {"authentication outcome", [](Gemalto& g) { g.gmt_nonFinTransactionCompletedOfflineAuthentication(); }},
        {"cancelled", [](Gemalto& g) { g.gmt_transactionCacellationByReader(); }},
        {"try again", [](Gemalto& g) { g.gmt_commErrorPaymentNotCompeted(); }},
        {"result unknown", [](Gemalto& g) { g.gmt_commErrorUnknownPaymentResult(); }},
        {"data record", [](Gemalto& g) { g.gmt_MakeDataRecord(2); }},
        {"initialisation", [](Gemalto& g) { g.state_init_transaction_gemalto(emptyAct()); }},
        {"terminal parameters", [](Gemalto& g) { g.gmt_makeDynamicTerminalParameters(emptyAct()); }},
        {"FCI",
         [](Gemalto& g) {
             // Both the FCI and the target are new, empty 6F tags.
             Tag* target = Tag::Create(tagName(0x6F));
             g.parseAndStoreFci(Tag::Create(tagName(0x6F)), target);
         }},
        {"initialisation, phase 1", [](Gemalto& g) { g.state_init_transaction_gemalto_phase1(); }},
        {"after initialisation", [](Gemalto& g) { g.gmt_k25(); }},
        {"GPO", [](Gemalto& g) { g.gmt_initiateApplicationProcessing(); }},
        {"records", [](Gemalto& g) { g.gmt_readApplicationData(); }},
        {"reading ends", [](Gemalto& g) { g.gmt_readCompleted(); }},
        {"data retrieval", [](Gemalto& g) { g.gmt_retrievalDataElementsEprom(); }},
        {"after retrieval", [](Gemalto& g) { g.gmt_k43_2(); }},
        {"update", [](Gemalto& g) { g.gmt_updateDataElementsEprom(); }},
        {"update, card lost", [](Gemalto& g) { g.gmt_k54_commProblem(); }},
        {"after update", [](Gemalto& g) { g.gmt_k54_noCommProblem(); }},
        {"update 2", [](Gemalto& g) { g.gmt_updateDataElementsEprom2(); }},
        {"update 2, card lost", [](Gemalto& g) { g.gmt_k74_commProblem(); }},
        {"after update 2", [](Gemalto& g) { g.gmt_k74_noCommProblem(); }},
        {"online response", [](Gemalto& g) { g.gmt_onlineResponseProcessing(); }},
        {"scripts 71", [](Gemalto& g) { g.gmt_process_script71(); }},
        {"second GENERATE AC", [](Gemalto& g) { g.gmt_k34(); }},
        {"second answer", [](Gemalto& g) { g.gmt_k35(answerOk()); }},
        {"after second answer", [](Gemalto& g) { g.gmt_k36(); }},
        {"scripts 72", [](Gemalto& g) { g.gmt_process_script72(); }},
        {"second tap ends", [](Gemalto& g) { g.gmt_k37(); }},
        {"ODA selection", [](Gemalto& g) { g.gmt_offlineCamSelection(); }},
        {"ODA check", [](Gemalto& g) { g.gmt_offlineCamChecking(); }},
        {"keys", [](Gemalto& g) { g.gmt_retrieveKeys(true); }},
        {"SDA", [](Gemalto& g) { g.gmt_sda(); }},
        {"DDA", [](Gemalto& g) { g.gmt_dda(); }},
        {"CDA", [](Gemalto& g) { g.gmt_cda(); }},
        {"restrictions", [](Gemalto& g) { g.gmt_processingRestrictions(); }},
        {"CVM selection", [](Gemalto& g) { g.gmt_cardholderVerificationMethodSelection(); }},
        {"CVM list", [](Gemalto& g) { g.gmt_emvCardholderVerification(); }},
        {"CVM supported", [](Gemalto& g) { g.gmt_isCvmCodeSupported(0x02); }},
        {"CVM recognised", [](Gemalto& g) { g.gmt_isCvmCodeRecognized(0x02); }},
        {"CVM condition", [](Gemalto& g) { g.gmt_CvmConditionRulesSatisfied(0x06, 1, 2); }},
        {"risk management", [](Gemalto& g) { g.gmt_terminalRiskManagement(); }},
        {"action analysis", [](Gemalto& g) { g.gmt_terminalActionAnalysis(); }},
        {"card action analysis", [](Gemalto& g) { g.gmt_cardActionAnalysis(); }},
        {"card answer",
         [](Gemalto& g) {
             std::list<Tag*> accepted, all;
             // The answer is an empty 77 template followed by the status word 90 00.
             g.gmt_parseCardResponse(hex("77009000"), accepted, all, tagName(0x77));
         }},
        {"after GENERATE AC", [](Gemalto& g) { g.gmt_145(); }},
        {"update 3", [](Gemalto& g) { g.gmt_updateDataElementsEprom3(); }},
        {"balance", [](Gemalto& g) { g.gmt_cardBalanceRetrieval(); }},
        {"final decision", [](Gemalto& g) { g.gmt_k164(); }},
        {"deactivation", [](Gemalto& g) { g.gmt_kernelDeactvation(); }},
    };
    std::vector<Step> steps;
    for (auto& p : plain) {
        // The function is copied into the closure because `plain` is destroyed when everyStep()
        // returns, and a reference to `p` would dangle.
        const std::function<void(Gemalto&)> f = p.second;
        // Argument::None marks these steps as taking no signal, so the Tag* passed in is ignored.
        steps.push_back({p.first, [f](Gemalto& g, Tag*) { f(g); }, Argument::None});
    }
    // Every waiting state's handler, with each signal.
    for (int state = Gemalto::WAIT_ECHO; state <= Gemalto::WAIT_GET_CRM; ++state) {
        steps.push_back({"waiting state " + std::to_string(state), [state](Gemalto& g, Tag* s) { g.dispatch(state, s); },
                         Argument::Signal});
    }
    return steps;
}

// Calls the step every way it can be called, on a new harness for each way
// (`fresh`) or on one `prepare` ran a transaction on, reset before each
// call. The card refuses every command, so whatever the step sent has its
// answer: the step has ended when the kernel is idle again, with one
// outcome of a defined status at most.
void callEveryWay(const Step& step, const std::function<void(Harness&)>& prepare, bool fresh) {
    kernel_test::callEveryWay(
        step, &Harness::gmt, signals(), prepare, fresh,
        [fresh](Harness& h) {
            // Only a reused harness has a transaction to reset; a fresh one is used exactly as
            // constructed.
            if (!fresh) h.gmt.reset();
            h.state = 0;
            // Every command is refused and the recorded outcomes and commands are cleared, so the
            // check afterwards sees only what this call produced.
            h.refuseEveryCommand();
            h.outs.clear();
            h.commands.clear();
        },
        [fresh](Harness& h, const std::string& way) {
            // status() is the value the idle check reads to tell whether the outcome's status is
            // defined.
            kernel_test::expectIdleAfterEveryWay(h, way, fresh, [](Harness& k) { return k.status(); });
        });
}

}  // namespace

// A host may call any step at any time: before any transaction, and after
// a transaction and its reset; each ends.
TEST(GemaltoFrame, EveryStepCalledOutsideATransactionEnds) {
    // One harness at a time: each one empties the tag pool when it goes.
    for (const Step& s : everyStep()) {
        SCOPED_TRACE(std::string("before any transaction: ") + s.name);
        // The prepare function is empty, and fresh is true, so each way of calling gets a new
        // harness that never ran a transaction.
        callEveryWay(s, [](Harness&) {}, true);
    }
    for (const Step& s : everyStep()) {
        SCOPED_TRACE(std::string("after reset: ") + s.name);
        callEveryWay(
            s,
            [](Harness& h) {
                // The prepared harness runs a full payment, asserted to complete with status 1,
                // before the reset and the call.
                h.useGemalto();
                h.pay();
                ASSERT_EQ(h.status(), 1);
            },
            false);
    }
}

// Reset empties every list a transaction filled and zeroes its members; the
// next start writes its outcome objects afresh.
TEST(GemaltoFrame, ResetEmptiesWhatATransactionFilledAndTheStartWritesItsValuesAgain) {
    Harness h;
    h.useGemalto();
    h.pay();
    ASSERT_EQ(h.status(), 1);
    Gemalto& g = h.gmt;
    // One tag is pushed into each list, so the checks after reset() show it emptied them rather
    // than finding them already empty.
    for (std::list<Tag*>* list : {&g.m_getDataList, &g.m_updateA2, &g.m_updateA3, &g.m_updateA4, &g.m_scriptCommands,
                                  &g.m_scripts71, &g.m_scripts72})
        list->push_back(Tag::Create(tagName(0x86), hex("00A4040000")));
    // Every flag and counter is set to 1 so that a zero after reset() can only come from reset()
    // itself.
    g.m_resumeFromEcho = g.m_odaMethod = g.m_errorReaction = g.m_updateRequested = 1;
    g.m_gac2Result = g.m_scriptsDone = g.m_issuerDeclined = g.m_updateStop = g.m_cdaRequested = g.m_rcp = 1;
    g.m_echoEnabled = g.m_scriptSeq = g.m_sc = 1;
    g.m_echoResponse = Tag::Create(tagname::RA, hex("9000"));
    // m_mdtp is set by the completed transaction; its being null after reset() at the check below
    // shows reset() cleared it.
    ASSERT_NE(g.m_mdtp, nullptr);
    g.m_pdolData = g.m_cdol1Data = g.m_ddolData = hex("01");
    g.reset();
    for (std::list<Tag*>* list : {&g.m_getDataList, &g.m_updateA2, &g.m_updateA3, &g.m_updateA4, &g.m_scriptCommands,
                                  &g.m_scripts71, &g.m_scripts72})
        EXPECT_TRUE(list->empty());
    for (std::uint8_t b : {g.m_resumeFromEcho, g.m_odaMethod, g.m_errorReaction, g.m_updateRequested, g.m_gac2Result,
                           g.m_scriptsDone, g.m_issuerDeclined, g.m_updateStop, g.m_cdaRequested, g.m_rcp})
        EXPECT_EQ(b, 0);
    EXPECT_EQ(g.m_echoEnabled + g.m_scriptSeq + g.m_sc, 0u);
    EXPECT_EQ(g.m_echoResponse, nullptr);
    EXPECT_EQ(g.m_mdtp, nullptr);
    EXPECT_TRUE(g.m_pdolData.empty() && g.m_cdol1Data.empty() && g.m_ddolData.empty());

    // The next transaction, held at its first command: the start's values.
    h.useGemalto();
    // The second transaction is held at its first A8 command, so the slots are read before
    // anything but the start has written them.
    h.hold = [](const Bytes& c) { return c[1] == 0xA8; };
    // Outcomes from the first transaction are cleared so they cannot be mistaken for the second's.
    h.outs.clear();
    h.pay();
    ASSERT_EQ(h.state, Gemalto::WAIT_GPO);
    // The outcome objects are kept by their global slots.
    auto slot = [&h](int i) { return h.database.Get(i) != nullptr ? hexOf(h.database.Get(i)->value) : ""; };
    EXPECT_EQ(slot(tag_index::global::T_DF8115_AT_65), "000000000000");
    EXPECT_EQ(slot(tag_index::global::T_DF8129_AT_108), "F0F0F0F000F0FF00");
    // "FFFF" followed by forty zeros is 22 bytes, the same value startValues() writes.
    EXPECT_EQ(slot(tag_index::global::T_DF8116_AT_176), "FFFF" + std::string(40, '0'));
}

// The terminal's date and time stand when the activation gives them; the
// local clock fills only what it leaves out.
TEST(GemaltoStart, TransactionDateAndTimeFromTheTerminalOrTheClock) {
    // This fixed instant reaches the kernel through Harness::clock, which the constructor hands to
    // gmt.localClock.
    const std::time_t otherDay = 1767348672;  // 2026-01-02 10:11:12 UTC
    std::tm local{};
    // The expected fallback values come from localtime_r of the same instant, formatted yymmdd and
    // HHMMSS; each is six characters, so the seven-byte buffers leave room for the terminating
    // NUL.
    localtime_r(&otherDay, &local);
    char date[7], time[7];
    std::strftime(date, sizeof date, "%y%m%d", &local);
    std::strftime(time, sizeof time, "%H%M%S", &local);
    struct Case {
        const char* what;
        // Names removed from the purchase data, so the kernel must fill the missing ones from the
        // clock.
        std::vector<std::uint32_t> left;
        std::string date, time;
    } cases[] = {
        {"both given", {}, "251214", "081320"},
        {"no date", {0x9A}, date, "081320"},
        {"no time", {0x9F21}, "251214", time},
        {"neither", {0x9A, 0x9F21}, date, time},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.clock = otherDay;
        h.useGemalto();
        Objects terminal = purchase();
        // Erase-remove drops every entry with name n from the terminal objects.
        for (std::uint32_t n : c.left)
            terminal.erase(std::remove_if(terminal.begin(), terminal.end(),
                                          [n](const std::pair<std::uint32_t, Bytes>& o) { return o.first == n; }),
                           terminal.end());
        Bytes bf76Date, bf76Time;
        // The hook records the date and time carried in BF76. The checks below require the same
        // values there and in the database.
        h.gmt.terminalParametersHook = [&](Tag* bf76) {
            if (Tag* t = bf76->Find(tagName(0x9A))) bf76Date = t->value;
            if (Tag* t = bf76->Find(tagName(0x9F21))) bf76Time = t->value;
        };
        h.pay(defaultConfig(), terminal);
        EXPECT_EQ(hexOf(bf76Date), c.date);
        EXPECT_EQ(hexOf(bf76Time), c.time);
        EXPECT_EQ(hexOf(h.dbValue(0x9A)), c.date);
        EXPECT_EQ(hexOf(h.dbValue(0x9F21)), c.time);
    }
}
