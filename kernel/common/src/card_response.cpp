/*
 * Parses card responses held as BER-TLV into lists of tags under a ResponsePolicy, and copies the
 * levels of an FCI into a database or a tag under an FciRule. parseAndStoreResponse drops the last
 * two bytes, and parseTemplate then reads one outer template that must be the only object present.
 * parseTemplateValue walks that template's children and asks the policy's judge to skip, accept or
 * refuse each one; the accepted children end up in the database. storeFci walks the top level of
 * the FCI, then A5, then BF0C inside A5. At each of these levels the rule's judge, holds and store
 * decide what is copied.
 */
#include "kernel_common/card_response.h"

#include <algorithm>

#include "kernel_core/logging.h"
#include "kernel_core/tag.h"
#include "kernel_core/tag_base.h"

namespace kernel_common {

namespace {

// Bit 0x20 of a name's first byte marks a constructed object in BER; an empty name counts as
// primitive.
bool constructedName(const std::string& name) { return !name.empty() && (std::uint8_t(name[0]) & 0x20) != 0; }

}  // namespace

// A linear scan by name; it is also how repeats are found in the output list.
bool listHolds(const std::list<Tag*>& list, const std::string& name) {
    return std::any_of(list.begin(), list.end(), [&](Tag* t) { return t->GetName() == name; });
}

// Returns true only when the reader reports the end. A read error, a Refuse verdict or a repeat
// not listed in mayRepeat returns false, and the tags already appended stay in out.
bool parseTemplateValue(const std::uint8_t* data, std::uint32_t len, const std::string& parentTemplate,
                        const ResponsePolicy& policy, std::list<Tag*>& out, std::list<Tag*>* all) {
    // When the caller's list is kept, names already in it count as repeats of what this call
    // reads.
    if (!policy.keepsCallersList) out.clear();
    int pos = 0;
    for (;;) {
        std::string name;
        int off = 0;
        std::uint32_t vlen = 0;
        const int r = policy.ffPadding ? Tag::Read2(data, len, pos, name, off, vlen)
                                       : Tag::Read(data, len, pos, name, off, vlen);
        if (r == TAG_READ_END) return true;
        if (r != TAG_READ_OK) {
            LX2_DEBUG("res = %d\n", r);
            return false;
        }
        const bool constructed = constructedName(name);
        // Constructed objects are read past unless the caller gave `all` and the policy lets such
        // objects into it; they never reach out.
        if (constructed && (all == nullptr || !policy.constructedInAll)) continue;
        Tag* t = Tag::Create(name, data + off, vlen, true);
        if (t == nullptr) {
            // A primitive object that Tag::Create cannot build is dropped with no verdict.
            if (!constructed) continue;
            // Contents that do not parse: the object still was read, so the
            // caller's list of everything read keeps it, with its bytes.
            t = Tag::Create(name, true);
            t->value.assign(data + off, data + off + vlen);
        }
        // `all` gets every object built, before judging, so it also holds tags that are later
        // skipped or refused.
        if (all != nullptr) all->push_back(t);
        if (constructed) continue;
        // Without a judge, every primitive object is accepted.
        const Verdict v = policy.judge ? policy.judge(t, parentTemplate) : Verdict::Accept;
        if (v == Verdict::Skip) continue;
        if (v == Verdict::Refuse) return false;
        if (listHolds(out, name)) {
            if (std::find(policy.mayRepeat.begin(), policy.mayRepeat.end(), name) == policy.mayRepeat.end()) {
                if (policy.repeated != nullptr) LX2_DEBUG("%s\n", policy.repeated);
                return false;
            }
            // A name allowed to repeat replaces the earlier entry in its place, so the list order
            // follows the first occurrence.
            std::replace_if(out.begin(), out.end(), [&](Tag* held) { return held->GetName() == name; }, t);
            continue;
        }
        out.push_back(t);
    }
}

// Fails when the first object cannot be read, when its name differs from a non-empty templateName,
// or when anything other than the end follows it. No `all` list is passed on, so constructed
// children are dropped.
bool parseTemplate(const std::uint8_t* data, std::uint32_t len, const std::string& templateName,
                   const ResponsePolicy& policy, std::list<Tag*>& out) {
    if (!policy.keepsCallersList) out.clear();
    int pos = 0;
    if (policy.ffPadding) {
        while (std::uint32_t(pos) < len && (data[pos] == 0x00 || data[pos] == 0xFF)) ++pos;
    }
    std::string name;
    int off = 0;
    std::uint32_t vlen = 0;
    if (Tag::Read(data, len, pos, name, off, vlen) != TAG_READ_OK) return false;
    if (!templateName.empty() && name != templateName) return false;
    std::string next;
    int noff = 0;
    std::uint32_t nlen = 0;
    const int after = policy.ffAfterTemplate ? Tag::Read2(data, len, pos, next, noff, nlen)
                                             : Tag::Read(data, len, pos, next, noff, nlen);
    if (after != TAG_READ_END) return false;
    // The outer template's name reaches the judge as parentTemplate.
    return parseTemplateValue(data + off, vlen, name, policy, out);
}

bool parseAndStoreResponse(const Bytes& response, const ResponsePolicy& policy, TagBase& database,
                           const std::string& templateName) {
    // Fewer than two bytes is refused. Otherwise the last two bytes are left out of parsing, so a
    // reply of exactly two bytes parses zero bytes.
    if (response.size() < 2) return false;
    std::list<Tag*> tags;
    if (!parseTemplate(response.data(), std::uint32_t(response.size() - 2), templateName, policy, tags)) {
        return false;
    }
    // Tags go to the database in list order, and only after the whole template has parsed, so a
    // failed parse stores nothing.
    for (Tag* t : tags) database.SetTag(t);
    return true;
}

// The judge captures the database by reference, so the returned policy must not outlive it. Empty,
// unknown, not-from-card or badly formatted tags are skipped. A tag the database already holds
// refuses the whole response, unless its name is takenWhenHeld.
ResponsePolicy emvContactPolicy(TagBase& database, EmvPolicyOptions options) {
    ResponsePolicy p;
    p.ffPadding = true;
    p.judge = [&database, options = std::move(options)](Tag* t, const std::string&) {
        if (t->value.empty()) return Verdict::Skip;
        const bool known = t->IsKnown(), fromCard = t->IncludeRA(), format = t->FormatIsValid();
        if (!known || !fromCard || !format) {
            // pathValid feeds only the debug line; it never changes the verdict.
            const int path = options.pathValid ? int(options.pathValid(t)) : 1;
            LX2_DEBUG("FAILED %d, %d, %d, %d\n", int(known), int(fromCard), path, int(format));
            return Verdict::Skip;
        }
        if (!options.takenWhenHeld.empty() && t->GetName() == options.takenWhenHeld) return Verdict::Accept;
        if (database.IsPresentTag(t->GetName())) {
            LX2_DEBUG("%s\n", options.heldLine);
            return Verdict::Refuse;
        }
        return Verdict::Accept;
    };
    return p;
}

namespace {

// Null labels print nothing, which lets a rule leave any step silent.
void label(const char* text) {
    if (text != nullptr) LX2_DEBUG("%s\n", text);
}

// One level of the FCI into the target; false when the FCI is refused.
bool storeFciLevel(Tag* level, int depth, const FciRule& rule, bool& tookDfName) {
    // Children are stored as they pass. A later refusal leaves the earlier ones in the target.
    for (auto& kv : level->children) {
        Tag* child = kv.second;
        if (child == nullptr) continue;
        // judgeAt, when set, wins over judge and also gets the depth (0 for the top level, 1 for
        // A5, 2 for BF0C), which also indexes the per-depth labels.
        const Verdict v = rule.judgeAt ? rule.judgeAt(child, depth) : rule.judge(child);
        if (v == Verdict::Skip) {
            label(rule.labels.passedOver[depth]);
            continue;
        }
        if (v == Verdict::Refuse) return false;
        // A name the target already holds refuses the FCI rather than overwriting the held value.
        if (rule.holds(kv.first)) {
            label(rule.labels.held[depth]);
            return false;
        }
        rule.store(Tag::Clone(child));
        label(rule.labels.taken);
        // Only a child named 84 marks the DF name as taken; storeFci checks this only at depth 0.
        if (kv.first == std::string(1, '\x84')) tookDfName = true;
    }
    return true;
}

}  // namespace

// Constructed and empty children are skipped first, then unknown, not-from-card or badly formatted
// ones; everything else is accepted. No child is refused.
Verdict emvFciJudge(Tag* child, bool traced) {
    if (child->IsConstructed() || child->value.empty()) {
        if (traced) LX2_DEBUG("tag bypassed 2 \n");
        return Verdict::Skip;
    }
    if (!child->IsKnown() || !child->IncludeRA() || !child->FormatIsValid()) {
        if (traced) LX2_DEBUG("tag bypassed 1 \n");
        return Verdict::Skip;
    }
    return Verdict::Accept;
}

// The checks run in order: the FCI must have children, the top level must store an 84, and A5 must
// exist. BF0C inside A5 is optional. A failure after a level was stored leaves that level's tags
// in the target.
bool storeFci(Tag* fci, const FciRule& rule) {
    if (fci == nullptr || fci->children.empty()) {
        label(rule.labels.noChildren);
        return false;
    }
    label(rule.labels.enter);
    bool dfName = false;
    if (!storeFciLevel(fci, 0, rule, dfName)) return false;
    if (!dfName) {
        label(rule.labels.noDfName);
        return false;
    }
    Tag* a5 = fci->Find(std::string(1, '\xA5'));
    if (a5 == nullptr) {
        label(rule.labels.noA5);
        return false;
    }
    label(rule.labels.a5);
    bool ignored = false;
    if (!storeFciLevel(a5, 1, rule, ignored)) return false;
    // BF0C is a two-byte name, so the length is given to keep the string from ending early.
    if (Tag* bf0c = a5->Find(std::string("\xBF\x0C", 2))) {
        label(rule.labels.bf0c);
        if (!storeFciLevel(bf0c, 2, rule, ignored)) return false;
    }
    label(rule.labels.accepted);
    return true;
}

// The raw database pointer is captured, so the rule must not outlive the database; held names and
// stores go through the database.
FciRule emvFciRule(TagBase* database) {
    FciRule r;
    r.judge = [](Tag* child) { return emvFciJudge(child, true); };
    r.holds = [database](const std::string& name) { return database->IsPresentTag(name); };
    r.store = [database](Tag* t) { database->SetTag(t); };
    return r;
}

// Same judging as the database form, but held names and stores go to the target tag's children.
FciRule emvFciRule(Tag* target) {
    FciRule r;
    r.judge = [](Tag* child) { return emvFciJudge(child, true); };
    r.holds = [target](const std::string& name) { return target->IsPresent(name); };
    r.store = [target](Tag* t) { target->Add(t); };
    return r;
}

}  // namespace kernel_common
