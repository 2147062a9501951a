// The card-response parser with the contact acceptance rule, on the real
// tag dictionary of the contact kernel (kernel id 254).
#include <gtest/gtest.h>

#include <memory>

#include "common_test_util.h"
#include "kernel_common/card_response.h"
#include "kernel_common/database.h"
#include "kernel_core/tag_info.h"

using namespace common_test;
using namespace kernel_common;

namespace {

// Parses a hex answer under the contact acceptance policy built over the fixture's database,
// storing what is accepted there; it returns whether the answer was accepted.
struct ContactDictionary : KernelDatabase {
    bool store(const std::string& response) {
        return parseAndStoreResponse(hex(response), emvContactPolicy(db), db);
    }
};

// Padding of 00 or FF is passed over between and after objects inside the template, and FF before
// it, but FF after the template or a second template refuses the answer. Empty, terminal and
// unknown objects are skipped, while a repeated object or a length running past the template
// refuses the answer.
TEST_F(ContactDictionary, AcceptsOrRefusesResponses) {
    struct Case {
        const char* what;
        const char* response;
        bool ok;
        std::vector<std::uint32_t> stored;
    } cases[] = {
        {"format 2 answer", "77 0A 8202 1980 9404 08010100 9000", true, {0x82, 0x94}},
        {"padding between and after", "77 0C 8202 1980 00FF 9404 08010100 0000 9000", true, {0x82, 0x94}},
        {"FF padding before the template", "FF 77 04 8202 1980 9000", true, {0x82}},
        {"FF padding after the template", "77 04 8202 1980 FF 9000", false, {}},
        {"second template", "77 04 8202 1980 7000 9000", false, {}},
        {"object twice", "77 08 8202 1980 8202 1981 9000", false, {}},
        {"nested constructed object ignored", "70 0D A5 05 5A03123456 5F2403251231 9000", true, {0x5F24}},
        {"empty object skipped", "70 08 5A00 5F2403251231 9000", true, {0x5F24}},
        {"terminal object skipped", "70 0A 9F3303E0F8C8 8202 1980 9000", true, {0x82}},
        {"unknown object skipped", "70 08 DF7F01AA 8202 1980 9000", true, {0x82}},
        {"value past the template", "70 05 5F2405251231 9000", false, {}},
        {"malformed length", "70 03 5F2484 9000", false, {}},
        {"status only", "9000", false, {}},
        {"one byte", "70", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The database is cleared for each case, since an object it already holds refuses the next
        // answer that carries it.
        db.Clear();
        EXPECT_EQ(store(c.response), c.ok);
        for (std::uint32_t name : c.stored) EXPECT_TRUE(present(&db, name)) << std::hex << name;
        // A refused answer stores nothing: in the object-twice case even the first 82 is absent.
        if (!c.ok) {
            EXPECT_FALSE(present(&db, 0x82));
        }
    }
}

// The first record leaves 5F24 in the database, so the second record's 5F24 refuses it, and the 82
// that follows is not stored either.
TEST_F(ContactDictionary, AnObjectTheDatabaseHoldsRefusesTheRecord) {
    ASSERT_TRUE(store("70 06 5F2403251231 9000"));
    EXPECT_FALSE(store("70 0A 5F2403251231 8202 1980 9000"));
    EXPECT_FALSE(present(&db, 0x82));
}

// The last argument names the template the answer must be: the same answer fails when 77 is asked
// and passes when 70 is.
TEST_F(ContactDictionary, ATemplateOfAnotherNameIsRefusedWhenOneIsAsked) {
    const Bytes r = hex("70 04 8202 1980 9000");
    EXPECT_FALSE(parseAndStoreResponse(r, emvContactPolicy(db), db, tn(0x77)));
    EXPECT_TRUE(parseAndStoreResponse(r, emvContactPolicy(db), db, tn(0x70)));
}

// Exact-size copies let the sanitizer catch any read past the end.
TEST_F(ContactDictionary, RefusesEveryPrefixOfAGoodResponseBody) {
    // Each prefix of this body, from zero bytes to one short of the whole, cuts the template or an
    // object short and must be refused.
    const Bytes good = hex("77 0A 8202 1980 9404 08010100");
    for (std::size_t n = 0; n < good.size(); ++n) {
        auto exact = std::make_unique<std::uint8_t[]>(n);
        std::copy_n(good.begin(), n, exact.get());
        std::list<Tag*> out;
        EXPECT_FALSE(parseTemplate(exact.get(), std::uint32_t(n), std::string(), emvContactPolicy(db), out))
            << "prefix " << n;
    }
}

// storeFci needs an 84 at the top of the FCI, present once and not empty, and an A5; an 84 only
// inside A5 does not count. A refusal can keep what was stored before it: with no A5 the 84 stays,
// and a 50 in both A5 and BF0C refuses the FCI with 84 and 50 kept.
TEST_F(ContactDictionary, StoresTheFciOfTheSelectedApplication) {
    struct Case {
        const char* what;
        const char* fci;  // the children of the FCI template, hex
        bool ok;
        std::vector<std::uint32_t> stored, notStored;
    } cases[] = {
        {"84, A5 and BF0C", "8407A0000000041010 A50D 5003414243 BF0C05 9F4D020B0A", true, {0x84, 0x50, 0x9F4D}, {}},
        {"84 and A5", "8407A0000000041010 A505 5003414243", true, {0x84, 0x50}, {}},
        {"empty, unknown and terminal objects passed over",
         "8407A0000000041010 DF7F01AA A50B 5000 870101 9F3303E0F8C8", true, {0x84, 0x87}, {0x50, 0x9F33}},
        {"no 84", "A505 5003414243", false, {}, {0x50}},
        {"84 passed over", "8400 A505 5003414243", false, {}, {0x50}},
        {"84 only inside A5", "A50E 8407A0000000041010 5003414243", false, {}, {0x50}},
        {"no A5, 84 kept", "8407A0000000041010", false, {0x84}, {}},
        {"no children", "", false, {}, {}},
        {"84 twice", "8407A0000000041010 8407A0000000041010 A505 5003414243", false, {}, {0x50}},
        {"50 in A5 and in BF0C", "8407A0000000041010 A50D 5003414243 BF0C05 5003414243", false, {0x84, 0x50}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes v = hex(c.fci);
        Tag* fci = Tag::Create(tn(0xBF35), v.data(), std::uint32_t(v.size()), true);
        ASSERT_NE(fci, nullptr);
        // Into the kernel database, and into a template a kernel builds.
        db.Clear();
        EXPECT_EQ(storeFci(fci, emvFciRule(&db)), c.ok);
        // The same rule over a template instead of the database gives the same verdict and stores
        // the same objects.
        Tag* target = Tag::Create(tn(0xBF76), true);
        EXPECT_EQ(storeFci(fci, emvFciRule(target)), c.ok);
        for (std::uint32_t name : c.stored) {
            EXPECT_TRUE(present(&db, name)) << std::hex << name;
            EXPECT_TRUE(target->IsPresent(tn(name))) << std::hex << name;
        }
        for (std::uint32_t name : c.notStored) {
            EXPECT_FALSE(present(&db, name)) << std::hex << name;
            EXPECT_FALSE(target->IsPresent(tn(name))) << std::hex << name;
        }
    }
    // What is stored is the database's own: the FCI may go away.
    const Bytes v = hex("8407A0000000041010 A505 5003414243");
    Tag* fci = Tag::Create(tn(0xBF35), v.data(), std::uint32_t(v.size()), true);
    db.Clear();
    ASSERT_TRUE(storeFci(fci, emvFciRule(&db)));
    // The database's 84 is a separate object from the FCI's child.
    EXPECT_NE(find(&db, 0x84), fci->Find(tn(0x84)));
    // A null FCI is refused.
    EXPECT_FALSE(storeFci(nullptr, emvFciRule(&db)));
    // A kernel's own judge: its refusal refuses the FCI, what it accepts is
    // stored even when empty.
    FciRule rule = emvFciRule(&db);
    rule.judge = [](Tag* child) { return child->TagOf(tn(0x87)) ? Verdict::Refuse : Verdict::Accept; };
    const Bytes empty50 = hex("8407A0000000041010 A502 5000");
    db.Clear();
    // Under this judge the empty 50 is accepted and stored, whereas the default rule passes an
    // empty 50 over.
    EXPECT_TRUE(storeFci(Tag::Create(tn(0xBF35), empty50.data(), std::uint32_t(empty50.size()), true), rule));
    EXPECT_TRUE(present(&db, 0x50));
    const Bytes with87 = hex("8407A0000000041010 A503 870101");
    db.Clear();
    // The judge refusing 87 refuses the FCI, but the 84 stored before it stays.
    EXPECT_FALSE(storeFci(Tag::Create(tn(0xBF35), with87.data(), std::uint32_t(with87.size()), true), rule));
    EXPECT_TRUE(present(&db, 0x84));
}

// The judge refuses values over 2 bytes, accepts 2 bytes and skips shorter ones. It is asked
// twice, each time with 77 as the parent, and out holds one object, the 81 of AAAA.
TEST(ResponsePolicy, APolicyDecidesEveryPrimitiveObjectAndSeesItsTemplate) {
    ResponsePolicy p;
    std::vector<std::string> parents;
    p.judge = [&](Tag* t, const std::string& parent) {
        parents.push_back(parent);
        return t->value.size() > 2 ? Verdict::Refuse : t->value.size() == 2 ? Verdict::Accept : Verdict::Skip;
    };
    const Bytes v = hex("77 0B 81 02 AAAA 82 01 BB A5 02 8100");
    std::list<Tag*> out, all;
    ASSERT_TRUE(parseTemplate(v.data(), std::uint32_t(v.size()), std::string(), p, out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(parents, (std::vector<std::string>{tn(0x77), tn(0x77)}));
    // inner drops the template's tag and length, 77 0B, and parseTemplateValue is given the
    // parent's name instead.
    const Bytes inner(v.begin() + 2, v.end());
    ASSERT_TRUE(parseTemplateValue(inner.data(), std::uint32_t(inner.size()), tn(0x77), p, out, &all));
    EXPECT_EQ(all.size(), 2u) << "primitive objects only";
    all.clear();
    p.constructedInAll = true;
    ASSERT_TRUE(parseTemplateValue(inner.data(), std::uint32_t(inner.size()), tn(0x77), p, out, &all));
    EXPECT_EQ(all.size(), 3u);  // the constructed A5 too
    p.constructedInAll = false;
    // A repeat refuses the template unless the policy lets the tag repeat.
    const Bytes twice = hex("77 08 81 02 AAAA 81 02 BBBB FFFF");
    EXPECT_FALSE(parseTemplate(twice.data(), std::uint32_t(twice.size()), std::string(), p, out));
    p.mayRepeat = {tn(0x81)};
    EXPECT_FALSE(parseTemplate(twice.data(), std::uint32_t(twice.size()), std::string(), p, out));  // FF after it
    p.ffAfterTemplate = true;
    // With the repeat and the trailing FF both allowed, the later 81 takes the place of the
    // earlier one, leaving BBBB.
    ASSERT_TRUE(parseTemplate(twice.data(), std::uint32_t(twice.size()), std::string(), p, out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.front()->value, hex("BBBB"));
    // A 3-byte value is judged Refuse, which refuses the whole template.
    const Bytes refused = hex("77 05 81 03 AAAAAA");
    EXPECT_FALSE(parseTemplate(refused.data(), std::uint32_t(refused.size()), std::string(), p, out));
    // This test has no fixture, so the tags it made are freed by emptying the tag pool.
    Tag::clearPool();
}

// The list a caller hands in is emptied first, or, where the policy keeps
// it, compared with: an object already on it refuses the template, as a
// repeat does, and the caller's objects stay.
TEST(ResponsePolicy, TheCallersListIsEmptiedUnlessThePolicyKeepsIt) {
    const Bytes answer = hex("77 04 81 02 AAAA");
    const Bytes value(answer.begin() + 2, answer.end());
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "kept" : "emptied");
        ResponsePolicy p;
        p.keepsCallersList = keep;
        for (std::uint32_t held : {0x82u, 0x81u}) {
            SCOPED_TRACE(held);
            Tag* caller = Tag::Create(tn(held), hex("CCCC"));
            std::list<Tag*> out{caller}, again{caller};
            // Only a kept list already holding 81 refuses the answer, since its 81 meets the
            // caller's as a repeat; a kept 82 is no repeat.
            const bool taken = !keep || held != 0x81;
            EXPECT_EQ(parseTemplate(answer.data(), std::uint32_t(answer.size()), std::string(), p, out), taken);
            EXPECT_EQ(parseTemplateValue(value.data(), std::uint32_t(value.size()), tn(0x77), p, again), taken);
            for (const std::list<Tag*>* list : {&out, &again}) {
                ASSERT_FALSE(list->empty());
                EXPECT_EQ(list->front() == caller, keep);
                // A kept list ends with the caller's object plus the parsed 81 when the answer is
                // taken, or the caller's alone when it is refused; an emptied list holds just the
                // parsed 81.
                EXPECT_EQ(list->size(), keep && taken ? 2u : 1u);
            }
        }
    }
    Tag::clearPool();
}

}  // namespace
