// Cardholder verification: the walk of the CVM List with its conditions, and
// the PIN methods. PIN entry and the VERIFY of an offline PIN are the host's
// (ioctl 6 and 7); the online PIN comes from the main process. No PIN, PIN
// block or card number reaches a debug line.
#include <algorithm>

#include "emv_internal.h"
#include "kernel_common/certificates.h"
#include "kernel_common/track2.h"
#include "kernel_core/apdu.h"

using namespace emv_detail;

namespace {

// Walks the card's 8E list, whose rules come in two-byte pairs after two four-byte amounts,
// starting at kFirstRule. It picks the first rule whose condition is met and that the terminal can
// perform, and records the outcome in 9F34, the TVR and the TSI. Methods that need the card or
// another party leave the walk in a waiting state, with the rule's offset saved in m_cvmRuleIndex.
// Their handlers either go on to terminal risk management or call ct_cardholder_verification
// again, and resumeCvm then carries on after the saved rule. perform_cvm writes the rule's code
// into 9F34 byte 1, and every later PIN step reads the method back from there.
constexpr std::size_t kFirstRule = 8;

// The method is the low six bits, so bits 0x40 and 0x80 are dropped: 0x42 gives 0x02. Bit 0x40 is
// tested on its own in walkCvmRules and resumeCvm.
std::uint8_t method(std::uint8_t code) { return code & 0x3F; }

// Method 3F is never recognised. Otherwise only the low five bits count, so bit 0x20 is ignored
// here: 0x21 reads as 01 and passes, while 0x06 or 0x26 fails.
bool recognised(std::uint8_t code) {
    if (method(code) == 0x3F) return false;
    const std::uint8_t low = code & 0x1F;
    return low <= 0x05 || low == 0x1E || low == 0x1F;
}

// Whether the terminal can perform the method; when it cannot, the TVR
// says why (an unrecognised method, or a PIN pad not present or not working).
bool performable(Emv& e, std::uint8_t code) {
    LX2_DEBUG("DBG-15\n");
    if (!recognised(code)) {
        LX2_DEBUG("DBG-25\n");
        tvr(e.database, 3, 0x40);  // unrecognised CVM
        return false;
    }
    // A supported method returns here without touching the TVR; the checks below only choose a TVR
    // reason for a method that is not supported.
    if (e.ct_IsCvmCodeSupported(code)) return true;
    LX2_DEBUG("DBG-16\n");
    LX2_DEBUG("DBG-21\n");
    const std::uint8_t m = method(code);
    if (m == 0x02) {
        LX2_DEBUG("DBG-22\n");
        tvr(e.database, 3, 0x10);  // PIN pad not present or not working
    } else if (m == 0x01 || m == 0x04 || m == 0x05) {
        LX2_DEBUG("DBG-23\n");
        // For methods 01, 04 and 05, the PIN pad bit is set only when 9F33 byte 2 has neither bit
        // 0x80 nor bit 0x10. Other recognised but unsupported methods, such as 03 or 1E, return
        // false with no TVR bit.
        if ((byteAt(e.database, 0x9F33, 1) & 0x90) == 0) {
            LX2_DEBUG("DBG-24\n");
            tvr(e.database, 3, 0x10);
        }
    }
    return false;
}

// 9F34 byte 3: the result of the method being performed.
void cvmResult(TagBase* db, std::uint8_t result) { putBits(db, 0x9F34, 2, result, 0xFF); }

// The language preference padded with 00 to 8 bytes, as the PIN pad shows it.
Bytes languagePadded(TagBase* db) {
    // A longer 5F2D is cut to 8 bytes and a shorter or empty one is filled with 00, so the PIN pad
    // input always has an 8-byte language field after the try counter.
    Bytes lang = valueOf(db, 0x5F2D);
    lang.resize(8, 0x00);
    return lang;
}

}  // namespace

