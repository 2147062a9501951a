// The small steps every kernel takes alike: the presence of a set of
// objects, the transaction date and time from the local clock, the command
// template around DOL data, the issuer scripts' results before any ran, the
// TVR against the action codes, the card's language with an outcome and its
// PAN in the exception file.
#include <gtest/gtest.h>

#include <list>

#include "common_test_util.h"
#include "kernel_common/action_analysis.h"
#include "kernel_common/command_data.h"
#include "kernel_common/database.h"
#include "kernel_common/issuer_scripts.h"
#include "kernel_core/apdu.h"

using namespace common_test;
using namespace kernel_common;

namespace {

using LocalClock = KernelDatabase;
using Presence = KernelDatabase;

TEST_F(Presence, AllPresentOnlyWhenEveryObjectIs) {
    put(&db, 0x8F, hex("F1"));
    put(&db, 0x90, Bytes{});  // empty, but there
    put(&db, 0x9F32, hex("03"));
    struct Case {
        const char* what;
        std::initializer_list<std::uint32_t> names;
        bool want;
    } cases[] = {
        {"all there", {0x8F, 0x90, 0x9F32}, true},
        {"an empty one counts", {0x90}, true},
        {"one missing", {0x8F, 0x9F46, 0x9F32}, false},
        {"last missing", {0x8F, 0x90, 0x9F47}, false},
        {"none asked", {}, true},
    };
    // The same question of a template's children.
    Tag* bf76 = Tag::Create(tn(0xBF76), true);
    bf76->Add(Tag::Create(tn(0x8F), hex("F1")));
    bf76->Add(Tag::Create(tn(0x90), Bytes{}));
    bf76->Add(Tag::Create(tn(0x9F32), hex("03")));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(allPresent(&db, c.names), c.want);
        EXPECT_EQ(allPresent(bf76, c.names), c.want);
    }
    EXPECT_FALSE(allPresent(static_cast<Tag*>(nullptr), {0x8F}));
}

// The tests run with TZ=UTC.
constexpr std::time_t k20251214_081320 = 1765700000;
constexpr std::time_t k20090102_030405 = 1230865445;

TEST(LocalDateTime, IsTheLocalDateAndTimeInBcd) {
    const LocalDateTime a = localDateTime(k20251214_081320);
    EXPECT_EQ(a.date, hex("251214"));
    EXPECT_EQ(a.time, hex("081320"));
    const LocalDateTime b = localDateTime(k20090102_030405);
    EXPECT_EQ(b.date, hex("090102"));
    EXPECT_EQ(b.time, hex("030405"));
}

// The same step fills the database or a template of terminal data: only what
// the terminal left out, from one reading of the clock, and none when it
// gave both.
TEST_F(LocalClock, FillsTheDateAndTimeTheTerminalLeftOut) {
    struct Case {
        const char* what;
        const char* date;  // given by the terminal, or null
        const char* time;
        const char* wantDate;
        const char* wantTime;
        int reads;
    } cases[] = {
        {"neither given", nullptr, nullptr, "251214", "081320", 1},
        {"date given", "240101", nullptr, "240101", "081320", 1},
        {"time given", nullptr, "235959", "251214", "235959", 1},
        {"both given", "240101", "235959", "240101", "235959", 0},
    };
    for (bool inTemplate : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (inTemplate ? " in a template" : " in the database"));
            db.Clear();
            Tag* terminalData = Tag::Create(std::string("\xBF\x76", 2), true);
            auto give = [&](std::uint32_t name, const char* value) {
                if (value == nullptr) return;
                if (inTemplate) terminalData->Add(Tag::Create(tn(name), hex(value)));
                else put(&db, name, hex(value));
            };
            give(0x9A, c.date);
            give(0x9F21, c.time);
            int reads = 0;
            const Clock clock = [&reads] {
                ++reads;
                return k20251214_081320;
            };
            if (inTemplate) putLocalDateTime(terminalData, clock);
            else putLocalDateTime(&db, clock);
            EXPECT_EQ(reads, c.reads);
            auto held = [&](std::uint32_t name) {
                Tag* t = inTemplate ? terminalData->Find(tn(name)) : find(&db, name);
                return t != nullptr ? t->value : Bytes{};
            };
            EXPECT_EQ(held(0x9A), hex(c.wantDate));
            EXPECT_EQ(held(0x9F21), hex(c.wantTime));
        }
    }
}

