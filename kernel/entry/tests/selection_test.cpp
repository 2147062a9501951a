#include <algorithm>
#include <stdexcept>
#include <string>

#include <kernel_core/kernel_base.h>
#include <kernel_visa/qvsdc.h>

#include "debug_capture.h"
#include "debug_texts.h"
#include "entry_fixture.h"

using namespace entry_test;
namespace tags = entry::tags;

namespace {

// A PPSE answer holding the given directory entries (each the hex of the
// value of one 61 template), status 9000.
Bytes ppse(const std::vector<std::string>& entries) {
    Bytes bf0c;
    for (const auto& e : entries) {
        const Bytes t = KernelApi::makeTag("61", e);
        bf0c.insert(bf0c.end(), t.begin(), t.end());
    }
    Bytes fci = KernelApi::makeTag("84", std::string("325041592E5359532E4444463031"));
    const Bytes a5 = KernelApi::makeTag("A5", KernelApi::makeTag("BF0C", bf0c));
    fci.insert(fci.end(), a5.begin(), a5.end());
    Bytes out = KernelApi::makeTag("6F", fci);
    out.push_back(0x90);
    out.push_back(0x00);
    return out;
}

// The FCI answer of an application, with the PDOL given, status 9000.
Bytes adfAnswer(const std::string& aid, const std::string& pdol) {
    Bytes a5 = KernelApi::makeTag("50", std::string("56495341"));
    if (!pdol.empty()) {
        const Bytes p = KernelApi::makeTag("9F38", pdol);
        a5.insert(a5.end(), p.begin(), p.end());
    }
    Bytes fci = KernelApi::makeTag("84", aid);
    const Bytes a = KernelApi::makeTag("A5", a5);
    fci.insert(fci.end(), a.begin(), a.end());
    Bytes out = KernelApi::makeTag("6F", fci);
    out.push_back(0x90);
    out.push_back(0x00);
    return out;
}

bool isPpseSelect(const Bytes& c) { return c.size() > 5 && c[1] == 0xA4 && c[5] == '2'; }

// The AID of a SELECT command.
std::string selected(const Bytes& c) {
    if (c.size() < 6 || c[1] != 0xA4) return "";
    return hexOf(Bytes(c.begin() + 5, c.begin() + 5 + c[4]));
}

const char* kTwoKernels = R"(<c><contactless><applications>
  <kernel id="02"><application aid="A0000000041010"><configurations>
    <configuration transaction-type="00"><tag name="9F1A">0643</tag></configuration>
  </configurations></application></kernel>
  <kernel id="03"><application aid="A0000000031010"><configurations>
    <configuration transaction-type="00"><tag name="9F66">36004000</tag></configuration>
  </configurations></application></kernel>
  <kernel id="05"><application aid="A0000000651010"><configurations>
    <configuration transaction-type="00"/></configurations></application></kernel>
  <kernel id="07"><application aid="A000000333010101"><configurations>
    <configuration transaction-type="00"><tag name="9F66">36004000</tag></configuration>
  </configurations></application></kernel>
</applications></contactless></c>)";

// Two combinations of the UnionPay RID (its own kernel first), two of the
// Mir RID (another kernel first) and a Mastercard one for refunds only.
const char* kByRid = R"(<c><contactless><applications>
  <kernel id="07"><application aid="A000000333010101"><configurations>
    <configuration transaction-type="00"/></configurations></application></kernel>
  <kernel id="03"><application aid="A000000333010102"><configurations>
    <configuration transaction-type="00"/></configurations></application></kernel>
  <kernel id="03"><application aid="A0000006580001"><configurations>
    <configuration transaction-type="00"/></configurations></application></kernel>
  <kernel id="FD"><application aid="A0000006581010"><configurations>
    <configuration transaction-type="00"/></configurations></application></kernel>
  <kernel id="02"><application aid="A0000000041010"><configurations>
    <configuration transaction-type="20"/></configurations></application></kernel>
</applications></contactless></c>)";

}  // namespace

class Selection : public EntryFixture {
protected:
    void useConfig(const char* doc) {
        const Bytes cfg = KernelApi::parseEmvContactlessConfig(doc);
        ASSERT_EQ(configure_emv_contactless(cfg.data(), static_cast<int>(cfg.size())), 0);
    }
    // Answers the PPSE with `directory` and each SELECT by AID from `answers`
    // (6A82 for an AID not listed).
    void script(Bytes directory, std::map<std::string, Bytes> answers, int ppseError = 0) {
        std::lock_guard<std::mutex> lock(level1().mutex);
        level1().script = [directory, answers, ppseError](const Bytes& c, Bytes& r) {
            if (isPpseSelect(c)) {
                if (ppseError != 0) return ppseError;
                r = directory;
                return 0;
            }
            auto it = answers.find(selected(c));
            r = it != answers.end() ? it->second : Bytes{0x6A, 0x82};
            return 0;
        };
    }
    std::vector<std::string> selects() {
        std::vector<std::string> out;
        for (const auto& c : commands()) {
            if (!isPpseSelect(c) && !selected(c).empty()) out.push_back(selected(c));
        }
        return out;
    }
};

