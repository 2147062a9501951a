// Tag lists, DOLs and the parsers of card and host responses.
#include <algorithm>

#include "kernel_core/logging.h"
#include "kernel_core/tag.h"

namespace {

// Tag names held as raw byte strings with explicit lengths, so they compare byte for byte with the
// names the readers return.
const std::string kBF35("\xBF\x35", 2);
const std::string k6F("\x6F", 1);
const std::string kA5("\xA5", 1);
const std::string k84("\x84", 1);
const std::string kBF0C("\xBF\x0C", 2);
const std::string kBF61("\xBF\x61", 2);
const std::string kBF62("\xBF\x62", 2);
const std::string k61("\x61", 1);
const std::string k9F3E("\x9F\x3E", 2);
const std::string k9F3F("\x9F\x3F", 2);
const std::string k8A("\x8A", 1);
const std::string k91("\x91", 1);
const std::string k71("\x71", 1);
const std::string k72("\x72", 1);
const std::string k86("\x86", 1);
const std::string k9F18("\x9F\x18", 2);
const std::string kFF6A("\xFF\x6A", 2);
const std::string kFF70("\xFF\x70", 2);
// A one-byte name with the constructed bit (0x20) set, used by UnpackTagList to wrap a plain value
// so that its children can be read back.
const std::string kContainer("\x20", 1);

void debug(const char* line) {
    LX2_DEBUG("%s", line);
}

// Bit 0x20 of the first name byte marks a constructed object: A5 & 0x20 = 0x20 gives a template,
// 84 & 0x20 = 0 gives a primitive. An empty name counts as primitive.
bool constructedName(const std::string& n) { return !n.empty() && (std::uint8_t(n[0]) & 0x20) != 0; }

// Walks the TLVs of one buffer; the callback sees each object read with
// result 0. Returns the final reader result (1 at a clean end).
template <typename F>
int walk(const std::uint8_t* data, std::uint32_t len, bool ffFiller, F&& f) {
    int pos = 0;
    std::string name;
    for (;;) {
        int off = 0;
        std::uint32_t n = 0;
        // Read advances pos past each object and reports where its value starts (off) and how long
        // it is (n). ffFiller only chooses Read2 over Read.
        const int rc = ffFiller ? Tag::Read2(data, len, pos, name, off, n) : Tag::Read(data, len, pos, name, off, n);
        if (rc != TAG_READ_OK) return rc;
        // A callback returning false stops the walk with -1. That value is kept apart from the
        // reader's own results, so callers can tell a deliberate stop from a clean end.
        if (!f(name, data + off, n)) return -1;
    }
}

}  // namespace

// Forwards to the const overload; the buffer is only read.
int Tag::ReadTags(std::uint8_t* data, std::uint32_t len, std::list<Tag*>& out) {
    return ReadTags(static_cast<const std::uint8_t*>(data), len, out);
}

// Names that Create turns down (null) are skipped without failing the walk. Only a clean end
// returns 1. Any malformed object clears the whole list and returns 0, including the tags that
// parsed before it.
int Tag::ReadTags(const std::uint8_t* data, std::uint32_t len, std::list<Tag*>& out) {
    out.clear();
    const int rc = walk(data, len, false, [&](const std::string& name, const std::uint8_t* v, std::uint32_t n) {
        if (Tag* t = Create(name, v, n, true)) out.push_back(t);
        return true;
    });
    if (rc == TAG_READ_END) return 1;
    out.clear();
    return 0;
}

// Accepts exactly one object that spans the whole buffer. For a 5-byte buffer holding 84 02 xx xx
// plus one spare byte, pos ends at 4, not 5, so the result is null.
Tag* Tag::CreateFromTLV(const std::uint8_t* data, std::uint32_t len, bool pooled) {
    int pos = 0;
    std::string name;
    int off = 0;
    std::uint32_t n = 0;
    if (Read(data, len, pos, name, off, n) != TAG_READ_OK || std::uint32_t(pos) != len) return nullptr;
    return Create(name, data + off, n, pooled);
}

