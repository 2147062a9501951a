// A host program pays chip cards in the contact slot through the facade, on
// the real road: contact selection, the contact kernel, the contact driver
// talking T=0 or T=1 over a pseudo-terminal to the simulated board, whose
// card slot holds the simulated contact EMV card. The host's callbacks
// (application choice, PIN, authorisation) are scripted.
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <bkr/contact_l1.h>
#include <cardsim/emv_card.h>
#include <cardsim/emv_profile.h>

#include "card_sim.h"
#include "debug_capture.h"
#include "kernel_api/kernel_api.h"
#include "kernel_api/reader.h"
#include "kernel_api/tlv_functions.h"

#include "facade_test_host.h"

namespace {

using namespace facade_test;

cardsim::board_sim* board = nullptr;

// The board the driver finds through its environment, before its first use.
class SimulatedBoard : public ::testing::Environment {
public:
    void SetUp() override {
        board_ = std::make_unique<cardsim::board_sim>(0);
        board = board_.get();
        board->set_driver_environment();
    }
    // The board's thread ends before the process's exit handlers free what
    // the simulated card used (OpenSSL's tables).
    void TearDown() override {
        board_.reset();
        board = nullptr;
    }

private:
    std::unique_ptr<cardsim::board_sim> board_;
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new SimulatedBoard);

// What the scripted host does and saw.
std::mutex hostMutex;
Bytes hostAnswer;                         // to an online request
std::vector<std::string> pinEntries;      // offline PIN entries, in turn
std::vector<int> choices;                 // the cardholder's choices, in turn
std::vector<std::vector<std::string>> offered;
std::atomic<int> onlineRequests{0}, onlinePins{0}, advices{0};
// The commands the card in the slot received (the board's thread writes them).
std::mutex commandsMutex;
std::vector<cardsim::bytes> commands;

Bytes onOnline(const Bytes&) {
    ++onlineRequests;
    std::lock_guard<std::mutex> lock(hostMutex);
    return hostAnswer;
}

int onOnlinePin(const Bytes&, std::string, Bytes& block) {
    ++onlinePins;
    block = hex("241234FFFFFFFFFF");
    return 0;
}

// The PIN pad sends VERIFY to the card in the slot itself.
int onOfflinePin(int, std::string, Bytes& statusWord) {
    std::string pin;
    {
        std::lock_guard<std::mutex> lock(hostMutex);
        if (pinEntries.empty()) return 2;
        pin = pinEntries.front();
        pinEntries.erase(pinEntries.begin());
    }
    Bytes verify = hex("0020008008");
    Bytes block(8, 0xFF);
    block[0] = std::uint8_t(0x20 | pin.size());
    for (std::size_t i = 0; i < pin.size(); ++i) {
        const int d = pin[i] - '0';
        std::uint8_t& b = block[1 + i / 2];
        b = (i % 2 == 0) ? std::uint8_t((d << 4) | (b & 0x0F)) : std::uint8_t((b & 0xF0) | d);
    }
    verify.insert(verify.end(), block.begin(), block.end());
    std::uint8_t answer[300];
    int length = 0;
    if (contact_apdu(verify.data(), int(verify.size()), answer, &length) != 0 || length < 2) return 2;
    statusWord.assign(answer + length - 2, answer + length);
    return 0;
}

int onSelect(std::vector<std::string> candidates, int) {
    std::lock_guard<std::mutex> lock(hostMutex);
    offered.push_back(candidates);
    if (choices.empty()) return 0;
    const int c = choices.front();
    choices.erase(choices.begin());
    return c;
}

// The terminal's answer to a data exchange request; empty: none.
Bytes dekAnswer;
Bytes onDek(const Bytes&) {
    std::lock_guard<std::mutex> lock(hostMutex);
    return dekAnswer;
}

Bytes onAdvice(const Bytes&) {
    ++advices;
    return hex("8A023030");
}

std::string onLanguage(std::string) { return "en"; }

std::atomic<int> atrReads{0};
// When set, the next contact start answers 0 without reaching the driver.
std::atomic<bool> startGivesZero{false};

}  // namespace

