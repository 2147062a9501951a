/*
 * Simulates an EMV card built from a profile. apdu parses each command, lets the contact layer and
 * the Visa issuer handling take theirs first, then dispatches by instruction byte, with CLA 00 for
 * interindustry and 80 for proprietary commands. Session state (the selected application, GPO
 * done, PDOL and CDOL1 data, entropy, challenge, GENERATE AC count) lasts until reset, which every
 * SELECT calls. Per-application persistent state (ATC, PIN tries, last GENERATE AC answer)
 * outlives resets. Cryptograms and dynamic numbers are HMAC-SHA-256 values under the application's
 * card key, and signatures use its ICC RSA key.
 */
#include "cardsim/emv_card.h"

#include <algorithm>
#include <cstring>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "mastercard_checksum.h"

namespace cardsim {

namespace {
// These are the directory names a terminal selects: the contactless PPSE and the contact PSE.
const Bytes kPpseName = {'2', 'P', 'A', 'Y', '.', 'S', 'Y', 'S', '.', 'D', 'D', 'F', '0', '1'};
const Bytes kPseName = {'1', 'P', 'A', 'Y', '.', 'S', 'Y', 'S', '.', 'D', 'D', 'F', '0', '1'};

Bytes sw(std::uint16_t word) { return {static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)}; }
// Appends a status word, 9000 unless another is given.
Bytes withSw(Bytes data, std::uint16_t word = 0x9000) {
    append(data, sw(word));
    return data;
}
Bytes be16(std::uint16_t v) { return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; }

// The primitive data objects of a string of them, in order.
Bytes primitiveObjects(const Bytes& objects) {
    std::vector<Tlv> tlvs;
    Bytes out;
    // Data that do not parse as TLV are returned whole rather than filtered.
    if (!readTlvs(objects.data(), objects.size(), tlvs)) return objects;
    for (const Tlv& t : tlvs) {
        // Constructed objects are dropped together with their content. Each primitive top-level
        // object is kept with its header, for example a 9F10 object, while a BF0C template goes.
        if (t.constructed) continue;
        out.insert(out.end(), objects.begin() + std::ptrdiff_t(t.headerBegin),
                   objects.begin() + std::ptrdiff_t(t.valueBegin + t.valueLength));
    }
    return out;
}

constexpr std::uint16_t kOk = 0x9000, kWrongLength = 0x6700, kConditions = 0x6985, kNotFound = 0x6A82,
                        kRecordNotFound = 0x6A83, kWrongP1P2 = 0x6A86, kDataNotFound = 0x6A88, kBadIns = 0x6D00,
                        kBadCla = 0x6E00, kPinBlocked = 0x6983, kBadData = 0x6A80, kBlocked = 0x6283;
}  // namespace

// Creates one persistent record per application, in profile order, so persistent_ and
// profile_.applications share indices. ATC and PIN tries start from the profile's values.
EmvCard::EmvCard(EmvProfile profile) : profile_(std::move(profile)) {
    for (const auto& app : profile_.applications) {
        Persistent state;
        state.atc = app.atc;
        state.pinTries = app.pinTries;
        persistent_.push_back(std::move(state));
    }
}

// An index out of range gives 0.
std::uint16_t EmvCard::atc(std::size_t application) const {
    return application < persistent_.size() ? persistent_[application].atc : 0;
}

// Clears session state only. persistent_ and lastFound_ survive, so the ATC counts across taps and
// SELECT NEXT still knows where the previous SELECT stopped.
void EmvCard::reset() {
    selected_ = -1;
    pseSelected_ = false;
    gpoDone_ = false;
    pdolData_.clear();
    terminalEntropy_.clear();
    deviceEntropy_.clear();
    relayResistanceDone_ = false;
    challenge_.clear();
    generateAcCount_ = 0;
    cdol1Data_.clear();
    scriptCommands_ = 0;
    scriptAnswers_ = 0;
    performed_ = false;
}

EmvApplication* EmvCard::selected() {
    return selected_ >= 0 ? &profile_.applications[static_cast<std::size_t>(selected_)] : nullptr;
}

