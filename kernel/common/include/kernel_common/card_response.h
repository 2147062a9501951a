// The parser of card responses: one template (70, 77, ...) whose primitive
// data objects are taken into a list, each judged by the kernel's own
// acceptance policy. Bad bytes give a refusal, never an exception, and
// nothing is stored until the kernel stores the list.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <vector>

class Tag;
class TagBase;

namespace kernel_common {

typedef std::vector<std::uint8_t> Bytes;

// What a policy says of one primitive data object of a response.
enum class Verdict { Accept, Skip, Refuse };

struct ResponsePolicy {
    // FF as well as 00 counts as padding before the template and between
    // its objects; after the template only 00 may follow unless
    // ffAfterTemplate is set too.
    bool ffPadding = false;
    bool ffAfterTemplate = false;
    // Tags an accepted object may repeat in one template (the later one
    // replaces the earlier in the list); any other repeat refuses it.
    std::vector<std::string> mayRepeat;
    // Judges a primitive object found in the named template. Unset: accept.
    std::function<Verdict(Tag* object, const std::string& parentTemplate)> judge;
    // The debug line of an object repeated in the template (null: none).
    const char* repeated = "Tag already exits";
    // The list of every object read holds the constructed ones too (a
    // kernel whose signed answer data count them).
    bool constructedInAll = false;
    // The accepted list the caller hands in is kept, not emptied first: an
    // accepted object whose tag is already on it refuses the template as a
    // repeat does, and what is accepted is appended after it.
    bool keepsCallersList = false;
};

// Whether the list holds an object of this tag.
bool listHolds(const std::list<Tag*>& list, const std::string& name);

// Walks the objects of a template value. Constructed objects are skipped
// (with their contents); every primitive object read is appended to `all`
// when given, and with the policy's constructedInAll every constructed one
// too (one whose contents do not parse as a tag without children holding
// those bytes as its value). An accepted object whose tag is already in
// `out` refuses the whole value, unless the policy lets that tag repeat.
// False on a refusal or malformed bytes; `out` is emptied first unless the
// policy keeps the caller's list.
bool parseTemplateValue(const std::uint8_t* data, std::uint32_t len, const std::string& parentTemplate,
                        const ResponsePolicy& policy, std::list<Tag*>& out, std::list<Tag*>* all = nullptr);

// The bytes must be exactly one template (of `templateName` when not empty),
// with only padding after it; its value goes through parseTemplateValue.
bool parseTemplate(const std::uint8_t* data, std::uint32_t len, const std::string& templateName,
                   const ResponsePolicy& policy, std::list<Tag*>& out);

// A whole response APDU: the template before SW1 SW2. Every accepted object
// is stored in the database, in list order, and only when all parsed.
bool parseAndStoreResponse(const Bytes& response, const ResponsePolicy& policy, TagBase& database,
                           const std::string& templateName = std::string());

// What a kernel changes in the EMV contact kernel's rule.
struct EmvPolicyOptions {
    // The third number of the "FAILED" line; absent: 1.
    std::function<bool(Tag*)> pathValid;
    // An object taken even when the database holds it (empty: none).
    std::string takenWhenHeld;
    // The line of an object the database already holds.
    const char* heldLine = "Tag already exits";
};

// The acceptance rule of the EMV contact kernel, shared by the JCB kernel:
// an object is skipped when it is empty, has no row in the selected
// kernel's map, may not come from the card or has an invalid format; it
// refuses the response when the database already holds it. 00 and FF are
// padding.
ResponsePolicy emvContactPolicy(TagBase& database, EmvPolicyOptions options = {});

// How a kernel takes the FCI of the selected application (the children of
// template 6F: 84, and A5 holding BF0C): at each level, every child goes to
// `judge` (Accept, Skip, or Refuse the whole FCI); an accepted one that the
// target `holds` already refuses the FCI, else a copy goes to `store`. The
// FCI is refused without children, without a DF name 84 among the first
// level's accepted children, or without A5; BF0C is optional. Objects
// stored before a refusal stay. A label set to null writes no debug line.
struct FciRule {
    std::function<Verdict(Tag* child)> judge;
    // When set, judges instead, knowing the level (0 the FCI's own children,
    // 1 those of A5, 2 those of BF0C).
    std::function<Verdict(Tag* child, int level)> judgeAt;
    std::function<bool(const std::string& name)> holds;
    std::function<void(Tag* child)> store;
    struct Labels {
        const char* noChildren = "PFCI-0";
        const char* enter = "Enter";
        const char* taken = "tag accepted ";
        const char* held[3] = {"Tag is present", "Tag is present", "Tag is present"};  // 6F, A5, BF0C
        const char* passedOver[3] = {nullptr, nullptr, nullptr};  // a child the judge skips
        const char* noDfName = "No ADF";
        const char* noA5 = "PFCI-2";
        const char* a5 = "A5";
        const char* bf0c = "BFOC";
        const char* accepted = "TRUE";
    } labels;
};
bool storeFci(Tag* fci, const FciRule& rule);

// The EMV contact kernel's rule, the Gemalto and JCB kernels' too: a
// constructed or empty child is passed over, and so is one that the
// selected kernel's map does not know, does not accept from the card or
// finds badly formatted. The target is the kernel's database, or a
// template the kernel builds (Gemalto's BF76).
FciRule emvFciRule(TagBase* database);
FciRule emvFciRule(Tag* target);
// That rule's judgement of one child; `traced` writes why a child is passed over.
Verdict emvFciJudge(Tag* child, bool traced);

}  // namespace kernel_common