extern "C" int contact_start() {
    if (startGivesZero.exchange(false)) return 0;
    static const auto driver = reinterpret_cast<int (*)()>(dlsym(RTLD_NEXT, "contact_start"));
    return driver();
}

// The facade's ATR reads are counted here; the driver's own function answers.
extern "C" int contact_get_atr(std::uint8_t* buffer, int* length) {
    ++atrReads;
    static const auto driver = reinterpret_cast<int (*)(std::uint8_t*, int*)>(dlsym(RTLD_NEXT, "contact_get_atr"));
    return driver(buffer, length);
}

namespace {

typedef std::vector<std::pair<std::string, std::string>> Edits;

cardsim::EmvProfile contactProfile(const Edits& edits = {}) {
    std::string json = readFile("share/cardsim/contact_emv.json");
    for (const auto& e : edits) json = replaced(json, e.first, e.second);
    return cardsim::loadEmvProfile(json, sourcePath("share/cardsim"), cardsim::diskFiles());
}

// The card's first application again under another AID, label and priority.
void addApplication(cardsim::EmvProfile& p, const char* aid, const char* label, int priority, bool blocked = false) {
    cardsim::EmvApplication app = p.applications.at(0);
    app.aid = hex(aid);
    app.label = label;
    app.priority = priority;
    auto contact = std::make_shared<cardsim::ContactBehaviour>(*app.contact);
    contact->blocked = blocked;
    app.contact = contact;
    p.applications.push_back(app);
}

const char* const kMastercard = "A0000000041010";
const char* const kMaestro = "A0000000043060";
const char* const kCirrus = "A0000000046000";

// A T=1 answer to reset: TD1 offers T=1, IFSC 254, BWI 4, CWI 5.
cardsim::bytes t1Atr() {
    cardsim::bytes atr = cardsim::hex("3B E0 00 00 81 31 FE 45");
    std::uint8_t tck = 0;
    for (std::size_t i = 1; i < atr.size(); ++i) tck ^= atr[i];
    atr.push_back(tck);
    return atr;
}

// Bytes a request carries: amount, date and type of a purchase in roubles.
Bytes request(const char* amount, const char* type = "00") {
    return hex((std::string("9F0206") + amount + "9F0306000000000000" "9C01" + type +
                "5F2A020643" "9A03251214" "9F2103101500")
                   .c_str());
}
const char* const kSmall = "000000001000";  // 10.00: under the floor limit
const char* const kLarge = "000000030000";  // 300.00: over it

// Shipped contact configuration with each (from, to) replaced in it.
void configureContact(const Edits& edits = {}) {
    std::string xml = readFile("share/mps/emv_config.xml");
    for (const auto& e : edits) {
        std::string::size_type at = 0;
        // Every application record of the contact part.
        const std::string::size_type contact = xml.find("<contact>");
        ASSERT_NE(contact, std::string::npos);
        at = contact;
        bool any = false;
        while ((at = xml.find(e.first, at)) != std::string::npos) {
            xml.replace(at, e.first.size(), e.second);
            at += e.second.size();
            any = true;
        }
        EXPECT_TRUE(any) << e.first;
    }
    const Bytes config = KernelApi::parseEmvContactConfig(xml);
    ASSERT_FALSE(config.empty());
    ASSERT_EQ(KernelApi::configureEmvContact(config), 0);
}
// No CVM the card asks for is supported but "no CVM required".
const Edits kNoCvmTerminal = {{"<tag name=\"9F33\">E0F8C8</tag>", "<tag name=\"9F33\">E008C8</tag>"}};

class FacadeContact : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        KernelApi::_L2Events events{};
        events.onlineRequest = onOnline;
        events.getOnlinePinblock = onOnlinePin;
        events.verifyOfflinePinPlain = onOfflinePin;
        events.selectAid = onSelect;
        events.advice = onAdvice;
        events.dek = onDek;
        events.getLanguage = onLanguage;
        startHost(events);
    }
    static void TearDownTestSuite() { KernelApi::done(); }

    void SetUp() override {
        std::lock_guard<std::mutex> lock(hostMutex);
        hostAnswer = hex("8A023030");
        dekAnswer = hex("FF3100");
        pinEntries.clear();
        choices.clear();
        offered.clear();
        onlineRequests = 0;
        onlinePins = 0;
        advices = 0;
        std::lock_guard<std::mutex> seen(commandsMutex);
        commands.clear();
    }

    // The card in the slot, speaking T=0 (its own ATR) or T=1; `fail` makes
    // it leave the slot on the command it returns true for.
    // `instead` answers a command in the card's place when it returns an answer.
    void insert(cardsim::EmvProfile profile, int protocol = 0,
                std::function<bool(const cardsim::bytes&)> leaveOn = {},
                std::function<cardsim::bytes(const cardsim::bytes&)> instead = {}) {
        auto card = std::make_shared<cardsim::EmvCard>(std::move(profile));
        cardsim::card k;
        k.cold_atr = protocol == 1 ? t1Atr() : card->profile().applications.at(0).contact->atr;
        k.protocol = protocol;
        k.apdus = [card, leaveOn, instead](const cardsim::bytes& c) -> cardsim::bytes {
            {
                std::lock_guard<std::mutex> lock(commandsMutex);
                commands.push_back(c);
            }
            if (leaveOn && leaveOn(c)) {
                board->set_card_present(false);
                return {};
            }
            if (instead) {
                const cardsim::bytes answer = instead(c);
                if (!answer.empty()) return answer;
            }
            return card->apdu(c);
        };
        k.on_reset = [card] { card->reset(); };
        board->set_card_present(true);
        board->insert(0, k);
    }

    Outcome pay(const Bytes& req) {
        EXPECT_EQ(KernelApi::contactOpen(), 0);
        EXPECT_GT(KernelApi::contactStart(), 0) << "an ATR";
        const Outcome o = split(KernelApi::contactPayment(req));
        KernelApi::contactClose();
        return o;
    }

    int commandsWith(std::uint8_t ins) {
        std::lock_guard<std::mutex> lock(commandsMutex);
        int n = 0;
        for (const auto& c : commands)
            if (c.size() > 1 && c[1] == ins) ++n;
        return n;
    }
    std::vector<Bytes> selected() {
        std::lock_guard<std::mutex> lock(commandsMutex);
        std::vector<Bytes> out;
        for (const auto& c : commands)
            if (c.size() > 5 && c[1] == 0xA4) out.emplace_back(c.begin() + 5, c.begin() + 5 + c[4]);
        return out;
    }
};

}  // namespace

