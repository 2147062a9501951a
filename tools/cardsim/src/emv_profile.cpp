/*
 * Builds an in-memory EMV card profile from a JSON document, checking each field as it goes and
 * throwing ProfileError on the first bad value. profileFromJson reads the card-level fields, then
 * turns each entry of "applications" into an EmvApplication. Each application's tag data, GPO
 * answer and records are parsed and checked first. If a "pki" block is present, certificates are
 * generated from PEM key files loaded through one KeyCache shared by all applications. Records are
 * then encoded last, so that values added by the PKI step can fill them.
 */
#include "cardsim/emv_profile.h"

#include <fstream>
#include <sstream>

#include "json_util.h"

namespace cardsim {

// The returned reader loads a whole file as raw bytes and yields nullopt when the file cannot be
// opened, which KeyCache turns into a ProfileError.
FileSource diskFiles() {
    return [](const std::string& path) -> std::optional<std::string> {
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::nullopt;
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    };
}

namespace json {
namespace {

constexpr std::uint32_t kIssuerCert = 0x90, kIssuerRemainder = 0x92, kIssuerExponent = 0x9F32;
constexpr std::uint32_t kCaIndex = 0x8F, kIccCert = 0x9F46, kIccExponent = 0x9F47, kIccRemainder = 0x9F48;
constexpr std::uint32_t kSignedStatic = 0x93, kSdaTagList = 0x9F4A, kPan = 0x5A;

// Tags whose values depend on the static data, so they may not stand in a
// record that is itself authenticated.
bool dependsOnStaticData(std::uint32_t tag) {
    return tag == kIccCert || tag == kIccExponent || tag == kIccRemainder || tag == kSignedStatic;
}

}  // namespace

// tagFromHex returning 0 is treated as failure, so a name that parses to tag 0 is rejected too.
std::uint32_t requiredTag(const std::string& name) {
    const auto tag = tagFromHex(name);
    if (tag == 0) throw ProfileError("\"" + name + "\" is not a tag name");
    return tag;
}

// Concatenates one TLV per member in the object's own member order; for example {"9F12": "4142"}
// yields 9F 12 02 41 42.
Bytes objectTlvs(const rapidjson::Value& obj, const char* what) {
    if (!obj.IsObject()) throw ProfileError(std::string("\"") + what + "\" must be an object of tag: value");
    Bytes out;
    for (auto it = obj.MemberBegin(); it != obj.MemberEnd(); ++it) {
        const std::string name(it->name.GetString(), it->name.GetStringLength());
        if (!it->value.IsString()) throw ProfileError("value of " + name + " must be a hex string");
        auto value = fromHex(std::string(it->value.GetString(), it->value.GetStringLength()));
        if (!value) throw ProfileError("value of " + name + " is not hexadecimal");
        append(out, makeTlv(requiredTag(name), *value));
    }
    return out;
}

namespace {

// A missing member yields an empty set; because the result is a std::set, repeated names collapse
// into one entry.
std::set<std::uint32_t> tagSet(const rapidjson::Value& app, const char* name) {
    std::set<std::uint32_t> out;
    const auto* v = member(app, name);
    if (v == nullptr) return out;
    if (!v->IsArray()) throw ProfileError(std::string("\"") + name + "\" must be a list of tag names");
    for (const auto& t : v->GetArray()) {
        if (!t.IsString()) throw ProfileError(std::string("\"") + name + "\" must be a list of tag names");
        out.insert(requiredTag(t.GetString()));
    }
    return out;
}

// Parses each key file at most once per profile load, keyed by the path exactly as written in the
// JSON, so two spellings of the same file are read twice.
class KeyCache {
public:
    KeyCache(std::string baseDir, const FileSource& files) : baseDir_(std::move(baseDir)), files_(files) {}
    std::shared_ptr<const RsaKey> get(const std::string& path) {
        auto it = keys_.find(path);
        if (it != keys_.end()) return it->second;
        // Paths are resolved against the profile's base directory; an empty FileSource is treated
        // like an unreadable file.
        const auto text = files_ ? files_(joinPath(baseDir_, path)) : std::nullopt;
        if (!text) throw ProfileError("cannot read key file " + path);
        try {
            // Only a successful parse is cached, so a bad key file fails again on every reference
            // instead of being remembered.
            auto key = std::make_shared<const RsaKey>(RsaKey::fromPem(*text));
            keys_[path] = key;
            return key;
        } catch (const std::runtime_error& e) {
            throw ProfileError(path + ": " + e.what());
        }
    }

private:
    std::string baseDir_;
    // Holds a reference, so the FileSource must outlive the cache; profileFromJson keeps both
    // within one call.
    const FileSource& files_;
    std::map<std::string, std::shared_ptr<const RsaKey>> keys_;
};

// Returns false and leaves rec.encoded untouched when any listed tag has no value yet; this lets
// callers try encoding before certificates exist and retry later.
bool encodeRecord(EmvRecord& rec, const std::map<std::uint32_t, Bytes>& data) {
    Bytes value;
    for (auto tag : rec.tags) {
        auto it = data.find(tag);
        if (it == data.end()) return false;
        append(value, makeTlv(tag, it->second));
    }
    // The 254-byte limit applies to the whole 70 template including its tag and length bytes.
    rec.encoded = makeTlv(0x70, value);
    if (rec.encoded.size() > 254)
        throw ProfileError("record " + std::to_string(rec.number) + " of SFI " + std::to_string(rec.sfi) +
                           " does not fit in one answer");
    return true;
}

// Static data start with signedFciData, followed by the records named by the AFL, followed by the
// AIP when the tag list asks for it.
Bytes staticDataOf(const EmvApplication& app) {
    Bytes out = app.signedFciData;
    // Each 4-byte AFL entry gives the SFI in the top five bits of byte 0, the first record in byte
    // 1 and the number of signed records in byte 3. For example, 08 01 03 02 signs records 1 and 2
    // of SFI 1.
    for (std::size_t i = 0; i + 3 < app.afl.size(); i += 4) {
        const int sfi = app.afl[i] >> 3;
        const int first = app.afl[i + 1];
        const int count = app.afl[i + 3];
        for (int r = first; r < first + count; ++r) {
            const EmvRecord* rec = nullptr;
            // A linear search; if the profile lists the same SFI and record twice, the last match
            // wins.
            for (const auto& cand : app.records)
                if (cand.sfi == sfi && cand.number == r) rec = &cand;
            if (rec == nullptr) throw ProfileError("the AFL names a record the profile lacks");
            // Certificate tags would make the static data depend on a value computed from that
            // same data.
            for (auto tag : rec->tags)
                if (dependsOnStaticData(tag)) throw ProfileError("a signed record holds a certificate of its own");
            // An empty encoding here means the record still waits for a tag that the PKI step has
            // not yet produced.
            if (rec->encoded.empty()) throw ProfileError("a signed record lacks a value");
            // For SFI 1 to 10, only the value inside the 70 template is signed; for example, 70 03
            // 5A 01 12 contributes 5A 01 12. Higher SFIs contribute their whole encoded record.
            if (sfi <= 10) {
                std::vector<Tlv> tlvs;
                readTlvs(rec->encoded.data(), rec->encoded.size(), tlvs);
                out.insert(out.end(), rec->encoded.begin() + static_cast<std::ptrdiff_t>(tlvs.at(0).valueBegin),
                           rec->encoded.end());
            } else {
                append(out, rec->encoded);
            }
        }
    }
    auto list = app.data.find(kSdaTagList);
    if (list != app.data.end() && !list->second.empty()) {
        // The only accepted non-empty list is the single byte 82, which adds the two AIP bytes to
        // the static data.
        if (list->second != Bytes{0x82}) throw ProfileError("the static data tag list may only name 82");
        append(out, app.aip);
    }
    return out;
}

// The order of steps matters. The issuer certificate and its tags come first, then records are
// encoded so the static data can be taken from them, and only then is the ICC certificate signed
// over those data.
void applyPki(const rapidjson::Value& pki, EmvApplication& app, EmvProfile& profile, KeyCache& keys) {
    CaKeyEntry ca;
    ca.rid = requiredHex(pki, "rid", 5);
    ca.index = static_cast<std::uint8_t>(requiredHex(pki, "ca_index", 1)[0]);
    const auto caKey = keys.get(requiredString(pki, "ca_key"));
    const auto issuerKey = keys.get(requiredString(pki, "issuer_key"));
    app.iccKey = keys.get(requiredString(pki, "icc_key"));
    ca.modulus = caKey->modulus();
    ca.exponent = caKey->exponent();
    bool known = false;
    // The first application to name a given RID and index fixes that CA key; later applications
    // with the same pair add no entry.
    for (const auto& k : profile.caKeys) known = known || (k.rid == ca.rid && k.index == ca.index);
    if (!known) profile.caKeys.push_back(ca);

    const auto pan = app.data.find(kPan);
    if (pan == app.data.end()) throw ProfileError("a card with PKI needs a PAN (5A)");
    // Each modulus must be no longer than the one above it: ICC no longer than issuer, issuer no
    // longer than CA.
    if (issuerKey->modulus().size() > caKey->modulus().size() || app.iccKey->modulus().size() > issuerKey->modulus().size())
        throw ProfileError("each key must be no longer than the key that certifies it");
    const CertificateFields issuerFields{hex(pki, "issuer_expiry", {0x12, 0x49}, 2), hex(pki, "issuer_serial", {0, 0, 1}, 3)};
    const auto issuerCert = makeIssuerCertificate(*caKey, *issuerKey, pan->second, issuerFields);
    app.data[kCaIndex] = {ca.index};
    app.data[kIssuerCert] = issuerCert.signedBlock;
    if (!issuerCert.remainder.empty()) app.data[kIssuerRemainder] = issuerCert.remainder;
    app.data[kIssuerExponent] = issuerKey->exponent();

    // Records that do not wait for the certificates can be built now; the
    // static data come from them.
    for (auto& rec : app.records) encodeRecord(rec, app.data);
    app.staticData = staticDataOf(app);

    const CertificateFields iccFields{hex(pki, "icc_expiry", {0x12, 0x49}, 2), hex(pki, "icc_serial", {0, 0, 2}, 3)};
    const auto iccCert = makeIccCertificate(*issuerKey, *app.iccKey, pan->second, iccFields, app.staticData);
    app.data[kIccCert] = iccCert.signedBlock;
    if (!iccCert.remainder.empty()) app.data[kIccRemainder] = iccCert.remainder;
    app.data[kIccExponent] = app.iccKey->exponent();
    // Signed static data are added only on request and are signed with the issuer key over the
    // same static data as the ICC certificate.
    if (boolean(pki, "sda", false))
        app.data[kSignedStatic] = makeSignedStaticData(*issuerKey, hex(pki, "dac", {0xDA, 0xC1}, 2), app.staticData);
}

// Fields are read in order and the first failure throws. Record contents are only checked at the
// end, after the PKI step has had a chance to add certificate tags.
EmvApplication applicationFromJson(const rapidjson::Value& a, EmvProfile& profile, KeyCache& keys) {
    EmvApplication app;
    app.aid = requiredHex(a, "aid");
    if (app.aid.size() < 5 || app.aid.size() > 16) throw ProfileError("an AID has 5 to 16 bytes");
    app.label = string(a, "label", "");
    if (app.label.size() > 16) throw ProfileError("a label has at most 16 characters");
    app.priority = integer(a, "priority", 0, 0, 15);
    app.kernelId = hex(a, "kernel_id", {});
    if (const auto* fci = member(a, "fci")) {
        app.fciProprietary = objectTlvs(*fci, "fci");
        app.pdol = hex(*fci, "9F38", {});
    }
    app.dynamicNumberLength = static_cast<std::size_t>(integer(a, "dynamic_number_length", 8, 1, 8));
    if (const auto* mir = member(a, "mir")) applyMirProfile(a, *mir, app);
    if (const auto* d = member(a, "data")) {
        if (!d->IsObject()) throw ProfileError("\"data\" must be an object of tag: value");
        for (auto it = d->MemberBegin(); it != d->MemberEnd(); ++it) {
            const std::string name(it->name.GetString(), it->name.GetStringLength());
            // Setting a tag here replaces any value already stored for that tag in app.data.
            app.data[requiredTag(name)] = hex(*d, name.c_str(), {});
        }
    }
    const auto* gpo = member(a, "gpo");
    if (gpo == nullptr) throw ProfileError("\"gpo\" is missing");
    app.gpoFormat = integer(*gpo, "format", 2, 1, 2);
    app.aip = requiredHex(*gpo, "aip", 2);
    app.afl = hex(*gpo, "afl", {});
    // Only the length is checked here; whether the AFL names existing records is checked by
    // staticDataOf.
    if (app.afl.size() % 4 != 0) throw ProfileError("the AFL is a list of 4-byte entries");
    if (const auto* extra = member(*gpo, "extra")) app.gpoExtra = objectTlvs(*extra, "extra");
    if (const auto* recs = member(a, "records")) {
        if (!recs->IsArray()) throw ProfileError("\"records\" must be a list");
        for (const auto& r : recs->GetArray()) {
            EmvRecord rec;
            rec.sfi = integer(r, "sfi", 0, 1, 30);
            rec.number = integer(r, "record", 0, 1, 255);
            const auto* tags = member(r, "tags");
            if (tags == nullptr || !tags->IsArray()) throw ProfileError("a record needs its \"tags\"");
            for (const auto& t : tags->GetArray()) {
                if (!t.IsString()) throw ProfileError("record tags are tag names");
                rec.tags.push_back(requiredTag(t.GetString()));
            }
            app.records.push_back(std::move(rec));
        }
    }
    // Tags outside these sets are ones the simulated card will not serve or change through GET
    // DATA and PUT DATA.
    app.getData = tagSet(a, "get_data");
    app.putData = tagSet(a, "put_data");
    if (const auto* gac = member(a, "generate_ac")) {
        const auto decision = string(*gac, "decision", "requested");
        if (decision == "requested") app.decision = AcDecision::AsRequested;
        else if (decision == "arqc") app.decision = AcDecision::Arqc;
        else if (decision == "aac") app.decision = AcDecision::Aac;
        else throw ProfileError("\"decision\" is requested, arqc or aac");
        app.generateAcFormat = integer(*gac, "format", 2, 1, 2);
        if (const auto* extra = member(*gac, "extra")) app.generateAcExtra = objectTlvs(*extra, "extra");
        const auto signs = string(*gac, "signs", "all");
        if (signs != "all" && signs != "primitive") throw ProfileError("\"signs\" is all or primitive");
        // Any value other than "all" or "primitive" has already thrown, so "primitive" is the only
        // way this becomes false.
        app.generateAcSignsConstructed = signs == "all";
    }
    app.internalAuthenticateFormat = integer(a, "internal_authenticate_format", 1, 1, 2);
    if (const auto* ms = member(a, "mag_stripe")) app.magStripe = magStripeFromJson(*ms);
    // Both this and the "unionpay" block fill app.visa, so when both are present the "unionpay"
    // settings win.
    if (const auto* visa = member(a, "visa")) app.visa = visaFromJson(*visa);
    // A UnionPay card signs an online cryptogram in format 95.
    if (const auto* unionpay = member(a, "unionpay")) app.visa = visaFromJson(*unionpay, 0x95);
    app.cardKey = requiredHex(a, "card_key", 16);
    // The counter is capped at 0xFFFE, one below the largest 16-bit value.
    app.atc = static_cast<std::uint16_t>(integer(a, "atc", 0, 0, 0xFFFE));
    if (const auto* rr = member(a, "relay_resistance")) {
        app.rrMin = hex(*rr, "min", app.rrMin, 2);
        app.rrMax = hex(*rr, "max", app.rrMax, 2);
        app.rrTransmission = hex(*rr, "transmission", app.rrTransmission, 2);
    }
    app.pin = string(a, "pin", "");
    // An empty PIN passes, while any other PIN must be 4 to 12 decimal digits; for example, "123"
    // and "12a4" are rejected.
    if (app.pin.size() > 12 || app.pin.find_first_not_of("0123456789") != std::string::npos || app.pin.size() == 1 ||
        app.pin.size() == 2 || app.pin.size() == 3)
        throw ProfileError("a PIN has 4 to 12 digits");
    app.pinTries = integer(a, "pin_tries", 3, 0, 15);
    if (const auto* contact = member(a, "contact")) app.contact = contactBehaviourFromJson(*contact);

    // The parsed entries are thrown away; parseDol serves only to validate the PDOL and the
    // DOL-valued tags.
    std::vector<DolEntry> dol;
    if (!parseDol(app.pdol, dol)) throw ProfileError("the PDOL is not a data object list");
    for (std::uint32_t tag : {0x8Cu, 0x8Du, 0x9F49u, 0x9F69u}) {
        // A Visa or UnionPay card's 9F69 is its card authentication related data, no DOL.
        if (tag == 0x9F69 && app.visa) continue;
        // Tags absent from data are skipped, so only DOLs the profile actually supplies are
        // checked.
        auto it = app.data.find(tag);
        if (it != app.data.end() && !parseDol(it->second, dol))
            throw ProfileError(toHex(tagBytes(tag)) + " is not a data object list");
    }
    if (const auto* pki = member(a, "pki")) {
        try {
            applyPki(*pki, app, profile, keys);
        } catch (const ProfileError&) {
            throw;
        } catch (const std::runtime_error& e) {
            throw ProfileError(std::string("test PKI: ") + e.what());
        }
    } else {
        // Without PKI, the static data are still computed, so an AFL naming a missing or
        // unencodable record fails here as well.
        for (auto& rec : app.records) encodeRecord(rec, app.data);
        app.staticData = staticDataOf(app);
    }
    // The final pass re-encodes every record with the complete data, so any tag still lacking a
    // value is reported at this point.
    for (auto& rec : app.records) {
        if (!encodeRecord(rec, app.data))
            throw ProfileError("record " + std::to_string(rec.number) + " of SFI " + std::to_string(rec.sfi) +
                               " names a tag without a value");
    }
    return app;
}

}  // namespace

// The uid default is whatever EmvProfile starts with; both a supplied and a default uid must be 1
// to 10 bytes long.
EmvProfile profileFromJson(const rapidjson::Value& root, const std::string& baseDir, const FileSource& files) {
    EmvProfile profile;
    profile.name = string(root, "name", "");
    profile.uid = hex(root, "uid", profile.uid);
    if (profile.uid.empty() || profile.uid.size() > 10) throw ProfileError("a card identifier has 1 to 10 bytes");
    profile.sak = static_cast<std::uint8_t>(integer(root, "sak", 0x20, 0, 255));
    profile.pseSfi = integer(root, "pse_sfi", 0, 0, 10);
    const auto* apps = member(root, "applications");
    if (apps == nullptr || !apps->IsArray() || apps->Empty()) throw ProfileError("\"applications\" must be a non-empty list");
    // One cache serves all applications, so a key file named by several applications is read and
    // parsed once.
    KeyCache keys(baseDir, files);
    for (const auto& a : apps->GetArray()) profile.applications.push_back(applicationFromJson(a, profile, keys));
    return profile;
}

}  // namespace json

// Parsing and building are separate steps: json::parse handles the text itself, while
// profileFromJson checks the content.
EmvProfile loadEmvProfile(const std::string& text, const std::string& baseDir, const FileSource& files) {
    rapidjson::Document doc;
    json::parse(doc, text);
    return json::profileFromJson(doc, baseDir, files);
}

}  // namespace cardsim