void Emv::ct_cardholder_verification() {
    // A non-zero m_cvmRuleIndex means a PIN method paused the walk and its handler has since
    // reported failure, so the walk resumes after that rule instead of starting over. A paused
    // rule never has offset 0, because rules start at kFirstRule, 8.
    if (m_cvmRuleIndex != 0) {
        LX2_DEBUG("DBG-6\n");
        LX2_DEBUG("DBG-7\n");
        resumeCvm();
        return;
    }
    LX2_DEBUG("DBG-1\n");
    // When bit 0x10 of 82 byte 1 is clear, no verification is done: 9F34 becomes 3F 00 00, and
    // neither the TVR nor the TSI is changed before terminal risk management.
    if (!bitSet(database, 0x82, 0, 0x10)) {
        LX2_DEBUG("DBG-2\n");
        put(database, 0x9F34, {0x3F, 0x00, 0x00});
        ct_terminal_risk_management();
        return;
    }
    Tag* list = find(database, 0x8E);
    // A missing 8E, or one of exactly 8 bytes that holds the amounts and no rule, counts as
    // missing ICC data rather than an error, and the transaction goes on to terminal risk
    // management.
    if (list == nullptr || list->value.size() == kFirstRule) {
        LX2_DEBUG("DBG-3\n");
        put(database, 0x9F34, {0x3F, 0x00, 0x00});
        tvr(database, 1, 0x20);  // ICC data missing
        ct_terminal_risk_management();
        return;
    }
    // After the 8 amount bytes the rules are two bytes each, so the length must be even and at
    // least 8. An odd length such as 11, or a short one such as 6, ends the application. This
    // check also lets walkCvmRules read bytes 0 to 7 without a bound test.
    if (list->value.size() % 2 != 0 || list->value.size() < kFirstRule) {
        LX2_DEBUG("DBG-4\n");
        endApplication();
        return;
    }
    LX2_DEBUG("DBG-5\n");
    walkCvmRules(kFirstRule);
}

void Emv::walkCvmRules(std::size_t from) {
    // The list is read again on each call so that resumeCvm can re-enter with only an offset.
    // Bytes 0-3 give amount x and bytes 4-7 give amount y, both as binary values, for conditions
    // 06 to 09.
    const Bytes list = valueOf(database, 0x8E);
    const std::uint32_t x = binaryValue(Bytes(list.begin(), list.begin() + 4));
    const std::uint32_t y = binaryValue(Bytes(list.begin() + 4, list.begin() + 8));
    // The bound i + 1 < size keeps both bytes of a rule in range; a 12-byte list visits offsets 8
    // and 10 only.
    for (std::size_t i = from; i + 1 < list.size(); i += 2) {
        const std::uint8_t code = list[i], condition = list[i + 1];
        LX2_DEBUG("DBG-10 cnt = %d, sz = %d\n", int(i), int(list.size()));
        LX2_DEBUG("DBG-10.1 cvm coe = %02X, cvm condition = %02X\n", int(code), int(condition));
        bool met = false;
        // Condition 00 is always met, and condition 03 is met exactly when the method is
        // supported. Every other condition goes to ct_CvmConditionRulesSatisfied, which returns
        // false for any value it does not know, so such a rule is skipped.
        if (condition == 0x00) {
            LX2_DEBUG("DBG-11\n");
            met = true;
        } else if (condition == 0x03) {
            LX2_DEBUG("DBG-11.1 %02x\n", int(code));
            met = ct_IsCvmCodeSupported(code);
            if (met) LX2_DEBUG("DBG-12\n");
        } else {
            LX2_DEBUG("DBG-13\n");
            met = ct_CvmConditionRulesSatisfied(condition, x, y);
        }
        // An unmet condition moves on to the next rule whatever bit 0x40 says; only a rule that is
        // met can stop the walk.
        if (!met) {
            LX2_DEBUG("DBG-14\n");
            continue;
        }
        // A met condition 03 has found the method supported: it is performed
        // at once, method 00 too.
        const bool supportKnown = condition == 0x03;
        // Method 00 under any condition but 03 fails verification at once. 9F34 keeps the code and
        // condition with result 01, and m_cvmApplied stops cvmFailedWalk from overwriting them.
        if (!supportKnown && method(code) == 0x00) {
            put(database, 0x9F34, {code, condition, 0x01});
            m_cvmApplied = true;
            cvmFailedWalk();
            return;
        }
        // perform_cvm returns 0 when the method is done, 1 when it has sent a request and set a
        // waiting state, and 2 when it fails at once. For 1, the rule's offset is saved so that a
        // failing handler can resume the walk through ct_cardholder_verification.
        if (supportKnown || performable(*this, code)) {
            LX2_DEBUG("DBG-17\n");
            m_cvmApplied = true;
            const int r = perform_cvm(code, condition);
            if (r == 0) {
                LX2_DEBUG("DBG-20\n");
                tsi(database, 1, 0x40);
                ct_terminal_risk_management();
                return;
            }
            if (r == 1) {
                LX2_DEBUG("DBG-19\n");
                m_cvmRuleIndex = int(i);
                return;
            }
            LX2_DEBUG("DBG-18\n");
            // A failed method records only the method bits in 9F34, with result 01, and sets the
            // TVR failure bit. It then meets the bit 0x40 test just as a method that could not be
            // performed does.
            put(database, 0x9F34, {method(code), condition, 0x01});
            tvr(database, 3, 0x80);
        }
        // When bit 0x40 is clear the walk ends as failed; when it is set, the next rule is tried.
        // Example: with rules 41 00 then 1F 00, if 41 cannot be performed, its bit 0x40 lets 1F be
        // reached, and a supported 1F succeeds with result 02.
        if ((code & 0x40) == 0) {
            cvmFailedWalk();
            return;
        }
        LX2_DEBUG("DBG-26\n");
        LX2_DEBUG("DBG-27\n");
    }
    // Running past the last rule without a success is also a failure.
    cvmFailedWalk();
}