// The contact adapter clears the response before each exchange and takes
// the driver's whole answer (256 data bytes and the status word here); it
// reads the ATR only after a start that gave one.
TEST_F(FacadeContact, ContactAdapterTakesWholeAnswersAndReadsTheAtrOnlyAfterAStart) {
    Bytes response = hex("AA");
    EXPECT_NE(KernelApi::Reader::contactApdu(hex("80CA9F1700"), response), 0) << "no card started";
    EXPECT_TRUE(response.empty());
    Bytes big(256, 0x5A);
    big.push_back(0x90);
    big.push_back(0x00);
    // The board's thread answers with its own copy.
    insert(contactProfile(), 0, {}, [big](const cardsim::bytes& c) {
        return c.size() > 1 && c[1] == 0xCA ? big : cardsim::bytes();
    });
    atrReads = 0;
    ASSERT_EQ(KernelApi::contactOpen(), 0);
    int started = 0;
    std::string written = kernel_test::writtenWhile([&started] { started = KernelApi::contactStart(); });
    ASSERT_GT(started, 0);
    EXPECT_EQ(atrReads.load(), 1);
    const std::vector<std::string> lines = kernel_test::debugLines(written);
    ASSERT_EQ(lines.size(), 2u) << written;
    EXPECT_EQ(lines[0], "contact start = " + std::to_string(started));
    EXPECT_EQ(lines[1].rfind("atr:", 0), 0u) << written;
    response = hex("AA");
    EXPECT_EQ(KernelApi::Reader::contactApdu(hex("80CA9F1700"), response), 0);
    EXPECT_EQ(response, big);
    EXPECT_EQ(KernelApi::contactStop(), 0);

    board->set_card_present(false);
    written = kernel_test::writtenWhile([&started] { started = KernelApi::contactStart(); });
    board->set_card_present(true);
    EXPECT_LE(started, 0);
    EXPECT_EQ(atrReads.load(), 1) << "no ATR after a start without one";
    EXPECT_EQ(kernel_test::debugLines(written), std::vector<std::string>{"contact start = " + std::to_string(started)});

    // A start result of 0 holds no ATR either.
    startGivesZero = true;
    written = kernel_test::writtenWhile([&started] { started = KernelApi::contactStart(); });
    EXPECT_EQ(started, 0);
    EXPECT_EQ(atrReads.load(), 1) << "no ATR after a start result of 0";
    EXPECT_EQ(kernel_test::debugLines(written), std::vector<std::string>{"contact start = 0"});
    KernelApi::contactClose();
}

