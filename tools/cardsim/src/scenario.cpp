/*
 * Turns a JSON scenario into a Scenario value, then applyScenario replays that value onto a Field.
 * loadScenario builds up to two cards: EMV cards from an inline profile object or a profile file,
 * and MIFARE Classic 1K cards from a UID plus per-sector keys, data blocks and value blocks. It
 * then reads probe scripts, delays, tearing, removal and fault settings, each bounded by
 * json::integer's range. File names are resolved through the FileSource relative to the scenario's
 * directory, and a profile's own references are resolved relative to the profile's directory.
 * Every malformed entry raises ProfileError.
 */
#include "cardsim/scenario.h"

#include "cardsim/emv_card.h"
#include "cardsim/mifare_classic.h"
#include "json_util.h"

namespace cardsim {

namespace {

// "cfg/a.json" gives "cfg"; a name without a slash, or one whose only slash is the first
// character, gives an empty string.
std::string dirOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// An absent member gives an empty list, but a member that is not an array, or any element that is
// not an integer, throws.
std::vector<int> intList(const rapidjson::Value& root, const char* name) {
    std::vector<int> out;
    const auto* v = json::member(root, name);
    if (v == nullptr) return out;
    if (!v->IsArray()) throw ProfileError(std::string("\"") + name + "\" must be a list of integers");
    for (const auto& x : v->GetArray()) {
        if (!x.IsInt()) throw ProfileError(std::string("\"") + name + "\" must be a list of integers");
        out.push_back(x.GetInt());
    }
    return out;
}

// Keys default to six FF bytes and are set before the sector's blocks. Only block numbers 0 to 2
// within a sector are accepted, so the sector trailer (block 3) is only ever changed through
// setKeys.
std::shared_ptr<Card> mifareFromJson(const rapidjson::Value& c) {
    const auto uid = json::requiredHex(c, "uid");
    if (uid.size() != 4 && uid.size() != 7) throw ProfileError("a MIFARE identifier has 4 or 7 bytes");
    auto card = std::make_shared<MifareClassic>(uid);
    if (const auto* sectors = json::member(c, "sectors")) {
        if (!sectors->IsArray()) throw ProfileError("\"sectors\" must be a list");
        for (const auto& s : sectors->GetArray()) {
            // The -1 default falls outside the accepted range and marks a missing sector number,
            // which the next line rejects.
            const int sector = json::integer(s, "sector", -1, 0, 15);
            if (sector < 0) throw ProfileError("a sector needs its number");
            card->setKeys(sector, json::hex(s, "key_a", Bytes(6, 0xFF), 6), json::hex(s, "key_b", Bytes(6, 0xFF), 6));
            if (const auto* blocks = json::member(s, "blocks")) {
                if (!blocks->IsObject()) throw ProfileError("\"blocks\" must be an object of block: hex");
                for (auto it = blocks->MemberBegin(); it != blocks->MemberEnd(); ++it) {
                    const std::string name(it->name.GetString(), it->name.GetStringLength());
                    if (name.size() != 1 || name[0] < '0' || name[0] > '2')
                        throw ProfileError("data blocks of a sector are numbered 0 to 2");
                    // Absolute block = sector * 4 + local number; e.g. sector 3, key "2" gives
                    // block 14. Sector 0, key "0" gives block 0, which is refused.
                    const int block = sector * 4 + (name[0] - '0');
                    if (block == 0) throw ProfileError("block 0 holds the manufacturer data");
                    const auto data = json::requiredHex(*blocks, name.c_str(), 16);
                    std::array<std::uint8_t, 16> b{};
                    std::copy(data.begin(), data.end(), b.begin());
                    card->setBlock(block, b);
                }
            }
            if (const auto* values = json::member(s, "values")) {
                if (!values->IsObject()) throw ProfileError("\"values\" must be an object of block: integer");
                for (auto it = values->MemberBegin(); it != values->MemberEnd(); ++it) {
                    const std::string name(it->name.GetString(), it->name.GetStringLength());
                    if (name.size() != 1 || name[0] < '0' || name[0] > '2' || !it->value.IsInt())
                        throw ProfileError("value blocks are numbered 0 to 2 and hold an integer");
                    const int block = sector * 4 + (name[0] - '0');
                    if (block == 0) throw ProfileError("block 0 holds the manufacturer data");
                    // The absolute block number is passed as the address byte stored inside the
                    // value block.
                    card->setBlock(block, MifareClassic::valueBlock(it->value.GetInt(), static_cast<std::uint8_t>(block)));
                }
            }
        }
    }
    return card;
}

// An inline profile resolves its files against the scenario's directory. A profile file is read
// through files, and then resolves against its own directory. An empty FileSource reads nothing,
// so a file profile then fails.
std::shared_ptr<Card> emvFromJson(const rapidjson::Value& c, const std::string& baseDir, const FileSource& files) {
    const auto* profile = json::member(c, "profile");
    if (profile == nullptr) throw ProfileError("an EMV card needs its \"profile\"");
    if (profile->IsObject()) return std::make_shared<EmvCard>(json::profileFromJson(*profile, baseDir, files));
    if (!profile->IsString()) throw ProfileError("\"profile\" is a file name or an object");
    const auto path = json::joinPath(baseDir, profile->GetString());
    const auto text = files ? files(path) : std::nullopt;
    if (!text) throw ProfileError("cannot read profile " + path);
    rapidjson::Document doc;
    json::parse(doc, *text);
    return std::make_shared<EmvCard>(json::profileFromJson(doc, dirOf(path), files));
}

Fault faultFromJson(const rapidjson::Value& f) {
    const auto kind = json::requiredString(f, "kind");
    if (kind == "timeout") return Fault::timeOut();
    if (kind == "transmission") return Fault::transmission();
    if (kind == "empty") return Fault::emptyAnswer();
    // The default length is 2049 and accepted lengths run from 1 to 2^20. A result fault defaults
    // to code -1 within -1000 to 1000.
    if (kind == "long") return Fault::longAnswer(static_cast<std::size_t>(json::integer(f, "length", 2049, 1, 1 << 20)));
    if (kind == "result") return Fault::code(json::integer(f, "code", -1, -1000, 1000));
    throw ProfileError("fault kind is timeout, transmission, empty, long or result");
}

}  // namespace

Scenario loadScenario(const std::string& text, const std::string& baseDir, const FileSource& files) {
    rapidjson::Document doc;
    json::parse(doc, text);
    if (!doc.IsObject()) throw ProfileError("a scenario is a JSON object");
    Scenario s;
    if (const auto* cards = json::member(doc, "cards")) {
        if (!cards->IsArray()) throw ProfileError("\"cards\" must be a list");
        // Checked before any card is built, so a third card fails even if every card is valid.
        if (cards->Size() > 2) throw ProfileError("the field holds at most two cards");
        for (const auto& c : cards->GetArray()) {
            const auto type = json::requiredString(c, "type");
            std::shared_ptr<Card> card;
            if (type == "emv") card = emvFromJson(c, baseDir, files);
            else if (type == "mifare_classic_1k") card = mifareFromJson(c);
            else throw ProfileError("card type is emv or mifare_classic_1k");
            card->setHidesUid(json::boolean(c, "hides_uid", false));
            s.cards.push_back(std::move(card));
        }
    }
    s.probeScript = intList(doc, "probe_script");
    s.mifareProbeScript = intList(doc, "mifare_probe_script");
    s.commandDelayUs = static_cast<unsigned>(json::integer(doc, "command_delay_us", 0, 0, 10000000));
    if (const auto* delays = json::member(doc, "ins_delay_us")) {
        if (!delays->IsObject()) throw ProfileError("\"ins_delay_us\" must be an object of INS: microseconds");
        for (auto it = delays->MemberBegin(); it != delays->MemberEnd(); ++it) {
            const auto ins = fromHex(std::string(it->name.GetString(), it->name.GetStringLength()));
            if (!ins || ins->size() != 1) throw ProfileError("\"ins_delay_us\" is keyed by one hex byte");
            // The delay is looked up again by the member's name, so it goes through the same range
            // check as command_delay_us. A repeated INS key keeps the last value.
            s.insDelayUs[(*ins)[0]] = static_cast<unsigned>(json::integer(*delays, it->name.GetString(), 0, 0, 10000000));
        }
    }
    s.probeIntervalMs = json::integer(doc, "probe_interval_ms", 20, 0, 10000);
    s.tearAt = static_cast<unsigned>(json::integer(doc, "tear_at", 0, 0, 1000000));
    // Only a present key is parsed, and it must be exactly one hex byte. Otherwise tearAtIns keeps
    // its Scenario default, which applyScenario ignores unless it is non-negative.
    if (json::member(doc, "tear_at_ins") != nullptr) s.tearAtIns = json::requiredHex(doc, "tear_at_ins", 1)[0];
    s.tornReturnsAfterProbes = static_cast<unsigned>(json::integer(doc, "torn_card_returns_after_probes", 0, 0, 1000000));
    s.removeAfterProbes = static_cast<unsigned>(json::integer(doc, "remove_after_probes", 0, 0, 1000000));
    s.stopWaitsForRemoval = json::boolean(doc, "stop_waits_for_removal", false);
    if (const auto* faults = json::member(doc, "faults")) {
        if (!faults->IsArray()) throw ProfileError("\"faults\" must be a list");
        for (const auto& f : faults->GetArray()) {
            // The "at" position defaults to 1 and must be between 1 and 1000000.
            s.faults.push_back({static_cast<unsigned>(json::integer(f, "at", 1, 1, 1000000)), faultFromJson(f)});
        }
    }
    return s;
}

Scenario loadScenarioFile(const std::string& path) {
    // Uses the same disk FileSource for the scenario and for any profile it names, with the
    // scenario's directory as base.
    const auto files = diskFiles();
    const auto text = files(path);
    if (!text) throw ProfileError("cannot read scenario " + path);
    return loadScenario(*text, dirOf(path), files);
}

// Starts from field.resetAll() and inserts the cards before the scripts, delays and faults are
// set. The general command delay is set before the per-INS delays so that they override it.
void applyScenario(Field& field, const Scenario& s) {
    field.resetAll();
    for (const auto& c : s.cards) field.insert(c);
    field.scriptProbe(s.probeScript);
    field.scriptMifareProbe(s.mifareProbeScript);
    field.setCommandDelay(std::chrono::microseconds(s.commandDelayUs));
    for (const auto& [ins, us] : s.insDelayUs) field.setCommandDelay(ins, std::chrono::microseconds(us));
    field.setProbeInterval(std::chrono::milliseconds(s.probeIntervalMs));
    for (const auto& f : s.faults) field.injectFault(f.fault, f.at);
    // A zero tearAt or tornReturnsAfterProbes leaves those settings untouched. removeAfterProbes
    // and the stop-wait flag are always passed on, even when zero or false.
    if (s.tearAt != 0) field.tearAt(s.tearAt);
    if (s.tearAtIns >= 0) field.tearAtIns(static_cast<std::uint8_t>(s.tearAtIns));
    if (s.tornReturnsAfterProbes != 0) field.returnTornCardAfterProbes(s.tornReturnsAfterProbes);
    field.removeAfterProbes(s.removeAfterProbes);
    field.setStopWaitsForRemoval(s.stopWaitsForRemoval);
}

}  // namespace cardsim