void Emv::cvmFailedWalk() {
    LX2_DEBUG("DBG-28\n");
    // 9F34 becomes 3F 00 01 only when no rule was applied; otherwise it keeps the record of the
    // last rule tried. As on success, the walk ends in terminal risk management with the TSI bit
    // set.
    if (!m_cvmApplied) put(database, 0x9F34, {0x3F, 0x00, 0x01});
    tvr(database, 3, 0x80);  // cardholder verification not successful
    tsi(database, 1, 0x40);
    ct_terminal_risk_management();
}

void Emv::resumeCvm() {
    const Bytes list = valueOf(database, 0x8E);
    // The index is cleared first, so that a later pause can store its own offset and a fresh call
    // to ct_cardholder_verification starts a new walk.
    const std::size_t i = std::size_t(m_cvmRuleIndex);
    m_cvmRuleIndex = 0;
    // Only a paused rule whose code has bit 0x40 set goes on, from the next pair at i + 2. For
    // example, a paused 44 at offset 8 resumes at 10, while a paused 04 fails the walk.
    if (i + 1 < list.size() && (list[i] & 0x40) != 0) {
        LX2_DEBUG("DBG-9\n");
        walkCvmRules(i + 2);
        return;
    }
    LX2_DEBUG("DBG-8\n");
    cvmFailedWalk();
}

bool Emv::ct_CvmConditionRulesSatisfied(std::uint8_t condition, std::uint32_t x, std::uint32_t y) {
    Tag* type = find(database, 0x9C);
    // 9C must be exactly one byte, or t is -1 and conditions 01, 02, 04 and 05 are never met. The
    // low nibble of the terminal type separates 1-3 (condition 04) from 4-6 (condition 01).
    const int t = (type != nullptr && type->value.size() == 1) ? type->value[0] : -1;
    const int terminal = byteAt(database, 0x9F35, 0) & 0x0F;
    // The amount conditions need 9F42 and 5F2A present and byte-equal, and 9F02 present; a
    // currency mismatch makes all four of them false.
    auto sameCurrency = [this] {
        Tag* app = find(database, 0x9F42);
        Tag* tx = find(database, 0x5F2A);
        return app != nullptr && tx != nullptr && present(database, 0x9F02) && app->value == tx->value;
    };
    const std::uint64_t amount = bcdValue(valueOf(database, 0x9F02));
    switch (condition) {
    case 0x01: return t == 0x01 && terminal >= 4 && terminal <= 6;
    case 0x02: return t == 0x00;
    case 0x04: return t == 0x01 && terminal >= 1 && terminal <= 3;
    case 0x05: return t == 0x09;
    // The comparisons are strict. With 9F02 00 00 00 00 50 00 (5000) and x 00 00 13 88 (5000),
    // neither 06 nor 07 is met; with x 00 00 27 10 (10000), 06 is met.
    case 0x06: return sameCurrency() && amount < x;
    case 0x07: return sameCurrency() && amount > x;
    case 0x08: return sameCurrency() && amount < y;
    case 0x09: return sameCurrency() && amount > y;
    default: return false;
    }
}

