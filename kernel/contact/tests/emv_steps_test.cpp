// Every step of the kernel a host can call, called on its own: on a kernel
// the kernel process has wired but that runs no transaction, and after a
// transaction and the reset that follows it. None may crash; a step that
// ends the transaction leaves the kernel idle.
#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <memory>

#include "emv_harness.h"

using namespace emv_test;

namespace {

using Argument = kernel_test::StepArgument;
// Each Step pairs a name, a call on an Emv and the kind of argument it takes (none, a plain tag,
// or one of the waiting-state signals); callEveryWay picks what to pass from that kind.
typedef kernel_test::KernelStep<Emv> Step;

// The signals a waiting state may meet.
kernel_test::SignalMakers signals() {
    // Every entry builds a new tag each time it is called, so no two calls of a step share a
    // signal; "RA of one byte" gives an answer shorter than SW1 SW2.
    return {
        {"RA 9000", [] { return Tag::Create(tagname::RA, hex("9000"), true); }},
        {"RA of one byte", [] { return Tag::Create(tagname::RA, hex("90"), true); }},
        {"L1RSP", [] { return Tag::Create(tagname::L1RSP, Bytes{0x01}, true); }},
        {"STOP", [] { return Tag::Create(tagname::STOP, true); }},
        {"ACT with an approval",
         [] {
             // The ACT carries a child 8A holding the approval the label names, not just an empty
             // template.
             Tag* act = Tag::Create(tagname::ACT, true);
             act->Add(Tag::Create(tagName(0x8A), hex("3030"), true));
             return act;
         }},
        {"DET", [] { return Tag::Create(tagname::DET, true); }},
        {"PIN answer", [] { return Tag::Create(tagName(0xDF7C), hex("00"), true); }},
    };
}

// Lists every step the test calls, with the argument kind each one takes.
std::vector<Step> everyStep() {
    // A pointer to an Emv member that takes a signal, so that one helper can wrap every
    // waiting-state handler.
    typedef void (Emv::*Handler)(Tag*);
    std::vector<Step> steps;
    // The helper captures the vector by reference, which holds because it is only used inside
    // everyStep. The inner lambda copies the member pointer, so each step keeps its own handler.
    auto handler = [&steps](const char* name, Handler h) {
        steps.push_back({name, [h](Emv& e, Tag* s) { (e.*h)(s); }, Argument::Signal});
    };
    // The tag that callEveryWay passes is dropped, since these steps take no argument.
    auto plain = [&steps](const char* name, std::function<void(Emv&)> f) {
        steps.push_back({name, [f](Emv& e, Tag*) { f(e); }, Argument::None});
    };
    // These two take any tag rather than a waiting state's signal, so they are marked Tag and not
    // Signal.
    steps.push_back({"state_ct_started", [](Emv& e, Tag* s) { e.state_ct_started(s); }, Argument::Tag});
    steps.push_back({"UpdateWithDetDataCt", [](Emv& e, Tag* s) { e.UpdateWithDetDataCt(s); }, Argument::Tag});
    handler("state_ct_iap", &Emv::state_ct_iap);
    handler("state_language_selected", &Emv::state_language_selected);
    handler("state_ct_rad", &Emv::state_ct_rad);
    handler("state_ct_rad_next", &Emv::state_ct_rad_next);
    handler("state_ct_dex", &Emv::state_ct_dex);
    handler("state_ct_dda", &Emv::state_ct_dda);
    handler("state_ct_online_pin", &Emv::state_ct_online_pin);
    handler("state_ct_pin_try_counter", &Emv::state_ct_pin_try_counter);
    handler("state_ct_offline_pin", &Emv::state_ct_offline_pin);
    handler("state_ct_get_challenge", &Emv::state_ct_get_challenge);
    handler("state_ct_verify", &Emv::state_ct_verify);
    handler("state_ct_get_atc", &Emv::state_ct_get_atc);
    handler("state_ct_get_atc_register", &Emv::state_ct_get_atc_register);
    handler("state_ct_gac", &Emv::state_ct_gac);
    handler("state_ct_advice1", &Emv::state_ct_advice1);
    handler("state_ct_online_request", &Emv::state_ct_online_request);
    handler("state_ct_online_request2", &Emv::state_ct_online_request2);
    handler("state_ct_referral", &Emv::state_ct_referral);
    handler("state_ct_externl_authenticate", &Emv::state_ct_externl_authenticate);
    handler("state_ct_script_71", &Emv::state_ct_script_71);
    handler("state_ct_script_72", &Emv::state_ct_script_72);
    handler("state_ct_gac2", &Emv::state_ct_gac2);
    handler("state_ct_advice3", &Emv::state_ct_advice3);
    // Each state from 0 through 26 in turn meets the same tag. A state may end the transaction and
    // a later one start again, which is why the idle check skips this step.
    steps.push_back({"dispatch", [](Emv& e, Tag* s) {
                         for (int state = 0; state <= 26; ++state) e.dispatch(state, s);
                     }, Argument::Tag});
    steps.push_back({"parseAndStoreFci", [](Emv& e, Tag* s) { e.parseAndStoreFci(s); }, Argument::Tag});
    steps.push_back({"panFromTrack2Data", [](Emv& e, Tag* s) { e.panFromTrack2Data(s); }, Argument::Tag});
    plain("reset", [](Emv& e) { e.reset(); });
    plain("createEmvDiscretionaryData", [](Emv& e) { e.createEmvDiscretionaryData(); });
    plain("selectNextApplication", [](Emv& e) { e.selectNextApplication(); });
    plain("endApplication", [](Emv& e) { e.endApplication(); });
    plain("stopApplication", [](Emv& e) { e.stopApplication(); });
    plain("stopOutcome", [](Emv& e) { e.stopOutcome(); });
    plain("ct_lrsp", [](Emv& e) { e.ct_lrsp(); });
    plain("parseAndStoreCardResponse", [](Emv& e) {
        // The answers run from empty, through one byte and a bare status word, to a 70 template
        // holding 5A followed by 9000, and then a 77 template.
        for (const char* r : {"", "90", "9000", "70035A01119000", "7702820190"}) e.parseAndStoreCardResponse(hex(r));
    });
    plain("parseCardResponseHelper", [](Emv& e) {
        std::list<Tag*> out;
        const Bytes r = hex("70035A0111");
        // One call with real bytes, then a null pointer with length 0, both into the same output
        // list.
        e.parseCardResponseHelper(r.data(), std::uint32_t(r.size()), out);
        e.parseCardResponseHelper(static_cast<const std::uint8_t*>(nullptr), 0, out);
    });
    plain("parseCardResponseTags", [](Emv& e) {
        std::list<Tag*> out;
        const Bytes r = hex("5A0111");
        // The same two calls as the helper above, here with a bare 5A object and no template.
        e.parseCardResponseTags(r.data(), std::uint32_t(r.size()), out);
        e.parseCardResponseTags(static_cast<const std::uint8_t*>(nullptr), 0, out);
    });
    plain("ctread_complete", [](Emv& e) { e.ctread_complete(); });
    plain("ctread_complete2", [](Emv& e) { e.ctread_complete2(); });
    plain("retrieveKeys", [](Emv& e) { e.retrieveKeys(); });
    plain("sda", [](Emv& e) { e.sda(); });
    plain("start_dda", [](Emv& e) { e.start_dda(); });
    plain("dda", [](Emv& e) { e.dda(); });
    plain("cda", [](Emv& e) {
        // Both values of the flag are covered.
        e.cda(true);
        e.cda(false);
    });
    plain("RetrieveIssuerKey", [](Emv& e) { e.RetrieveIssuerKey(); });
    plain("RetrieveICCKey", [](Emv& e) { e.RetrieveICCKey(); });
    plain("ct_processing_restrictions", [](Emv& e) { e.ct_processing_restrictions(); });
    plain("ct_cardholder_verification", [](Emv& e) { e.ct_cardholder_verification(); });
    plain("ct_CvmConditionRulesSatisfied", [](Emv& e) {
        // Condition codes 0 to 11, with both further arguments 0.
        for (int c = 0; c < 12; ++c) e.ct_CvmConditionRulesSatisfied(std::uint8_t(c), 0, 0);
    });
    plain("ct_IsCvmCodeSupported", [](Emv& e) {
        // Every value of the six-bit CVM code, 0 to 63.
        for (int c = 0; c < 64; ++c) e.ct_IsCvmCodeSupported(std::uint8_t(c));
    });
    plain("perform_cvm", [](Emv& e) {
        for (std::uint8_t c : {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x1E, 0x1F, 0x3F}) {
            // The state is reset after each code, so a CVM that moved the kernel into a waiting
            // state does not carry it into the next call.
            e.perform_cvm(c, 0x00);
            *e.kernelState = 0;
        }
    });
    plain("do_external_offline_pin", [](Emv& e) { e.do_external_offline_pin(); });
    plain("RecoverPinKey", [](Emv& e) { e.RecoverPinKey(); });
    plain("ct_terminal_risk_management", [](Emv& e) { e.ct_terminal_risk_management(); });
    plain("write_log", [](Emv& e) { e.write_log(); });
    plain("ct_terminal_action_analysis", [](Emv& e) { e.ct_terminal_action_analysis(); });
    plain("ProcessGenAC1", [](Emv& e) { e.ProcessGenAC1(); });
    plain("ct_ParseAndStoreGacResponse", [](Emv& e) {
        // The same shapes as parseAndStoreCardResponse, ending with a 77 template holding 9F27 and
        // then 9000.
        for (const char* r : {"", "90", "9000", "77039F2701809000"}) e.ct_ParseAndStoreGacResponse(hex(r));
    });
    plain("ct_parse_and_store_genac_card_response", [](Emv& e) {
        std::list<Tag*> out;
        const Bytes r = hex("77039F270180");
        e.ct_parse_and_store_genac_card_response(r.data(), std::uint32_t(r.size()), "", out);
        // The empty name and the null pointer with length 0 are the edge cases here.
        e.ct_parse_and_store_genac_card_response(nullptr, 0, "", out);
    });
    plain("parse_card_response_tagsct_ext", [](Emv& e) {
        std::list<Tag*> out, all;
        const Bytes r = hex("9F270180");
        e.parse_card_response_tagsct_ext(r.data(), std::uint32_t(r.size()), out, &all);
        // The second call passes no list for all the tags, as well as no bytes.
        e.parse_card_response_tagsct_ext(nullptr, 0, out, nullptr);
    });
    plain("ct_create_emv_data_record", [](Emv& e) { e.ct_create_emv_data_record(); });
    plain("ct_create_emv_discretionary_data", [](Emv& e) { e.ct_create_emv_discretionary_data(); });
    plain("MakeAdvice", [](Emv& e) { e.MakeAdvice(); });
    plain("MakeReversal", [](Emv& e) { e.MakeReversal(); });
    plain("ProcessIAD", [](Emv& e) { e.ProcessIAD(); });
    plain("process_script71", [](Emv& e) { e.process_script71(); });
    plain("process_script72", [](Emv& e) { e.process_script72(); });
    plain("ProcessGenAC2", [](Emv& e) { e.ProcessGenAC2(); });
    return steps;
}

// Calls the step with each argument it can take on a harness `prepare` gave
// (once per argument with `fresh`, else once, with a reset before each
// call).
void callEveryWay(const Step& step, const std::function<void(KernelHarness&)>& prepare, bool fresh) {
    // Passes the harness's Emv, the signal makers, a reset run before each call, and a check run
    // after it.
    kernel_test::callEveryWay(
        step, &KernelHarness::emv, signals(), prepare, fresh,
        [](KernelHarness& h) {
            h.emv.reset();
            // 0 is the idle state that the check below expects after an ending.
            h.state = 0;
            h.mainProcess = nullptr;
            h.pinEntries.clear();  // the PIN pad fails: no card to verify with
            h.hold = [](const Bytes&) { return true; };  // no card answers
            // Cleared so the check sees only the outcomes of this one call.
            h.outs.clear();
        },
        [&step](KernelHarness& h, const std::string& way) {
            SCOPED_TRACE(way);
            // The dispatcher's calls in every state may end and start again.
            if (!h.outs.empty() && step.name != "dispatch") {
                EXPECT_EQ(h.state, 0) << "an ending leaves the kernel idle";
            }
        });
}

// With nothing prepared, each argument gets a new harness (fresh), so the steps meet a wired
// kernel that has never run a transaction.
TEST(EmvSteps, EveryStepCalledBeforeAnyTransactionEndsWithoutACrash) {
    for (const Step& s : everyStep()) {
        SCOPED_TRACE(s.name);
        callEveryWay(s, [](KernelHarness&) {}, true);
    }
}

// One full transaction must end with status 1 first; then each call follows the reset on the same
// harness (fresh is false).
TEST(EmvSteps, EveryStepCalledAfterATransactionAndItsResetEndsWithoutACrash) {
    for (const Step& s : everyStep()) {
        SCOPED_TRACE(s.name);
        callEveryWay(
            s,
            [](KernelHarness& h) {
                // Terminal capabilities (9F33) and floor limit (9F1B) are set for the card.
                h.startWithCard(contactProfile(), {{0x9F33, hex("E0F8C8")}, {0x9F1B, hex("00004E20")}});
                h.run();
                EXPECT_EQ(h.status(), 1);
            },
            false);
    }
}

// A step called on its own goes on to the step after it, as it does inside
// a transaction: the kernel read the card and sent its first GENERATE AC
// (held unanswered), then a host calls the step.
struct GoesOn {
    // The label that SCOPED_TRACE shows when a case fails.
    const char* what;
    // Calls the step on a harness that is waiting for its first GENERATE AC answer.
    std::function<void(KernelHarness&)> call;
    // Runs after the harness has processed whatever the step sent.
    std::function<void(KernelHarness&)> check;
};

// GENERATE AC has INS AE. The transaction already sent one, so a count of 2 means the step sent
// exactly one more.
int generateAcs(KernelHarness& h) { return h.commandsWithIns(0xAE); }

// Stores a tag given as hex in the kernel's database before the step reads it.
void put(KernelHarness& h, std::uint32_t name, const char* value) {
    h.database.SetTag(Tag::Create(tagName(name), hex(value), true));
}

const GoesOn kGoesOn[] = {
    {"the start goes on to GET PROCESSING OPTIONS",
     [](KernelHarness& h) {
         h.database.Clear();  // as the kernel process does before every start
         h.emv.state_ct_started(h.makeAct(h.fciOfSelectedCard(), {}, purchase()));
     },
     [](KernelHarness& h) {
         ASSERT_FALSE(h.toMain.empty());
         EXPECT_TRUE(h.toMain.front()->TagOf(tagName(0xDF7D)));  // the language first
         // A8 is GET PROCESSING OPTIONS. The first run sent one, so 2 means the restart sent its
         // own.
         EXPECT_EQ(h.commandsWithIns(0xA8), 2);
     }},
    {"read completion runs to GENERATE AC", [](KernelHarness& h) { h.emv.ctread_complete(); },
     [](KernelHarness& h) { EXPECT_EQ(generateAcs(h), 2); }},
    {"offline data authentication runs to GENERATE AC", [](KernelHarness& h) { h.emv.ctread_complete2(); },
     [](KernelHarness& h) { EXPECT_EQ(generateAcs(h), 2); }},
    {"processing restrictions run to GENERATE AC", [](KernelHarness& h) { h.emv.ct_processing_restrictions(); },
     [](KernelHarness& h) { EXPECT_EQ(generateAcs(h), 2); }},
    {"cardholder verification runs to GENERATE AC", [](KernelHarness& h) { h.emv.ct_cardholder_verification(); },
     [](KernelHarness& h) { EXPECT_EQ(generateAcs(h), 2); }},
    {"risk management runs to GENERATE AC", [](KernelHarness& h) { h.emv.ct_terminal_risk_management(); },
     [](KernelHarness& h) { EXPECT_EQ(generateAcs(h), 2); }},
    {"action analysis sends GENERATE AC", [](KernelHarness& h) { h.emv.ct_terminal_action_analysis(); },
     [](KernelHarness& h) {
         EXPECT_EQ(generateAcs(h), 2);
         // The kernel must wait for the card's answer again, as it did after the first GENERATE
         // AC.
         EXPECT_EQ(h.state, Emv::WAIT_GAC1);
     }},
    {"a PIN pad that fails resumes the CVM List",
     [](KernelHarness& h) {
         // A CVM List with eight bytes of amounts, both zero, followed by two rules: 4100 and then
         // 1F00.
         put(h, 0x8E, "00000000000000004100" "1F00");
         put(h, 0x9F34, "410000");
         // Offset 8 is the first rule, just past the eight amount bytes.
         h.emv.m_cvmRuleIndex = 8;
         h.pinEntries = {"fail"};
         h.emv.do_external_offline_pin();
     },
     [](KernelHarness& h) {
         // The CVM Results now hold the second rule's code and condition, which shows that the
         // list went on after the failed PIN entry.
         EXPECT_EQ(hexOf(h.dbValue(0x9F34)), "1F0002");
         EXPECT_EQ(generateAcs(h), 2);
     }},
    {"the first cryptogram's decision ends with its outcome",
     [](KernelHarness& h) {
         // The card's cryptogram information data (9F27) is set to 40 for the decision to read.
         put(h, 0x9F27, "40");
         h.emv.ProcessGenAC1();
     },
     [](KernelHarness& h) { EXPECT_EQ(h.status(), 1); }},
    {"issuer authentication without its data goes to the second GENERATE AC",
     [](KernelHarness& h) { h.emv.ProcessIAD(); }, [](KernelHarness& h) {
         EXPECT_EQ(generateAcs(h), 2);
         EXPECT_EQ(h.state, Emv::WAIT_GAC2);
     }},
    {"no script before the second GENERATE AC sends it", [](KernelHarness& h) { h.emv.process_script71(); },
     [](KernelHarness& h) {
         EXPECT_EQ(generateAcs(h), 2);
         EXPECT_EQ(h.state, Emv::WAIT_GAC2);
     }},
    {"the second cryptogram's decision ends with its outcome",
     [](KernelHarness& h) {
         put(h, 0x9F27, "40");
         // m_rcp is set to the same value as 9F27 before the second decision.
         h.emv.m_rcp = 0x40;
         h.emv.ProcessGenAC2();
     },
     [](KernelHarness& h) { EXPECT_EQ(h.status(), 1); }},
    {"no script after the second GENERATE AC completes; nothing decided: END APPLICATION",
     [](KernelHarness& h) { h.emv.process_script72(); }, [](KernelHarness& h) { EXPECT_EQ(h.status(), 4); }},
    {"the advice's answer awaited: nothing decided, END APPLICATION",
     [](KernelHarness& h) { h.emv.state_ct_advice3(Tag::Create(tagname::ACT, true)); },
     [](KernelHarness& h) { EXPECT_EQ(h.status(), 4); }},
};

TEST(EmvSteps, EachStepCalledOnItsOwnGoesOnToTheNext) {
    for (const GoesOn& c : kGoesOn) {
        SCOPED_TRACE(c.what);
        KernelHarness h;
        // Only commands whose INS byte is AE go unanswered; the size test keeps capdu[1] in range.
        // Everything else runs, so the transaction stops at the first GENERATE AC.
        h.hold = [](const Bytes& capdu) { return capdu.size() > 1 && capdu[1] == 0xAE; };
        h.startWithCard(contactProfile(), {{0x9F33, hex("E0F8C8")}, {0x9F1B, hex("00004E20")}});
        h.run();
        ASSERT_EQ(h.state, Emv::WAIT_GAC1);
        ASSERT_EQ(generateAcs(h), 1);
        // The state and the outputs are cleared, so the step starts from idle and the check sees
        // only what the step sent.
        h.state = 0;
        h.outs.clear();
        h.toMain.clear();
        c.call(h);
        // Lets the kernel process what the step sent before the check looks at it.
        h.run();
        c.check(h);
    }
}

}  // namespace