// Offline approval with CDA and no CVM, an offline decline by the card, and
// a plaintext offline PIN entered wrong once: each on a T=0 and a T=1 card.
TEST_F(FacadeContact, OfflineOutcomesOnEitherTransport) {
    const Edits offlinePin = {{"\"8E\": \"000000000000000042031E031F03\"", "\"8E\": \"000000000000000041031F03\""}};
    struct Case {
        const char* what;
        Edits card;
        std::vector<std::string> pins;
        int status;
        const char* cid;
        const char* cvmResults;
    } cases[] = {
        {"approved offline", {}, {}, 1, "40", "1F0302"},
        {"declined by the card", {{"\"decision\": \"requested\"", "\"decision\": \"aac\""}}, {}, 2, "00", "1F0302"},
        {"offline PIN, one wrong try", offlinePin, {"9999", "1234"}, 1, "40", "410302"},
    };
    for (int protocol : {0, 1}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (protocol ? " T=1" : " T=0"));
            SetUp();
            configureContact(c.pins.empty() ? kNoCvmTerminal : Edits{});
            {
                std::lock_guard<std::mutex> lock(hostMutex);
                pinEntries = c.pins;
            }
            insert(contactProfile(c.card), protocol);
            const Outcome o = pay(request(kSmall));
            ASSERT_EQ(o.ops.size(), 8u) << KernelApi::hexToString(o.all);
            EXPECT_EQ(o.status(), c.status) << KernelApi::hexToString(o.all);
            EXPECT_EQ(o.inRecord("9F27"), hex(c.cid));
            EXPECT_EQ(o.inRecord("9F34"), hex(c.cvmResults));
            EXPECT_EQ(o.inRecord("84"), hex(kMastercard));
            EXPECT_EQ(o.inRecord("9F02"), hex(kSmall));
            EXPECT_EQ(o.inRecord("9F26").size(), 8u);
            EXPECT_EQ(onlineRequests.load(), 0);
            EXPECT_EQ(commandsWith(0x20), int(c.pins.size())) << "VERIFY";
            EXPECT_TRUE(pinEntries.empty());
        }
    }
}