bool Emv::ct_IsCvmCodeSupported(std::uint8_t code) {
    // Method 3F is never supported and method 00 always is. Others are judged by 9F33 byte 2 on
    // their low five bits, so 03 needs both 0x80 and 0x20. With caps A0, methods 01, 03 and 1E are
    // supported, and 02, 04, 05 and 1F are not.
    const std::uint8_t caps = byteAt(database, 0x9F33, 1);
    if (method(code) == 0x3F) return false;
    if (method(code) == 0x00) return true;
    switch (code & 0x1F) {
    case 0x01: return (caps & 0x80) != 0;
    case 0x02: return (caps & 0x40) != 0;
    case 0x03: return (caps & 0xA0) == 0xA0;
    case 0x04: return (caps & 0x10) != 0;
    case 0x05: return (caps & 0x30) == 0x30;
    case 0x1E: return (caps & 0x20) != 0;
    case 0x1F: return (caps & 0x08) != 0;
    default: return false;
    }
}

int Emv::perform_cvm(std::uint8_t code, std::uint8_t condition) {
    // Result 00 is written before the method runs. The full code, bit 0x40 included, stays in 9F34
    // byte 1, where offlinePinEntry, state_ct_offline_pin and verifyAnswer read the method back.
    put(database, 0x9F34, {code, condition, 0x00});
    switch (method(code)) {
    case 0x01:
    case 0x03:
    case 0x04:
    case 0x05:
        // An earlier bypass, or the TVR bypass bit 0x08, fails every offline PIN method at once.
        // Otherwise GET DATA asks for 9F17, and state_ct_pin_try_counter handles the answer.
        if (m_pinBypassed || tvrSet(database, 3, 0x08)) return 2;
        setState(WAIT_PIN_TRY_COUNTER);
        sendCA(Apdu::MakeGetData(tn(0x9F17)));
        return 1;
    case 0x02: {
        if (m_pinBypassed || tvrSet(database, 3, 0x08)) return 2;
        // The PAN comes from 5A, or else from 57 through panFromTrack2Data, and is logged only
        // masked. The DF67 request carries it together with the DF8116 slot, and
        // state_ct_online_pin handles the DF7C answer.
        Tag* pan = find(database, 0x5A);
        if (pan == nullptr) {
            LX2_DEBUG("PAN is not found\n");
            pan = panFromTrack2Data(find(database, 0x57));
        }
        if (pan != nullptr) LX2_DEBUG("PAN: %s\n", lx2_mask_value(pan->GetName(), pan->value));
        Tag* request = Tag::Create(tn(0xDF67), true);
        request->Add(pan);
        request->Add(database->Get(kSlotDF8116));
        setState(WAIT_ONLINE_PIN);
        send(4, request);
        return 1;
    }
    case 0x1E:
        // Method 1E succeeds with result 00, which ct_create_emv_discretionary_data reads as a
        // signature to collect; 1F succeeds with result 02.
        cvmResult(database, 0x00);
        return 0;
    case 0x1F:
        cvmResult(database, 0x02);
        return 0;
    default:
        return 2;
    }
}

