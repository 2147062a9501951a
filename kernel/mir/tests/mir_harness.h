// The kernel process stand-in of the kernels' tests around one Mir object,
// with the Mir application's identity, the kernel's clock held still and
// the shipped Mir configuration.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kernel_harness.h"
#include "kernel_mir/mir.h"

namespace mir_test {

using kernel_test::Bytes;
using kernel_test::CardAnswer;
using kernel_test::hex;
using kernel_test::hexOf;
using kernel_test::tagName;
typedef std::vector<std::pair<std::uint32_t, Bytes>> Objects;

class KernelHarness : public kernel_test::KernelHarness {
public:
    KernelHarness();
    ~KernelHarness() override;

    Mir mir;
};

// The Mir purchase combination of share/mps/emv_config.xml.
Objects shippedKernelConfig();
// A purchase of `amount` (12 BCD digits) on 14 December 2025.
Objects purchase(const char* amount = "000000000100");
// `objects` with these names replaced or added.
Objects with(Objects objects, const Objects& changes);
// `objects` without these names.
Objects without(Objects objects, std::initializer_list<std::uint32_t> names);

// Changes to a simulated card's profile, made before the card is built.
typedef std::function<void(cardsim::EmvProfile&)> Tweak;
cardsim::EmvApplication& app(cardsim::EmvProfile& p);
// The card with other values of some of its record data (the records are
// encoded again; the certificates are not: the signature over the static
// data then fails).
Tweak cardData(std::vector<std::pair<std::uint32_t, const char*>> changes);
// The card without some of its record data.
Tweak withoutCardData(std::vector<std::uint32_t> names);
Tweak both(Tweak a, Tweak b);

// The first command with this instruction byte gets this answer; every
// other command goes to the card.
std::function<CardAnswer(const Bytes&)> firstAnswer(std::uint8_t ins, CardAnswer answer);
CardAnswer rapdu(const char* text);
// Commands with this instruction byte are left unanswered.
std::function<bool(const Bytes&)> holdAt(std::uint8_t ins);

// The answers to these commands are lost, in order of use: each is given as
// the start of the command from its instruction byte on, in hex ("B2" any
// READ RECORD, "B20114" record 1 of SFI 2).
std::function<CardAnswer(const Bytes&)> lose(std::vector<std::string> lost);

// Whether a lost card is found again while it lives: Nothing leaves the
// system's own answer (never).
enum class Found { Nothing, No, Yes };
class Rediscovery {
public:
    explicit Rediscovery(Found found);
    ~Rediscovery();
    Rediscovery(const Rediscovery&) = delete;
    Rediscovery& operator=(const Rediscovery&) = delete;
};

// Runs one transaction of a simulated card to its end: its FCI, the CA key
// of its test PKI, the configuration and the terminal data.
void pay(KernelHarness& h, const Objects& config = shippedKernelConfig(), const Objects& terminal = purchase());

// Outcome status (DF8129 byte 1 high nibble), -1 without an outcome.
int status(KernelHarness& h);
// DF8116 bytes 1-2 of the last outcome.
Bytes uiMessage(KernelHarness& h);
// A data object of the last outcome's data record, empty when absent.
Bytes inRecord(KernelHarness& h, std::uint32_t name);
// Instruction bytes of the commands sent, in order.
std::string instructions(const KernelHarness& h);

}  // namespace mir_test