// Over the floor limit: online PIN, ARQC, the issuer's answer with its
// authentication data and two scripts, EXTERNAL AUTHENTICATE, the scripts
// and the second GENERATE AC; an issuer decline ends with an AAC.
TEST_F(FacadeContact, OnlineApprovalWithScriptsAndIssuerDecline) {
    configureContact();
    {
        std::lock_guard<std::mutex> lock(hostMutex);
        hostAnswer = hex("8A023030 910A11223344556677880000"
                         "711C 9F180400000001 860D84240000081122334455667788 8604841E0000"
                         "720D 9F180400000002 8604841E0000");
    }
    insert(contactProfile());
    Outcome o = pay(request(kLarge));
    ASSERT_EQ(o.status(), 1) << KernelApi::hexToString(o.all);
    EXPECT_EQ(onlineRequests.load(), 1);
    EXPECT_EQ(onlinePins.load(), 1);
    EXPECT_EQ(commandsWith(0xAE), 2) << "ARQC, then TC";
    EXPECT_EQ(commandsWith(0x82), 1) << "EXTERNAL AUTHENTICATE";
    EXPECT_EQ(commandsWith(0x24) + commandsWith(0x1E), 3) << "the script commands";
    EXPECT_EQ(o.inRecord("8A"), hex("3030"));
    EXPECT_EQ(o.inRecord("9F27"), hex("40"));
    EXPECT_EQ(o.inRecord("9F5B"), hex("2000000001" "2000000002"));
    EXPECT_EQ(o.inDiscretionary("D0"), hex("241234FFFFFFFFFF"));

    SetUp();
    {
        std::lock_guard<std::mutex> lock(hostMutex);
        hostAnswer = hex("8A023035");  // 05: do not honour
    }
    insert(contactProfile());
    o = pay(request(kLarge));
    ASSERT_EQ(o.status(), 2) << KernelApi::hexToString(o.all);
    EXPECT_EQ(o.inRecord("8A"), hex("3035"));
    EXPECT_EQ(o.inRecord("9F27"), hex("00"));
    EXPECT_EQ(commandsWith(0xAE), 2);
}

// The card leaves the slot when GENERATE AC reaches it: the driver's
// level-1 error ends the payment with TRY AGAIN (never a hang, no approval).
TEST_F(FacadeContact, CardRemovedMidTransaction) {
    configureContact(kNoCvmTerminal);
    insert(contactProfile(), 0, [](const cardsim::bytes& c) { return c.size() > 1 && c[1] == 0xAE; });
    const Outcome o = pay(request(kSmall));
    board->set_card_present(true);
    ASSERT_EQ(o.ops.size(), 8u) << KernelApi::hexToString(o.all);
    EXPECT_EQ(o.status(), 7) << "TRY AGAIN";
    EXPECT_TRUE(o.inRecord("9F26").empty());
}

// Selection through the card's directory and through the list of AIDs:
// the cardholder chooses among the applications the card and the terminal
// share; an application the card has blocked is never selected.
TEST_F(FacadeContact, SelectionWithCardholderChoiceSkipsBlockedApplications) {
    configureContact(kNoCvmTerminal);
    for (bool directory : {true, false}) {
        SCOPED_TRACE(directory ? "directory" : "list of AIDs");
        SetUp();
        cardsim::EmvProfile p = contactProfile();
        p.pseSfi = directory ? 1 : 0;
        addApplication(p, kMaestro, "MAESTRO", 2);
        addApplication(p, kCirrus, "CIRRUS", 3, true);
        {
            std::lock_guard<std::mutex> lock(hostMutex);
            // From the directory the blocked application is offered too: the
            // cardholder picks it first, then, asked again, Maestro.
            choices = directory ? std::vector<int>{3, 2} : std::vector<int>{2};
        }
        insert(std::move(p));
        const Outcome o = pay(request(kSmall));
        ASSERT_EQ(o.status(), 1) << KernelApi::hexToString(o.all);
        EXPECT_EQ(o.inRecord("84"), hex(kMaestro));
        EXPECT_EQ(o.inRecord("50"), Bytes({'M', 'A', 'E', 'S', 'T', 'R', 'O'}));
        std::lock_guard<std::mutex> lock(hostMutex);
        ASSERT_EQ(offered.size(), directory ? 2u : 1u);
        EXPECT_EQ(offered.back().size(), 2u) << "Mastercard and Maestro";
        if (directory) {
            EXPECT_EQ(offered.front().size(), 3u);
        }
        const std::vector<Bytes> names = selected();
        ASSERT_FALSE(names.empty());
        EXPECT_EQ(names.front(), Bytes({'1', 'P', 'A', 'Y', '.', 'S', 'Y', 'S', '.', 'D', 'D', 'F', '0', '1'}));
    }
}