// Accepts 4 bytes (no data, no Le), 5 bytes (Le only), or a nonzero one-byte Lc followed by
// exactly Lc data bytes and at most one Le byte. For example, 00 A4 04 00 07, seven name bytes,
// then 00 is 13 bytes: 7 bytes of data, with hasLe set. The value of Le is not kept.
bool EmvCard::parse(const Bytes& raw, Command& c) {
    if (raw.size() < 4) return false;
    c.cla = raw[0];
    c.ins = raw[1];
    c.p1 = raw[2];
    c.p2 = raw[3];
    if (raw.size() == 4) return true;
    if (raw.size() == 5) {
        c.hasLe = true;
        return true;
    }
    const std::size_t lc = raw[4];
    if (lc == 0) return false;  // extended lengths are not supported
    if (raw.size() != 5 + lc && raw.size() != 6 + lc) return false;
    c.data.assign(raw.begin() + 5, raw.begin() + 5 + static_cast<std::ptrdiff_t>(lc));
    c.hasLe = raw.size() == 6 + lc;
    return true;
}

// Computes HMAC-SHA-256 of the label followed by the input, under the selected application's card
// key, or under 16 zero bytes when none is selected. It yields 32 bytes, or 32 zero bytes if HMAC
// fails. The labels (AC, IDN, R) keep the different uses apart.
Bytes EmvCard::mac(const Bytes& label, const Bytes& input) const {
    const auto* app = selected_ >= 0 ? &profile_.applications[static_cast<std::size_t>(selected_)] : nullptr;
    Bytes key = app != nullptr ? app->cardKey : Bytes(16, 0);
    Bytes msg = label;
    append(msg, input);
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), out.data(), &len) == nullptr)
        return Bytes(32, 0);
    out.resize(len);
    return out;
}

// On the fallback path the MAC gives at most 32 bytes; resize fills any longer request with zeros.
Bytes EmvCard::randomBytes(std::size_t n) {
    Bytes out(n);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
        // Never expected; fall back to the card key so the card still answers.
        Bytes seed = be16(static_cast<std::uint16_t>(++randomCounter_));
        out = mac({'R'}, seed);
        out.resize(n);
    }
    return out;
}

Bytes EmvCard::apdu(const Bytes& raw) {
    Command c;
    // A command that does not parse answers 6700 before any handler sees it.
    if (!parse(raw, c)) return sw(kWrongLength);
    // Contact handling runs first. A contact application's second GENERATE AC, EXTERNAL
    // AUTHENTICATE and script commands therefore never reach the switch below.
    if (auto contact = contactCommand(c)) return *contact;
    const bool inter = c.cla == 0x00, proprietary = c.cla == 0x80;
    // For a selected Visa application, EXTERNAL AUTHENTICATE and secure-messaging script commands
    // go to the Visa handling instead.
    if (selected() != nullptr && selected()->visa && (c.ins == 0x82 || c.cla == 0x84 || c.cla == 0x04))
        return visaIssuerCommand(c);
    // A known INS with the wrong class answers 6E00; an unknown INS answers 6D00.
    switch (c.ins) {
        case 0xA4: return inter ? selectFile(c) : sw(kBadCla);
        case 0xB2: return inter ? readRecord(c) : sw(kBadCla);
        case 0x88: return inter ? internalAuthenticate(c) : sw(kBadCla);
        case 0x84: return inter ? getChallenge(c) : sw(kBadCla);
        case 0x20: return inter ? verify(c) : sw(kBadCla);
        case 0xA8: return proprietary ? getProcessingOptions(c) : sw(kBadCla);
        case 0xAE: return proprietary ? generateAc(c) : sw(kBadCla);
        case 0xCA: return proprietary ? getData(c) : sw(kBadCla);
        case 0xDA: return proprietary ? putData(c) : sw(kBadCla);
        case 0x2A: return proprietary ? computeCryptographicChecksum(c) : sw(kBadCla);
        case 0xEA: return proprietary ? exchangeRelayResistanceData(c) : sw(kBadCla);
        case 0xD0: return proprietary ? recoverAc(c) : sw(kBadCla);
        case 0xA6: return proprietary ? performTransaction(c) : sw(kBadCla);
        case 0xAA: return proprietary ? completeTransaction(c) : sw(kBadCla);
        default: return sw(kBadIns);
    }
}

