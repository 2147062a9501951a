// The AFL walk, the records it adds to the data to be authenticated, one
// READ RECORD answer taken along it, and the PAN from track 2.
#include <gtest/gtest.h>

#include "common_test_util.h"
#include "debug_capture.h"
#include "kernel_common/afl.h"
#include "kernel_common/database.h"
#include "kernel_common/track2.h"

using namespace common_test;
using namespace kernel_common;

namespace {

TEST(AflWalk, VisitsEveryRecordOfEveryEntryAndCountsTheSignedOnes) {
    Bytes list = hex("08 01 03 02  10 02 02 00");
    AflWalk walk(list);
    std::vector<std::string> seen;
    while (!walk.empty()) {
        ASSERT_TRUE(walk.headValid());
        // The s suffix records whether the walk counts the head record toward the data for offline
        // data authentication.
        seen.push_back(std::to_string(walk.sfi()) + "." + std::to_string(walk.record()) +
                       (walk.headCountsForOda() ? "s" : ""));
        // advance moves to the entry's next record, and past its last record to the next entry,
        // until the walk is empty.
        walk.advance();
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"1.1s", "1.2s", "1.3", "2.2"}));
}

TEST(AflWalk, JudgesEntries) {
    // Each case is one entry judged on its own: valid covers the SFI and the record numbers, and
    // odaFits covers whether the signed count lies within the records the entry spans.
    struct Case {
        const char* entry;
        bool valid;
        bool odaFits;
    } cases[] = {
        {"08010100", true, true},   {"08010304", true, false}, {"00010100", false, true},
        {"F8010100", false, true},  {"F0010100", true, true},  {"08000100", false, true},
        {"08010303", true, true},
        // Last below first: a span of 0 records, or fewer.
        {"08030200", false, true},  {"08030201", false, false}, {"08030100", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        Bytes list = hex(c.entry);
        AflWalk walk(list);
        // SFI 0 (00) and SFI 31 (F8) are refused while SFI 30 (F0) is taken; a first record of 00,
        // or a last record below the first, also makes the entry invalid.
        EXPECT_EQ(walk.headValid(), c.valid);
        // The signed count is held against last minus first plus one: 08010304 names 3 records
        // with 4 signed and fails, 08010303 fits exactly, 08030200 spans 0 and fits only 0, and
        // 08030100 spans 1 − 3 + 1 = −1, so even 0 signed does not fit.
        EXPECT_EQ(walk.headOdaCountFits(), c.odaFits);
    }
    // A list is judged in whole four-byte entries with at least one of them: the stray fifth byte
    // and the empty list both fail.
    EXPECT_TRUE(AflWalk::wellFormed(hex("08010100")));
    EXPECT_FALSE(AflWalk::wellFormed(hex("0801010010")));
    EXPECT_FALSE(AflWalk::wellFormed({}));
    // Three bytes make no whole entry, so the walk starts with nothing to visit.
    Bytes partial = hex("080101");
    EXPECT_TRUE(AflWalk(partial).empty());
}

// appendOdaRecord takes a READ RECORD answer with its status bytes: for SFI 1 it adds only the
// value inside template 70, for SFI 11 the whole template with its tag and length, and neither
// time the 90 00.
TEST(OdaData, SfiUpToTenGivesTheValueLaterSfisTheWholeRecord) {
    Bytes data;
    ASSERT_TRUE(appendOdaRecord(data, 1, hex("70 03 5A0112 9000")));
    EXPECT_EQ(data, hex("5A0112"));
    ASSERT_TRUE(appendOdaRecord(data, 11, hex("70 03 5A0134 9000")));
    EXPECT_EQ(data, hex("5A0112 7003 5A0134"));
    EXPECT_FALSE(appendOdaRecord(data, 11, hex("70 04 5A0134 9000")));  // not valid TLV coding
    // Below SFI 11, a template other than 70, or a status word alone, is refused.
    EXPECT_FALSE(appendOdaRecord(data, 2, hex("77 03 5A0134 9000")));
    EXPECT_FALSE(appendOdaRecord(data, 2, hex("9000")));
    // Refused calls add nothing: 3 bytes from the SFI 1 value and 5 from the SFI 11 record make
    // the 8.
    EXPECT_EQ(data.size(), 8u);
}

// The limit is 2048 bytes: the 3-byte value on 2045 held reaches it, on 2046 passes it, and with
// valueRecordsBelowLimit the sum must stay under 2048, so 2045 + 3 fails. A later-SFI record is 5
// bytes, and with countStatusBytes its 2 status bytes join the sum, so 2041 + 7 is the most,
// against 2043 + 5 without them.
TEST(OdaData, StopsAtTheLimit) {
    const Bytes record = hex("70 03 5A0112 9000");
    struct Case {
        const char* what;
        int sfi;
        std::size_t held;
        bool below;
        bool ok;
        bool countStatus = true;
    } cases[] = {
        {"value reaching the limit", 1, 2045, false, true},
        {"value past the limit", 1, 2046, false, false},
        {"value reaching the limit, strictly below asked", 1, 2045, true, false},
        {"whole record with its status reaching the limit", 12, 2041, false, true},
        {"whole record with its status past the limit", 12, 2042, false, false},
        {"whole record without its status reaching the limit", 12, 2043, false, true, false},
        {"whole record without its status past the limit", 12, 2044, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes data(c.held, 0x00);
        OdaRules rules;
        rules.valueRecordsBelowLimit = c.below;
        rules.countStatusBytes = c.countStatus;
        EXPECT_EQ(appendOdaRecord(data, c.sfi, record, rules), c.ok);
        // A refused record leaves the data at its held size, and an accepted one grows it.
        EXPECT_EQ(data.size() > c.held, c.ok);
    }
    // The AIP, listed by a 9F4A of 82, adds its 2 bytes under the same limit: 2047 + 2 fails, and
    // 2046 + 2 reaches 2048 exactly.
    Bytes data(2047, 0x00);
    EXPECT_FALSE(appendAipForOda(data, hex("82"), hex("1980")));
    data.resize(2046);
    EXPECT_TRUE(appendAipForOda(data, hex("82"), hex("1980")));
    EXPECT_EQ(data.size(), 2048u);
    // A list other than 82 alone adds nothing and is still not refused, even with the data already
    // at the limit.
    EXPECT_TRUE(appendAipForOda(data, hex("829F36"), hex("1980")));
    EXPECT_EQ(data.size(), 2048u);
}

using RecordAnswer = KernelDatabase;

// readRecordAnswer handles the answer to the head record of the work list: it stores the record
// through steps.store, adds its signed data, moves the list on and reports what comes next. The
// head entry changes in place, so 08010201 becomes 08020200, with its first record and its signed
// count each moved on by one, and an entry whose last record was read is dropped.
TEST_F(RecordAnswer, TakesTheRecordOffTheWalkAndCollectsItsSignedData) {
    struct Case {
        const char* what;
        const char* afl;       // the work list before the answer
        const char* response;  // with SW1 SW2
        bool parserTakes;
        bool goesOn;           // what runs after storing lets the reading go on
        RecordResult result;
        const char* aflAfter;
        const char* odaData;   // after the answer, from empty
        bool odaDataError;
    } cases[] = {
        {"first of two, signed", "08010201", "7003 5A0112 9000", true, true, RecordResult::NextRecord, "08020200",
         "5A0112", false},
        {"last, not signed", "08020200", "7003 5A0112 9000", true, true, RecordResult::Complete, "", "", false},
        {"last signed: the AIP follows", "08010101", "7004 9F4A0182 9000", true, true, RecordResult::Complete, "",
         "9F4A0182 1980", false},
        {"later SFI: the whole record", "58010101", "7003 5A0112 9000", true, true, RecordResult::Complete, "",
         "7003 5A0112", false},
        {"later SFI the parser refuses", "58010100 08010100", "7003 5A0112 9000", false, true,
         RecordResult::NextRecord, "08010100", "", false},
        {"SFI 1 to 10 not a template 70", "08010100", "7703 5A0112 9000", true, true, RecordResult::Refused, "",
         "", false},
        {"SFI 1 to 10 the parser refuses", "08010100", "7003 5A0112 9000", false, true, RecordResult::Refused, "",
         "", false},
        {"status only", "08010100", "9000", true, true, RecordResult::Refused, "", "", false},
        {"next entry counts more than it names", "08010100 10010103 18010100", "7003 5A0112 9000", true, true,
         RecordResult::NextRecord, "18010100", "", true},
        {"next entry names no record", "08010100 F8010100", "7003 5A0112 9000", true, true, RecordResult::BadEntry,
         "F8010100", "", false},
        {"a record that is not TLV is left out", "58010101", "7004 5A0112 9000", true, true, RecordResult::Complete,
         "", "", true},
        {"the kernel ended after storing", "08010101", "7003 5A0112 9000", true, false, RecordResult::Ended, "", "",
         false},
        {"nothing left to read", "", "7003 5A0112 9000", true, true, RecordResult::BadEntry, "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        db.Clear();
        // Every case starts with an AIP of 19 80, so once a stored record puts 9F4A = 82, the AIP
        // follows the last signed record, as in 9F4A0182 1980.
        put(&db, 0x82, hex("1980"));
        Bytes afl = hex(c.afl), oda;
        const Bytes response = hex(c.response);
        int stored = 0;
        RecordSteps steps;
        steps.store = [&](const Bytes& r) {
            EXPECT_EQ(r, response);
            if (!c.parserTakes) return false;
            ++stored;
            // The store step writes 9F4A = 82 when the record's first object is 9F4A, so the case
            // reading such a record finds the AIP listed.
            if (r.size() > 5 && r[2] == 0x9F && r[3] == 0x4A) put(&db, 0x9F4A, hex("82"));
            return true;
        };
        // afterStore returning false gives Ended.
        steps.afterStore = [&] { return c.goesOn; };
        const RecordOutcome out = readRecordAnswer(afl, oda, &db, response, steps);
        // A later-SFI record the parser refuses still moves on with NextRecord. One of SFI 1 to 10
        // outside template 70, or refused, gives Refused. An empty work list, or a next entry
        // naming SFI 31, gives BadEntry, with the bad entry left at the head.
        EXPECT_EQ(int(out.result), int(c.result));
        EXPECT_EQ(afl, hex(c.aflAfter));
        EXPECT_EQ(oda, hex(c.odaData));
        // A following entry whose signed count exceeds its records is dropped with odaDataError
        // set, and so is a later-SFI record that is not TLV, which is left out of the data.
        EXPECT_EQ(out.odaDataError, c.odaDataError);
    }
}

// The labels of the walk's steps, as the JCB and UnionPay kernels print
// them: the entry's next record, a finished entry and the ones after it,
// and whether a record joins the data to be authenticated.
TEST_F(RecordAnswer, PrintsTheLabelOfEachStep) {
    // Each case compares the label lines the call writes, read in order from its captured output,
    // with the expected list.
    struct Case {
        const char* what;
        const char* afl;
        const char* response;
        std::size_t held;  // bytes of data to be authenticated before the answer
        const char* labels;
        const char* overLimit = nullptr;  // the kernel's line for a later record past the limit
        bool aipBeyondLimit = false;
        bool aipListed = false;           // 9F4A = 82 and an AIP of 2 bytes
    } cases[] = {
        {"the entry's next signed record", "08010201 10010100", "7003 5A0112 9000", 0,
         "RAD.1 RAD.2 RAD.5 RAD.6 RAD.13 S4-6 RAD.14 RAD.16 RAD.18 RAD.19 RAD.20 RAD.28 RAD.30"},
        {"a finished entry, the next one dropped", "08010100 10010102 18010100", "7003 5A0112 9000", 0,
         "RAD.1 RAD.3 RAD.7 RAD.8 RAD.9 RAD.10 RAD.9 RAD.13 S4-6 RAD.14 RAD.16 RAD.18 RAD.28 RAD.30"},
        {"a later SFI's record joins", "58010101", "7003 5A0112 9000", 0,
         "RAD.1 RAD.2 RAD.7 RAD.8 RAD.12 S4-6 RAD.17 RAD.18 RAD.19 RAD.22 RAD.23 RAD.25 RAD.28 RAD.29"},
        {"a later SFI's record does not fit", "58010101", "7003 5A0112 9000", 2047,
         "RAD.1 RAD.2 RAD.7 RAD.8 RAD.12 S4-6 RAD.17 RAD.18 RAD.19 RAD.22 RAD.24 RAD.25 RAD.28 RAD.29"},
        {"a record of SFI 1 to 10 does not fit", "08010101", "7003 5A0112 9000", 2047,
         "RAD.1 RAD.2 RAD.7 RAD.8 RAD.12 S4-6 RAD.14 RAD.16 RAD.18 RAD.19 RAD.21 RAD.25 RAD.28 RAD.29"},
        {"a later SFI's record does not fit, told the kernel's way", "58010101", "7003 5A0112 9000", 2047,
         "RAD.1 RAD.2 RAD.7 RAD.8 RAD.12 S4-6 RAD.17 RAD.18 RAD.19 RAD.22 RAD.21 RAD.25 RAD.28 RAD.29", "RAD.21\n"},
        {"a later SFI's record badly coded", "58010101", "7004 5A0112 9000", 0,
         "RAD.1 RAD.2 RAD.7 RAD.8 RAD.12 S4-6 RAD.17 RAD.18 RAD.19 RAD.22 RAD.24 RAD.25 RAD.28 RAD.29", "RAD.21\n"},
        {"the AIP joins", "08010101", "7003 5A0112 9000", 0,
         "RAD.1 RAD.2 RAD.7 RAD.8 RAD.12 S4-6 RAD.14 RAD.16 RAD.18 RAD.19 RAD.20 RAD.25 RAD.26 RAD.27 RAD.28 RAD.29",
         nullptr, false, true},
        {"the AIP past the limit", "08010101", "7003 5A0112 9000", 2044,
         "RAD.1 RAD.2 RAD.7 RAD.8 RAD.12 S4-6 RAD.14 RAD.16 RAD.18 RAD.19 RAD.20 RAD.25 RAD.26 RAD.28 RAD.29",
         nullptr, false, true},
        {"the AIP past the limit, taken whatever the size", "08010101", "7003 5A0112 9000", 2044,
         "RAD.1 RAD.2 RAD.7 RAD.8 RAD.12 S4-6 RAD.14 RAD.16 RAD.18 RAD.19 RAD.20 RAD.25 RAD.26 RAD.27 RAD.28 RAD.29",
         nullptr, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        db.Clear();
        if (c.aipListed) {
            put(&db, 0x9F4A, hex("82"));
            put(&db, 0x82, hex("1980"));
        }
        // held zero bytes fill the data toward the 2048 limit, so with 2047 there is no room for
        // the 3-byte value or the 5-byte record.
        Bytes afl = hex(c.afl), oda(c.held, 0x00);
        RecordSteps steps;
        steps.store = [](const Bytes&) { return true; };
        // laterRecordOverLimit changes only the line for a later-SFI record over the limit, RAD.24
        // turning to RAD.21 there, while a badly coded later record still writes RAD.24.
        if (c.overLimit != nullptr) steps.laterRecordOverLimit = c.overLimit;
        // With 2044 held and the 3-byte value added, the data stands at 2047, and the 2 AIP bytes
        // would make 2049: the AIP is then left out, with no RAD.27, unless aipBeyondLimit is set.
        steps.aipBeyondLimit = c.aipBeyondLimit;
        const std::string written =
            kernel_test::writtenWhile([&] { readRecordAnswer(afl, oda, &db, hex(c.response), steps); });
        EXPECT_EQ(kernel_test::stepLabels(written), c.labels);
        if (c.aipListed) {
            // The record value adds 3 bytes, and the AIP 2 more where RAD.27 was written, giving
            // 2044 + 3 + 2 = 2049 in the last case.
            EXPECT_EQ(oda.size(), c.held + 3 + (std::string(c.labels).find("RAD.27") != std::string::npos ? 2 : 0));
        }
    }
}

// panFromTrack2 reads the digits up to the D separator, filling an odd last byte with F, so 5D
// becomes 5F; a separator first or an empty track gives no PAN. panPartOfTrack2 returns the bytes
// before the separator in the same way, even when the PAN itself is refused.
TEST(Track2, ThePanEndsAtTheSeparator) {
    struct Case {
        const char* track2;
        const char* pan;  // null: none
        const char* part;  // the bytes before the separator, however many
    } cases[] = {
        {"1234567890123456 D2512 201", "1234567890123456", "1234567890123456"},
        {"12345678901234 5D25122010", "12345678901234 5F", "12345678901234 5F"},
        {"D12345", nullptr, ""},
        {"", nullptr, ""},
        {"1234567890123456789012 D251", nullptr, "1234567890123456789012"},  // more than 10 bytes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.track2);
        Bytes pan;
        const bool ok = panFromTrack2(hex(c.track2), pan);
        EXPECT_EQ(ok, c.pan != nullptr);
        if (c.pan != nullptr) {
            EXPECT_EQ(pan, hex(c.pan));
        }
        EXPECT_EQ(panPartOfTrack2(hex(c.track2)), hex(c.part));
    }
}

}  // namespace
