// The kernel process stand-in of the contact kernel's tests around one Emv
// object: activations for kernel id 254, a main process that answers the
// language request, and helpers that read the outcome.
#pragma once

#include <string>

#include "kernel_common/database.h"
#include "kernel_contact/emv.h"
#include "kernel_harness.h"

namespace emv_test {

using kernel_test::Bytes;
using kernel_test::CardAnswer;
using kernel_test::hex;
using kernel_test::hexOf;
using kernel_test::tagName;

class KernelHarness : public kernel_test::KernelHarness {
public:
    KernelHarness();
    // The host's offline PIN: the PIN entered, VERIFY sent to the card.
    int offlinePin(int type, const ByteVector& in, ByteVector& out);
    ~KernelHarness() override;

    // Loads a contact card profile (its JSON text), installs its CA key and builds the
    // activation with the card's FCI, this configuration and these
    // transaction data (the usual ones when empty), then starts the kernel.
    void startWithCard(const std::string& profileJson,
                       const std::vector<std::pair<std::uint32_t, Bytes>>& kernelConfig = {},
                       const std::vector<std::pair<std::uint32_t, Bytes>>& terminalData = {},
                       const std::function<void(cardsim::EmvProfile&)>& tweak = {});

    // Outcome parameter set, user interface request data and error
    // indication of the last outcome (DF8129, DF8116, FF8106/DF8115).
    Bytes outcomeParameters() { return outValue(0xDF8129); }
    Bytes uiRequest() { return outValue(0xDF8116); }
    Bytes errorIndication() { return outDiscretionary(0xDF8115); }
    // TVR and TSI as the database holds them.
    Bytes tvr() { return dbValue(0x95); }
    Bytes tsi() { return dbValue(0x9B); }
    // The commands sent, by INS.
    int commandsWithIns(std::uint8_t ins) const;

    // What the main process answers to the language request (DF7E).
    Bytes language{'e', 'n'};
    // The host's answers (BER-TLV: 8A, 91, 71, 72) to an online request, an
    // advice and a referral; "none" sends an activation without them.
    std::string hostAnswer = "8A023030";
    std::string adviceAnswer = "8A023030";
    std::string referralAnswer = "8A023030";
    // The online PIN answer (DF7C): 00 and the PIN block, 01 bypassed, 02 failed.
    Bytes onlinePin = hex("00 241234FFFFFFFFFF");
    // What the cardholder does at each offline PIN entry, in order: digits,
    // "bypass" or "fail"; the host then sends VERIFY to the card itself.
    // "always wrong" is a PIN pad that answers every entry with 63 C1,
    // "blocked" one whose VERIFY the card answers 69 84.
    std::vector<std::string> pinEntries{"1234"};
    // The transaction log the host keeps (ioctl 2 and 3).
    Bytes log;
    // ioctl types called, in order.
    std::vector<int> ioctls;
    // The outcome the main process ends with (the last OUT not asking the host).
    Tag* finalOut = nullptr;

    Emv emv;
};

// The text of the contact card profile, with each (from, to) replaced once.
std::string contactProfile(const std::vector<std::pair<std::string, std::string>>& changes = {});

// The transaction data of a purchase of 10.00 (978) on 14 Dec 2025.
std::vector<std::pair<std::uint32_t, Bytes>> purchase();

}  // namespace emv_test
