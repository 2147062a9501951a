/*
 * Builds the JCB test harness: a fixed reader configuration, a purchase, the edits for a legacy
 * card, and hooks that answer commands in place of the simulated card by their instruction byte.
 * The constructor empties the kept contexts and ties the kernel's clock and start to the harness.
 * payForTwoPresentments must run before secondPresentment, because it leaves an online context and
 * clears the logs. loseGenerateAc and answerRecovery share the caller's buffer by reference.
 */
#include "jcb_harness.h"

#include <map>
#include <memory>

#include "jcb_dictionary.h"

namespace jcb_test {

Objects defaultConfig() {
    return {{0xDF8103, hex("2701")},           {0x9F35, hex("22")},
            {0x9F1A, hex("0392")},             {0x5F2A, hex("0392")},
            {0x5F36, hex("02")},               {0xDF8123, hex("000000010000")},
            {0xDF8124, hex("000000300000")},   {0xDF8126, hex("000000050000")},
            {Jcb::kStaticTip, hex("700000")},  {Jcb::kRemovalTimeout, hex("0032")}};
}

Objects purchase() {
    return {{0x9F02, hex("000000000100")}, {0x9F03, hex("000000000000")}, {0x9C, hex("00")},
            {0x5F2A, hex("0392")},         {0x9A, hex("251214")},         {0x9F21, hex("081320")}};
}

Edits legacyCard() {
    return {{"9F52019F0206", "9F0206"},
            {"\"gpo\": {\n        \"format\": 2", "\"gpo\": {\n        \"format\": 1"},
            {"\"decision\": \"requested\", \"format\": 2", "\"decision\": \"requested\", \"format\": 1"}};
}

Harness::Harness() {
    addKernel5Rows();
    // These shared contexts outlive any one harness, so clearing them here keeps one test's torn
    // or online context from reaching the next.
    Jcb::jcb_online_transaction_context.clear();
    Jcb::jcb_recovery_context.clear();
    actAid = hex("A0000000651010");
    actRid = hex("A000000065");
    // The kernel reads the harness's clock member on each call, so a test can change the time
    // after construction.
    jcb.localClock = [this] { return clock; };
    attach(jcb, 5, [this](Tag* a) { jcb.state_started_jcb(a); });
}

Harness::~Harness() { detach(); }

Tag* Harness::act(const Objects& config, const Objects& terminal, Tag* fci) {
    // With no FCI given, a clone of the selected card's FCI is used; with no card either, fci
    // stays null.
    if (fci == nullptr && card) fci = Tag::Clone(fciOfSelectedCard());
    return makeAct(fci, config, terminal);
}

void Harness::pay(const Objects& config, const Objects& terminal) {
    start(act(config, terminal));
    run();
}

int Harness::payForTwoPresentments(const Edits& edits) {
    Edits card = edits;
    // The card's 9F50 entry gains 9F60 02, so the card asks for two presentments.
    card.push_back({"\"9F50\": \"00\"", "\"9F50\": \"00\", \"9F60\": \"02\""});
    useJcb(card);
    Objects terminal = purchase();
    setObject(terminal, 0x9F02, hex("000000020000"));
    pay(defaultConfig(), terminal);
    const int first = status();
    // Clearing commands, outs and trace leaves the second presentment's checks only its own
    // exchange.
    commands.clear();
    outs.clear();
    trace.clear();
    return first;
}

Tag* Harness::secondPresentment(const char* answerCode) {
    Objects terminal = purchase();
    setObject(terminal, 0x9F02, hex("000000020000"));
    setObject(terminal, 0x8A, hex(answerCode));
    Tag* a = act(defaultConfig(), terminal);
    a->Find(tagName(0xBF36))->Add(Tag::Create(tagName(0x91), hex("11223344556677883030")));
    return a;
}

void Harness::loseGenerateAc(Bytes& lost) {
    answer = [this, &lost](const Bytes& c) {
        CardAnswer a;
        // Byte 1 is the instruction, and 0xAE is GENERATE AC: the card's real answer goes into
        // lost while the kernel gets a level-1 error.
        if (c.size() > 1 && c[1] == 0xAE) {
            lost = card->apdu(c);
            a.l1Error = 1;
        }
        return a;
    };
}

void Harness::answerRecovery(const Bytes& lost) {
    answer = [this, &lost](const Bytes& c) {
        CardAnswer a;
        if (c.size() > 1 && c[1] == 0xDF) a.rapdu = lost;
        if (c.size() > 1 && c[1] == 0xA8) {
            a.rapdu = card->apdu(c);
            // The last two bytes are the status word; writing 6200 there keeps the card's data
            // intact.
            a.rapdu[a.rapdu.size() - 2] = 0x62;
            a.rapdu[a.rapdu.size() - 1] = 0x00;
        }
        return a;
    };
}

void Harness::script(const std::vector<std::pair<std::uint8_t, std::string>>& answers) {
    // The table is shared so copies of the lambda use one store. The multimap keeps equal keys in
    // the given order, so two 0xDA answers are given in turn.
    auto table = std::make_shared<std::multimap<std::uint8_t, std::string>>(answers.begin(), answers.end());
    answer = [table](const Bytes& c) {
        CardAnswer a;
        if (c.size() < 2) return a;
        auto it = table->lower_bound(c[1]);
        if (it == table->end() || it->first != c[1]) return a;
        if (it->second.empty()) a.l1Error = 1;
        else a.rapdu = hex(it->second.c_str());
        // Each scripted answer is used once; afterwards that instruction gets the default answer.
        table->erase(it);
        return a;
    };
}


int Harness::count(std::uint8_t ins) const {
    int n = 0;
    // Adds one for each command whose instruction byte matches.
    for (const auto& c : commands) n += c.size() > 1 && c[1] == ins;
    return n;
}

}  // namespace jcb_test
