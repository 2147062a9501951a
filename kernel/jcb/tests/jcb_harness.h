// The kernel process stand-in around one Jcb object: the rows of kernel id
// 5, a reader configuration with every mode, CDA and the issuer update, a
// purchase as the terminal's data, the simulated JCB card of share/cardsim,
// and helpers that read the outcome. The kept contexts are emptied for each
// harness, so tests do not see each other's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernel_harness.h"
#include "kernel_jcb/jcb.h"

namespace jcb_test {

using kernel_test::Bytes;
using kernel_test::CardAnswer;
using kernel_test::Edits;
using kernel_test::hex;
using kernel_test::hexOf;
using kernel_test::Objects;
using kernel_test::setObject;
using kernel_test::tagName;

// EMV, mag-stripe and legacy modes, CDA, issuer update; an attended online
// terminal; floor limit 100.00, transaction limit 3000.00, CVM limit 500.00;
// signature, online PIN and on-device CVM supported.
Objects defaultConfig();
// A purchase of 1.00 on 2025-12-14.
Objects purchase();
// The edits that make the JCB card one of legacy mode: a PDOL without 9F52,
// format 1 answers.
Edits legacyCard();

class Harness : public kernel_test::KernelHarness {
public:
    Harness();
    ~Harness() override;

    // The JCB card of share/cardsim, its profile edited first, and its CA
    // key in the configuration.
    void useJcb(const Edits& edits = Edits()) { useCardEdited("jcb_cda.json", edits); }
    // The activation for the card in use (or the FCI given).
    Tag* act(const Objects& config, const Objects& terminal, Tag* fci = nullptr);
    // Starts the kernel on the card in use and runs it to its outcome.
    void pay(const Objects& config = defaultConfig(), const Objects& terminal = purchase());
    // The first presentment of an issuer update: the JCB card, edited, asks
    // for two presentments in its answer to an online request for 200.00.
    // Returns that outcome's status; the commands, outcomes and trace are
    // then cleared for the second presentment.
    int payForTwoPresentments(const Edits& edits = Edits());
    // The activation of the second presentment: 200.00 with the issuer's
    // answer code and its authentication data.
    Tag* secondPresentment(const char* answerCode = "3030");
    // Answers commands by instruction byte (R-APDUs in hex; "" for a lost
    // card); the card answers the others.
    void script(const std::vector<std::pair<std::uint8_t, std::string>>& answers);

    // The card is lost during GENERATE AC; the answer it would have given
    // is kept in `lost`, which must outlive the harness's card.
    void loseGenerateAc(Bytes& lost);
    // The next presentment of a torn transaction: ECHO gives `lost`, GET
    // PROCESSING OPTIONS is answered with 6200 as in a recovery.
    void answerRecovery(const Bytes& lost);

    Bytes ops() { return outValue(0xDF8129); }
    // Every DF8116 of the last outcome, in order.
    std::vector<Bytes> uis() { return outValues(0xDF8116); }
    int count(std::uint8_t ins) const;

    Jcb jcb;
};

}  // namespace jcb_test