void Emv::state_ct_pin_try_counter(Tag* signal) {
    LX2_DEBUG("state_ct_pin_try_counter\n");
    if (stopped(signal)) return;
    // Only a card answer or a level-one response moves on; any other signal leaves the state as it
    // is.
    if (!signal->TagOf(tagname::RA) && !signal->TagOf(tagname::L1RSP)) return;
    const Bytes& r = signal->value;
    if (signal->TagOf(tagname::RA)) {
        LX2_DEBUG("RA\n");
        if (statusWord(r) == 0x9000) LX2_DEBUG("sw = 9000\n");
    }
    // An answer other than 9F17 01 xx 90 00: the counter is not known.
    if (signal->TagOf(tagname::L1RSP) || r.size() != 6 || r[0] != 0x9F || r[1] != 0x17 || r[2] != 0x01 ||
        statusWord(r) != 0x9000) {
        // An unknown counter is stored as FF, so the PIN pad input still has its one counter byte.
        put(database, 0x9F17, {0xFF});
        setState(WAIT_OFFLINE_PIN);
        do_external_offline_pin();
        return;
    }
    // A non-zero counter is kept and PIN entry starts; 00 means no tries are left and falls
    // through to the try-limit failure.
    if (r[3] != 0x00) {
        put(database, 0x9F17, {r[3]});
        setState(WAIT_OFFLINE_PIN);
        do_external_offline_pin();
        return;
    }
    // With no tries left, the method fails without PIN entry. The TVR try-limit bit, result 01 and
    // message D5 are set, and ct_cardholder_verification then resumes the walk after the saved
    // rule.
    LX2_DEBUG("PIN try count exceeded\n");
    tvr(database, 3, 0x20);  // PIN try limit exceeded
    cvmResult(database, 0x01);
    tsi(database, 1, 0x40);
    message(0xD5);
    LX2_DEBUG("CVM RESULT\n");
    ct_cardholder_verification();
}

void Emv::do_external_offline_pin() {
    // A non-null result is the card's answer to VERIFY, which the host produced during the call
    // and which is handled at once. A null result means the step is waiting for the card or has
    // already moved on.
    if (Tag* answer = offlinePinEntry()) state_ct_verify(answer);
}

Tag* Emv::offlinePinEntry() {
    // Enciphered methods 04 and 05 need the PIN key and a card challenge before the pad is asked,
    // so they go to GET CHALLENGE. Without a key, the method fails with result 01 and the walk
    // resumes.
    const std::uint8_t m = method(byteAt(database, 0x9F34, 0));
    LX2_DEBUG("CVM Code = %02X\n", int(m));
    if (m == 0x04 || m == 0x05) {
        if (RecoverPinKey()) {
            setState(WAIT_GET_CHALLENGE);
            sendCA(Apdu::MakeGetChallenge());
            return nullptr;
        }
        LX2_DEBUG("Fail to recover PIN key\n");
        cvmResult(database, 0x01);
        tsi(database, 1, 0x40);
        ct_cardholder_verification();
        return nullptr;
    }
    // ioctl 6 receives 9 bytes: the counter byte (FF when 9F17 is empty, and only its first byte
    // otherwise), then the 8-byte language field. A missing service or a non-zero return empties
    // the output, which counts as a pad failure.
    Bytes input = valueOf(database, 0x9F17);
    input.resize(1, 0xFF);
    const Bytes lang = languagePadded(database);
    input.insert(input.end(), lang.begin(), lang.end());
    Bytes output;
    const int rc = (services != nullptr && services->ioctl != nullptr) ? services->ioctl(6, input, output) : -1;
    if (rc != 0) output.clear();
    return offlinePinResult(output);
}

void Emv::pinPadFailed() {
    // Sets the TVR PIN pad bit and result 01, then resumes the walk. It is used when the pad
    // fails, returns a malformed PIN or never ends the entry.
    tvr(database, 3, 0x10);
    cvmResult(database, 0x01);
    tsi(database, 1, 0x40);
    ct_cardholder_verification();
}