// The shipped configuration against the simulated Mastercard card: PPSE,
// candidate, kernel 2 mapping, final SELECT and activation of process K,
// which ends the transaction with its outcome record.
TEST_F(Selection, SimulatedCardIsSelectedAndItsKernelActivated) {
    useScenario("scenario_mastercard.json");
    Tag* outcome = pay(purchase());
    ASSERT_NE(outcome, nullptr);
    ASSERT_EQ(main_.activations.load(), 1);
    ASSERT_NE(main_.selection, nullptr);
    Tag* candidate = main_.selection->Find(tags::kBF2E);
    ASSERT_NE(candidate, nullptr);
    EXPECT_EQ(hexOf(candidate->Find(tags::k4F)->value), "a0000000041010");
    EXPECT_EQ(hexOf(candidate->Find(tags::k9F2A)->value), "02");
    EXPECT_EQ(hexOf(candidate->Find(tags::kDF42)->value), "00000000");
    EXPECT_NE(candidate->Find(tags::kFF0F), nullptr);
    EXPECT_EQ(hexOf(main_.selection->Find(tags::kDF812F)->value), "9000");
    ASSERT_GE(commands().size(), 2u);
    EXPECT_TRUE(isPpseSelect(commands()[0]));
    EXPECT_EQ(selected(commands()[1]), "a0000000041010");
    EXPECT_FALSE(opsOf(outcome).empty());
    ASSERT_NE(outcome->Find(std::string("!")), nullptr);
    const auto live = prock.liveKernelIds();
    if (std::find(live.begin(), live.end(), 2) == live.end()) {
        // Without the Mastercard kernel its id ends as an unsupported kernel.
        EXPECT_EQ(opsOf(outcome), "40f0f0f010f0ff00");
    } else {
        // The kernel talked to the card: the trace holds its answers.
        Tag* trace = outcome->Find(std::string("!"))->Find(tags::kDF0B);
        ASSERT_NE(trace, nullptr);
        EXPECT_NE(std::string(trace->value.begin(), trace->value.end()).find("RA"), std::string::npos);
        EXPECT_GT(commands().size(), 2u);
        EXPECT_NE(outcome->Find(tags::kFF8106), nullptr);
    }
}

