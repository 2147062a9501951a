/*
 * Provides the UnionPay test harness: a fixed kernel configuration and purchase, a harness that
 * lends its clock to the kernel and routes the start of each transaction to the kernel's start
 * step, and helpers that build the activation and script the GET PROCESSING OPTIONS answer.
 */
#include "upay_harness.h"

namespace upay_test {

Objects defaultConfig() {
    return {{0x9F66, hex("36004000")},     {0x9F1A, hex("0643")},         {0x5F2A, hex("0643")},
            {0xDF8123, hex("000000010000")}, {0xDF8124, hex("000000300000")}, {0xDF8126, hex("000000050000")}};
}

Objects purchase() {
    return {{0x9F02, hex("000000000100")}, {0x9F03, hex("000000000000")}, {0x9C, hex("00")},
            {0x5F2A, hex("0643")},         {0x9A, hex("251214")},         {0x9F21, hex("081320")}};
}

Harness::Harness() {
    actAid = hex("A000000333010101");
    actRid = hex("A000000333");
    // The lambda reads the harness's clock field on every call, so a test can change clock after
    // construction and the kernel sees the new time.
    upay.localClock = [this] { return clock; };
    attach(upay, 7, [this](Tag* a) { upay.state_started_upay(a); });
}

Harness::~Harness() { detach(); }

Tag* Harness::act(const Objects& config, const Objects& terminal, const Bytes& indicators, Tag* fci) {
    // An explicit FCI wins; otherwise the card in use supplies a copy of its FCI, and with neither
    // the activation is built with no FCI.
    if (fci == nullptr && card) fci = Tag::Clone(fciOfSelectedCard());
    Tag* a = makeAct(fci, config, terminal);
    if (!indicators.empty()) {
        Tag* ff0f = a->Find(tagName(0xBF2E))->Find(tagName(0xFF0F));
        ff0f->Add(Tag::Create(tagName(0xDF14), indicators));
    }
    return a;
}

void Harness::pay(const Objects& config, const Objects& terminal, const Bytes& indicators) {
    start(act(config, terminal, indicators));
    run();
}

void Harness::answerGpo(const Bytes& rapdu) {
    answer = [rapdu](const Bytes& c) {
        CardAnswer a;
        // c[1] is the instruction byte; the size check keeps a one-byte command from being indexed
        // past its end, and any other command gets a default CardAnswer.
        if (c.size() > 1 && c[1] == 0xA8) a.rapdu = rapdu;
        return a;
    };
}


}  // namespace upay_test
