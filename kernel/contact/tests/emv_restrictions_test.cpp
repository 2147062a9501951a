// Processing restrictions as a table: versions, usage control and dates
// against TVR byte 2, on a purchase dated 14 Dec 2025 in country 0643.
#include <gtest/gtest.h>

#include "emv_harness.h"

using namespace emv_test;

namespace {

// One table row: the objects written over the database, the expected hex of TVR byte 2, whether
// expiry checks are turned off, and whether the kernel must end the transaction afterwards.
struct Restriction {
    const char* what;
    std::vector<std::pair<std::uint32_t, const char*>> objects;  // put into the database
    const char* tvr2;
    bool expiryChecksOff = false;
    bool ends = false;
};

// Worked rows: versions 0002 against 0003 set 80, while a missing version on either side sets
// nothing; an expiry of 251213 before the 251214 transaction sets 40; with expiry checks off, only
// the expiry bit is dropped and a not-yet-effective card still sets 20.
const Restriction kRestrictions[] = {
    {"nothing to check", {}, "00"},
    {"versions differ", {{0x9F08, "0002"}, {0x9F09, "0003"}}, "80"},
    {"no terminal version", {{0x9F08, "0002"}}, "00"},
    {"no card version", {{0x9F09, "0003"}}, "00"},
    {"usage control without issuer country: not valid at this terminal", {{0x9F07, "FE00"}}, "10"},
    {"usage control without issuer country: valid", {{0x9F07, "0100"}}, "00"},
    {"domestic cash allowed", {{0x9F07, "8100"}, {0x5F28, "0643"}, {0x9C, "01"}}, "00"},
    {"international cash not allowed", {{0x9F07, "8100"}, {0x5F28, "0276"}, {0x9C, "01"}}, "10"},
    {"international cash allowed", {{0x9F07, "4100"}, {0x5F28, "0276"}, {0x9C, "17"}}, "00"},
    {"domestic goods allowed", {{0x9F07, "2100"}, {0x5F28, "0643"}}, "00"},
    {"domestic goods, international only", {{0x9F07, "0500"}, {0x5F28, "0643"}}, "10"},
    {"international services allowed", {{0x9F07, "0500"}, {0x5F28, "0276"}}, "00"},
    {"international cashback not allowed",
     {{0x9F07, "FF80"}, {0x5F28, "0276"}, {0x9C, "09"}, {0x9F03, "000000000100"}}, "10"},
    {"domestic cashback allowed", {{0x9F07, "FF80"}, {0x5F28, "0643"}, {0x9C, "09"}, {0x9F03, "000000000100"}}, "00"},
    {"no cashback amount", {{0x9F07, "FF00"}, {0x5F28, "0276"}, {0x9F03, "000000000000"}}, "00"},
    // A cashback is no purchase: the goods and services bits are not asked.
    {"international cashback allowed, no goods or services",
     {{0x9F07, "4140"}, {0x5F28, "0276"}, {0x9C, "09"}, {0x9F03, "000000000100"}}, "00"},
    {"not yet effective", {{0x5F25, "251215"}}, "20"},
    {"effective today", {{0x5F25, "251214"}}, "00"},
    {"expires today", {{0x5F24, "251214"}}, "00"},
    {"expired yesterday", {{0x5F24, "251213"}}, "40"},
    {"expired, expiry checks off", {{0x5F24, "251213"}}, "00", true},
    {"not yet effective, expiry checks off", {{0x5F25, "251215"}}, "20", true},
    // Longer dates count by their first three bytes.
    {"longer effective date, not yet effective", {{0x5F25, "25121500"}}, "20"},
    {"longer expiry date, expired yesterday", {{0x5F24, "25121399"}}, "40"},
    {"longer transaction date, after the expiry", {{0x9A, "25121500"}, {0x5F24, "251214"}}, "40"},
    {"longer transaction date, before the effective date", {{0x9A, "25121300"}, {0x5F25, "251214"}}, "20"},
    {"effective date not a date", {{0x5F25, "251301"}}, "00", false, true},
};

TEST(EmvRestrictions, SetTvrByte2) {
    for (const Restriction& r : kRestrictions) {
        SCOPED_TRACE(r.what);
        KernelHarness h;
        h.mainProcess = nullptr;  // the kernel waits for the language
        h.startWithCard(contactProfile());
        h.run();
        // Drops the versions, usage control, issuer country and effective date read from the card,
        // so only the row's own objects are checked.
        for (std::uint32_t name : {0x9F08u, 0x9F09u, 0x9F07u, 0x5F28u, 0x5F25u}) {
            if (Tag* t = h.db(name)) h.database.Remove(t->info->index);
        }
        // Baseline expiry well after the transaction, so only rows that set their own 5F24 can
        // mark the card expired; those rows replace this value.
        h.database.SetTag(Tag::Create(tagName(0x5F24), hex("301231"), true));
        h.database.SetTag(Tag::Create(tagName(0x9F1A), hex("0643"), true));  // the terminal's country
        for (const auto& o : r.objects) h.database.SetTag(Tag::Create(tagName(o.first), hex(o.second), true));
        h.emv.m_expiryCheckDisabled = r.expiryChecksOff;
        // Called directly, without running the harness, so the TVR is read before anything else
        // touches it.
        h.emv.ct_processing_restrictions();
        // Characters 2 and 3 of the TVR's hex are its second byte.
        EXPECT_EQ(hexOf(h.tvr()).substr(2, 2), r.tvr2);
        // Only a row marked to end runs the kernel on, and then expects a first outcome byte of
        // 40.
        if (r.ends) {
            h.run();
            EXPECT_EQ(hexOf(h.outcomeParameters()).substr(0, 2), "40");
        }
    }
}

}  // namespace
