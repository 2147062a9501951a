// The torn-transaction log: order, lookup, ownership, and Clean.
#include <gtest/gtest.h>

#include "debug_capture.h"
#include "kernel_mastercard/torn_log.h"
#include "mcl_harness.h"

using namespace mcl_test;

namespace {

Tag* record(const char* pan, const char* psn, const char* date, const char* time) {
    Tag* r = Tag::Create(tagName(0xFF8101), true);
    r->Add(Tag::Create(tagName(0x5A), hex(pan), true));
    if (psn != nullptr) r->Add(Tag::Create(tagName(0x5F34), hex(psn), true));
    r->Add(Tag::Create(tagName(0x9A), hex(date), true));
    r->Add(Tag::Create(tagName(0x9F21), hex(time), true));
    return r;
}

std::string panOf(Tag* r) { return r == nullptr ? "null" : hexOf(r->Find(tagName(0x5A))->value); }

void empty(TornLog& log) {
    while (!log.IsEmpty()) log.PopOldestRecord();
}

TEST(MclTornLog, NewestFirstAcrossTheCenturyAndTiesByInsertion) {
    KernelHarness h;
    TornLog log;
    log.AddRecord(record("1111", nullptr, "991231", "235959"));  // 1999
    log.AddRecord(record("2222", nullptr, "000101", "000000"));  // 2000
    log.AddRecord(record("3333", nullptr, "000101", "000000"));  // same moment, added later
    log.AddRecord(record("4444", nullptr, "000101", "000001"));
    EXPECT_EQ(panOf(log.Begin()->record), "4444");
    EXPECT_EQ(panOf(std::next(log.Begin())->record), "3333");
    EXPECT_EQ(panOf(log.PopOldestRecord()), "1111");
    EXPECT_EQ(panOf(log.PopOldestRecord()), "2222");
    EXPECT_EQ(log.NumberOfRecords(), 2);
    empty(log);
    EXPECT_EQ(log.PopOldestRecord(), nullptr);
}

// The order is strict: no record stands before itself, and of two records
// of the same moment only the later added stands first.
TEST(MclTornLog, OrderIsStrict) {
    KernelHarness h;
    const TornLog::Entry first{record("1111", nullptr, "000101", "000000"), 1};
    const TornLog::Entry second{record("2222", nullptr, "000101", "000000"), 2};
    const TornLog::Entry lastCentury{record("3333", nullptr, "991231", "235959"), 3};
    const TornLogCmp before;
    EXPECT_FALSE(before(first, first));
    EXPECT_TRUE(before(second, first));
    EXPECT_FALSE(before(first, second));
    EXPECT_TRUE(before(first, lastCentury));
    EXPECT_FALSE(before(lastCentury, first));
}

// A date or time longer than 3 bytes is read by its first three; a shorter
// one counts as older than any other.
TEST(MclTornLog, LongerDatesAndTimesAreReadByTheirFirstThreeBytes) {
    KernelHarness h;
    TornLog log;
    log.AddRecord(record("1111", nullptr, "25121400", "100000"));
    log.AddRecord(record("2222", nullptr, "251213", "100000"));
    log.AddRecord(record("3333", nullptr, "251214", "10000100"));
    log.AddRecord(record("4444", nullptr, "2512", "100000"));
    log.AddRecord(record("5555", nullptr, "251214", "10"));
    std::string order;
    for (auto it = log.Begin(); it != log.End(); ++it) order += panOf(it->record) + " ";
    EXPECT_EQ(order, "3333 1111 5555 2222 4444 ");
    EXPECT_EQ(panOf(log.PopOldestRecord()), "4444");
    empty(log);
}

TEST(MclTornLog, LookupMatchesPanAndSequenceNumberExactly) {
    KernelHarness h;
    TornLog log;
    log.AddRecord(record("5413330089010011", "01", "251214", "100000"));
    log.AddRecord(record("5413330089010029", nullptr, "251214", "100001"));
    Tag* pan1 = Tag::Create(tagName(0x5A), hex("5413330089010011"), true);
    Tag* pan2 = Tag::Create(tagName(0x5A), hex("5413330089010029"), true);
    Tag* psn = Tag::Create(tagName(0x5F34), hex("01"), true);
    EXPECT_EQ(log.GetRecordByPAN(pan1, nullptr), log.End());
    EXPECT_EQ(log.GetRecordByPAN(pan2, psn), log.End());
    EXPECT_NE(log.GetRecordByPAN(pan2, nullptr), log.End());
    auto at = log.GetRecordByPAN(pan1, psn);
    ASSERT_NE(at, log.End());
    EXPECT_EQ(panOf(log.PopRecord(at)), "5413330089010011");
    EXPECT_EQ(log.PopRecord(log.End()), nullptr);
    empty(log);
}

TEST(MclTornLog, RecordsOutliveTheTransactionPool) {
    TornLog log;
    {
        KernelHarness h;
        log.AddRecord(record("6666", "02", "251214", "100000"));
    }  // the harness clears the pool
    KernelHarness h;
    Tag* back = log.PopOldestRecord();
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(back->IsPooled());
    EXPECT_EQ(panOf(back), "6666");
    EXPECT_EQ(hexOf(back->Find(tagName(0x5F34))->value), "02");
}

// Each operation names the records it handles by PAN, masked, and PAN
// Sequence Number, or says that the record holds none.
TEST(MclTornLog, DebugLinesNameEachRecordByItsMaskedPan) {
    KernelHarness h;
    TornLog log;
    std::string out;
    {
        kernel_test::DebugCapture capture;
        log.AddRecord(record("5413330089010011", "01", "251214", "100000"));
        log.AddRecord(record("5413330089010029", nullptr, "251214", "100001"));
        Tag* pan = Tag::Create(tagName(0x5A), hex("5413330089010011"), true);
        log.PopRecord(log.GetRecordByPAN(pan, Tag::Create(tagName(0x5F34), hex("01"), true)));
        log.PopOldestRecord();
        Tag* noPan = Tag::Create(tagName(0xFF8101), true);
        noPan->Add(Tag::Create(tagName(0x9A), hex("251214"), true));
        log.AddRecord(noPan);
        log.PopRecord(log.Begin());
        log.GetRecordByPAN(nullptr, nullptr);
        out = capture.text();
    }
    EXPECT_EQ(kernel_test::labelsInOrder(
                  kernel_test::debugLines(out),
                  {"Torn add record ", "PAN = 541333******0011", "PANSN = 01", "torn log sz = 1",
                   "Torn add record ", "PAN = 541333******0029", "PANSN = NULL", "torn log sz = 2",
                   "Get record by PAN", "TORN log item", "PAN = 541333******0029", "PANSN = NULL",
                   "TORN log item", "PAN = 541333******0011", "PANSN = 01", "pansn present", "Found",
                   "PAN = 541333******0011", "PANSN = 01", "remove entry, count = 1",
                   "Torn pop oldest record", "PAN = 541333******0029", "PANSN = NULL", "count = 0",
                   "Torn add record ", "PAN = NULL", "PANSN = NULL", "torn log sz = 1",
                   "PAN = NULL", "PANSN = NULL", "remove entry, count = 0", "Get record by PAN", "NOT FOUND"}),
              "")
        << out;
    for (const char* pan : {"5413330089010011", "5413330089010029"}) {
        EXPECT_FALSE(kernel_test::showsInClear(out, pan)) << kernel_test::linesShowing(out, pan);
    }
}

TEST(MclClean, RemovesRecordsOlderThanTheLifetimeOldestFirst) {
    KernelHarness h;
    empty(torn);
    torn.AddRecord(record("0001", nullptr, "251214", "100000"));  // 301 s old
    torn.AddRecord(record("0002", nullptr, "251214", "100001"));  // exactly 300 s
    torn.AddRecord(record("0003", nullptr, "251213", "100000"));  // a day old
    torn.AddRecord(record("0004", nullptr, "251214", "095959"));  // 302 s old
    Tag* clean = Tag::Create(tagname::CLEAN, true);
    clean->Add(Tag::Create(tagName(0x9A), hex("251214"), true));
    clean->Add(Tag::Create(tagName(0x9F21), hex("100501"), true));
    clean->Add(Tag::Create(tagName(0xDF811C), hex("012C"), true));
    h.state = 0;
    h.mcl.Clean(clean);
    h.run();
    ASSERT_EQ(h.outs.size(), 4u);
    const char* expected[] = {"0003", "0004", "0001"};
    for (int i = 0; i < 3; ++i) {
        Tag* dd = h.outs[i]->Find(tagName(0xFF8106));
        EXPECT_EQ(panOf(dd->Find(tagName(0xFF8101))), expected[i]);
        EXPECT_NE(h.outs[i]->Find(tagname::CLEAN), nullptr);
        EXPECT_EQ(hexOf(h.outs[i]->Find(tagName(0xDF8129))->value), "40F0F0F010F0FF00");
    }
    EXPECT_TRUE(h.outs[3]->Find(tagName(0xFF8106))->children.empty());
    EXPECT_EQ(torn.NumberOfRecords(), 1);
    EXPECT_EQ(panOf(torn.Begin()->record), "0002");
    empty(torn);
}

// A record's date and time are read by their first three bytes; a record
// whose date or time is shorter has no age and stays.
TEST(MclClean, AgesRecordsByTheFirstThreeBytesOfTheirDateAndTime) {
    KernelHarness h;
    empty(torn);
    torn.AddRecord(record("0001", nullptr, "25121400", "100000"));  // 301 s old
    torn.AddRecord(record("0002", nullptr, "251214", "10000000"));  // 301 s old
    torn.AddRecord(record("0003", nullptr, "2512", "100000"));
    torn.AddRecord(record("0004", nullptr, "251213", "1000"));
    Tag* clean = Tag::Create(tagname::CLEAN, true);
    clean->Add(Tag::Create(tagName(0x9A), hex("251214"), true));
    clean->Add(Tag::Create(tagName(0x9F21), hex("100501"), true));
    h.mcl.Clean(clean);
    h.run();
    ASSERT_EQ(h.outs.size(), 3u);
    EXPECT_EQ(panOf(h.outs[0]->Find(tagName(0xFF8106))->Find(tagName(0xFF8101))), "0001");
    EXPECT_EQ(panOf(h.outs[1]->Find(tagName(0xFF8106))->Find(tagName(0xFF8101))), "0002");
    EXPECT_EQ(torn.NumberOfRecords(), 2);
    empty(torn);
}

// The signal's date is the reference, not the local one: records of the
// day after the local date are aged against the signal's date and time.
TEST(MclClean, AgesRecordsAgainstTheSignalsDateNotTheLocalOne) {
    KernelHarness h;
    empty(torn);
    torn.AddRecord(record("0001", nullptr, "251215", "100000"));  // 301 s before the signal
    torn.AddRecord(record("0002", nullptr, "251215", "100001"));  // exactly 300 s
    Tag* clean = Tag::Create(tagname::CLEAN, true);
    clean->Add(Tag::Create(tagName(0x9A), hex("251215"), true));  // the harness clock says 251214
    clean->Add(Tag::Create(tagName(0x9F21), hex("100501"), true));
    h.mcl.Clean(clean);
    h.run();
    ASSERT_EQ(h.outs.size(), 2u);
    EXPECT_EQ(panOf(h.outs[0]->Find(tagName(0xFF8106))->Find(tagName(0xFF8101))), "0001");
    ASSERT_EQ(torn.NumberOfRecords(), 1);
    EXPECT_EQ(panOf(torn.Begin()->record), "0002");
    empty(torn);
}

TEST(MclClean, WithNothingToRemoveSendsOnlyTheFinalOutcome) {
    KernelHarness h;
    empty(torn);
    torn.AddRecord(record("0001", nullptr, "251214", "081000"));
    // No date, time or lifetime in the signal: the harness clock (08:13:20)
    // and 300 s apply; the record is 200 s old.
    h.mcl.Clean(Tag::Create(tagname::CLEAN, true));
    h.run();
    ASSERT_EQ(h.outs.size(), 1u);
    EXPECT_EQ(torn.NumberOfRecords(), 1);
    empty(torn);
}

}  // namespace
