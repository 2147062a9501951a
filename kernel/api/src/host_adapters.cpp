// Terminal-table adapters: each turns a kernel request into a call of the
// host's callback and answers a fixed default when the callback is null.
#include <kernel_core/logging.h>

#include "kernel_api/kernel_api.h"
#include "kernel_api/reader.h"
#include "kernel_api/tlv_functions.h"

namespace KernelApi {

namespace {

// `message` forwards a bare UI request of 22 bytes unchanged, strips the 4-byte header from a
// 26-byte TLV form (26 - 4 = 22), and drops input of any other size.
constexpr std::size_t kUiRequestSize = 22;
constexpr std::size_t kUiRequestTlvSize = 26;

// SelectAidRecord layout.
constexpr std::size_t kSelectAidRecordSize = 917;
// The count at record[2] is capped at 11 because each length table holds 11 entries: AID lengths
// 3..13, AIDs 14 + 16*11 = 190, name A lengths 190..200, names A 201 + 32*11 = 553, code table
// 553, name B lengths 554..564, names B 565 + 352 = 917.
constexpr std::size_t kMaxCandidates = 11;
constexpr std::size_t kAidLengths = 3, kAids = 14, kNameALengths = 190, kNamesA = 201, kCodeTable = 553,
                      kNameBLengths = 554, kNamesB = 565;
constexpr std::size_t kAidSize = 16, kNameSize = 32;

// A null callback answers an empty byte string.
Bytes answerOrEmpty(Bytes (*callback)(const Bytes&), const Bytes& data) {
    return callback != nullptr ? callback(data) : Bytes();
}

std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Reads `n` bytes at `pos`; false when they run past the input.
bool take(const Bytes& in, std::size_t& pos, std::size_t n, Bytes& out) {
    // The remainder is compared with n rather than adding pos + n, so a huge n cannot wrap around.
    // For example, with 10 bytes, pos 9 and n 2, the check gives 2 > 1 and returns false.
    if (pos > in.size() || n > in.size() - pos) return false;
    out.assign(in.begin() + long(pos), in.begin() + long(pos + n));
    pos += n;
    return true;
}

void writePinAnswer(int rc, const Bytes& statusWord, Bytes& out) {
    // A success without a two-byte status word becomes result 2, so the answer is always three
    // bytes: either 00 plus SW1 SW2, or the result followed by 00 00.
    if (rc == 0 && statusWord.size() != 2) rc = 2;
    out.clear();
    out.push_back(std::uint8_t(rc));
    if (rc == 0) out.insert(out.end(), statusWord.begin(), statusWord.end());
    else out.insert(out.end(), {0x00, 0x00});
}

}  // namespace

Bytes message(const Bytes& data) {
    // Without a host callback nothing is shown, and the answer is empty in every case.
    if (_events.message == nullptr) return Bytes();
    if (data.size() == kUiRequestTlvSize) _events.message(Bytes(data.begin() + 4, data.end()));
    else if (data.size() == kUiRequestSize) _events.message(data);
    return Bytes();
}

Bytes advice(const Bytes& data) { return answerOrEmpty(_events.advice, data); }
Bytes referral(const Bytes& data) { return answerOrEmpty(_events.referral, data); }
Bytes reversal(const Bytes& data) { return answerOrEmpty(_events.reversal, data); }
Bytes batch(const Bytes& data) { return answerOrEmpty(_events.batch, data); }

Bytes onlineRequest(const Bytes& data) {
    // No host: authorisation response code "Z3" (unable to go online).
    if (_events.onlineRequest == nullptr) return Bytes{0x8A, 0x02, 0x5A, 0x33};
    return _events.onlineRequest(data);
}

Bytes dek(const Bytes& data) {
    // With no host the answer is an empty FF31 TLV.
    if (_events.dek == nullptr) return Bytes{0xFF, 0x31, 0x00};
    return _events.dek(data);
}

int getOnlinePinblock(const Bytes& data, Bytes& pinBlock, const Bytes& extraData) {
    // Result 2 when no host callback is installed; the extra data bytes are handed over as raw
    // characters.
    if (_events.getOnlinePinblock == nullptr) return 2;
    return _events.getOnlinePinblock(data, textOf(extraData), pinBlock);
}

Bytes getLanguage(const Bytes& data) {
    // The default "ru" becomes 'r' 'u' 00 00; a host answer of any length other than two is passed
    // on unpadded.
    const std::string text = _events.getLanguage != nullptr ? _events.getLanguage(textOf(data)) : std::string("ru");
    Bytes answer(text.begin(), text.end());
    // The entry point takes a language as four bytes, the last two zero.
    if (answer.size() == 2) answer.insert(answer.end(), {0x00, 0x00});
    return answer;
}

Bytes selectAid(const Bytes& record) {
    // With no callback or a short record, the answer is 00 00 00, meaning choice 0.
    if (_events.selectAid == nullptr || record.size() < kSelectAidRecordSize) return Bytes{0x00, 0x00, 0x00};
    const std::size_t n = std::min<std::size_t>(record[2], kMaxCandidates);
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < n; ++i) {
        std::string text;
        const std::size_t nameA = record[kNameALengths + i];
        if (nameA >= 1 && nameA <= kNameSize) {
            const Bytes name(record.begin() + long(kNamesA + kNameSize * i),
                             record.begin() + long(kNamesA + kNameSize * i + nameA));
            // Each candidate text reads code-table hex plus name A hex, then "=", name B raw, then
            // "=", then the AID in hex. A part whose length is 0 or exceeds its slot is left
            // empty, but its "=" still appears.
            text += hexToString(Bytes{record[kCodeTable]}) + hexToString(name);
        }
        text += "=";
        const std::size_t nameB = record[kNameBLengths + i];
        if (nameB >= 1 && nameB <= kNameSize)
            text.append(record.begin() + long(kNamesB + kNameSize * i),
                        record.begin() + long(kNamesB + kNameSize * i + nameB));
        text += "=";
        const std::size_t aid = record[kAidLengths + i];
        if (aid >= 1 && aid <= kAidSize)
            text += hexToString(Bytes(record.begin() + long(kAids + kAidSize * i),
                                      record.begin() + long(kAids + kAidSize * i + aid)));
        texts.push_back(text);
    }
    int choice = 0;
    // The callback is skipped when no candidates exist; only the low byte of its choice is
    // returned.
    if (!texts.empty()) choice = _events.selectAid(texts, record[1]);
    return Bytes{std::uint8_t(choice & 0xFF), 0x00, 0x00};
}