// Only select by name (P1 04) is accepted. Every accepted SELECT resets the session, even one that
// finds nothing.
Bytes EmvCard::selectFile(const Command& c) {
    if (c.p1 != 0x04) return sw(kWrongP1P2);
    // SELECT NEXT goes on after the application the last SELECT found.
    const bool next = (c.p2 & 0x03) == 0x02;
    // -1 starts the search at the first application.
    const int after = next ? lastFound_ : -1;
    reset();
    // For the PPSE, the FCI lists every application in a 61 entry under BF0C, with AID, label,
    // priority and kernel identifier when present. It selects no application.
    if (c.data == kPpseName) {
        Bytes directory;
        for (const auto& app : profile_.applications) {
            Bytes entry = makeTlv(0x4F, app.aid);
            if (!app.label.empty()) append(entry, makeTlv(0x50, Bytes(app.label.begin(), app.label.end())));
            if (app.priority != 0) append(entry, makeTlv(0x87, {static_cast<std::uint8_t>(app.priority)}));
            if (!app.kernelId.empty()) append(entry, makeTlv(0x9F2A, app.kernelId));
            append(directory, makeTlv(0x61, entry));
        }
        Bytes fci = makeTlv(0x84, kPpseName);
        append(fci, makeTlv(0xA5, makeTlv(0xBF0C, directory)));
        return withSw(makeTlv(0x6F, fci));
    }
    // The PSE exists only when the profile gives it an SFI. Selecting it sets pseSelected_, so
    // READ RECORD serves the directory.
    if (c.data == kPseName && profile_.pseSfi != 0) {
        pseSelected_ = true;
        Bytes prop = makeTlv(0x88, {static_cast<std::uint8_t>(profile_.pseSfi)});
        append(prop, makeTlv(0x5F2D, {'e', 'n'}));
        Bytes fci = makeTlv(0x84, kPseName);
        append(fci, makeTlv(0xA5, prop));
        return withSw(makeTlv(0x6F, fci));
    }
    // A name of at least 5 bytes that is a prefix of an AID selects that AID; for example, an
    // AID's first five bytes match it. SELECT NEXT resumes after the last match.
    for (std::size_t i = static_cast<std::size_t>(after + 1); i < profile_.applications.size(); ++i) {
        const auto& app = profile_.applications[i];
        if (c.data.size() < 5 || c.data.size() > app.aid.size() || !std::equal(c.data.begin(), c.data.end(), app.aid.begin()))
            continue;
        lastFound_ = static_cast<int>(i);
        // A blocked contact application is found and answered with 6283 but not selected, so later
        // commands see no application.
        const bool blocked = app.contact && app.contact->blocked;
        if (!blocked) selected_ = static_cast<int>(i);
        Bytes prop;
        if (!app.label.empty()) append(prop, makeTlv(0x50, Bytes(app.label.begin(), app.label.end())));
        if (app.priority != 0) append(prop, makeTlv(0x87, {static_cast<std::uint8_t>(app.priority)}));
        append(prop, app.fciProprietary);
        Bytes fci = makeTlv(0x84, app.aid);
        append(fci, makeTlv(0xA5, prop));
        return withSw(makeTlv(0x6F, fci), blocked ? kBlocked : kOk);
    }
    // A failed search resets the SELECT NEXT position.
    lastFound_ = -1;
    return sw(kNotFound);
}

// The payment system directory of a contact card: one record listing every
// application, then "record not found".
Bytes EmvCard::directoryRecord(const Command& c) {
    // Serves record 1 only, and only from the PSE's SFI with P2 low bits 100.
    if ((c.p2 & 0x07) != 0x04 || (c.p2 >> 3) != profile_.pseSfi) return sw(kNotFound);
    if (c.p1 != 1) return sw(kRecordNotFound);
    Bytes entries;
    for (const auto& app : profile_.applications) {
        Bytes entry = makeTlv(0x4F, app.aid);
        if (!app.label.empty()) append(entry, makeTlv(0x50, Bytes(app.label.begin(), app.label.end())));
        if (app.priority != 0) append(entry, makeTlv(0x87, {static_cast<std::uint8_t>(app.priority)}));
        append(entries, makeTlv(0x61, entry));
    }
    return withSw(makeTlv(0x70, entries));
}

