// The kernel process stand-in around one UnionPay object, with the shipped
// kind of kernel configuration and a purchase as the terminal's data, the
// simulated UnionPay cards of share/cardsim, and helpers that read the
// outcome.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernel_harness.h"
#include "kernel_unionpay/union_pay.h"

namespace upay_test {

using kernel_test::Bytes;
using kernel_test::CardAnswer;
using kernel_test::Edits;
using kernel_test::hex;
using kernel_test::hexOf;
using kernel_test::Objects;
using kernel_test::setObject;
using kernel_test::tagName;

// Terminal qualifiers of a reader with a contact chip, online PIN and
// signature; floor limit 100.00, transaction limit 3000.00, CVM limit 500.00.
Objects defaultConfig();
// A purchase of 1.00 on 2025-12-14.
Objects purchase();

class Harness : public kernel_test::KernelHarness {
public:
    Harness();
    ~Harness() override;

    // A UnionPay card of share/cardsim, its profile edited first, and its CA
    // key in the configuration.
    void useUnionPay(const std::string& profile = "unionpay_fdda.json", const Edits& edits = Edits()) {
        useCardEdited(profile, edits);
    }
    // The activation for the card in use (or the FCI given), with the entry
    // point's pre-processing result when given (DF14 of 5 bytes).
    Tag* act(const Objects& config, const Objects& terminal, const Bytes& indicators = Bytes(), Tag* fci = nullptr);
    // Starts the kernel on the card in use and runs it to its outcome.
    void pay(const Objects& config = defaultConfig(), const Objects& terminal = purchase(),
             const Bytes& indicators = Bytes());
    // Answers GET PROCESSING OPTIONS with these bytes; the card answers the rest.
    void answerGpo(const Bytes& rapdu);

    Bytes ops() { return outValue(0xDF8129); }
    // Every DF8116 of the last outcome, in order.
    std::vector<Bytes> uis() { return outValues(0xDF8116); }

    UnionPay upay;
};

}  // namespace upay_test
