// Every step of the kernel a host can call, called on its own: on a kernel
// the kernel process has wired but that runs no transaction, and after a
// transaction and the reset that follows it. None may crash; a step that
// ends the transaction leaves the kernel idle; a step that leads to another
// goes on to it.
#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <memory>

#include "kernel_mastercard/torn_log.h"
#include "mcl_harness.h"

using namespace mcl_test;

namespace {

// A purchase of 1.00 RUB, under the floor limit and the CVM limit.
const Objects kPurchase = {
    {0x9F02, hex("000000000100")}, {0x9F03, hex("000000000000")}, {0x9A, hex("251214")},
    {0x9F21, hex("101500")},       {0x9C, hex("00")},             {0x5F2A, hex("0643")},
};

// Pops records until the shared torn log is empty. The log is global and outlives each kernel, so
// a record left by one call would otherwise be seen by whatever step next reads the log.
void emptyTornLog() {
    while (!torn.IsEmpty()) torn.PopOldestRecord();
}

using Argument = kernel_test::StepArgument;
// Each step pairs a name with a callable on Mcl and an Argument kind, which tells callEveryWay
// whether to pass each signal from signals(), a tag, or nothing.
typedef kernel_test::KernelStep<Mcl> Step;

// The signals a waiting state may meet.
kernel_test::SignalMakers signals() {
    // Each entry is a factory, so every call gets a newly created tag rather than sharing one. The
    // set mixes a good status word, one too short to hold a status word, an error status word, and
    // the control signals a waiting state can receive.
    return {
        {"RA 9000", [] { return Tag::Create(tagname::RA, hex("9000"), true); }},
        {"RA of one byte", [] { return Tag::Create(tagname::RA, hex("90"), true); }},
        {"RA 6985", [] { return Tag::Create(tagname::RA, hex("6985"), true); }},
        {"L1RSP", [] { return Tag::Create(tagname::L1RSP, Bytes{0x01}, true); }},
        {"STOP", [] { return Tag::Create(tagname::STOP, true); }},
        {"TIMEOUT", [] { return Tag::Create(tagname::TIMEOUT, true); }},
        {"ACT", [] { return Tag::Create(tagname::ACT, true); }},
        {"DET", [] {
             // The DET signal carries one nested tag, so a handler that walks its contents finds
             // an entry rather than an empty container.
             Tag* det = Tag::Create(tagname::DET, true);
             det->Add(Tag::Create(tagName(0xDF8110), hex("01"), true));
             return det;
         }},
    };
}

// Builds the full list of steps afresh on each call, so every test iterates its own copies.
std::vector<Step> everyStep() {
    // Handler is a pointer to an Mcl member taking one Tag*. handler and withTag both use it and
    // differ only in the Argument kind they record.
    typedef void (Mcl::*Handler)(Tag*);
    typedef Mcl::Discretionary Dd;
    std::vector<Step> steps;
    // The inner lambda captures the member pointer by value, so it stays valid after everyStep
    // returns. The outer helper's reference to steps is only used while the list is being built.
    auto handler = [&steps](const char* name, Handler h) {
        steps.push_back({name, [h](Mcl& m, Tag* s) { (m.*h)(s); }, Argument::Signal});
    };
    auto withTag = [&steps](const char* name, Handler h) {
        steps.push_back({name, [h](Mcl& m, Tag* s) { (m.*h)(s); }, Argument::Tag});
    };
    // plain wraps any callable on Mcl and ignores the Tag* the harness passes.
    auto plain = [&steps](const char* name, std::function<void(Mcl&)> f) {
        steps.push_back({name, [f](Mcl& m, Tag*) { f(m); }, Argument::None});
    };
    withTag("state_started_k2", &Mcl::state_started_k2);
    withTag("Clean", &Mcl::Clean);
    withTag("updateWithDetData", &Mcl::updateWithDetData);
    steps.push_back({"parseAndStoreFci", [](Mcl& m, Tag* s) { m.parseAndStoreFci(s); }, Argument::Tag});
    steps.push_back({"dispatch", [](Mcl& m, Tag* s) {
                         // Calls every state number from 0 to 21 inclusive (22 calls per argument)
                         // with the same tag. This is why the check after each call exempts
                         // dispatch from the idle rule.
                         for (int state = 0; state <= 21; ++state) m.dispatch(state, s);
                     }, Argument::Tag});
    steps.push_back({"isCardAnswer", [](Mcl& m, Tag* s) {
                         // Runs the card-answer test once for each Discretionary kind, with fixed
                         // labels for the DET, L1 and STOP cases.
                         for (Dd dd : {Dd::ErrorOnly, Dd::Full, Dd::MagStripe}) m.isCardAnswer(s, dd, "DET\n", "L1\n", "STOP\n");
                     }, Argument::Signal});
    handler("state_idle", &Mcl::state_idle);
    handler("state2", &Mcl::state2);
    handler("state3", &Mcl::state3);
    handler("stateR1", &Mcl::stateR1);
    handler("state7", &Mcl::state7);
    handler("state4", &Mcl::state4);
    handler("state5", &Mcl::state5);
    handler("state4x", &Mcl::state4x);
    handler("state6", &Mcl::state6);
    handler("state16", &Mcl::state16);
    handler("state12", &Mcl::state12);
    handler("state9", &Mcl::state9);
    handler("state10", &Mcl::state10);
    handler("state8", &Mcl::state8);
    handler("state13", &Mcl::state13);
    handler("state14", &Mcl::state14);
    handler("state17", &Mcl::state17);
    handler("state15", &Mcl::state15);
    handler("state11", &Mcl::state11);
    plain("reset", [](Mcl& m) { m.reset(); });
    plain("isCvmConditionDataPresent", [](Mcl& m) {
        // Condition codes 0 to 11.
        for (int c = 0; c < 12; ++c) m.isCvmConditionDataPresent(std::uint8_t(c));
    });
    plain("createEmvDiscretionaryData", [](Mcl& m) { m.createEmvDiscretionaryData(); });
    plain("s3r1", [](Mcl& m) { m.s3r1(); });
    plain("s3_invalid_response", [](Mcl& m) { m.s3_invalid_response(); });
    plain("parseAndStoreGpoResponse", [](Mcl& m) {
        // Inputs grow from empty, to one byte, to a bare status word, to longer answers ending in
        // 9000, so every length check in the parser is met.
        for (const char* r : {"", "90", "9000", "7706820219809402080101009000", "800619800801010090"})
            m.parseAndStoreGpoResponse(hex(r));
    });
    plain("parseCardResponseHelper", [](Mcl& m) {
        std::list<Tag*> out;
        const Bytes r = hex("70035A0111");
        // The second call passes a null buffer with length 0 under a template name. The test
        // expects this to return without reading the buffer.
        m.parseCardResponseHelper(r.data(), std::uint32_t(r.size()), "", out);
        m.parseCardResponseHelper(nullptr, 0, tagName(0x70), out);
    });
    plain("parseCardResponseTags", [](Mcl& m) {
        std::list<Tag*> out;
        const Bytes r = hex("5A0111");
        m.parseCardResponseTags(r.data(), std::uint32_t(r.size()), tagName(0x70), out);
        m.parseCardResponseTags(nullptr, 0, "", out);
    });
    plain("parseCardResponseTagsExt", [](Mcl& m) {
        std::list<Tag*> out, all;
        const Bytes r = hex("5A0111");
        m.parseCardResponseTagsExt(r.data(), std::uint32_t(r.size()), tagName(0x70), out, &all);
        m.parseCardResponseTagsExt(nullptr, 0, "", out, nullptr);
    });
    plain("parseAndStoreCardResponseTag", [](Mcl& m) {
        for (const char* r : {"", "90", "9000", "9F50060000000001009000"}) m.parseAndStoreCardResponseTag(hex(r));
    });
    plain("GetNextGetDataTagFromList", [](Mcl& m) {
        std::list<std::string> names{tagName(0x5A), tagName(0x9F50)};
        // Called twice on the same list, so the second call sees whatever the first left in it.
        m.GetNextGetDataTagFromList(names);
        m.GetNextGetDataTagFromList(names);
    });
    plain("processingRestrictions", [](Mcl& m) { m.processingRestrictions(); });
    plain("cvmSelection", [](Mcl& m) { m.cvmSelection(); });
    plain("isCvmCodeSupported", [](Mcl& m) {
        // Covers every value that fits in six bits, 0 to 63.
        for (int c = 0; c < 64; ++c) m.isCvmCodeSupported(std::uint8_t(c));
    });
    plain("isCvmConditionSatisfied", [](Mcl& m) {
        // Condition codes 0 to 11, each with the same fixed amounts and flags.
        for (int c = 0; c < 12; ++c) m.isCvmConditionSatisfied(std::uint8_t(c), 100, 200, 0x1F);
    });
    plain("s456", [](Mcl& m) { m.s456(); });
    plain("preGenACBalanceReading", [](Mcl& m) { m.preGenACBalanceReading(); });
    plain("s456_AfterBR1", [](Mcl& m) { m.s456_AfterBR1(); });
    plain("terminalActionAnalysis", [](Mcl& m) { m.terminalActionAnalysis(); });
    plain("OWHF2", [](Mcl& m) {
        m.OWHF2(hex("0102030405060708"));
        // Once with eight bytes of input and once with none.
        m.OWHF2({});
    });
    plain("OWHF2AES", [](Mcl& m) {
        m.OWHF2AES(hex("0102030405060708"));
        m.OWHF2AES({});
    });
    plain("prepareGenerateAC", [](Mcl& m) { m.prepareGenerateAC(); });
    plain("putNextDataBeforeGenAC", [](Mcl& m) { m.putNextDataBeforeGenAC(); });
    plain("recoverOrGenerateAC", [](Mcl& m) { m.recoverOrGenerateAC(false); });
    // Both values of the flag are covered, once per entry.
    plain("recoverOrGenerateAC after PUT DATA", [](Mcl& m) { m.recoverOrGenerateAC(true); });
    plain("cardErrorEndingWithHold", [](Mcl& m) { m.cardErrorEndingWithHold(0x06); });
    plain("expectedDsId", [](Mcl&) {
        const Bytes psn = hex("01");
        // Static. Called with a PAN and a PSN pointer, then with nothing and a null pointer.
        Mcl::expectedDsId(hex("5413330089010011"), &psn);
        Mcl::expectedDsId({}, nullptr);
    });
    plain("parseAndStoreGacResponse", [](Mcl& m) {
        for (const char* r : {"", "90", "9000", "77039F2701809000"}) m.parseAndStoreGacResponse(hex(r));
    });
    plain("parseAndStoreGenacCardResponse", [](Mcl& m) {
        std::list<Tag*> out;
        const Bytes r = hex("77039F270180");
        m.parseAndStoreGenacCardResponse(r.data(), std::uint32_t(r.size()), "", out);
        m.parseAndStoreGenacCardResponse(nullptr, 0, tagName(0x77), out);
    });
    plain("postGenACBalanceReading", [](Mcl& m) { m.postGenACBalanceReading(); });
    plain("s9_AfterBR2", [](Mcl& m) { m.s9_AfterBR2(); });
    plain("s10_AfterBR2", [](Mcl& m) { m.s10_AfterBR2(); });
    plain("s910_CDA", [](Mcl& m) { m.s910_CDA(); });
    plain("s910_NOCDA", [](Mcl& m) { m.s910_NOCDA(); });
    plain("s910_ValidResponse", [](Mcl& m) { m.s910_ValidResponse(); });
    plain("s910_InvalidResponse1", [](Mcl& m) { m.s910_InvalidResponse1(); });
    plain("s910_InvalidResponse2", [](Mcl& m) { m.s910_InvalidResponse2(); });
    plain("s11_AfterBR2", [](Mcl& m) { m.s11_AfterBR2(); });
    plain("s11_CDA", [](Mcl& m) { m.s11_CDA(); });
    plain("s11_NOCDA", [](Mcl& m) { m.s11_NOCDA(); });
    plain("s11_ValidResponse", [](Mcl& m) { m.s11_ValidResponse(); });
    plain("s11_InvalidResponse1", [](Mcl& m) { m.s11_InvalidResponse1(); });
    plain("s11_InvalidResponse2", [](Mcl& m) { m.s11_InvalidResponse2(); });
    plain("retrieveKeys", [](Mcl& m) { m.retrieveKeys(); });
    plain("VerifySignedDynamicApplicationData", [](Mcl& m) {
        Bytes d;
        m.VerifySignedDynamicApplicationData(d);
    });
    plain("createEmvDataRecord", [](Mcl& m) { m.createEmvDataRecord(); });
    plain("createMsDataRecord", [](Mcl& m) { m.createMsDataRecord(); });
    plain("createMsDiscretionaryData", [](Mcl& m) { m.createMsDiscretionaryData(); });
    plain("GetNb and PutNb", [](Mcl&) {
        Bytes b = hex("12");
        // Static helpers called on a one-byte buffer and on an empty one.
        Mcl::GetNb(b, 5);
        Mcl::PutNb(b, 5, 3);
        Mcl::GetNb({}, 0);
    });
    plain("getDiscretionaryDataFromTrack2", [](Mcl&) {
        bool ok = false;
        // Track 2 inputs range from empty and a single byte to longer values; the result and ok
        // are ignored, since only not crashing is checked.
        for (const char* t : {"", "DF", "5413D4912201", "5413D4912201000F"}) Mcl::getDiscretionaryDataFromTrack2(hex(t), ok);
    });
    plain("getDiscretionaryDataFromTrack1", [](Mcl&) {
        bool ok = false;
        // Track 1 strings are passed as their ASCII bytes, including a lone separator and a value
        // ending in empty fields.
        for (const std::string t : {"", "^", "B5413^NAME^4912201000", "B5413^NAME^^"})
            Mcl::getDiscretionaryDataFromTrack1(Bytes(t.begin(), t.end()), ok);
    });
    plain("assembleTrack2Data", [](Mcl& m) { m.assembleTrack2Data(4); });
    plain("AssembleTrack1Data", [](Mcl& m) { m.AssembleTrack1Data(4); });
    plain("AssembleTrack2EquivalentData", [](Mcl& m) {
        m.AssembleTrack2EquivalentData(false);
        m.AssembleTrack2EquivalentData(true);
    });
    plain("s78", [](Mcl& m) { m.s78(); });
    plain("parseAndStoreCccResponse", [](Mcl& m) {
        for (const char* r : {"", "90", "9000", "77059F360200019000"}) m.parseAndStoreCccResponse(hex(r));
    });
    plain("s13_InvalidResponse", [](Mcl& m) { m.s13_InvalidResponse(); });
    plain("s14_InvalidResponse", [](Mcl& m) { m.s14_InvalidResponse(); });
    plain("backOff", [](Mcl& m) { m.backOff(1); });
    plain("Wait", [](Mcl& m) { m.Wait(0); });
    plain("endTransaction", [](Mcl& m) { m.endTransaction(Mcl::Ending{}); });
    // Each ending is registered once per Discretionary kind under the same name, giving 5 × 3 = 15
    // entries. A failure's trace shows the name but not the kind.
    for (Dd dd : {Dd::ErrorOnly, Dd::Full, Dd::MagStripe}) {
        plain("stopEnding", [dd](Mcl& m) { m.stopEnding(dd); });
        plain("timeoutEnding", [dd](Mcl& m) { m.timeoutEnding(dd); });
        plain("communicationErrorEnding", [dd](Mcl& m) { m.communicationErrorEnding(0x02, dd); });
        plain("cardErrorEnding", [dd](Mcl& m) { m.cardErrorEnding(0x04, dd, 0x6985); });
        plain("selectNextEnding", [dd](Mcl& m) { m.selectNextEnding(0x05, dd); });
    }
    return steps;
}

// Calls the step with each argument it can take on a harness `prepare` gave
// (once per argument with `fresh`, else once, with a reset before each
// call).
void callEveryWay(const Step& step, const std::function<void(KernelHarness&)>& prepare, bool fresh) {
    // The first lambda returns the harness to idle before each call, and the second checks it
    // after each call.
    kernel_test::callEveryWay(
        step, &KernelHarness::mcl, signals(), prepare, fresh,
        [](KernelHarness& h) {
            // Stopping the timer first keeps a timeout pending from the previous call from firing
            // into the next one.
            h.mcl.stopTimer();
            h.mcl.reset();
            h.state = 0;
            // Holding every command leaves each command the step sends unanswered, so the step's
            // own effect is all that is observed.
            h.hold = [](const Bytes&) { return true; };  // no card answers
            // Clearing outs lets the check below tell whether this call, and not an earlier one,
            // produced an outcome.
            h.outs.clear();
        },
        [&step](KernelHarness& h, const std::string& way) {
            SCOPED_TRACE(way);
            h.mcl.stopTimer();
            // The dispatcher's calls in every state may end and start again.
            if (!h.outs.empty() && step.name != "dispatch") {
                EXPECT_EQ(h.state, 0) << "an ending leaves the kernel idle";
            }
            // Emptied after each call so a torn record written by one call cannot steer the next.
            emptyTornLog();
        });
}

// Both the torn log and failed_ms_cntr are globals, so they are cleared around every test to keep
// one test's leftovers out of the next.
struct MclSteps : ::testing::Test {
    void SetUp() override {
        emptyTornLog();
        failed_ms_cntr = 0;
    }
    void TearDown() override {
        emptyTornLog();
        failed_ms_cntr = 0;
    }
};

TEST_F(MclSteps, EveryStepCalledBeforeAnyTransactionEndsWithoutACrash) {
    for (const Step& s : everyStep()) {
        SCOPED_TRACE(s.name);
        // The no-op prepare plus fresh = true gives each argument its own untouched harness.
        callEveryWay(s, [](KernelHarness&) {}, true);
    }
}

TEST_F(MclSteps, EveryStepCalledAfterATransactionAndItsResetEndsWithoutACrash) {
    for (const Step& s : everyStep()) {
        SCOPED_TRACE(s.name);
        // Here prepare runs a whole transaction once, expecting status 1. With fresh = false, the
        // reset lambda runs before each call.
        callEveryWay(
            s,
            [](KernelHarness& h) {
                h.useCard("mastercard_cda.json");
                h.installCardCaKey();
                h.start(h.makeAct(h.fciOfSelectedCard(), shippedKernelConfig(), kPurchase));
                h.run();
                EXPECT_EQ(h.status(), 1);
            },
            false);
    }
}

// A step called on its own goes on to the step after it, as it does inside
// a transaction: the kernel read the card and sent GENERATE AC (held
// unanswered), then a host calls the step.
struct GoesOn {
    const char* what;
    std::function<void(KernelHarness&)> call;
    std::function<void(KernelHarness&)> check;
};

// Counts sent commands whose second byte, the instruction byte of a command APDU, equals ins. The
// size check skips commands too short to have one. Example: after the setup run below, insCount(h,
// 0xAE) is 1.
int insCount(KernelHarness& h, std::uint8_t ins) {
    int n = 0;
    for (const Bytes& c : h.commands) n += c.size() > 1 && c[1] == ins;
    return n;
}

void put(KernelHarness& h, std::uint32_t name, const char* value) {
    // SetTag stores the value in the harness database, where the steps below read it in place of a
    // card answer.
    h.database.SetTag(Tag::Create(tagName(name), hex(value), true));
}

// A TC the card gave without a signature, after a GENERATE AC that asked
// for none.
void tcWithoutSignature(KernelHarness& h) {
    // These values stand in for a card answer in the database, so the outcome steps have a
    // cryptogram to report.
    put(h, 0x9F27, "40");
    put(h, 0x9F36, "0007");
    put(h, 0x9F26, "0102030405060708");
    put(h, 0xDF8114, "40");
}

// An l2 of -1 skips the discretionary check. Otherwise byte 1 of the output's DF8115 value must
// equal l2, and .at() makes a shorter value fail the test instead of reading past it.
std::function<void(KernelHarness&)> endsWith(int status, int l2 = -1) {
    return [status, l2](KernelHarness& h) {
        EXPECT_EQ(h.status(), status);
        EXPECT_EQ(h.state, 0);
        if (l2 >= 0) {
            EXPECT_EQ(h.outDiscretionary(0xDF8115).at(1), l2);
        }
    };
}

std::function<void(KernelHarness&)> sendsGenerateAc() {
    return [](KernelHarness& h) {
        // Expects 2 because the setup run already sent one GENERATE AC; the step under test must
        // send a second and wait again in S9.
        EXPECT_EQ(insCount(h, 0xAE), 2);
        EXPECT_EQ(h.state, Mcl::S9_WAIT_GAC1);
    };
}

const GoesOn kGoesOn[] = {
    {"the start goes on to GET PROCESSING OPTIONS",
     [](KernelHarness& h) {
         h.database.Clear();  // as the kernel process does before every start
         // Loads the shipped configuration into the database that Clear just emptied, so the start
         // finds its settings there.
         for (const auto& o : shippedKernelConfig()) h.database.SetTag(Tag::Create(tagName(o.first), o.second, true));
         h.mcl.state_started_k2(h.makeAct(h.fciOfSelectedCard(), shippedKernelConfig(), kPurchase));
     },
     [](KernelHarness& h) { EXPECT_EQ(insCount(h, 0xA8), 2); }},
    {"the first read after GET PROCESSING OPTIONS",
     [](KernelHarness& h) {
         // With an AFL of 08 01 01 00, the SFI is 0x08 >> 3 = 1 and the range is record 1 to 1.
         // The first READ RECORD therefore has P1 = 01 and P2 = (1 << 3) | 4 = 0x0C, as checked
         // below.
         h.mcl.lists[Mcl::ACTIVE_AFL] = hex("08010100");
         h.mcl.s3r1();
     },
     [](KernelHarness& h) {
         EXPECT_EQ(hexOf(h.commands.back()), "00B2010C00");
         EXPECT_EQ(h.state, Mcl::S4_WAIT_EMV_READ_RECORD);
     }},
    {"the end of reading runs to GENERATE AC", [](KernelHarness& h) { h.mcl.s456(); }, sendsGenerateAc()},
    {"the steps after the balance run to GENERATE AC", [](KernelHarness& h) { h.mcl.s456_AfterBR1(); },
     sendsGenerateAc()},
    {"no torn record: GENERATE AC", [](KernelHarness& h) { h.mcl.recoverOrGenerateAC(false); }, sendsGenerateAc()},
    {"after the first GENERATE AC's balance: the outcome",
     [](KernelHarness& h) {
         tcWithoutSignature(h);
         h.mcl.s9_AfterBR2();
     },
     endsWith(1)},
    {"after RECOVER AC's balance: the outcome",
     [](KernelHarness& h) {
         tcWithoutSignature(h);
         h.mcl.s10_AfterBR2();
     },
     endsWith(1)},
    {"after the second GENERATE AC's balance: the outcome",
     [](KernelHarness& h) {
         tcWithoutSignature(h);
         h.mcl.s11_AfterBR2();
     },
     endsWith(1)},
    {"without a signature: the outcome",
     [](KernelHarness& h) {
         tcWithoutSignature(h);
         h.mcl.s910_NOCDA();
     },
     endsWith(1)},
    {"without a signature after the second GENERATE AC: the outcome",
     [](KernelHarness& h) {
         tcWithoutSignature(h);
         h.mcl.s11_NOCDA();
     },
     endsWith(1)},
    {"a signature that is not there fails CDA", [](KernelHarness& h) { h.mcl.s910_CDA(); }, endsWith(4, 0x02)},
    {"a signature that is not there fails CDA after the second GENERATE AC", [](KernelHarness& h) { h.mcl.s11_CDA(); },
     endsWith(4, 0x02)},
    {"a valid answer's outcome",
     [](KernelHarness& h) {
         tcWithoutSignature(h);
         h.mcl.s910_ValidResponse();
     },
     endsWith(1)},
    {"a valid second answer's outcome",
     [](KernelHarness& h) {
         tcWithoutSignature(h);
         h.mcl.s11_ValidResponse();
     },
     endsWith(1)},
    {"an invalid answer", [](KernelHarness& h) { h.mcl.s910_InvalidResponse1(); }, endsWith(4)},
    {"an invalid answer, second form", [](KernelHarness& h) { h.mcl.s910_InvalidResponse2(); }, endsWith(4)},
    {"an invalid second answer", [](KernelHarness& h) { h.mcl.s11_InvalidResponse1(); }, endsWith(4)},
    {"an invalid second answer, second form", [](KernelHarness& h) { h.mcl.s11_InvalidResponse2(); }, endsWith(4)},
    {"mag-stripe processing after reading goes on to the checksum", [](KernelHarness& h) { h.mcl.s78(); },
     [](KernelHarness& h) {
         EXPECT_EQ(insCount(h, 0x2A), 1);
         EXPECT_EQ(h.state, Mcl::S13_WAIT_CCC1);  // the card does no on-device verification
     }},
    {"an invalid checksum answer", [](KernelHarness& h) { h.mcl.s13_InvalidResponse(); }, endsWith(4)},
    {"an invalid checksum answer after on-device verification", [](KernelHarness& h) { h.mcl.s14_InvalidResponse(); },
     endsWith(4)},
    {"an invalid answer to GET PROCESSING OPTIONS", [](KernelHarness& h) { h.mcl.s3_invalid_response(); },
     endsWith(4)},
    {"a card error with the hold time", [](KernelHarness& h) { h.mcl.cardErrorEndingWithHold(0x06); },
     endsWith(4, 0x06)},
    {"a clean request", [](KernelHarness& h) { h.mcl.Clean(Tag::Create(tagname::CLEAN, true)); }, endsWith(4)},
};

TEST_F(MclSteps, EachStepCalledOnItsOwnGoesOnToTheNext) {
    for (const GoesOn& c : kGoesOn) {
        SCOPED_TRACE(c.what);
        // Each case gets a new harness, so no case sees another's database, commands or state.
        KernelHarness h;
        // Holds only GENERATE AC, so the run stops with the kernel waiting for the first one after
        // reading the card.
        h.hold = [](const Bytes& capdu) { return capdu.size() > 1 && capdu[1] == 0xAE; };
        h.useCard("mastercard_cda.json");
        h.installCardCaKey();
        h.start(h.makeAct(h.fciOfSelectedCard(), shippedKernelConfig(), kPurchase));
        h.run();
        ASSERT_EQ(h.state, Mcl::S9_WAIT_GAC1);
        ASSERT_EQ(insCount(h, 0xAE), 1);
        // Forcing state 0 means any state seen afterwards was set by the step itself. For example,
        // sendsGenerateAc's S9 check passes only if the step waits again.
        h.state = 0;
        h.outs.clear();
        h.hold = [](const Bytes&) { return true; };  // the card answers nothing more
        c.call(h);
        // Lets any work the step queued proceed before the check.
        h.run();
        c.check(h);
        h.mcl.stopTimer();
        // The timer is stopped and the torn log emptied before the next case's harness is built.
        emptyTornLog();
    }
}

}  // namespace