Tag* Emv::offlinePinResult(const Bytes& output, bool showAnswer) {
    // The first output byte is the pad's code, and an empty output counts as 02. Code 00 carries
    // the card's VERIFY answer after it, so at least 3 bytes are needed to hold the two status
    // bytes.
    const std::uint8_t code = output.empty() ? 0x02 : output[0];
    if (showAnswer) {
        LX2_DEBUG("code = %d\n", int(code));
        // The PIN pad's code and the card's answer to VERIFY: no PIN data.
        LX2_DEBUG_HEX("resp = ", output.data(), unsigned(output.size()));
    }
    // A VERIFY answer without its status bytes is a PIN pad failure too.
    if (code == 0x02 || (code == 0x00 && output.size() < 3)) {
        LX2_DEBUG("Pinpad malfunction\n");
        pinPadFailed();
        return nullptr;
    }
    // A bypass sets the TVR bypass bit and m_pinBypassed, so every later PIN rule in the walk
    // fails at once in perform_cvm.
    if (code == 0x01) {
        LX2_DEBUG("Pin entry bypassed\n");
        tvr(database, 3, 0x08);
        cvmResult(database, 0x01);
        m_pinBypassed = true;
        tsi(database, 1, 0x40);
        ct_cardholder_verification();
        return nullptr;
    }
    // Code 00 becomes a card answer made of the bytes after the code; any other code becomes a
    // level-one response 03. The caller passes either one to state_ct_verify.
    setState(WAIT_VERIFY);
    if (code == 0x00) return Tag::Create(tagname::RA, Bytes(output.begin() + 1, output.end()), true);
    return Tag::CreateL1RSP(0x03);
}

void Emv::state_ct_get_challenge(Tag* signal) {
    LX2_DEBUG("state_ct_get_challenge\n");
    if (levelOneOrStop(signal) || !signal->TagOf(tagname::RA)) return;
    const Bytes& r = signal->value;
    // GET CHALLENGE must answer with exactly 8 challenge bytes and 90 00. Anything else fails the
    // method with result 01, with no TVR bit, and resumes the walk.
    if (statusWord(r) != 0x9000 || r.size() != 10) {
        cvmResult(database, 0x01);
        tsi(database, 1, 0x40);
        ct_cardholder_verification();
        return;
    }
    // The ioctl 7 input is: counter (1), language (8), 08 and the 8 challenge bytes, a one-byte
    // exponent length and the exponent, then a two-byte modulus length, high byte first, and the
    // modulus. A 3-byte exponent and a 128-byte modulus give 1+8+1+8+1+3+2+128 = 152 bytes.
    Bytes input = valueOf(database, 0x9F17);
    input.resize(1, 0xFF);
    const Bytes lang = languagePadded(database);
    input.insert(input.end(), lang.begin(), lang.end());
    input.push_back(0x08);
    input.insert(input.end(), r.begin(), r.begin() + 8);
    input.push_back(std::uint8_t(m_pinKeyExponent.size()));
    input.insert(input.end(), m_pinKeyExponent.begin(), m_pinKeyExponent.end());
    input.push_back(std::uint8_t(m_pinKeyModulus.size() >> 8));
    input.push_back(std::uint8_t(m_pinKeyModulus.size()));
    input.insert(input.end(), m_pinKeyModulus.begin(), m_pinKeyModulus.end());
    Bytes output;
    const int rc = (services != nullptr && services->ioctl != nullptr) ? services->ioctl(7, input, output) : -1;
    if (rc != 0) output.clear();
    if (Tag* answer = offlinePinResult(output, true)) state_ct_verify(answer);
}

void Emv::state_ct_verify(Tag* signal) {
    // A wrong PIN with tries left asks the PIN pad again, and the card's
    // answer it brings back comes here in turn: one entry after the other,
    // never a call deeper per entry.
    for (Tag* answer = signal; answer != nullptr;) answer = verifyAnswer(answer);
}

