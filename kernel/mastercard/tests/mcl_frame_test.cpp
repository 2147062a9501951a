// Start defaults, dispatcher, reset, discretionary data, Clean and the
// mag-stripe back-off.
#include <gtest/gtest.h>

#include <climits>

#include "kernel_mastercard/torn_log.h"
#include "mcl_harness.h"

using namespace mcl_test;

namespace {

// Starts with an empty activation, so no configured object can stand in for a default, then
// compares each listed object with its expected default. Only objects the kernel had to create are
// checked. The kernel must end the start in S1_IDLE.
TEST(MclStart, WritesEveryDefaultAndTheOutcomeObjects) {
    KernelHarness h;
    h.start(h.makeAct(nullptr, {}, {}));
    EXPECT_EQ(h.state, Mcl::S1_IDLE);
    // Each entry pairs a tag name with the hex of the value it must hold after start. The DF8131
    // value is written as two adjacent literals that the compiler joins into one string.
    const std::pair<std::uint32_t, const char*> expected[] = {
        {0x9F40, "0000000000"}, {0x9F09, "0002"},       {0xDF8117, "00"},         {0xDF8118, "00"},
        {0xDF8119, "00"},       {0xDF811A, "9F6A04"},   {0xDF8130, "0D"},         {0xDF811B, "00"},
        {0xDF810C, "02"},       {0x9F6D, "0001"},       {0xDF811E, "F0"},         {0xDF812C, "F0"},
        {0xDF811C, "012C"},     {0xDF811D, "00"},       {0xDF812D, "000013"},     {0xDF8133, "0032"},
        {0xDF8132, "0014"},     {0xDF8123, "000000000000"}, {0xDF8124, "000000000000"},
        {0xDF8125, "000000000000"}, {0xDF8126, "000000000000"}, {0xDF8136, "012C"}, {0xDF8137, "32"},
        {0xDF811F, "00"},       {0xDF8120, "840000000C"}, {0xDF8121, "840000000C"}, {0xDF8122, "840000000C"},
        {0x9F1A, "0000"},       {0xDF8134, "0012"},     {0xDF8135, "0018"},       {0x9F35, "00"},
        {0xDF8127, "01F4"},     {0x9C, "00"},           {0x9F7E, "01"},
        {0xDF8129, "F0F0F0F010F0FF00"}, {0xDF8115, "0000000000FF"},
        {0xDF8116, "FFFF0000130000000000000000000000000000000000"},
        {0xDF8131, "000800000800200000040000040020000001000001002000000200000200200000000000000007"
                   "00"},
    };
    // Both sides go through hexOf, so a mismatch prints as two hex strings of the same form. The
    // streamed name in hex identifies which entry differed.
    for (const auto& e : expected) {
        SCOPED_TRACE(e.second);
        EXPECT_EQ(hexOf(h.dbValue(e.first)), hexOf(hex(e.second))) << std::hex << e.first;
    }
}

// Configured values must survive the defaults written at start. expiryCheckDisabled must be
// recomputed from DF50 inside BF50: "02" gives 1, while "00", no BF50 and an empty DF50 all give
// 0.
TEST(MclStart, KeepsConfiguredValuesAndReadsTheExpiryCheckFlag) {
    struct Case {
        const char* df50;
        int flag;
    } cases[] = {{"02", 1}, {"00", 0}, {nullptr, 0}, {"", 0}};
    for (const Case& c : cases) {
        KernelHarness h;
        // Presetting 1 means the cases that expect 0 prove that start clears the flag, not merely
        // that it was never set.
        h.mcl.expiryCheckDisabled = 1;  // left over from an earlier transaction
        // A null df50 adds no BF50 at all; the "" case adds a DF50 whose value is empty.
        if (c.df50 != nullptr) {
            Tag* bf50 = h.config->Add(Tag::Create(tagName(0xBF50), true));
            bf50->Add(Tag::Create(tagName(0xDF50), hex(c.df50), true));
        }
        // A table configured empty is present: it keeps its empty value.
        h.start(h.makeAct(nullptr, {{0xDF8127, hex("0064")}, {0xDF8131, {}}}, {}));
        EXPECT_EQ(hexOf(h.dbValue(0xDF8127)), "0064");
        // DF8131 must exist with an empty value; a default must not replace it.
        ASSERT_NE(h.db(0xDF8131), nullptr);
        EXPECT_EQ(hexOf(h.dbValue(0xDF8131)), "");
        EXPECT_EQ(h.mcl.expiryCheckDisabled, c.flag) << (c.df50 ? c.df50 : "absent");
    }
}

// States 1 and 21 have no handler, and a DET signal is not handled in S1_IDLE. The dispatcher must
// leave the state as it was and emit no outcome for any of the three calls.
TEST(MclDispatch, IgnoresStatesWithoutHandlerAndForeignSignals) {
    KernelHarness h;
    h.start(h.makeAct(nullptr, {}, {}));
    h.mcl.dispatch(1, Tag::Create(tagname::STOP, true));
    h.mcl.dispatch(21, Tag::Create(tagname::STOP, true));
    h.mcl.dispatch(Mcl::S1_IDLE, Tag::Create(tagname::DET, true));
    EXPECT_EQ(h.state, Mcl::S1_IDLE);
    EXPECT_TRUE(h.outs.empty());
}

// The newest torn-log record goes first. Each per-transaction field is then given a non-default
// value, so every expectation after reset() shows that reset wrote the field.
TEST(MclReset, ClearsTransactionDataButKeepsTheBackOffCounter) {
    KernelHarness h;
    // The newest record of the process-wide log: it stands first.
    Tag* record = Tag::Create(tagName(0xFF8101), true);
    record->Add(Tag::Create(tagName(0x9A), hex("491231"), true));
    record->Add(Tag::Create(tagName(0x9F21), hex("235959"), true));
    torn.AddRecord(record);
    const int logged = torn.NumberOfRecords();
    Tag* object = Tag::Create(tagName(0x9F7C), hex("01"), true);
    Mcl& m = h.mcl;
    // nextCmd is set to 0x00 because reset must restore 0x80, not zero.
    m.nextCmd = 0x00;
    m.acType = 0x40;
    m.odaStatus = 0x80;
    m.returnState = Mcl::S9_WAIT_GAC1;
    m.displacedTornRecord = object;
    m.tornRecord = object;
    m.readerContactlessTransactionLimit = object;
    m.activeTag = tagName(0x9F50);
    m.requestedTag = tagName(0x9F50);
    m.tagsToReadYet.push_back(tagName(0x9F50));
    m.dataNeeded.push_back(tagName(0x9F50));
    m.dataToSend.push_back(object);
    m.tagsToWriteYetBeforeGenAc.push_back(object);
    m.tagsToWriteYetAfterGenAc.push_back(object);
    // Every list gets four entries, so the emptiness check below covers each list.
    for (auto& list : m.lists) list = {1, 2, 3, 4};
    m.nUN = 3;
    // The position points at the record just added, so it is still valid after reset.
    m.tornRecordPosition = torn.Begin();
    h.trace = {0x80, 0xA8};
    failed_ms_cntr = 3;
    m.reset();
    // reset must put nextCmd back to 0x80, not to zero like the other bytes.
    EXPECT_EQ(m.nextCmd, 0x80);
    EXPECT_EQ(m.acType, 0x00);
    EXPECT_EQ(m.odaStatus, 0x00);
    EXPECT_EQ(m.returnState, 0u);
    EXPECT_EQ(m.displacedTornRecord, nullptr);
    EXPECT_EQ(m.tornRecord, nullptr);
    EXPECT_EQ(m.readerContactlessTransactionLimit, nullptr);
    EXPECT_TRUE(m.activeTag.empty());
    EXPECT_TRUE(m.requestedTag.empty());
    EXPECT_TRUE(m.tagsToReadYet.empty());
    EXPECT_TRUE(m.dataNeeded.empty());
    EXPECT_TRUE(m.dataToSend.empty());
    EXPECT_TRUE(m.tagsToWriteYetBeforeGenAc.empty());
    EXPECT_TRUE(m.tagsToWriteYetAfterGenAc.empty());
    for (const auto& list : m.lists) EXPECT_TRUE(list.empty());
    EXPECT_TRUE(h.trace.empty());
    // Kept across transactions.
    EXPECT_EQ(m.nUN, 3);
    EXPECT_EQ(m.tornRecordPosition, torn.Begin());
    EXPECT_EQ(torn.NumberOfRecords(), logged);
    EXPECT_EQ(failed_ms_cntr, 3);
    // The counter and the torn log are process-wide, so both are restored here by hand; otherwise
    // later tests in the same process would start from this test's values.
    failed_ms_cntr = 0;
    torn.PopRecord(torn.Begin());
}

// Each call must build a new FF8106 and leave the newest in the database. DF0B carries the trace
// bytes 80 A8 'R' 'A', which are 80A85241 in hex. DF810C carries the start default 02. 9F42
// appears because it was put in the database. 9F6E is absent because it was never set.
TEST(MclDiscretionaryData, CarriesTraceKernelIdAndPresentExtrasAndReplacesTheOldOne) {
    KernelHarness h;
    h.start(h.makeAct(nullptr, {}, {}));
    h.trace = {0x80, 0xA8, 'R', 'A'};
    h.database.SetTag(Tag::Create(tagName(0x9F42), hex("0978"), true));
    Tag* first = h.mcl.createEmvDiscretionaryData();
    Tag* second = h.mcl.createEmvDiscretionaryData();
    EXPECT_NE(first, second);
    EXPECT_EQ(h.db(0xFF8106), second);
    EXPECT_EQ(hexOf(second->Find(tagName(0xDF0B))->value), "80A85241");
    EXPECT_EQ(hexOf(second->Find(tagName(0xDF810C))->value), "02");
    EXPECT_EQ(hexOf(second->Find(tagName(0x9F42))->value), "0978");
    EXPECT_NE(second->Find(tagName(0xDF8115)), nullptr);
    EXPECT_EQ(second->Find(tagName(0x9F6E)), nullptr);
}

// A Clean received in state 7 must produce exactly one outcome and leave state 0. Only the first
// byte of DF8129 differs from its start default, becoming 40. The FF8106 carried must have no
// children.
TEST(MclClean, EndsWithTheFinalOutcomeWhenNothingIsLogged) {
    KernelHarness h;
    h.state = 7;
    h.mcl.Clean(Tag::Create(tagname::CLEAN, true));
    h.run();
    ASSERT_EQ(h.outs.size(), 1u);
    EXPECT_EQ(h.state, 0);
    EXPECT_EQ(hexOf(h.outValue(0xDF8129)), "40F0F0F010F0FF00");
    Tag* dd = h.lastOut()->Find(tagName(0xFF8106));
    ASSERT_NE(dd, nullptr);
    EXPECT_TRUE(dd->children.empty());
}

// With the counter at 0, each backOff sleeps 300 << counter and counts up, stopping at 5. That
// gives 300, 600, 1200, 2400, 4800, then 300 << 5 = 9600 twice.
TEST(MclBackOff, DoublesFrom300To9600AndStaysThere) {
    KernelHarness h;
    std::vector<int> waits;
    h.mcl.sleeper = [&](int ms) { waits.push_back(ms); };
    failed_ms_cntr = 0;
    for (int i = 0; i < 7; ++i) h.mcl.backOff(i + 1);
    EXPECT_EQ(waits, (std::vector<int>{300, 600, 1200, 2400, 4800, 9600, 9600}));
    // Seven calls leave the counter at 5, not 7; that is why the last two waits are both 9600.
    EXPECT_EQ(failed_ms_cntr, 5);
    // The wait itself sleeps what it is told and counts nothing.
    waits.clear();
    // Wait passes its argument straight to the sleeper and leaves the counter untouched.
    h.mcl.Wait(25);
    EXPECT_EQ(waits, (std::vector<int>{25}));
    EXPECT_EQ(failed_ms_cntr, 5);
    // The exported counter set from outside: a low byte of 23 to 31 asks for
    // more than an int holds, 32 and above for no sleep at all.
    waits.clear();
    // Worked values for each counter: 22 gives 300 << 22 = 1258291200, which fits an int. 23 gives
    // 2516582400, which does not, so the sleep is INT_MAX, and 31 is the same. 32 sleeps nothing,
    // so only four waits are recorded. 0x117 has low byte 0x17 = 23, so it also gives INT_MAX.
    for (int low : {22, 23, 31, 32, 0x117}) {
        failed_ms_cntr = low;
        h.mcl.backOff(1);
    }
    EXPECT_EQ(waits, (std::vector<int>{300 << 22, INT_MAX, INT_MAX, INT_MAX}));
    // The counter is reset because it outlives this test.
    failed_ms_cntr = 0;
}

}  // namespace
