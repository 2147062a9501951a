// What a contact EMV card does beyond the contactless engine: the second
// GENERATE AC over the CDOL2 data, EXTERNAL AUTHENTICATE and the issuer's
// script commands, and the cryptogram information a contact profile adds.
#include "cardsim/emv_card.h"
#include "json_util.h"

namespace cardsim {

namespace {

constexpr std::uint16_t kOk = 0x9000, kConditions = 0x6985, kWrongLength = 0x6700, kWrongP1P2 = 0x6A86;

Bytes sw(std::uint16_t word) { return {static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)}; }

// Reads four hex digits as a status word, for example "6A82" as 0x6A82. Anything that does not
// decode to exactly two bytes throws ProfileError naming the field.
std::uint16_t statusWord(const std::string& text, const char* what) {
    const auto v = fromHex(text);
    if (!v || v->size() != 2) throw ProfileError(std::string(what) + " is a status word of 4 hex digits");
    return static_cast<std::uint16_t>(((*v)[0] << 8) | (*v)[1]);
}

}  // namespace

namespace json {

// Reads a profile's "contact" member. Every field falls back to a default when absent, and any
// invalid value throws ProfileError. The default ATR is 3B 02 14 50.
std::shared_ptr<const ContactBehaviour> contactBehaviourFromJson(const rapidjson::Value& v) {
    if (!v.IsObject()) throw ProfileError("\"contact\" must be an object");
    auto b = std::make_shared<ContactBehaviour>();
    const auto decision = string(v, "second_generate_ac", "requested");
    if (decision == "requested") b->secondDecision = AcDecision::AsRequested;
    else if (decision == "aac") b->secondDecision = AcDecision::Aac;
    else throw ProfileError("\"second_generate_ac\" is requested or aac");
    b->adviceOnDecline = boolean(v, "advice", false);
    b->signsAac = boolean(v, "signs_aac", false);
    // Limited to 0..7 so that it fits the three low CID bits contactCid ORs it into.
    b->reason = static_cast<std::uint8_t>(integer(v, "reason", 0, 0, 7));
    b->externalAuthenticate = statusWord(string(v, "external_authenticate", "9000"), "\"external_authenticate\"");
    if (const auto* answers = member(v, "script_answers")) {
        if (!answers->IsArray()) throw ProfileError("\"script_answers\" must be a list of status words");
        for (const auto& a : answers->GetArray()) {
            if (!a.IsString()) throw ProfileError("\"script_answers\" must be a list of status words");
            b->scriptAnswers.push_back(statusWord(a.GetString(), "a script answer"));
        }
    }
    b->blocked = boolean(v, "blocked", false);
    b->atr = hex(v, "atr", {0x3B, 0x02, 0x14, 0x50});
    if (b->atr.size() < 2 || b->atr.size() > 33) throw ProfileError("an ATR has 2 to 33 bytes");
    return b;
}

}  // namespace json

// Adjusts the CID a contact application answers with. An AAC (top two bits 00) gets the advice bit
// 08 when the profile asks for it, and every CID gets the reason bits. For example, CID 00 with
// advice and reason 2 becomes 0A. Applications without a contact profile pass the CID through
// unchanged.
std::uint8_t EmvCard::contactCid(const EmvApplication& app, std::uint8_t cid) const {
    if (!app.contact) return cid;
    if ((cid & 0xC0) == 0x00 && app.contact->adviceOnDecline) cid |= 0x08;
    return static_cast<std::uint8_t>(cid | app.contact->reason);
}

// Returning nullopt lets apdu go on to the shared handlers. Only an application with a contact
// profile takes these commands.
std::optional<Bytes> EmvCard::contactCommand(const Command& c) {
    auto* app = selected();
    if (app == nullptr || !app->contact) return std::nullopt;
    const ContactBehaviour& b = *app->contact;
    // Once a first GENERATE AC has been answered, any further GENERATE AC is handled as the second
    // one over CDOL2.
    if (c.cla == 0x80 && c.ins == 0xAE && generateAcCount_ > 0) return secondGenerateAc(c);
    if (c.cla == 0x00 && c.ins == 0x82) {
        // EXTERNAL AUTHENTICATE is accepted only after a GENERATE AC and with 8 to 16 bytes of
        // data. Its status word then comes from the profile.
        if (generateAcCount_ == 0) return sw(kConditions);
        if (c.data.size() < 8 || c.data.size() > 16) return sw(kWrongLength);
        return sw(b.externalAuthenticate);
    }
    // Issuer script commands come with secure messaging (CLA 84 or 04).
    if (c.cla == 0x84 || c.cla == 0x04) {
        // The counter advances on every script command, so the profile's answers are used in
        // order. Once the list runs out, each command answers 9000.
        const std::size_t n = scriptCommands_++;
        return sw(n < b.scriptAnswers.size() ? b.scriptAnswers[n] : kOk);
    }
    return std::nullopt;
}

Bytes EmvCard::secondGenerateAc(const Command& c) {
    auto* app = selected();
    const std::uint8_t asked = c.p1 & 0xC0;
    // A request for an ARQC (80) or the value C0 is refused at the second GENERATE AC.
    if (asked == 0xC0 || asked == 0x80) return sw(kWrongP1P2);  // a TC or an AAC at the second
    // A third GENERATE AC is refused: the count is 1 after the first and 2 after the second.
    if (generateAcCount_ > 1) return sw(kConditions);
    const auto cdol2 = app->data.find(0x8D);
    std::vector<DolEntry> dol;
    if (cdol2 == app->data.end() || !parseDol(cdol2->second, dol)) return sw(kConditions);
    if (c.data.size() != dolLength(dol)) return sw(kWrongLength);
    const Bytes unpredictable = dolValue(dol, c.data, 0x9F37);
    ++generateAcCount_;
    std::uint8_t cid = asked;
    // The profile's "aac" decision turns every second answer into an AAC. Otherwise the card gives
    // the type the terminal asked for.
    if (app->contact->secondDecision == AcDecision::Aac) cid = 0x00;
    // The CDA hash of the second answer covers the PDOL data and the CDOL1 data before this
    // command's CDOL2 data.
    Bytes hashedBefore = pdolData_;
    append(hashedBefore, cdol1Data_);
    return answerGenerateAc(*app, c, contactCid(*app, cid), unpredictable, hashedBefore);
}

}  // namespace cardsim