Tag* Emv::verifyAnswer(Tag* signal) {
    LX2_DEBUG("state_ct_verify\n");
    // Anything other than a card answer ends the loop in state_ct_verify with no further action
    // here.
    if (levelOneOrStop(signal) || !signal->TagOf(tagname::RA)) return nullptr;
    const std::uint16_t sw = statusWord(signal->value);
    const std::uint8_t m = method(byteAt(database, 0x9F34, 0));
    // A success goes straight to terminal risk management; the walk is not resumed.
    if (sw == 0x9000) {
        if (m == 0x03 || m == 0x05) {
            cvmResult(database, 0x00);  // a signature is still due
        } else {
            cvmResult(database, 0x02);
            message(0x0D);  // PIN OK
        }
        tsi(database, 1, 0x40);
        ct_terminal_risk_management();
        return nullptr;
    }
    // 63Cx with x from 1 to 15 is a wrong PIN with x tries left. 9F17 is stored as 0x80 | x (63C2
    // gives 82), and the pad is asked again, with its answer returned to the loop.
    if ((sw & 0xFFF0) == 0x63C0 && (sw & 0x000F) != 0) {
        message(0x0A);  // incorrect PIN
        put(database, 0x9F17, {std::uint8_t(0x80 | (sw & 0x0F))});
        setState(WAIT_OFFLINE_PIN);
        // 63Cx counts at most 15 tries left and each wrong PIN uses one: a
        // PIN pad and card that never end the entry do not hold the payment.
        if (++m_wrongPins > kMaxWrongPins) {
            LX2_DEBUG("PIN entry does not end: %d wrong PINs\n", m_wrongPins);
            pinPadFailed();
            return nullptr;
        }
        return offlinePinEntry();
    }
    // 63C0, 6983 and 6984 all end the method as try limit exceeded and resume the walk; any other
    // status word ends the application.
    if (sw == 0x63C0 || sw == 0x6983 || sw == 0x6984) {
        message(0x0A);
        tvr(database, 3, 0x20);  // PIN try limit exceeded
        cvmResult(database, 0x01);
        tsi(database, 1, 0x40);
        message(0xD5);
        ct_cardholder_verification();
        return nullptr;
    }
    endApplication();
    return nullptr;
}

void Emv::state_ct_online_pin(Tag* signal) {
    if (stopped(signal)) return;
    if (!signal->TagOf(tn(0xDF7C))) return;
    // An empty DF7C counts as code 02. Bypass sets TVR bits 0x80 and 0x08 together, and any code
    // other than 00 or 01 is a pad failure. In every case the next step is terminal risk
    // management, not the CVM walk.
    const std::uint8_t code = signal->value.empty() ? 0x02 : signal->value[0];
    if (code == 0x01) {
        LX2_DEBUG("Online PIN bypassed\n");
        tvr(database, 3, 0x88);
        cvmResult(database, 0x01);
        m_pinBypassed = true;
    } else if (code != 0x00) {
        LX2_DEBUG("Online PIN malfunction\n");
        tvr(database, 3, 0x10);
        cvmResult(database, 0x01);
    } else {
        LX2_DEBUG("code is %d\n", int(code));
        LX2_DEBUG("Onlne PIN entered\n");
        cvmResult(database, 0x00);
        tvr(database, 3, 0x04);  // online PIN entered
        // An entered PIN sets the high nibble of DF8129 byte 5 to 2 and keeps the bytes after the
        // code in D0, which the discretionary data record carries.
        putHighNibble(database, kSlotDF8129, 4, 0x2);
        put(database, 0xD0, Bytes(signal->value.begin() + 1, signal->value.end()));
    }
    tsi(database, 1, 0x40);
    ct_terminal_risk_management();
}

