/*
 * Implements the contact-kernel test harness around one Emv object. The constructor wires up four
 * things: the kernel's activation callback, its clock, a main process that answers the signals the
 * kernel posts, and an ioctl handler that records every call. Offline PIN ioctls go to offlinePin,
 * which takes pinEntries in order, builds an 8-byte PIN block, and sends VERIFY to the simulated
 * card, recording the command in commands. startWithCard loads the card profile, builds the
 * activation with the card's FCI and AID, and starts the kernel; contactProfile supplies profile
 * text with edits applied.
 */
#include "emv_harness.h"

#include <stdexcept>

#include "kernel_core/crypto.h"

namespace emv_test {

// Tag/value pairs that startWithCard uses whenever the caller passes no terminal data.
std::vector<std::pair<std::uint32_t, Bytes>> purchase() {
    return {{0x9F02, hex("000000001000")}, {0x9F03, hex("000000000000")}, {0x5F2A, hex("0978")},
            {0x9A, hex("251214")},         {0x9F21, hex("101500")},       {0x9C, hex("00")},
            {0x9F1A, hex("0643")}};
}

KernelHarness::KernelHarness() {
    actKernelId = 0xFE;
    // The callback handles activations for kernel id 0xFE. It copies the combination's 9F06 before
    // state_ct_started runs, so the kernel already finds it in the database.
    attach(emv, 0xFE, [this](Tag* act) {
        // The kernel process puts the combination's 9F06 into the database
        // before the contact kernel starts.
        if (combination != nullptr) {
            if (Tag* aid = combination->Find(tagName(0x9F06))) database.SetTag(Tag::Clone(aid, true));
        }
        emv.state_ct_started(act);
    });
    // The lambda reads the harness's clock member on each call, so a test can move time between
    // steps.
    emv.localClock = [this] { return clock; };
    // "none" yields an empty ACT; any other string is read as hex and parsed as a contact
    // authorization response.
    auto hostAct = [](const std::string& answer) {
        if (answer == "none") return Tag::Create(tagname::ACT, true);
        const Bytes a = hex(answer);
        return Tag::ParseAuthorizationResponseContact(a.data(), int(a.size()));
    };
    // Returning nullptr means the signal gets no answer from the main process.
    mainProcess = [this, hostAct](Tag* signal) -> Tag* {
        if (signal->TagOf(tagName(0xDF7D))) return Tag::Create(tagName(0xDF7E), language, true);
        if (signal->TagOf(tagName(0xDF67))) return Tag::Create(tagName(0xDF7C), onlinePin, true);
        if (signal->TagOf(tagName(0xFF68))) return hostAct(adviceAnswer);
        if (signal->TagOf(tagName(0xFF69))) return hostAct(referralAnswer);
        if (signal->TagOf(tagname::OUT)) {
            Tag* ops = signal->Find(tagName(0xDF8129));
            // An OUT whose first outcome byte has high nibble 3 (for example 0x30) is answered
            // with hostAnswer and never stored. Any other OUT (for example 0x10) overwrites
            // finalOut, so finalOut keeps the last one.
            if (ops != nullptr && !ops->value.empty() && (ops->value[0] >> 4) == 3) return hostAct(hostAnswer);
            finalOut = signal;
        }
        return nullptr;
    };
    // Every type is appended to ioctls before dispatch, including unknown types, which return -1.
    // Types 2 and 3 read back and replace log.
    ioctl = [this](int type, const ByteVector& in, ByteVector& out) {
        ioctls.push_back(type);
        switch (type) {
        case 1: out = hex("00000042"); return 0;
        case 4: out = Bytes(8, '1'); return 0;
        case 5: out = Bytes(15, 'M'); return 0;
        case 2: out = log; return 0;
        case 3: log = in; return 0;
        case 6:
        case 7: return offlinePin(type, in, out);
        default: return -1;
        }
    };
}

int KernelHarness::offlinePin(int type, const ByteVector& in, ByteVector& out) {
    // With no entries left, the answer is 02, the same as a "fail" entry.
    if (pinEntries.empty()) {
        out = {0x02};
        return 0;
    }
    const std::string entry = pinEntries.front();
    // This entry is not erased, so it stays at the front and answers every later PIN entry too.
    if (entry == "always wrong") {
        out = {0x00, 0x63, 0xC1};  // "VERIFY done: wrong PIN, one try left", never used up
        return 0;
    }
    pinEntries.erase(pinEntries.begin());
    if (entry == "bypass" || entry == "fail") {
        out = {std::uint8_t(entry == "bypass" ? 0x01 : 0x02)};
        return 0;
    }
    if (entry == "no status") {
        out = {0x00};  // "VERIFY done", without the card's status bytes
        return 0;
    }
    if (entry == "blocked") {
        out = {0x00, 0x69, 0x84};  // "VERIFY done": the card's PIN is blocked
        return 0;
    }
    // The block holds 0x20 plus the digit count, then digits packed two per byte, padded with F.
    // For example, "1234" gives 24 12 34 FF FF FF FF FF.
    Bytes block(8, 0xFF);
    block[0] = std::uint8_t(0x20 | entry.size());
    for (std::size_t i = 0; i < entry.size(); ++i) {
        const int d = entry[i] - '0';
        std::uint8_t& b = block[1 + i / 2];
        b = (i % 2 == 0) ? std::uint8_t((d << 4) | (b & 0x0F)) : std::uint8_t((b & 0xF0) | d);
    }
    Bytes verify;
    // Type 6 sends the clear block as VERIFY data; type 7 enciphers it first.
    if (type == 6) {
        verify = hex("0020008008");
        verify.insert(verify.end(), block.begin(), block.end());
    } else {
        // 9F17, language (8), 08, challenge (8), exponent, modulus: the block
        // 7F || PIN block || challenge || padding under the PIN key.
        std::size_t p = 10;
        // The challenge starts at offset 10 of the request. It is followed by a one-byte exponent
        // length and the exponent.
        const Bytes challenge(in.begin() + p, in.begin() + p + 8);
        p += 8;
        const Bytes exponent(in.begin() + p + 1, in.begin() + p + 1 + in[p]);
        p += 1 + in[p];
        // The modulus length is two bytes, big-endian; for example, 00 80 gives 128.
        const std::size_t m = (std::size_t(in[p]) << 8) | in[p + 1];
        const Bytes modulus(in.begin() + p + 2, in.begin() + p + 2 + std::ptrdiff_t(m));
        Bytes plain{0x7F};
        plain.insert(plain.end(), block.begin(), block.end());
        plain.insert(plain.end(), challenge.begin(), challenge.end());
        // For m = 128, this is 17 bytes of 7F, block and challenge, followed by 111 bytes of 0x55.
        plain.resize(m, 0x55);
        Bytes mod = modulus, exp = exponent, enciphered(m);
        Crypto::RSAPUB(mod.data(), unsigned(m), exp.data(), unsigned(exp.size()), plain.data(), enciphered.data());
        // Lc is the low byte of the modulus length, so it matches the size of the enciphered data.
        verify = hex("00200088");
        verify.push_back(std::uint8_t(m));
        verify.insert(verify.end(), enciphered.begin(), enciphered.end());
    }
    commands.push_back(verify);
    const Bytes answer = card->apdu(verify);
    // The PIN pad answer is 00 followed by the card's full response, including its status word.
    out = {0x00};
    out.insert(out.end(), answer.begin(), answer.end());
    return 0;
}

KernelHarness::~KernelHarness() { detach(); }

// Each pair replaces only its first occurrence, applied in order, so a later pair can match text
// an earlier one inserted. A pair not found throws invalid_argument.
std::string contactProfile(const std::vector<std::pair<std::string, std::string>>& changes) {
    std::string text = kernel_test::KernelHarness::cardsimFile("contact_emv.json");
    for (const auto& c : changes) {
        const std::size_t at = text.find(c.first);
        if (at == std::string::npos) throw std::invalid_argument("not in the profile: " + c.first);
        text.replace(at, c.first.size(), c.second);
    }
    return text;
}

void KernelHarness::startWithCard(const std::string& profileJson,
                                  const std::vector<std::pair<std::uint32_t, Bytes>>& kernelConfig,
                                  const std::vector<std::pair<std::uint32_t, Bytes>>& terminalData,
                                  const std::function<void(cardsim::EmvProfile&)>& tweak) {
    useCardJson(profileJson, tweak);
    // Uses the first application's AID; at() throws if the profile lists none.
    actAid = card->profile().applications.at(0).aid;
    installCardCaKey();
    Tag* act = makeAct(fciOfSelectedCard(), kernelConfig, terminalData.empty() ? purchase() : terminalData);
    // Relies on makeAct having put BF2E into the activation. The AID is added there as 9F06.
    act->Find(tagName(0xBF2E))->Add(Tag::Create(tagName(0x9F06), actAid, true));
    start(act);
}

// Counts recorded commands whose second byte (INS) equals ins; commands shorter than two bytes are
// skipped.
int KernelHarness::commandsWithIns(std::uint8_t ins) const {
    int n = 0;
    for (const Bytes& c : commands)
        if (c.size() > 1 && c[1] == ins) ++n;
    return n;
}

}  // namespace emv_test