// The last two bytes of the response are left out, and the rest must be exactly one object. A
// response of 2 bytes or fewer is never TLV-encoded.
bool Tag::IsTLVEncoded(const std::vector<std::uint8_t>& response) {
    if (response.size() <= 2) return false;
    const std::uint32_t len = std::uint32_t(response.size() - 2);
    int pos = 0;
    std::string name;
    int off = 0;
    std::uint32_t n = 0;
    return Read(response.data(), len, pos, name, off, n) == TAG_READ_OK && std::uint32_t(pos) == len;
}

// Reads only the first object; anything after it is ignored. A malformed object gives an empty
// vector, the same as an object with a zero-length value.
std::vector<std::uint8_t> Tag::ExtractValue(const std::vector<std::uint8_t>& data) {
    int pos = 0;
    std::string name;
    int off = 0;
    std::uint32_t n = 0;
    if (Read(data.data(), std::uint32_t(data.size()), pos, name, off, n) != TAG_READ_OK) return {};
    return std::vector<std::uint8_t>(data.begin() + off, data.begin() + off + n);
}

// Fails unless the value ends exactly at len. The sum is taken in 64 bits so a huge n cannot wrap
// past the check. On success out is appended to, not cleared.
bool Tag::GetData(const std::uint8_t* data, std::uint32_t len, std::vector<std::uint8_t>& out) {
    int pos = 0;
    std::string name;
    int off = 0;
    std::uint32_t n = 0;
    if (Read(data, len, pos, name, off, n) != TAG_READ_OK) return false;
    if (std::uint64_t(off) + n != len) return false;
    out.insert(out.end(), data + off, data + off + n);
    return true;
}

// A DOL entry is a name followed by one length byte, with no value. Zero bytes around entries are
// skipped. For 9F 02 06 00 95 05, the first call returns name 9F02, length 6 and leaves pos on 95.
int Tag::ReadDOL(const std::uint8_t* data, std::uint32_t len, int& pos, std::string& name, std::uint32_t& length) {
    name.clear();
    if (pos < 0) return TAG_READ_MALFORMED;
    std::uint64_t p = std::uint64_t(pos);
    while (p < len && data[p] == 0) ++p;
    // pos is stored before any error check, so a caller that sees a malformed result still gets
    // the position after the filler.
    pos = int(p);  // past the filler, also before a malformed entry
    if (p == len) return TAG_READ_END;
    if (p > len) return TAG_READ_MALFORMED;
    const std::uint8_t first = data[p++];
    name.push_back(char(first));
    // All five low bits set means a multi-byte name. Later bytes keep going while bit 0x80 is set,
    // so 9F 02 stops at 02 and gives 9F02.
    if ((first & 0x1F) == 0x1F) {
        for (;;) {
            if (p >= len) return TAG_READ_MALFORMED;
            const std::uint8_t b = data[p++];
            name.push_back(char(b));
            if ((b & 0x80) == 0) break;
        }
    }
    // A name with no length byte after it is malformed, not an end.
    if (p >= len) return TAG_READ_MALFORMED;
    length = data[p++];
    while (p < len && data[p] == 0) ++p;
    pos = int(p);
    return TAG_READ_OK;
}

int Tag::ReadDOL(std::uint8_t* data, std::uint32_t len, int& pos, std::string& name, std::uint32_t& length) {
    return ReadDOL(static_cast<const std::uint8_t*>(data), len, pos, name, length);
}

// An empty DOL gives an empty list. Any malformed entry drops every entry read so far and returns
// an empty list.
std::list<Tag*> Tag::ParseDOL(std::vector<std::uint8_t> dol) {
    std::list<Tag*> out;
    if (SpdDebugEnabled) lx2_debug_print_hex("DOL ", dol.data(), unsigned(dol.size()));
    int pos = 0;
    for (;;) {
        std::string name;
        std::uint32_t length = 0;
        const int rc = ReadDOL(dol.data(), std::uint32_t(dol.size()), pos, name, length);
        if (rc == TAG_READ_END) return out;
        if (rc != TAG_READ_OK) return {};
        if (SpdDebugEnabled) {
            lx2_debug_print_hex("name: ", name.data(), unsigned(name.size()));
            lx2_debug_print_helper("len:  %d\n", int(length));
        }
        // Zeros of the requested length as the value, also for a constructed
        // name, so DOL data built from the list always has the lengths the
        // card asked for.
        Tag* t = Create(name, true);
        t->value.assign(length, 0);
        out.push_back(t);
    }
}