Bytes EmvCard::getProcessingOptions(const Command& c) {
    auto* app = selected();
    // A second GET PROCESSING OPTIONS in the same session is refused.
    if (app == nullptr || gpoDone_) return sw(kConditions);
    std::vector<Tlv> tlvs;
    // The data must be exactly one 83 template. Its length must equal the PDOL total, so an empty
    // PDOL needs 83 00.
    if (!readTlvs(c.data.data(), c.data.size(), tlvs) || tlvs.size() != 1 || tlvs[0].tag != 0x83) return sw(kBadData);
    std::vector<DolEntry> pdol;
    if (!parseDol(app->pdol, pdol) || tlvs[0].valueLength != dolLength(pdol)) return sw(kWrongLength);
    // Takes the value of 83 through to the end of the command data; CDA later hashes it.
    pdolData_.assign(c.data.begin() + static_cast<std::ptrdiff_t>(tlvs[0].valueBegin), c.data.end());
    gpoDone_ = true;
    if (app->visa) return visaGetProcessingOptions(*app);
    // Format 1 answers tag 80 with the AIP followed directly by the AFL; otherwise the answer is
    // template 77 with separate 82 and 94 objects.
    if (app->gpoFormat == 1) {
        Bytes v = app->aip;
        append(v, app->afl);
        return withSw(makeTlv(0x80, v));
    }
    Bytes v = makeTlv(0x82, app->aip);
    if (!app->afl.empty()) append(v, makeTlv(0x94, app->afl));
    append(v, app->gpoExtra);
    return withSw(makeTlv(0x77, v));
}

Bytes EmvCard::readRecord(const Command& c) {
    if (pseSelected_) return directoryRecord(c);
    auto* app = selected();
    if (app == nullptr) return sw(kConditions);
    // P2's low bits must be 100 (read by record number), and record 0 is refused.
    if ((c.p2 & 0x07) != 0x04 || c.p1 == 0) return sw(kWrongP1P2);
    const int sfi = c.p2 >> 3;
    for (const auto& rec : app->records)
        if (rec.sfi == sfi && rec.number == c.p1) return withSw(rec.encoded);
    return sw(kRecordNotFound);
}

Bytes EmvCard::getData(const Command& c) {
    auto* app = selected();
    if (app == nullptr) return sw(kConditions);
    // P1 00 gives a one-byte tag; for example P1 9F, P2 36 gives 9F36.
    const std::uint32_t tag = c.p1 == 0 ? c.p2 : (std::uint32_t{c.p1} << 8 | c.p2);
    // Only tags the profile lists for GET DATA are answered.
    if (app->getData.count(tag) == 0) return sw(kDataNotFound);
    const auto& state = persistent_[static_cast<std::size_t>(selected_)];
    // The ATC and the PIN try counter come from persistent state, so they reflect earlier
    // transactions.
    if (tag == 0x9F36) return withSw(makeTlv(tag, be16(state.atc)));
    if (tag == 0x9F17) return withSw(makeTlv(tag, {static_cast<std::uint8_t>(state.pinTries)}));
    auto it = app->data.find(tag);
    if (it == app->data.end()) return sw(kDataNotFound);
    return withSw(makeTlv(tag, it->second));
}

// Only tags the profile lists as writable are accepted. The value replaces the profile's data
// object, and reset does not restore it.
Bytes EmvCard::putData(const Command& c) {
    auto* app = selected();
    if (app == nullptr) return sw(kConditions);
    const std::uint32_t tag = c.p1 == 0 ? c.p2 : (std::uint32_t{c.p1} << 8 | c.p2);
    if (app->putData.count(tag) == 0) return sw(kConditions);
    app->data[tag] = c.data;
    return sw(kOk);
}