// One application only: chosen without asking the cardholder.
TEST_F(FacadeContact, ASingleApplicationIsSelectedWithoutAsking) {
    configureContact(kNoCvmTerminal);
    cardsim::EmvProfile p = contactProfile();
    p.pseSfi = 1;
    insert(std::move(p), 1);
    const Outcome o = pay(request(kSmall));
    EXPECT_EQ(o.status(), 1) << KernelApi::hexToString(o.all);
    std::lock_guard<std::mutex> lock(hostMutex);
    EXPECT_TRUE(offered.empty());
}

// Selection as the terminal's configuration asks: with a Russian Mir
// application the others are left out; abroad they stay; automatic
// selection takes the first application without asking; partial matching
// finds every application the configured AID begins, one SELECT NEXT after
// the other.
TEST_F(FacadeContact, SelectionFollowsTheConfiguration) {
    const char* const kMir = "A0000006581010";
    const Edits cirrusAsMir = {{"aid=\"A0000000046000\"", "aid=\"A0000006581010\""}};
    struct Case {
        const char* what;
        Edits config;
        std::vector<std::pair<const char*, int>> applications;  // AID and priority, after the card's own
        bool cardsOwn;        // the card's Mastercard application stays
        std::vector<int> choices;
        const char* paid;     // 84 of the outcome
        std::size_t offered;  // candidates shown to the cardholder; 0: not asked
        int selectNext;       // SELECT commands with P2 02
    } cases[] = {
        {"a Russian Mir application leaves the others out", cirrusAsMir, {{kMir, 2}}, true, {}, kMir, 0, 0},
        {"abroad the others stay", {cirrusAsMir[0], {"<tag name=\"9F1A\">0643</tag>", "<tag name=\"9F1A\">0840</tag>"}},
         {{kMir, 2}}, true, {2}, kMir, 2, 0},
        {"automatic selection", {{"<tag name=\"DF7E\">01</tag>", "<tag name=\"DF7E\">01</tag><tag name=\"DF43\">0200</tag>"}},
         {{kMaestro, 2}}, true, {}, kMastercard, 0, 0},
        {"partial matching", {}, {{"A000000004101001", 1}, {"A000000004101002", 2}}, false, {2}, "A000000004101002", 2,
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        configureContact(c.config.empty() ? kNoCvmTerminal : c.config);
        cardsim::EmvProfile p = contactProfile();
        for (const auto& a : c.applications) addApplication(p, a.first, "OTHER", a.second);
        if (!c.cardsOwn) p.applications.erase(p.applications.begin());
        {
            std::lock_guard<std::mutex> lock(hostMutex);
            choices = c.choices;
        }
        insert(std::move(p));
        const Outcome o = pay(request(kSmall));
        ASSERT_EQ(o.ops.size(), 8u) << KernelApi::hexToString(o.all);
        EXPECT_EQ(o.inRecord("84"), hex(c.paid)) << KernelApi::hexToString(o.all);
        {
            std::lock_guard<std::mutex> lock(hostMutex);
            EXPECT_EQ(offered.empty() ? 0u : offered.back().size(), c.offered);
        }
        std::lock_guard<std::mutex> lock(commandsMutex);
        EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                                [](const cardsim::bytes& cmd) { return cmd.size() > 3 && cmd[1] == 0xA4 && cmd[3] == 0x02; }),
                  c.selectNext);
    }
}