// Names are compared as whole byte strings. The scan stops with false at the end or at the first
// malformed entry, so entries after a malformed one are never checked.
bool Tag::TagIsInDOL(std::vector<std::uint8_t> dol, std::string name) {
    int pos = 0;
    for (;;) {
        std::string entry;
        std::uint32_t length = 0;
        if (ReadDOL(dol.data(), std::uint32_t(dol.size()), pos, entry, length) != TAG_READ_OK) return false;
        if (entry == name) return true;
    }
}

// Names are joined with no lengths between them; UnpackTagNameList finds the boundaries again from
// the multi-byte name rule.
Tag* Tag::PackTagNameList(std::string name, const std::list<std::string>& names) {
    Tag* t = Create(name, true);
    for (const std::string& n : names) t->value.insert(t->value.end(), n.begin(), n.end());
    return t;
}

// Each child's full TLV encoding is appended in list order. Null entries are skipped.
Tag* Tag::PackTagList(std::string name, const std::list<Tag*>& tags) {
    Tag* t = Create(name, true);
    for (Tag* c : tags) {
        if (c != nullptr) c->AppendTLV(t->value);
    }
    return t;
}

// Splits the value by the same rule ReadDOL uses for names. A value of 9F 1A 95 gives 9F1A then
// 95. A value of 95 9F gives only 95, because a name cut short at the end ends the scan.
std::list<std::string> Tag::UnpackTagNameList(Tag* tag) {
    std::list<std::string> out;
    if (tag == nullptr) return out;
    const std::vector<std::uint8_t>& v = tag->value;
    std::size_t p = 0;
    while (p < v.size()) {
        std::string name(1, char(v[p]));
        bool complete = true;
        if ((v[p] & 0x1F) == 0x1F) {
            complete = false;
            for (++p; p < v.size(); ++p) {
                name.push_back(char(v[p]));
                if ((v[p] & 0x80) == 0) {
                    complete = true;
                    break;
                }
            }
        }
        if (!complete) break;
        out.push_back(name);
        // In the multi-byte case p is still on the name's last byte, so this single step moves on
        // to the next name either way.
        ++p;
    }
    return out;
}

// A value that does not parse as TLVs gives an empty list.
std::list<Tag*> Tag::UnpackTagList(Tag* tag) {
    std::list<Tag*> out;
    if (tag == nullptr) return out;
    // Wrapping the value under a constructed name lets Create parse it into children. A null
    // container means the value did not parse.
    Tag* container = Create(kContainer, tag->value, true);
    if (container == nullptr) return out;
    for (auto& kv : container->children) out.push_back(kv.second);
    return out;
}