Bytes EmvCard::generateAc(const Command& c) {
    auto* app = selected();
    if (app == nullptr || !gpoDone_) return sw(kConditions);
    const std::uint8_t asked = c.p1 & 0xC0;
    // C0 is refused; 00 (AAC), 40 (TC) and 80 (ARQC) go on.
    if (asked == 0xC0) return sw(kWrongP1P2);
    const auto cdol = app->data.find(0x8C);
    std::vector<DolEntry> dol;
    if (cdol == app->data.end() || !parseDol(cdol->second, dol)) return sw(kConditions);
    if (c.data.size() != dolLength(dol)) return sw(kWrongLength);
    const Bytes unpredictable = dolValue(dol, c.data, 0x9F37);
    std::uint8_t cid = asked;
    // The profile's decision overrides the request: "aac" always answers an AAC, and "arqc" turns
    // a requested TC (40) into an ARQC (80). Otherwise the requested type is answered.
    if (app->decision == AcDecision::Aac) cid = 0x00;
    else if (app->decision == AcDecision::Arqc && asked == 0x40) cid = 0x80;
    ++generateAcCount_;
    // The CDOL1 data are kept for the hash of a second GENERATE AC.
    cdol1Data_ = c.data;
    return answerGenerateAc(*app, c, contactCid(*app, cid), unpredictable, pdolData_);
}

// Serves both GENERATE ACs. The ATC is incremented first, and the AC is the first 8 bytes of the
// "AC" MAC over the new ATC and the command data. Format 1 answers tag 80 with CID, ATC, AC and
// IAD. Format 2 answers template 77 with either the AC in clear or a CDA signature. The answer is
// kept in persistent state for RECOVER AC.
Bytes EmvCard::answerGenerateAc(EmvApplication& app, const Command& c, std::uint8_t cid, const Bytes& unpredictable,
                                const Bytes& hashedBefore) {
    auto& state = persistent_[static_cast<std::size_t>(selected_)];
    // At FFFF the card refuses, so the ATC never wraps.
    if (state.atc == 0xFFFF) return sw(kConditions);
    ++state.atc;
    const Bytes atc = be16(state.atc);
    Bytes acInput = atc;
    append(acInput, c.data);
    Bytes ac = mac({'A', 'C'}, acInput);
    ac.resize(8);
    const auto iad = app.data.find(0x9F10);
    const Bytes iadValue = iad != app.data.end() ? iad->second : Bytes{};

    Bytes response;
    if (app.generateAcFormat == 1) {
        Bytes v = {cid};
        append(v, atc);
        append(v, ac);
        append(v, iadValue);
        response = withSw(makeTlv(0x80, v));
    } else {
        const bool aac = (cid & 0xC0) == 0x00;
        const bool signsAac = aac && app.contact && app.contact->signsAac;
        // CDA applies only when P1 bit 10 asks for it, the answer is not an AAC (unless the
        // contact profile signs AACs), there is an ICC key, and AIP byte 1 bit 1 announces CDA.
        const bool cda = (c.p1 & 0x10) != 0 && (!aac || signsAac) && app.iccKey && (app.aip[0] & 0x01) != 0;
        // The signature hashes the CDOL's unpredictable number, so without one there is nothing to
        // sign.
        if (cda && unpredictable.empty()) return sw(kConditions);
        Bytes hashed = makeTlv(0x9F27, {cid});
        append(hashed, makeTlv(0x9F36, atc));
        // A signed AAC still carries its cryptogram in clear.
        if (cda && aac) append(hashed, makeTlv(0x9F26, ac));
        Bytes tail;
        if (!iadValue.empty()) tail = makeTlv(0x9F10, iadValue);
        append(tail, app.generateAcExtra);
        Bytes v = hashed;
        if (cda) {
            // Transaction data hash: the data hashed before (PDOL data, and
            // the CDOL1 data at a second GENERATE AC), this command's data,
            // then the answer's own data objects other than the signature,
            // in answer order.
            Bytes txInput = hashedBefore;
            append(txInput, c.data);
            append(txInput, hashed);
            // A profile setting decides whether constructed objects in the tail join the hash.
            append(txInput, app.generateAcSignsConstructed ? tail : primitiveObjects(tail));
            Bytes idn = mac({'I', 'D', 'N'}, acInput);
            // Cuts the 32-byte MAC to the profile's length, or pads it with zeros beyond 32.
            idn.resize(app.dynamicNumberLength);
            Bytes dynamic = {static_cast<std::uint8_t>(idn.size())};
            append(dynamic, idn);
            // A non-negative signedCid makes the card sign a CID other than the one it answers
            // with.
            dynamic.push_back(app.signedCid >= 0 ? static_cast<std::uint8_t>(app.signedCid) : cid);
            append(dynamic, ac);
            append(dynamic, sha1(txInput));
            // dynamicDataShortBy trims bytes off the end of the signed data, never below empty.
            dynamic.resize(dynamic.size() - std::min(dynamic.size(), app.dynamicDataShortBy));
            // After EXCHANGE RELAY RESISTANCE DATA, the signed data also carry both entropies and
            // the timing values the card sent.
            if (relayResistanceDone_) {
                append(dynamic, terminalEntropy_);
                append(dynamic, deviceEntropy_);
                append(dynamic, app.rrMin);
                append(dynamic, app.rrMax);
                append(dynamic, app.rrTransmission);
            }
            const Bytes sdad = makeSignedDynamicData(*app.iccKey, dynamic, unpredictable);
            // Signing fails when the dynamic data do not fit the ICC modulus; the card then
            // answers 6985, with the ATC already incremented.
            if (sdad.empty()) return sw(kConditions);
            append(v, makeTlv(0x9F4B, sdad));
        } else {
            append(v, makeTlv(0x9F26, ac));
        }
        append(v, tail);
        response = withSw(makeTlv(0x77, v));
    }
    state.lastGenerateAc = response;
    return response;
}