// The length is BER-coded; from 253 bytes of data on, the template no
// longer fits a short command and no GET PROCESSING OPTIONS is built.
TEST(CommandTemplate, WrapsDolDataWithItsBerLength) {
    struct Case {
        std::size_t dataLength;
        const char* head;  // 83 and the length field
        bool fitsCommand;
    } cases[] = {
        {0, "8300", true},      {1, "8301", true},      {127, "837F", true},   {128, "838180", true},
        {252, "8381FC", true},  {253, "8381FD", false}, {255, "8381FF", false}, {256, "83820100", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dataLength);
        Bytes data(c.dataLength);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i);
        Bytes want = hex(c.head);
        want.insert(want.end(), data.begin(), data.end());
        const Bytes wrapped = commandTemplate(data);
        EXPECT_EQ(wrapped, want);
        Tag* command = Apdu::MakeGetProcessingOptions(wrapped);
        EXPECT_EQ(command != nullptr, c.fitsCommand);
        Tag::clearPool();
    }
}

using ScriptResults = KernelDatabase;

// A script template as the host's answer gives it: its place in the
// message, and its identifier 9F18 when it has one.
Tag* script(const char* name, int order, const char* id) {
    Tag* t = Tag::Create(std::string(name, 1), true);
    t->order = std::int16_t(order);
    if (id != nullptr) t->Add(Tag::Create(tn(0x9F18), hex(id)));
    t->Add(Tag::Create(tn(0x86), hex("84240000")));
    return t;
}