bool Tag::Exists(const std::list<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Null entries never match.
bool Tag::Exists(const std::list<Tag*>& tags, const std::string& name) {
    return std::any_of(tags.begin(), tags.end(), [&](Tag* t) { return t != nullptr && t->GetName() == name; });
}

bool Tag::Exists(std::list<std::string>& names, std::string name) {
    return Exists(static_cast<const std::list<std::string>&>(names), static_cast<const std::string&>(name));
}

bool Tag::Exists(std::list<Tag*>& tags, std::string name) {
    return Exists(static_cast<const std::list<Tag*>&>(tags), static_cast<const std::string&>(name));
}

// Keeps the list free of duplicates. A name already present is left where it is.
void Tag::AddToList(std::list<std::string>& names, std::string name) {
    if (!Exists(names, name)) names.push_back(std::move(name));
}

// A tag whose name is already listed replaces the first entry with that name in place, keeping its
// position. A tag with a new name goes to the back.
void Tag::AddToList(std::list<Tag*>& tags, Tag* tag) {
    if (tag == nullptr) return;
    const std::string name = tag->GetName();
    for (Tag*& t : tags) {
        if (t != nullptr && t->GetName() == name) {
            t = tag;
            return;
        }
    }
    tags.push_back(tag);
}

// Returns null on an empty list; otherwise removes the front entry and returns it.
Tag* Tag::PopTagList(std::list<Tag*>& tags) {
    if (tags.empty()) return nullptr;
    Tag* t = tags.front();
    tags.pop_front();
    return t;
}

Tag* Tag::ReadFci(std::vector<std::uint8_t>& response) {
    return ReadFci(static_cast<const std::vector<std::uint8_t>&>(response));
}

std::list<Tag*> Tag::ReadDirectoryEntries(std::vector<std::uint8_t>& response, Tag*& out9F3E, Tag*& out9F3F) {
    return ReadDirectoryEntries(static_cast<const std::vector<std::uint8_t>&>(response), out9F3E, out9F3F);
}

// The response, minus its last two bytes, must be exactly one 6F template. Any failure returns the
// separate empty BF35 tag, never a partly filled result.
Tag* Tag::ReadFci(const std::vector<std::uint8_t>& response) {
    Tag* empty = Create(kBF35, true);
    if (response.size() <= 2) return empty;
    const std::uint8_t* data = response.data();
    const std::uint32_t n = std::uint32_t(response.size() - 2);
    int pos = 0;
    std::string name;
    int off = 0;
    std::uint32_t len = 0;
    if (Read2(data, n, pos, name, off, len) != TAG_READ_OK || name != k6F) return empty;
    const int fciOff = off;
    const std::uint32_t fciLen = len;
    {
        std::string next;
        int o2 = 0;
        std::uint32_t l2 = 0;
        // A second read must report the end: nothing may follow the 6F template.
        if (Read2(data, n, pos, next, o2, l2) != TAG_READ_END) return empty;
    }
    Tag* result = Create(kBF35, true);
    bool failed = false;
    // Primitive objects and A5 share this order counter. Skipped templates take no number, so
    // orders stay dense.
    std::int16_t t = 0;
    const int rc6F = walk(data + fciOff, fciLen, true, [&](const std::string& nm, const std::uint8_t* v,
                                                             std::uint32_t vl) {
        if (!constructedName(nm)) {
            Tag* obj = Create(nm, v, vl, true);
            // Any name already present in the result fails the whole FCI, as each nested level
            // below also does.
            if (obj == nullptr || result->IsPresent(nm)) {
                debug("FCI-2\n");
                failed = true;
                return false;
            }
            obj->order = t++;
            result->Set(obj);
            return true;
        }
        if (nm != kA5) return true;  // other templates of the FCI are skipped
        Tag* a5 = Create(kA5, true);
        a5->order = t;
        result->Add(a5);
        std::int16_t a = 0;
        const int rcA5 = walk(v, vl, true, [&](const std::string& an, const std::uint8_t* av, std::uint32_t al) {
            if (!constructedName(an)) {
                Tag* obj = Create(an, av, al, true);
                if (obj == nullptr || result->IsPresent(an)) {
                    debug("FCI-3\n");
                    failed = true;
                    return false;
                }
                obj->order = a++;
                a5->Set(obj);
                return true;
            }
            const char* fail = nullptr;
            const char* end = nullptr;
            if (an == kBF0C) {
                fail = "FCI-4\n";
                end = "FCI-5\n";
            } else if (an == kBF61) {
                fail = "FCI-4a\n";
                end = "FCI-5a\n";
            } else if (an == kBF62) {
                fail = "FCI-4b\n";
                end = "FCI-5b\n";
            } else {
                return true;
            }
            Tag* tmpl = Create(an, true);
            tmpl->order = a;
            a5->Add(tmpl);
            std::int16_t b = 0;
            const int rcT = walk(av, al, true, [&](const std::string& tn, const std::uint8_t* tv, std::uint32_t tl) {
                Tag* obj = Create(tn, tv, tl, true);
                if (obj == nullptr || result->IsPresent(tn)) {
                    debug(fail);
                    failed = true;
                    return false;
                }
                obj->order = b++;
                tmpl->Set(obj);
                return true;
            });
            // Checked before rcT, because a callback that stopped the walk leaves rcT at -1 and
            // would otherwise also log the end message.
            if (failed) return false;
            if (rcT != TAG_READ_END) {
                debug(end);
                failed = true;
                return false;
            }
            ++a;
            return true;
        });
        if (failed) return false;
        if (rcA5 != TAG_READ_END) {
            debug("FCI-6\n");
            failed = true;
            return false;
        }
        ++t;
        return true;
    });
    // FCI-7 is logged even when the 6F walk ended badly; only the return value reflects rc6F.
    if (failed) return empty;
    debug("FCI-7\n");
    return rc6F == TAG_READ_END ? result : empty;
}

// Unlike ReadFci, this reads the whole response and does not check what follows the 6F template.
// It needs a clean 6F walk with an 84 and an A5 in it; when A5 appears more than once, the last
// one is used.
std::list<Tag*> Tag::ReadDirectoryEntries(const std::vector<std::uint8_t>& response, Tag*& out9F3E,
                                          Tag*& out9F3F) {
    std::list<Tag*> out;
    debug("\n");
    const std::uint8_t* data = response.data();
    const std::uint32_t size = std::uint32_t(response.size());
    int pos = 0;
    std::string name;
    int off = 0;
    std::uint32_t len = 0;
    if (Read(data, size, pos, name, off, len) != TAG_READ_OK || name != k6F) {
        debug("DBG-1\n");
        return out;
    }
    debug("DBG-2\n");
    bool seen84 = false;
    const std::uint8_t* a5 = nullptr;
    std::uint32_t a5Len = 0;
    bool first = true;
    bool firstFailed = false;
    const int rc = walk(data + off, len, false, [&](const std::string& nm, const std::uint8_t* v, std::uint32_t vl) {
        first = false;
        if (nm == k84) seen84 = true;
        if (nm == kA5) {
            debug("DBG-7\n");
            a5 = v;
            a5Len = vl;
        }
        return true;
    });
    // The callback always returns true, so rc is the reader's own result. Only a failure on the
    // very first object takes this path; later failures return the empty list at the next check
    // without these log lines.
    if (first && rc != TAG_READ_END && rc != TAG_READ_OK) firstFailed = true;
    if (firstFailed) {
        debug("DBG-3\n");
        debug("DBG-17\n");
        return out;
    }
    if (rc != TAG_READ_END || !seen84 || a5 == nullptr) return out;
    debug("DBG-9\n");
    const std::uint8_t* bf0c = nullptr;
    std::uint32_t bf0cLen = 0;
    // Stops at the first BF0C. The result is ignored, so a malformed part of A5 after BF0C does
    // not matter.
    walk(a5, a5Len, false, [&](const std::string& nm, const std::uint8_t* v, std::uint32_t vl) {
        if (nm != kBF0C) return true;
        bf0c = v;
        bf0cLen = vl;
        return false;
    });
    if (bf0c == nullptr) {
        debug("DBG-10\n");
        return out;
    }
    debug("DBG-11\n");
    debug("DBG-12\n");
    // Each 61 entry is collected. A later 9F3E or 9F3F replaces the one the caller received
    // earlier.
    const int rcB = walk(bf0c, bf0cLen, false, [&](const std::string& nm, const std::uint8_t* v, std::uint32_t vl) {
        if (nm == k61) {
            debug("DBG-14\n");
            if (Tag* e = Create(nm, v, vl, true)) out.push_back(e);
            return true;
        }
        debug("DBG-13\n");
        if (nm == k9F3E) out9F3E = Create(nm, v, vl, true);
        if (nm == k9F3F) out9F3F = Create(nm, v, vl, true);
        return true;
    });
    // A malformed BF0C clears the entries, but 9F3E and 9F3F may already have been handed out.
    if (rcB != TAG_READ_END) {
        debug("DBG-15\n");
        out.clear();
    }
    debug("DBG-16\n");
    debug("DBG-17\n");
    return out;
}

// The top-level walk result is ignored, so objects read before a malformed point are kept. Only
// 8A, 91, 71 and 72 are taken; anything else is skipped.
Tag* Tag::ParseAuthorizationResponse(const std::uint8_t* data, int len, bool contact) {
    Tag* result = Create(contact ? kFF70 : kFF6A, true);
    if (data == nullptr || len <= 0) return result;
    std::int16_t scripts = 0;
    std::uint32_t byteCount = 0;
    walk(data, std::uint32_t(len), false, [&](const std::string& nm, const std::uint8_t* v, std::uint32_t vl) {
        if (nm == k8A) {
            result->Set(k8A, v, vl);
        } else if (nm == k91) {
            result->Add(Create(k91, v, vl, true));
        } else if (nm == k71 || nm == k72) {
            Tag* tmpl = Create(nm, true);
            tmpl->order = scripts;
            // byteCount adds up the value lengths of all script templates so far; it is only
            // printed, and only for contact.
            byteCount += vl;
            std::int16_t commands = 0;
            bool valid = true;
            const int rc = walk(v, vl, false, [&](const std::string& cn, const std::uint8_t* cv, std::uint32_t cl) {
                if (cn == k86) {
                    Tag* cmd = Create(k86, cv, cl, true);
                    cmd->order = commands++;
                    tmpl->Add(cmd);
                } else if (cn == k9F18) {
                    tmpl->Set(k9F18, cv, cl);
                } else {
                    // Any name other than 86 or 9F18 inside a script marks the whole script as
                    // invalid.
                    valid = false;
                }
                return true;
            });
            if (SpdDebugEnabled) {
                if (contact)
                    lx2_debug_print_helper("PARSE RES = %d, byte count = %d\n", rc, int(byteCount));
                else
                    lx2_debug_print_helper("PARSE RES = %d\n", rc);
            }
            // An invalid or malformed script is kept as an empty template with the same order,
            // carrying only its 9F18 if that was read.
            if (rc == TAG_READ_END && valid) {
                result->Add(tmpl);
            } else {
                Tag* bare = Create(nm, true);
                bare->order = tmpl->order;
                if (Tag* id = tmpl->Find(k9F18)) bare->Add(id);
                result->Add(bare);
            }
            ++scripts;
        }
        return true;
    });
    // Contactless with more than one script: every 71 or 72 template without a 9F18 is emptied but
    // stays in the result. For two scripts where only one has 9F18, the other loses its commands.
    if (!contact && scripts > 1) {
        for (auto& kv : result->children) {
            Tag* t = kv.second;
            if ((kv.first == k71 || kv.first == k72) && t->Find(k9F18) == nullptr) t->children.clear();
        }
    }
    return result;
}

Tag* Tag::ParseAuthorizationResponseContactless(const std::uint8_t* data, int len) {
    return ParseAuthorizationResponse(data, len, false);
}

Tag* Tag::ParseAuthorizationResponseContact(const std::uint8_t* data, int len) {
    return ParseAuthorizationResponse(data, len, true);
}

Tag* Tag::ParseAuthorizationResponseContactless(std::uint8_t* data, int len) {
    return ParseAuthorizationResponse(data, len, false);
}

Tag* Tag::ParseAuthorizationResponseContact(std::uint8_t* data, int len) {
    return ParseAuthorizationResponse(data, len, true);
}

// The POI value is a run of entries: a 2-byte id, a 1-byte length, then the value. The 16-bit
// value of the first entry with id 1 and length 2 is returned; anything else gives 0.
int Tag::getTerminalCategory(Tag* poi) {
    if (poi == nullptr) {
        debug("POI Information is not found\n");
        return 0;
    }
    const std::uint32_t total = poi->Length();
    std::uint32_t p = 0;
    while (p + 2 < total) {
        const std::uint16_t id = poi->GetuInt16(int(p));
        const std::uint8_t l = poi->GetuInt8(int(p + 2));
        // p + 4 < total makes sure both value bytes at p+3 and p+4 are inside the data.
        if (id == 1 && l == 2 && p + 4 < total) return poi->GetuInt16(int(p + 3));
        p += std::uint32_t(l) + 3;
    }
    return 0;
}