void Emv::state_ct_offline_pin(Tag* signal) {
    if (stopped(signal)) return;
    if (!signal->TagOf(tn(0xDF7C))) return;
    const Bytes& v = signal->value;
    const std::uint8_t code = v.empty() ? 0x02 : v[0];
    LX2_DEBUG("code = %d\n", int(code));
    // The digits in packed BCD, a final F nibble for an odd count: 4 to 12
    // digits make a PIN block; anything else is a PIN pad failure.
    std::vector<int> digits;
    for (std::size_t i = 1; i < v.size(); ++i) {
        digits.push_back(v[i] >> 4);
        digits.push_back(v[i] & 0x0F);
    }
    // Only one trailing F is dropped; an F anywhere else, or any nibble from A to E, makes
    // wellFormed false. Example: 00 12 34 5F gives the digits 1 2 3 4 5.
    if (!digits.empty() && digits.back() == 0x0F) digits.pop_back();
    const bool wellFormed = std::all_of(digits.begin(), digits.end(), [](int d) { return d <= 9; });
    // Bypass is checked before the digits, so a bypass code is accepted whatever follows it.
    if (code == 0x01) {
        tvr(database, 3, 0x08);
        cvmResult(database, 0x01);
        m_pinBypassed = true;
        tsi(database, 1, 0x40);
        ct_cardholder_verification();
        return;
    }
    if (code != 0x00 || !wellFormed || digits.size() < 4 || digits.size() > 12) {
        pinPadFailed();
        return;
    }
    LX2_DEBUG("Pin data: %d digits\n", int(digits.size()));
    // The block holds 2 and the digit count, then the digits, with F filling the rest of 8 bytes:
    // the digits 12345 give 25 12 34 5F FF FF FF FF. Twelve digits fill indexes 1 to 6, so the
    // last byte is always FF.
    m_pinBlock.assign(8, 0xFF);
    m_pinBlock[0] = std::uint8_t(0x20 | digits.size());
    for (std::size_t n = 0; n < digits.size(); ++n) {
        std::uint8_t& b = m_pinBlock[1 + n / 2];
        b = (n % 2 == 0) ? std::uint8_t((digits[n] << 4) | (b & 0x0F)) : std::uint8_t((b & 0xF0) | digits[n]);
    }
    const std::uint8_t m = method(byteAt(database, 0x9F34, 0));
    // Plain methods 01 and 03 send VERIFY at once with qualifier 80. Enciphered ones first recover
    // the PIN key and ask for a challenge, and fail with result 01 when no key can be had.
    if (m == 0x01 || m == 0x03) {
        LX2_DEBUG("PINBLOCK: %d bytes\n", int(m_pinBlock.size()));
        setState(WAIT_VERIFY);
        sendCA(Apdu::MakeVerify(0x80, m_pinBlock));
        return;
    }
    if (RecoverPinKey()) {
        setState(WAIT_GET_CHALLENGE);
        sendCA(Apdu::MakeGetChallenge());
        return;
    }
    cvmResult(database, 0x01);
    tsi(database, 1, 0x40);
    ct_cardholder_verification();
}

bool Emv::RecoverPinKey() {
    // The issuer key is required on both paths below, so without it, and with no way to retrieve
    // it, the function fails before trying either.
    if (lists[ISSUER_PK_EXPONENT].empty() && !RetrieveIssuerKey()) {
        LX2_DEBUG("Issuer kkey does not exists and cant be retrieved\n");
        return false;
    }
    // The certificate in 9F2D is used when both it and 9F2E are present, with 9F2F only if found,
    // and it needs the PAN in 5A with no fallback to track 2. Without 9F2D and 9F2E, the ICC key
    // itself is used.
    if (present(database, 0x9F2D) && present(database, 0x9F2E)) {
        Tag* pan = find(database, 0x5A);
        if (pan == nullptr) {
            LX2_DEBUG("PAN does not exists\n");
            return false;
        }
        kernel_common::IccCertificateData d;
        d.certificate = valueOf(database, 0x9F2D);
        if (Tag* remainder = find(database, 0x9F2F)) d.remainder = remainder->value;
        d.exponent = valueOf(database, 0x9F2E);
        d.pan = pan->value;
        kernel_common::Recovered key;
        const kernel_common::PublicKey issuer{lists[ISSUER_PK_MODULUS], lists[ISSUER_PK_EXPONENT]};
        const kernel_common::KeyResult r =
            kernel_common::recoverPinKey(issuer, d, recoveryRules(*this, Recovery::PinKey), key);
        // On failure neither m_pinKeyModulus nor m_pinKeyExponent is assigned.
        if (!r.ok()) return false;
        m_pinKeyModulus = key.key.modulus;
        m_pinKeyExponent = key.key.exponent;
        LX2_DEBUG("PIN key retrieved\n");
        return true;
    }
    LX2_DEBUG("PIN key does not exists. ICC = %d\n", int(!lists[ICC_PK_EXPONENT].empty()));
    if (lists[ICC_PK_EXPONENT].empty() && !RetrieveICCKey()) {
        LX2_DEBUG("ICC kkey does not exists and cant be retrieved\n");
        return false;
    }
    m_pinKeyModulus = lists[ICC_PK_MODULUS];
    m_pinKeyExponent = lists[ICC_PK_EXPONENT];
    return true;
}