int ioctl(int type, const Bytes& in, Bytes& out) {
    // PIN verification types 6 and 7 are handled here and always return 0, with the three-byte
    // answer written to `out`.
    if (type == 6 || type == 7) {
        if (type == 6) lx2_debug_print_helper("verify pin plain");
        Bytes statusWord;
        int rc = 2;
        // Control byte and the 8 padded bytes, then (type 7) the challenge,
        // exponent and modulus, each after its length.
        std::size_t pos = 1;
        Bytes pinBytes;
        if (in.size() >= 9 && take(in, pos, 8, pinBytes)) {
            // The low nibble of the control byte goes to the host as the try-counter nibble.
            const int nibble = in[0] & 0x0F;
            const std::string pinText = textOf(pinBytes);
            if (type == 6) {
                if (_events.verifyOfflinePinPlain != nullptr)
                    rc = _events.verifyOfflinePinPlain(nibble, pinText, statusWord);
            } else {
                Bytes lengthByte, challenge, exponent, modulus, modulusLength;
                // The chain stops at the first read that runs past the input. The modulus length
                // is big-endian, so 01 00 gives 256 bytes.
                bool ok = take(in, pos, 1, lengthByte) && take(in, pos, lengthByte[0], challenge) &&
                          take(in, pos, 1, lengthByte) && take(in, pos, lengthByte[0], exponent) &&
                          take(in, pos, 2, modulusLength) &&
                          take(in, pos, std::size_t(modulusLength[0] << 8 | modulusLength[1]), modulus);
                if (ok && _events.verifyOfflinePinEncrypted != nullptr)
                    rc = _events.verifyOfflinePinEncrypted(nibble, pinText, challenge, exponent, modulus,
                                                           statusWord);
            }
        }
        // A short input or a missing host callback leaves result 2, so the answer is 02 00 00.
        writePinAnswer(rc, statusWord, out);
        if (type == 6) lx2_debug_print_helper("result = %s", hexToString(out));
        return 0;
    }
    // Other types go to the host's ioctl, or return -1 when none is installed.
    if (_events.ioctl == nullptr) return -1;
    return _events.ioctl(type, in, out);
}

// Outcome data is ignored.
void outcome(const Bytes&) {}

Bytes getRandom(int n) { return Reader::randomBytes(n); }

}  // namespace KernelApi