// The contact main process serves what the kernel asks of the host and acts
// on its outcomes: an advice the card asks for reaches the host; a referral
// the host cannot answer declines; a data exchange the terminal does not
// answer lets the payment go on; an application whose processing options the
// card refuses is followed by the next one.
TEST_F(FacadeContact, MainProcessServesTheKernelsRequests) {
    struct Case {
        const char* what;
        Edits config;
        Edits card;
        const char* host;  // the issuer's answer
        bool refuseFirstGpo;
        int status;
        int advices;
        const char* paid;
    } cases[] = {
        {"advice on a declined completion", {}, {{"\"advice\": false", "\"advice\": true"}}, "8A023035", false, 2, 1,
         kMastercard},
        {"referral without a referral answer", {}, {}, "8A023032", false, 2, 0, kMastercard},
        {"data exchange the terminal does not answer",
         {kNoCvmTerminal[0], {"<tag name=\"DF7E\">01</tag>", "<tag name=\"DF7E\">01</tag><tag name=\"DF811E\">5A</tag>"}},
         {}, "8A023030", false, 1, 0, kMastercard},
        {"the next application after a refused GET PROCESSING OPTIONS", kNoCvmTerminal, {}, "8A023030", true, 1, 0,
         kMaestro},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        configureContact(c.config);
        {
            std::lock_guard<std::mutex> lock(hostMutex);
            hostAnswer = hex(c.host);
            choices = {1, 1};
            dekAnswer.clear();
        }
        cardsim::EmvProfile p = contactProfile(c.card);
        if (c.refuseFirstGpo) addApplication(p, kMaestro, "MAESTRO", 2);
        auto refused = std::make_shared<bool>(false);
        insert(std::move(p), 0, {}, [c, refused](const cardsim::bytes& cmd) -> cardsim::bytes {
            if (!c.refuseFirstGpo || *refused || cmd.size() < 2 || cmd[1] != 0xA8) return {};
            *refused = true;
            return {0x69, 0x85};
        });
        const Outcome o = pay(request(c.refuseFirstGpo || !c.config.empty() ? kSmall : kLarge));
        ASSERT_EQ(o.ops.size(), 8u) << KernelApi::hexToString(o.all);
        EXPECT_EQ(o.status(), c.status) << KernelApi::hexToString(o.all);
        EXPECT_EQ(advices.load(), c.advices);
        EXPECT_EQ(o.inRecord("84"), hex(c.paid));
    }
}

// CLEAN deletes the transaction log in the working folder and ends with
// END APPLICATION; without a log it ends the same.
TEST_F(FacadeContact, CleanDeletesTheTransactionLog) {
    for (bool logged : {true, false}) {
        SCOPED_TRACE(logged ? "a log" : "no log");
        if (logged) std::fclose(std::fopen("transactionlog", "w"));
        const Outcome o = split(KernelApi::contactClean(request(kSmall)));
        EXPECT_EQ(KernelApi::hexToString(o.ops), "40f0f0f010f0ff00");
        EXPECT_EQ(std::fopen("transactionlog", "r"), nullptr);
    }
}

