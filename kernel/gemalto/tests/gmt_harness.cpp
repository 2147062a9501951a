/*
 * Supplies the data and wiring the kernel tests share. defaultConfig() and purchase() give fixed
 * configuration and transaction objects. The constructor routes the kernel's local clock to the
 * harness's `clock` field and attaches the kernel with state_started_gemalto as its start handler.
 * useGemalto() loads the card profile, act() assembles an activation from the card's FCI plus the
 * given objects, and pay() starts that activation and runs it until the kernel stops.
 */
#include "gmt_harness.h"

namespace gmt_test {

Objects defaultConfig() {
    return {
        {0xDF8110, hex("10")},         {0xDF8102, hex("1600004869")}, {0xDF810B, hex("31")},
        {0x5F2A, hex("0643")},         {0x9F1A, hex("0643")},         {0x9F09, hex("0001")},
        {0x9F35, hex("22")},           {0xDF8120, hex("0000000000")}, {0xDF8121, hex("0000000000")},
        {0xDF8122, hex("0000000000")}, {0xDF810D, hex("05")},         {0xDF810F, hex("9F3704")},
    };
}

Objects purchase() {
    return {{0x9F02, hex("000000000100")}, {0x9F03, hex("000000000000")}, {0x9C, hex("00")},
            {0x5F2A, hex("0643")},         {0x9A, hex("251214")},         {0x9F21, hex("081320")}};
}

Harness::Harness() {
    actAid = hex("A0000003411010");
    actRid = hex("A000000341");
    gmt.localClock = [this] { return clock; };
    attach(gmt, 0xFC, [this](Tag* a) { gmt.state_started_gemalto(a); });
}

Harness::~Harness() { detach(); }

void Harness::useGemalto(const Edits& edits, bool alterSignedRecord) {
    useCardEdited("gemalto_cda.json", edits, [alterSignedRecord](cardsim::EmvProfile& p) {
        // Flips the lowest bit of the last encoded byte of the first record of the first
        // application. at() throws if the profile has no application or no record.
        if (alterSignedRecord) p.applications.at(0).records.at(0).encoded.back() ^= 0x01;
    });
}

Tag* Harness::act(const Objects& config, const Objects& terminal, std::uint8_t indicators, Tag* fci) {
    // The card's FCI is cloned only when none is passed and a card is loaded.
    if (fci == nullptr && card) fci = Tag::Clone(fciOfSelectedCard());
    Tag* a = makeAct(fci, config, terminal);
    // Relies on makeAct() producing BF2E with FF0F inside it; neither Find result is checked
    // before use.
    Tag* ff0f = a->Find(tagName(0xBF2E))->Find(tagName(0xFF0F));
    // DF14 is five bytes: the indicators in the first, zeros after.
    ff0f->Add(Tag::Create(tagName(0xDF14), Bytes{indicators, 0, 0, 0, 0}));
    return a;
}

void Harness::pay(const Objects& config, const Objects& terminal, std::uint8_t indicators) {
    start(act(config, terminal, indicators));
    run();
}

}  // namespace gmt_test