// For DDA, signs a fresh random dynamic number of the profile's length, with the command data as
// the data hashed after it. Format 1 answers tag 80; otherwise the answer is template 77 with
// 9F4B.
Bytes EmvCard::internalAuthenticate(const Command& c) {
    auto* app = selected();
    if (app == nullptr || !app->iccKey) return sw(kConditions);
    if (c.data.empty()) return sw(kWrongLength);
    Bytes dynamic = {static_cast<std::uint8_t>(app->dynamicNumberLength)};
    append(dynamic, randomBytes(app->dynamicNumberLength));
    const Bytes sdad = makeSignedDynamicData(*app->iccKey, dynamic, c.data);
    if (sdad.empty()) return sw(kConditions);
    if (app->internalAuthenticateFormat == 1) return withSw(makeTlv(0x80, sdad));
    return withSw(makeTlv(0x77, makeTlv(0x9F4B, sdad)));
}

Bytes EmvCard::getChallenge(const Command& c) {
    if (c.p1 != 0 || c.p2 != 0) return sw(kWrongP1P2);
    // Each GET CHALLENGE replaces the previous challenge.
    challenge_ = randomBytes(8);
    return withSw(challenge_);
}

Bytes EmvCard::verify(const Command& c) {
    auto* app = selected();
    if (app == nullptr) return sw(kConditions);
    // P2 80 is the plaintext PIN and 88 the enciphered PIN; anything else is refused.
    if (c.p1 != 0x00 || (c.p2 != 0x80 && c.p2 != 0x88)) return sw(kWrongP1P2);
    if (app->pin.empty()) return sw(kConditions);
    // With no tries left the card refuses before it looks at the PIN.
    if (persistent_[static_cast<std::size_t>(selected_)].pinTries == 0) return sw(kPinBlocked);
    if (c.p2 == 0x80) return checkPin(c.data);
    // Enciphered PIN: 7F, the PIN block, the card's last challenge and
    // random padding, under the ICC public key.
    if (!app->iccKey) return sw(kConditions);
    const Bytes challenge = challenge_;
    // The challenge is cleared before any check, so every enciphered VERIFY, passed or failed,
    // needs a new GET CHALLENGE.
    challenge_.clear();
    if (challenge.empty()) return sw(kConditions);
    const Bytes plain = app->iccKey->privateOp(c.data);
    // The recovered block holds 7F at byte 0, the PIN block in bytes 1 to 8, and the challenge
    // from byte 9, so at least 17 bytes.
    if (plain.size() < 17 || plain[0] != 0x7F || !std::equal(challenge.begin(), challenge.end(), plain.begin() + 9))
        return sw(kBadData);
    return checkPin(Bytes(plain.begin() + 1, plain.begin() + 9));
}