// The debug labels contact selection writes on its main paths, in the order
// its steps write them: a label that goes missing or moves fails its row.
TEST_F(FacadeContact, DebugLabelsFollowTheSelectionSteps) {
    const char* const kMir = "A0000006581010";
    const Edits cirrusAsMir = {{"aid=\"A0000000046000\"", "aid=\"A0000006581010\""}};
    const Bytes kPse = {'1', 'P', 'A', 'Y', '.', 'S', 'Y', 'S', '.', 'D', 'D', 'F', '0', '1'};
    typedef std::vector<std::string> Labels;
    struct Path {
        const char* what;
        Edits config;
        int pseSfi;
        std::vector<std::pair<const char*, int>> applications;  // after the card's own
        std::vector<int> choices;
        bool blocked;  // the card answers 6A81 to the PSE's SELECT
        Labels labels;
        Labels absent = {};  // no line begins with one of these
        Labels silentAfterSelectNext = {};  // no such line between "state = 4" and the next "state = "
    } paths[] = {
        {"directory, one application", {}, 1, {}, {}, false,
         {"state = 0", "state = 1", "state = 2", "partial = 1", "RECORD ADDED", "state = 2", "End record. No = 1",
          "fmc 0", "fmc 1", "fmc 3", "fmc 7", "Autoselect = 0", "state = 5"},
         {"Selected Appliction"}},
        {"list of AIDs", {}, 0, {}, {}, false,
         {"state = 0", "state = 1", "Try Adf", "REC INDEX = 0", "REC INDEX = 1", "REC INDEX = 2", "state = 3",
          "STATE WAID", "RA", "RECOD ADDED 1 ", "state = 3", "STATE WAID", "RA", "state = 3", "STATE WAID", "RA",
          "fmc 0", "fmc 1", "fmc 3", "fmc 7", "Autoselect = 0", "state = 5"},
         {"Selected Appliction"}},
        {"a Russian Mir application leaves the others out", cirrusAsMir, 1, {{kMir, 2}}, {}, false,
         {"End record. No = 2", "fmc 0", "fmc 1", "fmc 3", "fmc 1", "fmc 6", "fmc 9", "fmc 8", "fmc 10",
          "Autoselect = 0", "state = 5"},
         {"Selected Appliction"}},
        {"abroad the others stay",
         {cirrusAsMir[0], {"<tag name=\"9F1A\">0643</tag>", "<tag name=\"9F1A\">0840</tag>"}}, 1, {{kMir, 2}},
         {2}, false,
         {"End record. No = 2", "fmc 0", "fmc 1", "fmc 3", "fmc 1", "fmc 5", "fmc 7", "Autoselect = 0",
          "Multiple applications found = 2", "Selected Appliction = 2", "state = 5"}},
        {"list of AIDs, the card's AID longer than the configured one", {{"aid=\"A0000000041010\"",
          "aid=\"A00000000410\""}}, 0, {}, {}, false,
         {"Try Adf", "REC INDEX = 0", "state = 3", "STATE WAID", "RA", "state = 4", "state = 3", "fmc 0",
          "state = 5"},
         {"RECOD ADDED", "Selected Appliction"}, {"STATE WAID", "RA", "L1RSP"}},
        {"card blocked", {}, 1, {}, {}, true,
         {"Process M CT received signal FF7C", " state is 0", "state = 0", "state = 1", "Card is blocked", "fa = 0",
          "Process M CT received signal FF73", " state is 2"},
         {"ProessM::OUT"}},
    };
    for (const Path& p : paths) {
        SCOPED_TRACE(p.what);
        SetUp();
        Edits config = kNoCvmTerminal;
        config.insert(config.end(), p.config.begin(), p.config.end());
        configureContact(config);
        cardsim::EmvProfile card = contactProfile();
        card.pseSfi = p.pseSfi;
        for (const auto& a : p.applications) addApplication(card, a.first, "OTHER", a.second);
        {
            std::lock_guard<std::mutex> lock(hostMutex);
            choices = p.choices;
        }
        const bool blocked = p.blocked;
        insert(std::move(card), 0, {}, [blocked, kPse](const cardsim::bytes& c) -> cardsim::bytes {
            if (blocked && c.size() == 5 + kPse.size() && std::equal(kPse.begin(), kPse.end(), c.begin() + 5))
                return {0x6A, 0x81};
            return {};
        });
        std::string debug;
        {
            kernel_test::DebugCapture capture;
            pay(request(kSmall));
            debug = capture.text();
        }
        EXPECT_EQ(kernel_test::labelsOutOfOrder(debug, p.labels), "");
        bool afterSelectNext = false;
        for (const std::string& line : kernel_test::writtenLines(debug)) {
            for (const std::string& word : p.absent) EXPECT_NE(line.compare(0, word.size(), word), 0) << line;
            if (line.compare(0, 8, "state = ") == 0) {
                afterSelectNext = line == "state = 4";
            } else if (afterSelectNext) {
                for (const std::string& word : p.silentAfterSelectNext) EXPECT_NE(line, word);
            }
        }
    }
}
