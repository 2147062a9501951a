// The Mir card: the FCI's signed (BF61) and unsigned (BF62) templates, and
// PERFORM TRANSACTION / COMPLETE TRANSACTION, with which a protocol 2 card
// computes its cryptogram before the terminal reads its records. A card
// presented again after its answer was lost repeats that answer to the same
// command data, so the terminal can recover the transaction.
#include "cardsim/emv_card.h"

#include "json_util.h"

namespace cardsim {

namespace json {

void applyMirProfile(const rapidjson::Value& application, const rapidjson::Value& mir, EmvApplication& app) {
    if (!mir.IsObject()) throw ProfileError("\"mir\" must be an object");
    if (const auto* unsignedFci = member(mir, "unsigned_fci")) append(app.fciProprietary, makeTlv(0xBF62, objectTlvs(*unsignedFci, "unsigned_fci")));
    if (const auto* signedFci = member(mir, "signed_fci")) {
        app.signedFciData = objectTlvs(*signedFci, "signed_fci");
        append(app.fciProprietary, makeTlv(0xBF61, app.signedFciData));
    }
    app.dynamicNumberLength = static_cast<std::size_t>(integer(mir, "dynamic_number_length", int(app.dynamicNumberLength), 1, 8));
    if (const auto* pt = member(mir, "perform_transaction")) {
        auto& p = app.performTransaction;
        p.enabled = true;
        const auto* fci = member(application, "fci");
        p.dol = fci != nullptr ? hex(*fci, "DF6F", {}) : Bytes{};
        std::vector<DolEntry> dol;
        if (p.dol.empty() || !parseDol(p.dol, dol)) throw ProfileError("PERFORM TRANSACTION needs the DOL DF6F in the FCI");
        if (const auto* tags = member(*pt, "tags")) {
            if (!tags->IsArray()) throw ProfileError("\"tags\" must be a list of tag names");
            for (const auto& t : tags->GetArray()) {
                if (!t.IsString()) throw ProfileError("\"tags\" must be a list of tag names");
                p.tags.push_back(requiredTag(t.GetString()));
            }
        }
        p.cda = boolean(*pt, "cda", false);
        p.cryptogramLater = boolean(*pt, "cryptogram_later", false);
    }
}

}  // namespace json

namespace {

Bytes sw(std::uint16_t word) { return {static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)}; }
Bytes withSw(Bytes data) {
    append(data, sw(0x9000));
    return data;
}

constexpr std::uint16_t kWrongLength = 0x6700, kConditions = 0x6985, kBadIns = 0x6D00;

}  // namespace

Bytes EmvCard::performTransaction(const Command& c) {
    auto* app = selected();
    if (app == nullptr || !app->performTransaction.enabled) return sw(kBadIns);
    const auto& pt = app->performTransaction;
    std::vector<DolEntry> dol;
    parseDol(pt.dol, dol);
    if (c.data.size() != dolLength(dol)) return sw(kWrongLength);
    auto& state = persistent_[static_cast<std::size_t>(selected_)];
    performed_ = true;
    // The same command again, after a card presented again: the same answer.
    if (!state.lastPerformAnswer.empty() && state.lastPerformData == c.data) return state.lastPerformAnswer;
    if (state.atc == 0xFFFF) return sw(kConditions);
    ++state.atc;

    std::uint8_t cid = 0x40;
    if (app->decision == AcDecision::Aac) cid = 0x00;
    else if (app->decision == AcDecision::Arqc) cid = 0x80;
    const Bytes atc = {static_cast<std::uint8_t>(state.atc >> 8), static_cast<std::uint8_t>(state.atc)};
    Bytes acInput = atc;
    append(acInput, c.data);
    Bytes ac = mac({'A', 'C'}, acInput);
    ac.resize(8);
    const Bytes unpredictable = dolValue(dol, c.data, 0x9F37);

    // A combined signature over the command data and the answer's own data
    // objects, in answer order, the signature itself left out.
    auto signedAnswer = [&](const Bytes& objects) -> Bytes {
        Bytes txInput = c.data;
        append(txInput, objects);
        Bytes idn = mac({'I', 'D', 'N'}, acInput);
        idn.resize(app->dynamicNumberLength);
        Bytes dynamic = {static_cast<std::uint8_t>(idn.size())};
        append(dynamic, idn);
        dynamic.push_back(cid);
        append(dynamic, ac);
        append(dynamic, sha1(txInput));
        return makeSignedDynamicData(*app->iccKey, dynamic, unpredictable);
    };
    const bool cda = pt.cda && cid != 0x00 && app->iccKey && !unpredictable.empty();

    Bytes objects = makeTlv(0x9F27, {cid});
    append(objects, makeTlv(0x9F36, atc));
    if (!pt.cryptogramLater) append(objects, makeTlv(0x9F26, ac));
    const auto iad = app->data.find(0x9F10);
    if (iad != app->data.end()) append(objects, makeTlv(0x9F10, iad->second));
    for (std::uint32_t tag : pt.tags) {
        if (tag == 0x82) append(objects, makeTlv(tag, app->aip));
        else if (tag == 0x94) append(objects, makeTlv(tag, app->afl));
        else if (app->data.count(tag) != 0) append(objects, makeTlv(tag, app->data.at(tag)));
    }
    Bytes answer = objects;
    if (cda && !pt.cryptogramLater) {
        const Bytes sdad = signedAnswer(objects);
        if (sdad.empty()) return sw(kConditions);
        append(answer, makeTlv(0x9F4B, sdad));
    }
    state.lastCompleteAnswer.clear();
    if (pt.cryptogramLater) {
        Bytes later = makeTlv(0x9F26, ac);
        Bytes complete = later;
        if (cda) {
            const Bytes sdad = signedAnswer(later);
            if (sdad.empty()) return sw(kConditions);
            append(complete, makeTlv(0x9F4B, sdad));
        }
        state.lastCompleteAnswer = withSw(makeTlv(0x77, complete));
    }
    state.lastPerformData = c.data;
    state.lastPerformAnswer = withSw(makeTlv(0x77, answer));
    return state.lastPerformAnswer;
}

Bytes EmvCard::completeTransaction(const Command& c) {
    auto* app = selected();
    if (app == nullptr || !app->performTransaction.enabled) return sw(kBadIns);
    const auto& state = persistent_[static_cast<std::size_t>(selected_)];
    if (state.lastCompleteAnswer.empty()) return sw(kConditions);
    // Without data it completes this session's transaction; with the
    // PERFORM TRANSACTION data again, a transaction whose answer was lost.
    if (c.data.empty() ? !performed_ : c.data != state.lastPerformData) return sw(kConditions);
    return state.lastCompleteAnswer;
}

}  // namespace cardsim