TEST_F(Selection, CandidatesFollowPriorityThenDirectoryOrder) {
    struct Case {
        const char* what;
        std::vector<std::string> directory;
        std::vector<std::string> selected;
    } cases[] = {
        {"priority 1 first, then priority 2; an entry without 87 comes last",
         {"4F07A0000000031010 8701 02", "4F07A0000000041010 870101 9F2A0102", "4F07A0000000041010 9F2A0102"},
         {"a0000000041010", "a0000000031010", "a0000000041010"}},
        {"a priority of 0 in the low nibble counts as none; equal ones keep the directory order",
         {"4F08A000000004101001 870180", "4F08A000000004101002 870100", "4F08A000000004101003",
          "4F08A000000004101004 87010F"},
         {"a000000004101004", "a000000004101001", "a000000004101002", "a000000004101003"}},
        {"equal priorities of two combinations follow the directory, not the configuration",
         {"4F07A0000000031010", "4F07A0000000041010"}, {"a0000000031010", "a0000000041010"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        useConfig(kTwoKernels);
        script(ppse(c.directory), {});
        {
            std::lock_guard<std::mutex> lock(level1().mutex);
            level1().commands.clear();
        }
        Tag* outcome = pay(purchase());
        EXPECT_EQ(selects(), c.selected);
        EXPECT_EQ(opsOf(outcome), "40f0f0f090f0ff00");
        EXPECT_EQ(errorsOf(outcome), "000a0000001c");
        ASSERT_NE(outcome->Find(tags::kDF8116), nullptr);
        // The whole 22-byte record: message 1C, hold time 19, zeros after.
        EXPECT_EQ(hexOf(outcome->Find(tags::kDF8116)->value), "1c00000013" + std::string(34, '0'));
        EXPECT_EQ(main_.activations.load(), 0);
        m_pmgr.Done();
        Tag::clearPool();
    }
}

TEST_F(Selection, KernelIdsAreMappedFromTheDirectoryEntry) {
    struct Case {
        const char* what;
        const char* entry;
        bool candidate;
        const char* config = kTwoKernels;
        std::uint8_t type = 0x00;
    };
    const Case cases[] = {
        {"9F2A 42 maps to kernel 2", "4F07A0000000041010 9F2A0142", true},
        {"9F2A 82 (bit 0x80 kept) asks for no kernel", "4F07A0000000041010 9F2A0182", false},
        {"no 9F2A: the kernel of the RID's first combination", "4F08A000000333010101", true, kByRid},
        {"no 9F2A on a Mir AID maps to kernel FD", "4F07A0000006581010", true, kByRid},
        {"9F2A 81 06 43 maps to kernel FD", "4F07A0000006581010 9F2A03810643", true, kByRid},
        {"9F2A 81 06 44 asks for no kernel", "4F07A0000006581010 9F2A03810644", false, kByRid},
        {"a combination of another transaction type is passed over", "4F07A0000000041010", false, kByRid},
        {"the combination of the request's transaction type", "4F07A0000000041010", true, kByRid, 0x20},
        {"9F2A 02 maps to kernel 2", "4F07A0000000041010 9F2A0102", true},
        {"9F2A 00 on a Mastercard AID maps to kernel 2", "4F07A0000000041010 9F2A0100", true},
        {"no 9F2A on a Mastercard AID maps to kernel 2", "4F07A0000000041010", true},
        {"9F2A 03 on a Mastercard AID asks for another kernel", "4F07A0000000041010 9F2A0103", false},
        {"9F2A 05 asks for an unknown kernel", "4F07A0000000041010 9F2A0105", false},
        {"ADF name of 17 bytes never matches", "4F11A000000004101011223344556677889900", false},
        {"ADF name of 16 bytes matches", "4F10A0000000041010112233445566778899", true},
        {"ADF name of 4 bytes never matches", "4F04A0000000", false},
        {"another AID does not match", "4F07A0000000051010", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        useConfig(c.config);
        script(ppse({c.entry}), {});
        {
            std::lock_guard<std::mutex> lock(level1().mutex);
            level1().commands.clear();
        }
        Tag* request = purchase();
        request->Find(tags::k9C)->value = {c.type};
        Tag* outcome = pay(request);
        EXPECT_EQ(selects().size(), c.candidate ? 1u : 0u);
        EXPECT_EQ(errorsOf(outcome), "000a0000001c");  // the scripted card refuses every SELECT
        m_pmgr.Done();
        Tag::clearPool();
    }
}

TEST_F(Selection, CardAndLevel1FailuresEndSelectionWithTheirOutcome) {
    useConfig(kTwoKernels);
    script(Bytes{0x6A, 0x82}, {});
    Tag* outcome = pay(purchase());
    EXPECT_EQ(opsOf(outcome), "40f0f0f090f0ff00");
    EXPECT_EQ(errorsOf(outcome), "0003006a821c");
    {
        std::lock_guard<std::mutex> lock(level1().mutex);
        EXPECT_FALSE(level1().leds.empty());
        EXPECT_EQ(level1().leds.back(), 5);
        EXPECT_EQ(level1().beeps.back(), 0);
    }
    m_pmgr.Done();
    Tag::clearPool();

    // An empty directory.
    script(ppse({}), {});
    outcome = pay(purchase());
    EXPECT_EQ(errorsOf(outcome), "000400" "00001c");
    m_pmgr.Done();
    Tag::clearPool();

    // A level-1 transmission error on the PPSE gives TRY AGAIN, start B.
    script({}, {}, -10);
    outcome = pay(purchase());
    EXPECT_EQ(opsOf(outcome).substr(0, 4), "7010");
    EXPECT_EQ(errorsOf(outcome).substr(0, 2), "02");
}

// A Visa application whose PDOL does not ask for the terminal transaction
// qualifiers gets kernel id 01 and is not selected; the other candidates with
// the same ADF name go with it.
TEST_F(Selection, VisaWithoutTtqInPdolIsNotSelected) {
    useConfig(kTwoKernels);
    script(ppse({"4F07A0000000031010 870101", "4F07A0000000031010 870102"}),
           {{"a0000000031010", adfAnswer("A0000000031010", "9F1A02")}});
    Tag* outcome = pay(purchase());
    EXPECT_EQ(selects(), (std::vector<std::string>{"a0000000031010"}));
    EXPECT_EQ(errorsOf(outcome), "000a0000001c");
    EXPECT_EQ(main_.activations.load(), 0);
}

// A Visa card that answers GET PROCESSING OPTIONS with 6985: its kernel
// marks the candidate record it shares with selection, and selection then
// leaves out the other candidates of that ADF and selects the next one.
TEST_F(Selection, VisaSelectNextDropsTheOtherCandidatesOfItsAdf) {
    struct Case {
        const char* what;
        std::vector<std::string> directory;
        std::vector<std::string> selected;
        std::vector<std::string> labels;  // selection's, up to the end of the list
    } cases[] = {
        {"the Mastercard candidate is next and refused too",
         {"4F07A0000000031010 870101", "4F07A0000000031010 870102", "4F07A0000000041010 870103"},
         {"a0000000031010", "a0000000041010"},
         {"s:state_idle", "S51.9-10", "state = 2", "state_waid"}},
        {"no candidate is left", {"4F07A0000000031010 870101", "4F07A0000000031010 870102"}, {"a0000000031010"},
         {"s:state_idle", "S51.11"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        useConfig(kTwoKernels);
        script(ppse(c.directory), {{"a0000000031010", adfAnswer("A0000000031010", "9F66049F02069F37045F2A02")}});
        {
            std::lock_guard<std::mutex> lock(level1().mutex);
            level1().commands.clear();
            auto selecting = level1().script;
            level1().script = [selecting](const Bytes& command, Bytes& r) {
                if (command.size() > 1 && command[0] == 0x80 && command[1] == 0xA8) {
                    r = {0x69, 0x85};
                    return 0;
                }
                return selecting(command, r);
            };
        }
        const int activations = main_.activations.load();
        Tag* outcome = nullptr;
        std::string debug;
        {
            kernel_test::DebugCapture capture;
            outcome = pay(purchase());
            debug = capture.text();
        }
        EXPECT_EQ(main_.activations.load(), activations + 1);
        EXPECT_EQ(selects(), c.selected);
        int gpo = 0;
        for (const Bytes& command : commands()) gpo += command.size() > 1 && command[0] == 0x80 && command[1] == 0xA8;
        EXPECT_EQ(gpo, 1);
        EXPECT_EQ(errorsOf(outcome), "000a0000001c");
        EXPECT_EQ(kernel_test::labelsOutOfOrder(debug, c.labels), "");
        m_pmgr.Done();
        Tag::clearPool();
    }
}

// An activation for a kernel id that starts no kernel (JCB's 5, or the 01
// of a Visa card without the qualifiers) ends in the kernel process with
// END APPLICATION and the failure beep.
TEST_F(Selection, KernelIdThatStartsNoKernelEndsAsUnsupported) {
    // The kernel id is the first 9F2A byte, also of a longer (extended) one.
    for (const Bytes& kernelId : {Bytes{0x05}, Bytes{0x01}, Bytes{0x05, 0x02}}) {
        const int id = kernelId[0];
        SCOPED_TRACE(hexOf(kernelId));
        useConfig(kTwoKernels);
        m_pmgr.Init(2);
        const int activations = main_.activations.load();
        Tag* act = Tag::Create(tagname::ACT, true);
        Tag* candidate = act->Add(Tag::Create(tags::kBF2E, true));
        candidate->Add(Tag::Create(tags::k9F2A, kernelId, true));
        candidate->Add(Tag::Create(tags::k4F, hex("A0000000651010"), true));
        Tag* outcome = nullptr;
        std::string debug;
        {
            kernel_test::DebugCapture capture;
            m_pm.Send(act);
            outcome = waitOutcome();
            debug = capture.text();
        }
        EXPECT_EQ(main_.activations.load(), activations + 1);
        EXPECT_EQ(opsOf(outcome), "40f0f0f010f0ff00");
        EXPECT_NE(debug.find("Kernel ID is not supported " + std::to_string(id)), std::string::npos);
        {
            std::lock_guard<std::mutex> lock(level1().mutex);
            ASSERT_FALSE(level1().leds.empty());
            EXPECT_EQ(level1().leds.back(), 5);
            EXPECT_EQ(level1().beeps.back(), 0);
        }
        m_pmgr.Done();
        Tag::clearPool();
    }
}

// The kernel objects are built Mastercard, Visa, Mir, contact, Gemalto,
// UnionPay, then JCB; this build links every kernel library.
TEST_F(Selection, KernelObjectsAreBuiltInTheirOrder) {
    EXPECT_EQ(prock.heldKernelIds(), (std::vector<std::uint8_t>{2, 3, 253, 254, 252, 7, 5}));
}

// Every kernel object is wired to the kernel process and reset by it, the
// UnionPay one included (its signed data must not reach the next
// transaction) and the JCB one, which no kernel id starts.
TEST_F(Selection, KernelProcessWiresAndResetsEveryKernelItHolds) {
    const auto live = prock.liveKernelIds();
    EXPECT_EQ(std::find(live.begin(), live.end(), 5), live.end());
    for (std::uint8_t id : prock.heldKernelIds()) {
        SCOPED_TRACE(int(id));
        KernelBase* kernel = prock.heldKernel(id);
        ASSERT_NE(kernel, nullptr);
        EXPECT_EQ(kernel->kernelId, id);
        EXPECT_EQ(kernel->database, &prock.database);
        EXPECT_EQ(kernel->process, &prock);
        EXPECT_EQ(kernel->kernelState, &prock.state);
        EXPECT_EQ(kernel->exchangeTrace, &prock.trace);
        EXPECT_EQ(kernel->selectedCombination, &prock.selected);
        kernel->lists[0] = {0x01, 0x02};
    }
    prock.Reset();
    for (std::uint8_t id : prock.heldKernelIds()) {
        SCOPED_TRACE(int(id));
        EXPECT_TRUE(prock.heldKernel(id)->lists[0].empty());
    }
}

namespace {

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

// The debug labels selection writes on its main paths, in the order its
// steps write them: a label that goes missing or moves fails its row.
TEST_F(Selection, DebugLabelsFollowTheSelectionSteps) {
    // The processes are installed and started, then the request goes to M.
    const std::vector<std::string> start = {"Init configuratin", "Test log is cleared", "Started all processes",
                                            "Starting All Processes", "Start 0", "Start 1", "Start 2", "Start 3",
                                            "s:state_started", "Start 4", "Started", "we send", "state = 0",
                                            "s:state_idle", "S51.5", "state = 1"};
    const std::vector<std::string> directory = {"state_wppse (ra) sw12 = 9000", "Terminal category (ep3) 00",
                                                "Request transit = 0, sdol = 0"};
    const std::vector<std::string> mapping = {"B:3.3.2.5", "kernel mapping", "Config 0", "eppi is null",
                                              "START SELECTION", "tt = 00, ttx = 00", "Entry 0", "MATCH"};
    // The Visa combination (the second) takes the entry.
    const std::vector<std::string> visa = {"Config 1", "eppi is null", "START SELECTION", "tt = 00, ttx = 00",
                                           "Entry 0", "MATCH", "MATCH-1", "MATCH-3", "RECORD", "Config 2"};
    const std::vector<std::string> finalSelect = {"state = 2", "state_waid"};
    struct Path {
        const char* what;
        Bytes ppseAnswer;
        std::map<std::string, Bytes> answers;
        int ppseError;
        std::vector<std::string> labels;
        Tag* (*request)() = [] { return purchase(); };
        std::vector<std::string> dumps = {};  // the kernel mapping's and XKID's hex dumps, when given
    };
    // A second tap's request: the first tap's ADF name and candidate record.
    auto secondTap = []() -> Tag* {
        Tag* request = Tag::Create(tags::kFF6A, hex("8A023030 4F07A0000000031010"), true);
        request->Add(Tag::Create(tags::kBF2E, hex("4F07A0000000031010 9F0605A000000003 9F2A0103"), true));
        return request;
    };
    const Path paths[] = {
        {"PPSE refused", {0x6A, 0x82}, {}, 0, start + std::vector<std::string>{"state_wppse (ra) sw12 = 6A82"}},
        {"empty directory", ppse({}), {}, 0, start + directory + std::vector<std::string>{"S52.11"}},
        {"level-1 error on the PPSE", {}, {}, -10, start + std::vector<std::string>{"state_wppse (l1rsp)"}},
        {"no kernel id in the entry, the card refuses the SELECT", ppse({"4F07A0000000041010"}), {}, 0,
         start + directory + mapping +
             std::vector<std::string>{"MATCH-1", "NO KID", "MATCH-3", "RECORD", "Config 1"} + finalSelect,
         [] { return purchase(); },
         {"aid: A000000004", "kid: 02", "aid: A000000003", "kid: 03", "aid: A000000065", "kid: 05",
          "aid: A000000333", "kid: 07", "XKID: 02"}},
        {"second tap: its ADF selected again", Bytes{}, {{"a0000000031010", adfAnswer("A0000000031010", "")}}, 0,
         {"s:state_idle", "IUP-1", "EXIT_STATE_IDLE", "state = 3", "state_waid", "IUP-2"}, secondTap},
        {"Visa without the qualifiers in its PDOL", ppse({"4F07A0000000031010"}),
         {{"a0000000031010", adfAnswer("A0000000031010", "9F1A02")}}, 0,
         start + directory + mapping + visa + finalSelect + std::vector<std::string>{"B:3.3.3.6"}},
        {"kernel id in the entry, selected and its kernel started", ppse({"4F07A0000000041010 9F2A0102"}),
         {{"a0000000041010", adfAnswer("A0000000041010", "")}}, 0,
         start + directory + mapping +
             std::vector<std::string>{"MATCH-1", "MATCH-2", "b1 = 2", "MATCH-3", "RECORD", "Config 1"} + finalSelect +
             std::vector<std::string>{"state_started", "clear DB", "m_SelectedCombination = 1",
                                      "Selected combination", "getting terminal category",
                                      "Terminal category (kern) 00", "### KERNEL CONFIGURATION ###", "T: [FF0C] = ",
                                      "### END OF KERNEL CONFIGURATION ###", "DBG-D1"}},
    };
    for (const Path& p : paths) {
        SCOPED_TRACE(p.what);
        useConfig(kTwoKernels);
        script(p.ppseAnswer, p.answers, p.ppseError);
        std::string debug;
        {
            kernel_test::DebugCapture capture;
            pay(p.request());
            debug = capture.text();
        }
        EXPECT_EQ(kernel_test::labelsOutOfOrder(debug, p.labels), "");
        if (!p.dumps.empty()) {
            EXPECT_EQ(entry_test::linesOf(debug, {"aid: %s", "kid: %s", "XKID: %s"}), p.dumps);
        }
        m_pmgr.Done();
        Tag::clearPool();
    }
}

namespace {

// The signals a process sent, with their destinations, through a manager
// interface that only records them.
std::vector<std::pair<int, Tag*>> passedOn;
void recordSend(int destination, int, Tag* tag) { passedOn.emplace_back(destination, tag); }

}  // namespace

// The kernel process lights the success LED and beeps on an approved or
// online outcome, once only after a "card read" message, never on SELECT
// NEXT, and the failure LED and tone on any other outcome.
TEST_F(Selection, KernelProcessLightsAndBeepsOnTheKernelsOutcome) {
    auto outcome = [](std::uint8_t status) {
        Tag* out = Tag::Create(tagname::OUT, true);
        out->Add(tags::kDF8129, Bytes{status, 0xF0, 0xF0, 0xF0, 0x10, 0xF0, 0xFF, 0x00}, true);
        return out;
    };
    auto message = [](std::uint8_t status) { return Tag::CreateMessage(Tag::CreateUserInterfaceRequest(0x17, status)); };
    auto clearSignals = [] {
        std::lock_guard<std::mutex> lock(level1().mutex);
        level1().leds.clear();
        level1().beeps.clear();
    };
    // The Mastercard kernel's card-read message, with no beep given yet.
    auto cardRead = [&message] {
        prock.kernelId = 2;
        prock.beepDone = 0;
        prock.Send(PROCESS_D, message(0x04));
    };
    struct Case {
        const char* what;
        std::uint8_t kernel;
        std::vector<std::pair<int, Tag*>> sends;
        std::vector<int> leds, beeps;
    } cases[] = {
        {"approved", 2, {{PROCESS_M, outcome(0x10)}}, {4}, {1}},
        {"online request", 3, {{PROCESS_M, outcome(0x30)}}, {4}, {1}},
        {"select next", 2, {{PROCESS_M, outcome(0x50)}}, {}, {}},
        {"declined", 2, {{PROCESS_M, outcome(0x20)}}, {5}, {0}},
        {"card read, then approved", 2, {{PROCESS_D, message(0x04)}, {PROCESS_M, outcome(0x10)}}, {4}, {1}},
        {"card read alone", 2, {{PROCESS_D, message(0x04)}}, {4}, {1}},
        {"card read, then declined", 2, {{PROCESS_D, message(0x04)}, {PROCESS_M, outcome(0x20)}}, {4}, {1}},
        {"another message, then approved", 2, {{PROCESS_D, message(0x02)}, {PROCESS_M, outcome(0x10)}}, {4}, {1}},
        {"contact kernel's card read, then declined", 254, {{PROCESS_D, message(0x04)}, {PROCESS_M, outcome(0x20)}},
         {5}, {0}},
        {"no kernel started", 0, {{PROCESS_M, outcome(0x10)}}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clearSignals();
        prock.kernelId = c.kernel;
        prock.beepDone = 0;
        // No process is installed: the signals themselves go nowhere.
        for (auto& send : c.sends) prock.Send(send.first, send.second);
        std::lock_guard<std::mutex> lock(level1().mutex);
        EXPECT_EQ(level1().leds, c.leds);
        EXPECT_EQ(level1().beeps, c.beeps);
    }
    // Whatever it lights, the kernel process passes every signal on to its
    // destination, in their order.
    {
        _PROCESS_MANAGER_INTERFACE recording = pmi;
        recording.Send = recordSend;
        ProcessK k(PROCESS_K, &recording);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            passedOn.clear();
            k.kernelId = c.kernel;
            k.beepDone = 0;
            for (auto& send : c.sends) k.Send(send.first, send.second);
            EXPECT_EQ(passedOn, c.sends);
        }
    }

    // A table with the LED entry or the tone entry alone still gets that one.
    for (bool withLed : {true, false}) {
        SCOPED_TRACE(withLed ? "LED entry only" : "tone entry only");
        _L1_API api = cardTable();
        if (withLed) api.beep = nullptr;
        else api.setled = nullptr;
        set_contactless_api(&api);
        clearSignals();
        cardRead();
        prock.Send(PROCESS_M, outcome(0x10));
        std::lock_guard<std::mutex> lock(level1().mutex);
        EXPECT_EQ(level1().leds, withLed ? std::vector<int>{4} : std::vector<int>{});
        EXPECT_EQ(level1().beeps, withLed ? std::vector<int>{} : std::vector<int>{1});
    }
    const _L1_API api = cardTable();
    set_contactless_api(&api);

    // The one-beep mark lasts one activation: the next one, here of a kernel
    // id that starts nothing, gets the failure LED and tone of its outcome.
    clearSignals();
    cardRead();
    Tag* act = Tag::Create(tagname::ACT, true);
    act->Add(Tag::Create(tags::kBF2E, true))->Add(Tag::Create(tags::k9F2A, Bytes{0x01}, true));
    prock.state_started(act);
    {
        std::lock_guard<std::mutex> lock(level1().mutex);
        EXPECT_EQ(level1().leds, (std::vector<int>{4, 5}));
        EXPECT_EQ(level1().beeps, (std::vector<int>{1, 0}));
    }
    prock.kernelId = 0;
    prock.selected = nullptr;
    Tag::clearPool();
}

// An activation loads the combination's kernel objects into the kernel
// database, and for the contact kernel the configured AID as well, before
// the kernel starts.
TEST_F(Selection, ActivationLoadsTheCombinationIntoTheKernelDatabase) {
    for (std::uint8_t id : {0xFE, 0x02}) {
        SCOPED_TRACE(int(id));
        Tag* act = Tag::Create(tagname::ACT, true);
        Tag* candidate = act->Add(Tag::Create(tags::kBF2E, true));
        candidate->Add(Tag::Create(tags::k9F2A, Bytes{id}, true));
        candidate->Add(Tag::Create(tags::k9F06, hex("A0000000041010"), true));
        Tag* combination = candidate->Add(Tag::Create(tags::kFF0F, true));
        combination->Add(Tag::Create(tags::kFF0C, true))->Add(entry::tagName({0x9F, 0x1A}), hex("0643"), true);
        prock.state_started(act);
        Tag* country = prock.database.FindTag(entry::tagName({0x9F, 0x1A}));
        ASSERT_NE(country, nullptr);
        EXPECT_EQ(hexOf(country->value), "0643");
        Tag* aid = prock.database.FindTag(tags::k9F06);
        EXPECT_EQ(aid != nullptr ? hexOf(aid->value) : "", id == 0xFE ? "a0000000041010" : "");
        prock.Reset();
        Tag::clearPool();
    }
}

// The terminal category comes from the POI information of each
// activation's kernel configuration, and falls back to 0 for an activation
// without one; the Visa kernel reads the process's own value.
TEST_F(Selection, TerminalCategoryFollowsEachActivation) {
    auto* visa = dynamic_cast<Qvsdc*>(prock.heldKernel(3));
    ASSERT_NE(visa, nullptr);
    EXPECT_EQ(visa->m_terminal_category, &prock.terminalCategory);
    struct Case {
        const char* poi;  // null: no kernel configuration
        std::uint16_t category;
    } cases[] = {{"0001020022", 0x22}, {nullptr, 0}, {"000201AA0001020001", 1}, {"", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.poi != nullptr ? c.poi : "none");
        Tag* act = Tag::Create(tagname::ACT, true);
        Tag* candidate = act->Add(Tag::Create(tags::kBF2E, true));
        candidate->Add(Tag::Create(tags::k9F2A, Bytes{0x02}, true));
        if (c.poi != nullptr) {
            Tag* combination = candidate->Add(Tag::Create(tags::kFF0F, true));
            combination->Add(Tag::Create(tags::kFF0C, true))->Add(tags::k8B, hex(c.poi), true);
        }
        prock.terminalCategory = 0x5555;
        prock.state_started(act);
        EXPECT_EQ(prock.terminalCategory, c.category);
        prock.Reset();
        Tag::clearPool();
    }
}

// The exchange trace exported as DF0B lists the signals process K received,
// in their order.
TEST_F(Selection, ExchangeTraceFollowsTheSignalsReceived) {
    prock.database.Clear();
    prock.trace.clear();
    for (const std::string& name : {tagname::L1RSP, tagname::RA, tagname::DET, tagname::STOP, tagname::RA}) {
        SignalPtr signal = Signal::Create(PROCESS_P, Tag::Create(name, true));
        prock.OnSignal(signal);
    }
    Tag* exported = prock.ExportDatabase();
    ASSERT_NE(exported, nullptr);
    Tag* trace = exported->Find(tags::kDF0B);
    ASSERT_NE(trace, nullptr);
    EXPECT_EQ(std::string(trace->value.begin(), trace->value.end()), "LRRADTSTRA");
    prock.trace.clear();
    Tag::clearPool();
}

namespace {

// The host's random bytes, failing (an int or a standard exception) once a
// kernel runs, that is once the kernel process's state is not 0.
std::atomic<bool> failWithInt{false};
std::atomic<int> failedInState{0};
Bytes randomFailingWhileAKernelRuns(int n) {
    if (prock.state != 0 && failedInState == 0) {
        failedInState = prock.state;
        if (failWithInt) throw 7;
        throw std::runtime_error("no random bytes");
    }
    return randomBytes(n);
}

}  // namespace

// A kernel that throws while it runs ends its transaction in the kernel
// process: END APPLICATION as for an unsupported kernel, state 0, and its
// line, so the caller does not wait for ever.
TEST_F(Selection, AKernelThatThrowsWhileItRunsEndsAsUnsupported) {
    const auto live = prock.liveKernelIds();
    if (std::find(live.begin(), live.end(), 2) == live.end()) GTEST_SKIP() << "no Mastercard kernel";
    for (bool asInt : {false, true}) {
        SCOPED_TRACE(asInt ? "an int" : "a standard exception");
        useScenario("scenario_mastercard.json");
        failWithInt = asInt;
        failedInState = 0;
        _TERMINAL_API terminal = {};
        terminal.getrandom = randomFailingWhileAKernelRuns;
        set_terminal_api(&terminal);
        Tag* outcome = nullptr;
        std::string debug;
        {
            kernel_test::DebugCapture capture;
            m_pmgr.Init(2);
            m_pm.Send(purchase());
            outcome = waitOutcome();
            debug = capture.text();
        }
        ASSERT_NE(failedInState.load(), 0) << "the kernel asked for no random bytes while it ran";
        ASSERT_NE(outcome, nullptr) << "no outcome came";
        EXPECT_EQ(opsOf(outcome), "40f0f0f010f0ff00");
        EXPECT_EQ(prock.state, 0);
        EXPECT_NE(debug.find(asInt ? "kernel 2 failed\n" : "kernel 2 failed: no random bytes"), std::string::npos);
        m_pmgr.Done();
        Tag::clearPool();
    }
}

// Pre-processing's "not allowed" mark keeps a combination out of selection
// unless one of its dynamic reader limit sets is allowed; a terminal of
// category 1 keeps it out even then.
TEST_F(Selection, PreprocessingIndicatorsGateTheCombination) {
    struct Case {
        const char* what;
        const char* indicators;
        std::vector<const char*> sets;  // DF14 of each FF36
        bool category1;
        bool selected;
        std::vector<std::string> labels;  // for the Mastercard combination
    } cases[] = {
        {"allowed", "0000000000", {}, false, true, {"Config 0", "START SELECTION", "Config 1"}},
        {"not allowed, no limit sets", "0200000000", {}, false, false,
         {"Config 0", "Terminal category (ep) 00", "Config 1"}},
        {"not allowed, an allowed limit set", "0200000000", {"0200000000", "0000000000"}, false, true,
         {"Config 0", "Terminal category (ep) 00", "START SELECTION", "Config 1"}},
        {"not allowed, no allowed limit set", "0200000000", {"0200000000"}, false, false,
         {"Config 0", "Terminal category (ep) 00", "Config 1"}},
        {"not allowed, an allowed limit set, category 1", "0200000000", {"0000000000"}, true, false,
         {"Config 0", "Terminal category (ep) 01", "Config 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        useConfig(kTwoKernels);
        Tag* combination = nullptr;
        for (auto& kv : conf_contactless->Find(tags::kFF0E)->children) {
            Tag* kid = kv.second->Find(tags::k9F2A);
            if (kid != nullptr && kid->value == Bytes{0x02}) combination = kv.second;
        }
        ASSERT_NE(combination, nullptr);
        combination->setEppi(Tag::Create(tags::kDF14, hex(c.indicators), false));
        if (!c.sets.empty()) {
            Tag* sets = combination->Add(tags::kFF37, false);
            for (const char* set : c.sets) sets->Add(tags::kFF36, false)->Add(tags::kDF14, hex(set), false);
        }
        if (c.category1) combination->Find(tags::kFF0C)->Add(tags::k8B, hex("0001020001"), false);
        script(ppse({"4F07A0000000041010 9F2A0102"}), {});
        {
            std::lock_guard<std::mutex> lock(level1().mutex);
            level1().commands.clear();
        }
        std::string debug;
        {
            kernel_test::DebugCapture capture;
            pay(purchase());
            debug = capture.text();
        }
        EXPECT_EQ(selects().size(), c.selected ? 1u : 0u);
        EXPECT_EQ(kernel_test::labelsOutOfOrder(debug, c.labels), "");
        m_pmgr.Done();
        Tag::clearPool();
    }
}