TEST_F(ScriptResults, PrefilledInTheHostsOrderWithTheirIdentifiers) {
    struct Case {
        const char* what;
        std::vector<Tag*> scripts;
        const char* results;  // 9F5B afterwards; null: left as it was
        std::vector<int> order;
    } cases[] = {
        {"no script", {}, nullptr, {}},
        {"one with an identifier", {script("\x71", 0, "11223344")}, "0011223344", {0}},
        {"one without", {script("\x72", 0, nullptr)}, "0000000000", {0}},
        {"identifier not 4 bytes", {script("\x71", 0, "112233")}, "0000000000", {0}},
        {"by place in the message, not by tag",
         {script("\x72", 2, "22222222"), script("\x71", 0, "00000000"), script("\x72", 1, "11111111")},
         "0000000000 0011111111 0022222222", {0, 1, 2}},
        {"equal places keep their order",
         {script("\x71", 1, "AAAAAAAA"), script("\x71", 0, "00000000"), script("\x71", 1, "BBBBBBBB")},
         "0000000000 00AAAAAAAA 00BBBBBBBB", {0, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        db.Clear();
        put(&db, 0x9F5B, hex("99"));
        std::list<Tag*> scripts(c.scripts.begin(), c.scripts.end());
        prefillScriptResults(&db, scripts);
        EXPECT_EQ(valueOf(&db, 0x9F5B), hex(c.results != nullptr ? c.results : "99"));
        std::vector<int> order;
        for (const Tag* t : scripts) order.push_back(t->order);
        EXPECT_EQ(order, c.order);
    }
    // Two lists, as the before and after scripts of an answer, one after the other.
    Bytes results;
    appendScriptResults(results, {script("\x71", 3, "71717171")});
    appendScriptResults(results, {script("\x72", 0, nullptr), script("\x72", 1, "72727272")});
    EXPECT_EQ(results, hex("0071717171 0000000000 0072727272"));
}

TEST(ActionCodes, TheTvrHitsACodeWhereBothHaveABitSet) {
    struct Case {
        const char* what;
        const char* tvr;
        const char* terminal;
        const char* issuer;  // "" for an absent or empty code
        bool hits;
        bool hitsOrAnySet;
    } cases[] = {
        {"no bit anywhere", "0000000000", "FFFFFFFFFF", "FFFFFFFFFF", false, false},
        {"terminal code hits", "0000000800", "0000000800", "0000000000", true, true},
        {"issuer code hits", "8000000000", "0000000000", "8000000000", true, true},
        {"neither hits", "0400000000", "8000000000", "0800000000", false, false},
        {"last byte", "0000000001", "0000000000", "0000000001", true, true},
        {"short code counts as zeros", "0000000080", "80", "00", false, false},
        {"no issuer code, terminal hits", "0400000000", "0400000000", "", true, true},
        {"no issuer code, any bit set", "0000100000", "0000000000", "", false, true},
        {"no issuer code, no bit set", "0000000000", "FFFFFFFFFF", "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(tvrHits(hex(c.tvr), hex(c.terminal), hex(c.issuer)), c.hits);
        EXPECT_EQ(tvrHitsOrAnySet(hex(c.tvr), hex(c.terminal), hex(c.issuer)), c.hitsOrAnySet);
    }
}

using LanguageShown = KernelDatabase;

TEST_F(LanguageShown, TheCardsPreferenceFillsItsEightBytesOfTheRequest) {
    struct Case {
        const char* what;
        const char* language;  // null: no 5F2D
        std::size_t uiLength;
        const char* bytes6to13;  // afterwards; they start as 11..11
    } cases[] = {
        {"one language", "656E", 22, "656E000000000000"},
        {"four languages", "656E6465 66727275", 22, "656E646566727275"},
        {"more than four: the first four", "656E6465 66727275 6974", 22, "656E646566727275"},
        {"empty preference", "", 22, "1111111111111111"},
        {"no preference", nullptr, 22, "1111111111111111"},
        {"request too short", "656E", 12, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes start(c.uiLength, 0x11);
        Tag* ui = Tag::Create(tn(0xDF8116), start);
        Tag* language = c.language != nullptr ? Tag::Create(tn(0x5F2D), hex(c.language)) : nullptr;
        putLanguage(ui, language);
        if (c.bytes6to13 == nullptr) {
            EXPECT_EQ(ui->value, start);
            continue;
        }
        Bytes want = start;
        const Bytes lang = hex(c.bytes6to13);
        std::copy(lang.begin(), lang.end(), want.begin() + 5);
        EXPECT_EQ(ui->value, want);
    }
}

using ExceptionFile = KernelDatabase;

TEST_F(ExceptionFile, FindsTheCardsPanAmongItsEntries) {
    // An entry as the configuration reader builds it: BF44 { 5A pan, 5F34
    // psn } (no 5A without a pan); without a psn, a bare 5A under BF43.
    struct Entry {
        const char* pan;
        const char* psn;
    };
    struct Case {
        const char* what;
        std::vector<Entry> entries;  // one entry with a null pan and psn: no file at all
        const char* pan;             // null: the card gave none
        std::optional<bool> want;
        const char* cardPsn = nullptr;  // null: the sequence number is not compared
    } cases[] = {
        {"listed", {{"5413330089020011", "01"}, {"5413330089600010", "01"}}, "5413330089600010", true},
        {"listed under another sequence number", {{"5413330089600010", "07"}}, "5413330089600010", true},
        {"listed as a bare PAN", {{"5413330089020011", nullptr}, {"5413330089600010", nullptr}}, "5413330089600010",
         true},
        {"not listed", {{"5413330089020011", "01"}, {"5413330089020011", nullptr}}, "5413330089600010", false},
        {"an entry without a PAN", {{nullptr, "01"}}, "5413330089600010", false},
        {"a longer entry is another PAN", {{"5413330089600010FF", "01"}, {"5413330089600010FF", nullptr}},
         "5413330089600010", false},
        {"empty file", {}, "5413330089600010", false},
        {"no PAN", {{"5413330089600010", "01"}}, nullptr, std::nullopt},
        {"no file", {{nullptr, nullptr}}, "5413330089600010", std::nullopt},
        {"the same sequence number", {{"5413330089600010", "07"}, {"5413330089600010", "01"}}, "5413330089600010",
         true, "01"},
        {"only another sequence number", {{"5413330089600010", "07"}}, "5413330089600010", false, "01"},
        {"a sequence number of two bytes matches any", {{"5413330089600010", "0107"}}, "5413330089600010", true,
         "01"},
        {"a bare PAN matches any sequence number", {{"5413330089600010", nullptr}}, "5413330089600010", true, "01"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tag* config = Tag::Create(std::string("\xFF\x0D", 2), true);
        const bool noFile = c.entries.size() == 1 && c.entries[0].pan == nullptr && c.entries[0].psn == nullptr;
        if (!noFile) {
            Tag* file = config->Add(Tag::Create(tn(0xBF43), true));
            for (const Entry& e : c.entries) {
                if (e.psn == nullptr) {
                    file->Add(Tag::Create(tn(0x5A), hex(e.pan)));
                    continue;
                }
                Tag* entry = file->Add(Tag::Create(tn(0xBF44), true));
                if (e.pan != nullptr) entry->Add(Tag::Create(tn(0x5A), hex(e.pan)));
                entry->Add(Tag::Create(tn(0x5F34), hex(e.psn)));
            }
        }
        Tag* pan = c.pan != nullptr ? Tag::Create(tn(0x5A), hex(c.pan)) : nullptr;
        Tag* psn = c.cardPsn != nullptr ? Tag::Create(tn(0x5F34), hex(c.cardPsn)) : nullptr;
        EXPECT_EQ(panInExceptionFile(config, pan, psn), c.want);
    }
    EXPECT_EQ(panInExceptionFile(nullptr, Tag::Create(tn(0x5A), hex("54133300"))), std::nullopt);
}

}  // namespace