// Reads a format 2 PIN block: the control nibble 2, the digit count, then 14 nibbles of digits
// followed by F fillers; for example, 24 12 34 FF FF FF FF FF is PIN 1234. A malformed block
// answers 6A80 without using a try. A right PIN restores the profile's try count.
Bytes EmvCard::checkPin(const Bytes& block) {
    auto* app = selected();
    auto& state = persistent_[static_cast<std::size_t>(selected_)];
    if (block.size() != 8 || (block[0] >> 4) != 0x2) return sw(kBadData);
    const std::size_t digits = block[0] & 0x0F;
    std::string entered;
    for (std::size_t i = 0; i < 14; ++i) {
        const std::uint8_t nibble = (i % 2 == 0 ? block[1 + i / 2] >> 4 : block[1 + i / 2] & 0x0F);
        if (i < digits) {
            if (nibble > 9) return sw(kBadData);
            entered.push_back(static_cast<char>('0' + nibble));
        } else if (nibble != 0x0F) {
            return sw(kBadData);
        }
    }
    if (entered == app->pin) {
        state.pinTries = app->pinTries;
        return sw(kOk);
    }
    // A wrong PIN costs a try, and the answer is 63Cx with x the tries left; for example, 63C2
    // with two left.
    --state.pinTries;
    return sw(static_cast<std::uint16_t>(0x63C0 | state.pinTries));
}

Bytes EmvCard::computeCryptographicChecksum(const Command& c) {
    auto* app = selected();
    if (app == nullptr || !gpoDone_) return sw(kConditions);
    // Only P1 8E, P2 80 is accepted.
    if (c.p1 != 0x8E || c.p2 != 0x80) return sw(kWrongP1P2);
    if (c.data.empty()) return sw(kWrongLength);
    auto& state = persistent_[static_cast<std::size_t>(selected_)];
    if (state.atc == 0xFFFF) return sw(kConditions);
    bool verified = state.holderVerified;
    // The next ATC is passed in, but it and the holder-verified flag are committed only when the
    // answer is not empty.
    const Bytes answer = mastercardChecksumAnswer(*app, c.data, static_cast<std::uint16_t>(state.atc + 1), verified,
                                                  [this](const Bytes& label, const Bytes& input) { return mac(label, input); });
    if (answer.empty()) return sw(kWrongLength);
    ++state.atc;
    state.holderVerified = verified;
    lastChecksumData_ = c.data;
    return withSw(answer);
}

Bytes EmvCard::exchangeRelayResistanceData(const Command& c) {
    auto* app = selected();
    if (app == nullptr || !gpoDone_) return sw(kConditions);
    if (c.data.size() != 4) return sw(kWrongLength);
    // Stores the terminal's 4-byte entropy and a fresh 4-byte device entropy; a later CDA
    // signature includes both.
    terminalEntropy_ = c.data;
    deviceEntropy_ = randomBytes(4);
    relayResistanceDone_ = true;
    Bytes v = deviceEntropy_;
    append(v, app->rrMin);
    append(v, app->rrMax);
    append(v, app->rrTransmission);
    // Answers tag 80 holding the device entropy, then the profile's minimum, maximum and
    // transmission time values.
    return withSw(makeTlv(0x80, v));
}

// Ignores the command data. The stored answer lives in persistent state, so it survives reset and
// includes its own status word.
Bytes EmvCard::recoverAc(const Command& c) {
    auto* app = selected();
    if (app == nullptr) return sw(kConditions);
    const auto& state = persistent_[static_cast<std::size_t>(selected_)];
    // The answer of the last GENERATE AC, as the torn transaction produced
    // it, so its signature still verifies with the torn record's data.
    if (state.lastGenerateAc.empty()) return sw(kConditions);
    return state.lastGenerateAc;
}

}  // namespace cardsim
