// The Visa card's answers: GET PROCESSING OPTIONS of a qVSDC or MSD card
// (cryptogram, counter, fast DDA signature over the terminal's data) and the
// second tap's EXTERNAL AUTHENTICATE and issuer script commands.
#include "cardsim/emv_card.h"

#include "json_util.h"

namespace cardsim {

namespace {

// Big-endian two bytes, e.g. 0x6985 becomes 69 85; sw is used for status words.
Bytes be16(std::uint16_t v) { return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; }
Bytes sw(std::uint16_t word) { return be16(word); }

}  // namespace

Bytes EmvCard::visaGetProcessingOptions(EmvApplication& app) {
    const VisaBehaviour& visa = *app.visa;
    // State is per application, indexed by the selected one.
    auto& state = persistent_[static_cast<std::size_t>(selected_)];
    // A counter at FFFF refuses before incrementing, so the counter never wraps to zero.
    if (state.atc == 0xFFFF) return sw(0x6985);
    ++state.atc;

    const Bytes ttq = dolValue(app.pdol, pdolData_, 0x9F66);
    // Bit 0x80 of the second TTQ byte asks for online processing. A TTQ that is absent or shorter
    // than two bytes gives TC (0x40) unless the profile forces ARQC or AAC.
    const bool onlineWanted = ttq.size() >= 2 && (ttq[1] & 0x80) != 0;
    std::uint8_t cid = onlineWanted ? 0x80 : 0x40;
    if (visa.cryptogram == VisaBehaviour::Cryptogram::Arqc) cid = 0x80;
    if (visa.cryptogram == VisaBehaviour::Cryptogram::Aac) cid = 0x00;

    const Bytes atc = be16(state.atc);
    Bytes acInput = atc;
    append(acInput, pdolData_);
    // The cryptogram is the MAC over ATC || PDOL data, cut to 8 bytes, so it changes with each
    // counter value even for identical terminal data.
    Bytes ac = mac({'A', 'C'}, acInput);
    ac.resize(8);

    Bytes v = makeTlv(0x82, app.aip);
    if (!app.afl.empty()) append(v, makeTlv(0x94, app.afl));
    append(v, makeTlv(0x9F36, atc));
    append(v, makeTlv(0x9F26, ac));
    if (!visa.cidInIad) append(v, makeTlv(0x9F27, {cid}));
    for (std::uint32_t tag : visa.gpoTags) {
        auto it = app.data.find(tag);
        if (it == app.data.end()) continue;
        // Copied so that the profile keeps its stored value. The CID is shifted right by two after
        // clearing bits 0x30, so ARQC 0x80 sets 0x20 and TC 0x40 sets 0x10 in byte 5.
        Bytes value = it->second;
        // Byte 5 of the issuer application data then carries the cryptogram type.
        if (tag == 0x9F10 && visa.cidInIad && value.size() >= 5)
            value[4] = static_cast<std::uint8_t>((value[4] & 0xCF) | (cid >> 2));
        append(v, makeTlv(tag, value));
    }
    if (visa.sign && cid != 0x00 && app.iccKey) {
        // Fast DDA: the hash covers the unpredictable number, the amount, the
        // currency and the card authentication related data.
        Bytes hashed = dolValue(app.pdol, pdolData_, 0x9F37);
        append(hashed, dolValue(app.pdol, pdolData_, 0x9F02));
        append(hashed, dolValue(app.pdol, pdolData_, 0x5F2A));
        auto card = app.data.find(0x9F69);
        if (card != app.data.end()) append(hashed, card->second);
        // A second MAC over the same input serves as an 8-byte ICC dynamic number. It goes into
        // the signed data after its length byte, 9 bytes in all.
        Bytes idn = mac({'I', 'D', 'N'}, acInput);
        idn.resize(8);
        Bytes dynamic = {static_cast<std::uint8_t>(idn.size())};
        append(dynamic, idn);
        // An ARQC uses sdadFormatArqc when that is non-zero; every other case uses sdadFormat.
        const std::uint8_t format = cid == 0x80 && visa.sdadFormatArqc != 0 ? visa.sdadFormatArqc : visa.sdadFormat;
        const Bytes sdad = makeSignedDynamicData(*app.iccKey, dynamic, hashed, format);
        // Refused as a whole when the ICC modulus is too short for the signed block.
        if (sdad.empty()) return sw(0x6985);
        append(v, makeTlv(0x9F4B, sdad));
    }
    Bytes answer = makeTlv(0x77, v);
    append(answer, sw(0x9000));
    return answer;
}

Bytes EmvCard::visaIssuerCommand(const Command& c) {
    const VisaBehaviour& visa = *selected()->visa;
    // EXTERNAL AUTHENTICATE without data answers 6700, otherwise the profiled status word.
    if (c.ins == 0x82 && c.cla == 0x00) return sw(c.data.empty() ? 0x6700 : visa.externalAuthenticate);
    // Every other issuer command takes the next profiled answer in order, and 9000 once the list
    // runs out.
    const std::size_t n = scriptAnswers_++;
    return sw(n < visa.scriptAnswers.size() ? visa.scriptAnswers[n] : 0x9000);
}

namespace json {

std::shared_ptr<VisaBehaviour> visaFromJson(const rapidjson::Value& v, std::uint8_t arqcFormat) {
    auto visa = std::make_shared<VisaBehaviour>();
    const std::string cryptogram = string(v, "cryptogram", "requested");
    if (cryptogram == "requested") visa->cryptogram = VisaBehaviour::Cryptogram::AsRequested;
    else if (cryptogram == "arqc") visa->cryptogram = VisaBehaviour::Cryptogram::Arqc;
    else if (cryptogram == "aac") visa->cryptogram = VisaBehaviour::Cryptogram::Aac;
    else throw ProfileError("\"cryptogram\" is requested, arqc or aac");
    visa->cidInIad = boolean(v, "cid_in_iad", false);
    visa->sign = boolean(v, "sign", false);
    visa->sdadFormat = hex(v, "sdad_format", {0x05}, 1)[0];
    // When absent, the ARQC format defaults to the arqcFormat the caller passes, not to
    // sdad_format.
    visa->sdadFormatArqc = hex(v, "sdad_format_arqc", {arqcFormat}, 1)[0];
    if (const auto* tags = member(v, "gpo_tags")) {
        if (!tags->IsArray()) throw ProfileError("\"gpo_tags\" must be a list of tag names");
        for (const auto& t : tags->GetArray()) {
            // A non-string entry or a tag that tagFromHex turns into 0 is refused.
            const std::uint32_t tag = t.IsString() ? tagFromHex(t.GetString()) : 0;
            if (tag == 0) throw ProfileError("\"gpo_tags\" must be a list of tag names");
            visa->gpoTags.push_back(tag);
        }
    }
    const Bytes ea = hex(v, "external_authenticate", {0x90, 0x00}, 2);
    // The two hex bytes form a status word, e.g. "6300" becomes 0x6300.
    visa->externalAuthenticate = static_cast<std::uint16_t>(ea[0] << 8 | ea[1]);
    if (const auto* answers = member(v, "script_answers")) {
        if (!answers->IsArray()) throw ProfileError("\"script_answers\" must be a list of status words");
        for (const auto& a : answers->GetArray()) {
            const auto word = a.IsString() ? fromHex(a.GetString()) : std::nullopt;
            if (!word || word->size() != 2) throw ProfileError("\"script_answers\" must be a list of status words");
            visa->scriptAnswers.push_back(static_cast<std::uint16_t>((*word)[0] << 8 | (*word)[1]));
        }
    }
    return visa;
}

}  // namespace json

}  // namespace cardsim
