// The kernel frame: what the start writes, the outcome builders, and
// signals a state does not wait for.
#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <set>

#include "callers_list.h"
#include "mir_harness.h"
#include "step_ending.h"

namespace {

using namespace mir_test;

// A transaction of the protocol 1 card held at its first command.
void startHeld(KernelHarness& h, const Objects& config = shippedKernelConfig(), const Objects& terminal = purchase()) {
    h.useCard("mir_p1.json");
    h.hold = [](const Bytes&) { return true; };
    pay(h, config, terminal);
}

std::set<std::string> childrenOf(Tag* out) {
    std::set<std::string> names;
    if (out != nullptr)
        for (auto& kv : out->children) names.insert(hexOf(Bytes(kv.first.begin(), kv.first.end())));
    return names;
}

TEST(MirFrame, StartWritesItsDefaultsAndKeepsWhatItIsGiven) {
    struct Case {
        const char* what;
        Objects config, terminal;
        const char* version, *date, *time;
    } cases[] = {
        {"terminal gives date and time", without(shippedKernelConfig(), {0x9F09}), purchase(), "0001", "251214",
         "101500"},
        {"configuration gives the version", with(shippedKernelConfig(), {{0x9F09, hex("0002")}}),
         without(purchase(), {0x9A, 0x9F21}), "0002", "251214", "081320"},
        {"terminal gives a date other than the clock's", shippedKernelConfig(), with(purchase(), {{0x9A, hex("251201")}}),
         "0001", "251201", "101500"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KernelHarness h;
        h.ioctl = [](int type, const ByteVector&, ByteVector& out) {
            if (type == 1) out = hex("00000007");                        // 9F41, as long as asked
            if (type == 5) out = hex("3132333435363738393031323334");    // 9F16 one byte short
            return type == 1 || type == 5 ? 0 : -1;
        };
        startHeld(h, c.config, c.terminal);
        ASSERT_EQ(h.outs.size(), 0u);
        EXPECT_EQ(h.state, Mir::S5_WAIT_GPO);
        EXPECT_EQ(h.dbValue(0xDF8129), hex("F0F0F03F00F0FF00"));
        // The card's language preference joins the message data.
        EXPECT_EQ(h.dbValue(0xDF8116), hex("FFFF0000007275656E00000000000000000000000000"));
        EXPECT_EQ(h.dbValue(0xDF8115), hex("000000000000"));
        EXPECT_EQ(h.dbValue(0x9F09), hex(c.version));
        EXPECT_EQ(h.dbValue(0x9A), hex(c.date));
        EXPECT_EQ(h.dbValue(0x9F21), hex(c.time));
        EXPECT_EQ(h.dbValue(0x9F37), hex("11121314"));
        EXPECT_EQ(h.dbValue(0x9F41), hex("00000007"));
        EXPECT_EQ(h.db(0x9F16), nullptr);
        EXPECT_EQ(h.dbValue(0x9F34), hex("000000"));
        EXPECT_EQ(h.dbValue(0x9F70), hex("0000"));
        EXPECT_EQ(h.dbValue(0x95), hex("0000000000"));
    }
}

TEST(MirFrame, UnpredictableNumberOfTheWrongLengthEndsTheApplication) {
    KernelHarness h;
    h.randomLength = 3;
    h.useCard("mir_p1.json");
    pay(h);
    ASSERT_EQ(h.outs.size(), 1u);
    EXPECT_EQ(status(h), 4);
    EXPECT_EQ(uiMessage(h), hex("1C05"));
    EXPECT_EQ(h.outDiscretionary(0xDF8115), hex("000F00000000"));
    EXPECT_TRUE(h.commands.empty());
    EXPECT_EQ(h.state, 0);
}

TEST(MirFrame, EachOutcomeBuilderWritesItsOutcome) {
    struct Case {
        const char* what;
        std::uint8_t cvm;
        std::function<void(Mir&)> build;
        const char* ops;
        const char* ui;          // DF8116 bytes 1-2
        const char* errors;      // DF8115
        std::set<std::string> out;
    } cases[] = {
        {"approve", 0x3F, [](Mir& m) { m.mir_approve(); }, "10F0F03F80F0FF00", "0304", "000000000000",
         {"DF8129", "DF8116", "FF8105", "FF8106"}},
        {"approve after signature", 0x1E, [](Mir& m) { m.mir_approve(); }, "10F0F01E80F0FF00", "1A04",
         "000000000000", {"DF8129", "DF8116", "FF8105", "FF8106"}},
        {"decline", 0x3F, [](Mir& m) { m.mir_decline(); }, "20F0F03F80F0FF00", "0704", "000000000000",
         {"DF8129", "DF8116", "FF8105", "FF8106"}},
        {"online with online PIN", 0x02, [](Mir& m) { m.mir_online_request(); }, "30F0F00280F0FF00", "0904",
         "000000000000", {"DF8129", "DF8116", "FF8105", "FF8106"}},
        {"online", 0x1F, [](Mir& m) { m.mir_online_request(); }, "30F0F01F80F0FF00", "1B04", "000000000000",
         {"DF8129", "DF8116", "FF8105", "FF8106"}},
        {"end application with a code", 0x3F, [](Mir& m) { m.mir_end_application(0x21); }, "40F0F03F80F0FF00",
         "FF21", "000000000000", {"DF8129", "DF8116", "FF8105", "FF8106"}},
        {"end application", 0x3F, [](Mir& m) { m.mir_end_application(); }, "40F0F03F80F0FF00", "1C05",
         "000000000000", {"DF8129", "DF8116", "FF8106"}},
        {"stop", 0x3F, [](Mir& m) { m.mir_stop_application(); }, "40F0F03F00F0FF00", "FFFF", "000002000000",
         {"DF8129", "FF8106"}},
        {"level-1 error", 0x3F, [](Mir& m) { m.mir_lrsp(0x02); }, "7010F03F00F0FF00", "FFFF", "020300000021",
         {"DF8129", "FF8106"}},
        {"second presentation", 0x01, [](Mir& m) { m.mir_two_presentations(); }, "40F0F00180F0FF00", "2002",
         "000000000000", {"DF8129", "DF8116", "FF8105", "FF8106"}},
        {"another interface", 0x3F, [](Mir& m) { m.mir_try_another_interface(); }, "60F0F03F80F0FF00", "1C02",
         "000000000000", {"DF8129", "DF8116", "FF8106"}},
        {"select next", 0x3F, [](Mir& m) { m.mir_select_next_application(); }, "5020F0FF00F0FF00", "FFFF",
         "000000000000", {"DF8129"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KernelHarness h;
        startHeld(h);
        h.db(0xDF8129)->value[3] = c.cvm;
        c.build(h.mir);
        h.run();
        ASSERT_EQ(h.outs.size(), 1u);
        EXPECT_EQ(h.state, 0);
        EXPECT_EQ(h.outValue(0xDF8129), hex(c.ops));
        const Bytes ui = h.dbValue(0xDF8116);
        EXPECT_EQ(Bytes(ui.begin(), ui.begin() + 2), hex(c.ui));
        EXPECT_EQ(h.dbValue(0xDF8115), hex(c.errors));
        EXPECT_EQ(childrenOf(h.lastOut()), c.out);
        if (c.out.count("FF8106") != 0) {
            EXPECT_EQ(h.outDiscretionary(0xDF810C), hex("FD"));
            EXPECT_EQ(h.outDiscretionary(0xDF0B), hex("80A8")) << "the exchange trace";
        }
        if (c.out.count("FF8105") != 0) {
            // No signature was checked, and the terminal's objects fill in.
            EXPECT_EQ(inRecord(h, 0x9F70), Bytes{});
            EXPECT_EQ(inRecord(h, 0x9F39), hex("07"));
            EXPECT_EQ(inRecord(h, 0x82), hex("0000"));
            EXPECT_EQ(inRecord(h, 0x9F03), hex("000000000000"));
            EXPECT_EQ(inRecord(h, 0x95), hex("0000000000"));
        }
    }
}

// The exported CVM-not-required step called on its own: without a list, or
// with one shorter than its two amounts, no rule can qualify and
// verification fails as for a list without rules.
TEST(MirFrame, CvmNotRequiredStepCalledWithoutAUsableList) {
    for (const char* list : {"", "000000"}) {
        SCOPED_TRACE(*list ? list : "no list");
        KernelHarness h;
        startHeld(h);
        ASSERT_EQ(h.db(0x8E), nullptr) << "no record read yet";
        if (*list) h.database.SetTag(Tag::Create(tagName(0x8E), hex(list), true));
        h.mir.mir_cvm_not_required();
        EXPECT_EQ(hexOf(h.dbValue(0x9F34)), "3F0001");
        EXPECT_EQ(h.dbValue(0x95).at(2) & 0x80, 0x80) << "verification not successful";
        EXPECT_EQ(h.dbValue(0xDF8129).at(3), 0x01);
    }
}

// The response parsers as the library exports them, over a buffer the
// caller owns: the template's objects accepted, the list of all objects
// read filled by the inner walk.
TEST(MirFrame, ResponseParsersTakeTheCallersBuffer) {
    int (Mir::*parse)(unsigned char*, int, bool, std::list<Tag*>&) = &Mir::mir_parse_card_response_tags;
    int (Mir::*walk)(unsigned char*, int, std::list<Tag*>&, std::list<Tag*>*) = &Mir::mir_parse_card_response_tags_ext;
    KernelHarness h;
    startHeld(h);
    Bytes answer = hex("7709" "9F3602000A" "9F270180");
    std::list<Tag*> accepted, all;
    EXPECT_EQ((h.mir.*parse)(answer.data(), int(answer.size()), false, accepted), 1);
    EXPECT_EQ(accepted.size(), 2u);
    accepted.clear();
    EXPECT_EQ((h.mir.*walk)(answer.data() + 2, int(answer.size()) - 2, accepted, &all), 1);
    EXPECT_EQ(accepted.size(), 2u);
    EXPECT_EQ(all.size(), 2u);
}

// Both compare the answer with the accepted list the caller hands in, and
// keep it.
TEST(MirFrame, ResponseParsersCompareWithTheCallersList) {
    int (Mir::*parse)(unsigned char*, int, bool, std::list<Tag*>&) = &Mir::mir_parse_card_response_tags;
    int (Mir::*walk)(unsigned char*, int, std::list<Tag*>&, std::list<Tag*>*) = &Mir::mir_parse_card_response_tags_ext;
    KernelHarness h;
    kernel_test::expectCallersList(
        [&h, parse](const Bytes& answer, std::list<Tag*>& list) {
            Bytes copy = answer;
            return (h.mir.*parse)(copy.data(), int(copy.size()), false, list);
        },
        kernel_test::CallersList::Compared);
    kernel_test::expectCallersList(
        [&h, walk](const Bytes& answer, std::list<Tag*>& list) {
            Bytes value(answer.begin() + 2, answer.end());
            std::list<Tag*> read;
            return (h.mir.*walk)(value.data(), int(value.size()), list, &read);
        },
        kernel_test::CallersList::Compared);
}

// What a parsed answer leaves as the card response data that the combined
// signature covers: its primitive objects but the signature, in answer
// order. In protocol 1 every parsed answer kept for it replaces them, even
// one without objects; in protocol 2 only an answer with a signature does.
TEST(MirFrame, ParsedAnswerReplacesTheSignedResponseData) {
    struct Case {
        const char* what;
        int protocol;
        const char* answer;
        bool keep;         // keep_cda_data
        const char* left;  // the card response data afterwards
    } cases[] = {
        {"protocol 1, no signature", 1, "7709" "9F3602000A" "9F270180", true, "9F3602000A9F270180"},
        {"protocol 1, no objects", 1, "7700", true, ""},
        {"protocol 1, a signature", 1, "770E" "9F270180" "9F4B02AABB" "9F3602000A", true, "9F2701809F3602000A"},
        {"protocol 2, no signature", 2, "7709" "9F3602000A" "9F270180", true, "0102"},
        {"protocol 2, a signature", 2, "770E" "9F270180" "9F4B02AABB" "9F3602000A", true, "9F2701809F3602000A"},
        {"an answer that fails to parse", 1, "770D" "9F270180" "9F270180" "9F3602000A", true, "0102"},
        {"an answer not kept for the signature", 1, "7709" "9F3602000A" "9F270180", false, "0102"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KernelHarness h;
        startHeld(h);
        h.mir.m_protocol = c.protocol;
        h.mir.lists[Mir::CDA_RESPONSE_DATA] = hex("0102");
        const Bytes answer = hex(c.answer);
        std::list<Tag*> accepted;
        h.mir.mir_parse_card_response_tags(answer.data(), int(answer.size()), c.keep, accepted);
        EXPECT_EQ(hexOf(h.mir.lists[Mir::CDA_RESPONSE_DATA]), c.left);
    }
}

// Signals a state does not wait for change nothing and send nothing.
TEST(MirFrame, UnexpectedSignalsAreIgnored) {
    KernelHarness h;
    startHeld(h);
    const Bytes database = h.database.Export()->GetTLV();
    for (Tag* signal : {Tag::Create(tagname::DET, true), Tag::Create(tagname::ACT, true),
                        Tag::Create(tagname::TIMEOUT, true), Tag::Create(tagName(0xFF7E), true)}) {
        h.post(signal);
        h.run();
    }
    EXPECT_EQ(h.state, Mir::S5_WAIT_GPO);
    EXPECT_EQ(h.commands.size(), 1u);
    EXPECT_TRUE(h.outs.empty());
    EXPECT_EQ(h.database.Export()->GetTLV(), database);

    // The wait for the terminal after the records: a card answer, a lost
    // card or an activation is not the terminal's data.
    KernelHarness k;
    k.useCard("mir_p1.json");
    k.terminal = [](Tag*) { return nullptr; };
    pay(k, with(shippedKernelConfig(), {{0xDF811E, hex("5F249F4C")}}));
    ASSERT_EQ(k.state, Mir::DEX2_WAIT_DET);
    const std::size_t sent = k.commands.size();
    for (Tag* signal : {Tag::Create(tagname::RA, hex("9000"), true), Tag::CreateL1RSP(0x02),
                        Tag::Create(tagname::ACT, true), Tag::Create(tagName(0xFF7E), true)}) {
        k.post(signal);
        k.run();
    }
    EXPECT_EQ(k.state, Mir::DEX2_WAIT_DET);
    EXPECT_EQ(k.commands.size(), sent);
    EXPECT_TRUE(k.outs.empty());
}

}  // namespace

namespace {

using Argument = kernel_test::StepArgument;
typedef kernel_test::KernelStep<Mir> MirStep;

// The signals a waiting state's handler may meet.
kernel_test::SignalMakers signals() {
    return {{"RA 9000", [] { return Tag::Create(tagname::RA, hex("9000")); }},
            {"card lost", [] { return Tag::CreateL1RSP(0x02); }},
            {"DET", [] { return Tag::Create(tagname::DET); }}};
}


std::vector<MirStep> everyMirStep() {
    std::vector<std::pair<const char*, std::function<void(Mir&)>>> plain = {
        {"start", [](Mir& m) { m.state_started_mir(Tag::Create(tagname::ACT)); }},
        {"reset", [](Mir& m) { m.reset(); }},
        {"FCI", [](Mir& m) { m.parseAndStoreFci(Tag::Create(tagName(0xBF35))); }},
        {"terminal data", [](Mir& m) { m.updateWithDetData(Tag::Create(tagname::DET)); }},
        {"risk management start", [](Mir& m) { m.init_trm(); }},
        {"protocol 1", [](Mir& m) { m.mir_protocol_one(); }},
        {"protocol 2", [](Mir& m) { m.mir_protocol_two(); }},
        {"PAN and track 2", [](Mir& m) { m.compare_pan(Tag::Create(tagName(0x5A)), Tag::Create(tagName(0x57))); }},
        {"PAN check", [](Mir& m) { m.mir_CheckPan(); }},
        {"reading ends", [](Mir& m) { m.mir_read_complete(); }},
        {"reading ends, second exchange", [](Mir& m) { m.mir_read_complete2(); }},
        {"card answer",
         [](Mir& m) {
             std::list<Tag*> accepted;
             const Bytes body = hex("7000");
             m.mir_parse_card_response_tags(body.data(), int(body.size()), true, accepted);
         }},
        {"card answer, all objects",
         [](Mir& m) {
             std::list<Tag*> accepted, all;
             const Bytes body = hex("7000");
             m.mir_parse_card_response_tags_ext(body.data(), int(body.size()), accepted, &all);
         }},
        {"GPO answer", [](Mir& m) { m.mir_ParseAndStoreCardResponse(hex("77009000")); }},
        {"PERFORM TRANSACTION answer", [](Mir& m) { m.mir_ParseAndStorePtResponse(hex("77009000")); }},
        {"GENERATE AC answer", [](Mir& m) { m.mir_ParseAndStoreGacResponse(hex("77009000")); }},
        {"risk management", [](Mir& m) { m.mir_terminal_risk_management(); }},
        {"cardholder verification", [](Mir& m) { m.mir_cvm(); }},
        {"CVM required", [](Mir& m) { m.mir_cvm_required(); }},
        {"CVM not required", [](Mir& m) { m.mir_cvm_not_required(); }},
        {"restrictions", [](Mir& m) { m.mir_processing_restrictions(); }},
        {"CVM supported", [](Mir& m) { m.IsCvmCodeSupportedMir(0x02); }},
        {"CVM condition", [](Mir& m) { m.IsCvmConditionSatisfiedMir(0x06, 1, 2, 0x02); }},
        {"action analysis", [](Mir& m) { m.mir_kernel_action_analysis(); }},
        {"GENERATE AC", [](Mir& m) { m.mir_genac(); }},
        {"protocol 2 records", [](Mir& m) { m.mir2_begin_read_record(); }},
        {"protocol 2 reading ends", [](Mir& m) { m.mir2_read_complete(); }},
        {"protocol 2 restrictions", [](Mir& m) { m.mir2_processing_restrictions(); }},
        {"protocol 2 verification", [](Mir& m) { m.mir2_cardholder_verification(); }},
        {"protocol 2 action analysis", [](Mir& m) { m.mir2_kernel_action_analysis(); }},
        {"PERFORM TRANSACTION recovery", [](Mir& m) { m.mir_perform_transaction_recovery(); }},
        {"COMPLETE TRANSACTION recovery", [](Mir& m) { m.mir_complete_transaction_recovery(); }},
        {"READ RECORD recovery", [](Mir& m) { m.read_record_recovery(); }},
        {"keys", [](Mir& m) { m.RetrieveKeysMir(); }},
        {"CDA", [](Mir& m) { m.mir_cda(); }},
        {"protocol 2 CDA", [](Mir& m) { m.mir2_cda(); }},
        {"approve", [](Mir& m) { m.mir_approve(); }},
        {"decline", [](Mir& m) { m.mir_decline(); }},
        {"online request", [](Mir& m) { m.mir_online_request(); }},
        {"end application, code", [](Mir& m) { m.mir_end_application(0x05); }},
        {"end application", [](Mir& m) { m.mir_end_application(); }},
        {"stop", [](Mir& m) { m.mir_stop_application(); }},
        {"level 1 error", [](Mir& m) { m.mir_lrsp(0x02); }},
        {"two presentations", [](Mir& m) { m.mir_two_presentations(); }},
        {"another interface", [](Mir& m) { m.mir_try_another_interface(); }},
        {"select next", [](Mir& m) { m.mir_select_next_application(); }},
        {"data record", [](Mir& m) { m.CreateEMVDataRecordMir(); }},
    };
    std::vector<MirStep> steps;
    for (auto& p : plain) {
        const std::function<void(Mir&)> f = p.second;
        steps.push_back({p.first, [f](Mir& m, Tag*) { f(m); }, Argument::None});
    }
    // Every waiting state's handler, with each signal.
    for (int state = 1; state <= 14; ++state) {
        steps.push_back(
            {"waiting state " + std::to_string(state), [state](Mir& m, Tag* s) { m.dispatch(state, s); }, Argument::Signal});
    }
    return steps;
}

// Calls the step every way it can be called, on a new harness for each way
// (`fresh`) or on one `prepare` ran a transaction on, reset before each
// call. The card refuses every command, so whatever the step sent has its
// answer: the step has ended when the kernel is idle again, with one
// outcome of a defined status at most.
void callEveryWay(const MirStep& step, const std::function<void(KernelHarness&)>& prepare, bool fresh) {
    kernel_test::callEveryWay(
        step, &KernelHarness::mir, signals(), prepare, fresh,
        [fresh](KernelHarness& h) {
            if (!fresh) h.mir.reset();
            h.state = 0;
            h.refuseEveryCommand();
            h.outs.clear();
            h.commands.clear();
            h.deks.clear();
        },
        [fresh](KernelHarness& h, const std::string& way) {
            kernel_test::expectIdleAfterEveryWay(h, way, fresh, [](KernelHarness& k) { return status(k); });
        });
}

}  // namespace

// A host may call any step at any time: before any transaction, and after
// a transaction and its reset; each ends.
TEST(MirFrame, EveryStepCalledOutsideATransactionEnds) {
    // One harness at a time: each one empties the tag pool when it goes.
    for (const MirStep& s : everyMirStep()) {
        SCOPED_TRACE(std::string("before any transaction: ") + s.name);
        callEveryWay(s, [](KernelHarness&) {}, true);
    }
    for (const MirStep& s : everyMirStep()) {
        SCOPED_TRACE(std::string("after reset: ") + s.name);
        callEveryWay(
            s,
            [](KernelHarness& h) {
                h.useCard("mir_p1.json");
                pay(h);
                ASSERT_EQ(status(h), 1);
            },
            false);
    }
}
