/*
 * Exercises the simulated reader field through its public calls: cards go in and out, probes
 * report no card, one card or a collision, and APDU exchanges reach the card that answers them.
 * Scripts, injected faults, tears, per-instruction delays and power cycles change what probe and
 * apdu return for chosen calls, counted from the call that sets them up. Every action also lands
 * in a bounded, time-stamped event log that the tests read back by name and value. Each test
 * starts from a fresh Field whose probe interval is set to zero in SetUp.
 */
#include "cardsim/field.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "cardsim/emv_card.h"
#include "cardsim/mifare_classic.h"
#include "test_data.h"

using namespace cardsim;
using cardsim::testing::hex;

namespace {

// Two SELECT commands used as ordinary card traffic; later tests rely on kSelectAid's selection,
// which a power cycle must wipe.
const Bytes kSelectPpse = hex("00A404000E325041592E5359532E444446303100");
const Bytes kSelectAid = hex("00A4040007A000000004101000");

// Each test gets its own Field, an EMV card built from the test profile and a MIFARE Classic card
// with a four-byte identifier; neither card is in the field until the test inserts it. The shared
// pointers let a test keep reading a card after the field has dropped it, as the tear tests do
// with atc().
struct FieldTest : ::testing::Test {
    Field field;
    std::shared_ptr<EmvCard> emv = std::make_shared<EmvCard>(cardsim::testing::mastercardProfile());
    std::shared_ptr<MifareClassic> mifare = std::make_shared<MifareClassic>(hex("A1B2C3D4"));

    void SetUp() override { field.setProbeInterval(std::chrono::milliseconds(0)); }

    // One exchange into an exact-size answer buffer, so a write past the
    // promised 2048 bytes shows under the sanitizer.
    int exchange(const Bytes& cmd, Bytes& answer) {
        auto buffer = std::make_unique<std::uint8_t[]>(kMaxAnswer);
        // Starts above kMaxAnswer, so if apdu leaves the length unset the answer comes out as a
        // full buffer plus the marker byte, and any size check fails.
        std::uint32_t length = 12345;
        const int r = field.apdu(cmd.data(), cmd.size(), buffer.get(), &length);
        // Copies at most kMaxAnswer bytes so a reported length past the buffer never reads beyond
        // it.
        answer.assign(buffer.get(), buffer.get() + std::min<std::size_t>(length, kMaxAnswer));
        // For example, Fault::longAnswer(5000) reports 5000, which gives 2048 copied bytes plus
        // this marker, i.e. kMaxAnswer + 1.
        if (length > kMaxAnswer) answer.push_back(0xEE);  // mark the reported excess
        return r;
    }
    // Names only, in log order, for comparing whole sequences.
    std::vector<std::string> eventNames() {
        std::vector<std::string> out;
        for (const auto& e : field.events()) out.push_back(e.what);
        return out;
    }
};

TEST_F(FieldTest, ProbeSeesNoCardOneCardOrACollision) {
    EXPECT_EQ(field.probe(), kL1NoCard);
    field.insert(mifare);
    // The MIFARE card alone counts as no card for this probe, so only cards that take APDUs count.
    EXPECT_EQ(field.probe(), kL1NoCard) << "a MIFARE Classic card takes no APDUs";
    field.insert(emv);
    // With the EMV card added, two cards are present and the probe reports a collision.
    EXPECT_EQ(field.probe(), kL1Collision);
    // The field holds at most two cards, and insert reports the refusal as false.
    EXPECT_FALSE(field.insert(std::make_shared<MifareClassic>(hex("01020304")))) << "two cards at most";
    field.remove(mifare);
    EXPECT_EQ(field.probe(), kL1Ok);
    // Scripted results come back in order ahead of the field's own answer; 3 is returned verbatim,
    // not mapped to a known code.
    field.scriptProbe({3, kL1Collision});
    EXPECT_EQ(field.probe(), 3);
    EXPECT_EQ(field.probe(), kL1Collision);
    EXPECT_EQ(field.probe(), kL1Ok) << "back to the field once the script is used up";
}

TEST_F(FieldTest, MifareProbeFillsIdentifierAndSak) {
    std::uint8_t record[128] = {};
    // With the field empty the call reports no card, and it is logged as well.
    EXPECT_EQ(field.mifareProbe(record, false), kL1NoCard);
    field.insert(emv);
    ASSERT_EQ(field.mifareProbe(record, false), kL1Ok);
    // Byte 0 holds the identifier length, bytes 1 to 4 the identifier, and byte 7 the value the
    // test name calls SAK.
    EXPECT_EQ(record[0], 4);
    EXPECT_EQ(Bytes(record + 1, record + 5), hex("08A1B2C3"));
    EXPECT_EQ(record[7], 0x20);
    field.removeAll();
    field.insert(mifare);
    mifare->setHidesUid(true);
    // Passing true is logged as mifare_reprobe rather than mifare_probe; a card that hides its
    // identifier then gives kL1NoUid.
    EXPECT_EQ(field.mifareProbe(record, true), kL1NoUid);
    field.scriptMifareProbe({-13});
    EXPECT_EQ(field.mifareProbe(record, false), -13);
    // Each call is recorded by its kind, with its result.
    std::vector<std::pair<std::string, int>> probes;
    // rfind with position 0 only matches at the start, so this is a prefix test.
    for (const auto& e : field.events())
        if (e.what.rfind("mifare_", 0) == 0) probes.emplace_back(e.what, e.value);
    const std::vector<std::pair<std::string, int>> want = {
        {"mifare_probe", kL1NoCard}, {"mifare_probe", kL1Ok}, {"mifare_reprobe", kL1NoUid}, {"mifare_probe", -13}};
    EXPECT_EQ(probes, want);
}

TEST_F(FieldTest, InjectedFaultsHitTheirCommandOnly) {
    field.insert(emv);
    ASSERT_EQ(field.probe(), kL1Ok);
    // length is checked only for cases whose result is kL1Ok.
    struct Case { const char* what; Fault fault; int result; std::size_t length; };
    const Case cases[] = {
        {"time-out", Fault::timeOut(), kL1TimeOut, 0},
        {"transmission error", Fault::transmission(), kL1Transmission, 0},
        {"other level-1 code", Fault::code(-7), -7, 0},
        {"empty answer", Fault::emptyAnswer(), kL1Ok, 0},
        {"over-long answer", Fault::longAnswer(5000), kL1Ok, kMaxAnswer + 1},
        {"answer of exactly 2048 bytes", Fault::longAnswer(kMaxAnswer), kL1Ok, kMaxAnswer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The count 2 means the fault hits the second command after this call; the first and the
        // third must go through untouched, so a fault fires only once.
        field.injectFault(c.fault, 2);
        Bytes answer;
        EXPECT_EQ(exchange(kSelectPpse, answer), kL1Ok) << "the fault waits for its command";
        EXPECT_EQ(exchange(kSelectPpse, answer), c.result);
        if (c.result == kL1Ok) {
            EXPECT_EQ(answer.size(), c.length);
        }
        EXPECT_EQ(exchange(kSelectPpse, answer), kL1Ok);
    }
}

TEST_F(FieldTest, TearRemovesTheCardAfterItExecutedTheCommand) {
    field.insert(emv);
    field.probe();
    Bytes answer;
    ASSERT_EQ(exchange(kSelectAid, answer), kL1Ok);
    ASSERT_EQ(exchange(hex("80A80000048302064300"), answer), kL1Ok);
    // Counting from this call, the tear hits the very next command.
    field.tearAt(1);
    // Builds a command with 66 zero data bytes to match the Lc byte 0x42 in its header, then adds
    // a trailing zero byte.
    Bytes cdol(66, 0);
    Bytes gac = hex("80AE900042");
    append(gac, cdol);
    gac.push_back(0);
    // The exchange times out, yet the card reports ATC 2 afterwards: it ran the command before it
    // was taken away.
    EXPECT_EQ(exchange(gac, answer), kL1TimeOut);
    EXPECT_EQ(emv->atc(), 2) << "the card counted the transaction";
    EXPECT_TRUE(field.cards().empty());
    EXPECT_EQ(eventNames().back(), "card_out");
    EXPECT_EQ(field.probe(), kL1NoCard);
}

TEST_F(FieldTest, TearByInstructionWaitsForThatCommand) {
    field.insert(emv);
    field.probe();
    // Only the first later command with INS 0xB2 is torn; the SELECT (INS 0xA4) before it passes.
    field.tearAtIns(0xB2);
    Bytes answer;
    EXPECT_EQ(exchange(kSelectAid, answer), kL1Ok);
    EXPECT_EQ(exchange(hex("00B2011400"), answer), kL1TimeOut);
    EXPECT_TRUE(field.cards().empty());
    // Re-inserting the same card object puts it back after the tear; the tear has been used up, so
    // the same READ goes through.
    field.insert(emv);
    field.probe();
    EXPECT_EQ(exchange(kSelectAid, answer), kL1Ok);
    EXPECT_EQ(exchange(hex("00B2011400"), answer), kL1Ok) << "one tear only";
}

// A card torn away comes back after the scheduled probes, as the same card:
// a Mir card then answers PERFORM TRANSACTION with the same data as before
// without counting a second transaction, and new data with a new one.
TEST_F(FieldTest, TornCardComesBackAndRepeatsItsLostAnswer) {
    // Reads the Mir profile and the files it names from the shared data directory on disk.
    const auto files = diskFiles();
    const std::string dir = cardsim::testing::shareDir();
    auto mir = std::make_shared<EmvCard>(loadEmvProfile(*files(dir + "/mir_p2.json"), dir, files));
    const Bytes select = hex("00A4040007A000000658101000");
    Bytes perform = hex("80A600001B" "2002000000000100000000000000064306432512140011121314" "2200");
    field.insert(mir);
    // After the tear the card stays out for one probe and returns on the second.
    field.returnTornCardAfterProbes(2);
    ASSERT_EQ(field.probe(), kL1Ok);
    Bytes answer;
    ASSERT_EQ(exchange(select, answer), kL1Ok);
    field.tearAtIns(0xA6);
    EXPECT_EQ(exchange(perform, answer), kL1TimeOut);
    EXPECT_EQ(field.probe(), kL1NoCard);
    EXPECT_EQ(field.probe(), kL1Ok) << "back after two probes";
    // The card is selected again after its return before PERFORM TRANSACTION is resent.
    ASSERT_EQ(exchange(select, answer), kL1Ok);
    ASSERT_EQ(exchange(perform, answer), kL1Ok);
    const Bytes first = answer;
    // The torn command and its repeat together count a single transaction.
    EXPECT_EQ(mir->atc(), 2) << "one transaction";
    // Index 30 falls inside the 27 data bytes that follow the 5-byte header.
    perform[30] ^= 0xFF;  // another unpredictable number
    ASSERT_EQ(exchange(perform, answer), kL1Ok);
    EXPECT_NE(answer, first);
    // Different input data counts a new transaction.
    EXPECT_EQ(mir->atc(), 3);
}

TEST_F(FieldTest, PowerLossEndsTheCardSession) {
    field.insert(emv);
    field.start();
    Bytes answer;
    ASSERT_EQ(exchange(kSelectAid, answer), kL1Ok);
    // The argument is logged as the stop event's value; stop(5000) below logs 5000.
    field.stop(1);
    EXPECT_EQ(exchange(kSelectAid, answer), kL1TimeOut) << "no field, no answer";
    field.start();
    ASSERT_EQ(exchange(hex("80A80000048302064300"), answer), kL1Ok);
    EXPECT_EQ(toHex(answer), "6985") << "the selection did not survive";
}

TEST_F(FieldTest, EventLogKeepsOrderTimesAndValues) {
    field.open();
    field.start();
    field.setLed(2);
    field.beep(true);
    field.beep(false);
    field.stop(5000);
    field.setLogLevel('3');
    field.close();
    const auto events = field.events();
    // start and stop each log two events, the second being field_on or field_off.
    const std::vector<std::string> want = {"open", "start", "field_on", "led", "beep", "beep", "stop", "field_off", "log_level", "close"};
    EXPECT_EQ(eventNames(), want);
    EXPECT_EQ(events[3].value, 2);
    EXPECT_EQ(events[4].value, 1);
    EXPECT_EQ(events[5].value, 0);
    EXPECT_EQ(events[6].value, 5000);
    // setLog Level stores the character it was given, so '3' is logged as 0x33.
    EXPECT_EQ(events[8].value, 0x33);
    // Timestamps must not go backwards from one event to the next.
    for (std::size_t i = 1; i < events.size(); ++i) EXPECT_GE(events[i].atUs, events[i - 1].atUs);
}

TEST_F(FieldTest, EventLogKeepsTheNewestEventsOnly) {
    // Ten more events than the log holds, so the oldest ten must have been dropped.
    for (std::size_t i = 0; i < Field::kMaxEvents + 10; ++i) field.setLed(static_cast<int>(i));
    const auto events = field.events();
    EXPECT_LE(events.size(), Field::kMaxEvents);
    // The last of them, numbered kMaxEvents + 9, must survive as the newest.
    EXPECT_EQ(events.back().value, static_cast<int>(Field::kMaxEvents + 9));
}

TEST_F(FieldTest, CommandDelayAndStopWaitingForRemoval) {
    field.insert(emv);
    field.probe();
    // Only commands with INS 0xA4 wait the extra 30 ms before their answer.
    field.setCommandDelay(0xA4, std::chrono::milliseconds(30));
    const auto t0 = std::chrono::steady_clock::now();
    Bytes answer;
    ASSERT_EQ(exchange(kSelectPpse, answer), kL1Ok);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(30));

    // From here stop waits until the field is empty or its time-out runs out; the helper thread
    // takes the card out after about 20 ms.
    field.setStopWaitsForRemoval(true);
    std::thread taker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        field.remove(emv);
    });
    field.stop(60000);  // returns as soon as the card is gone, long before the time-out
    // Joining first ensures the removal has finished before cards() is read.
    taker.join();
    EXPECT_TRUE(field.cards().empty());
}

TEST_F(FieldTest, CardsLeaveAfterTheScheduledProbes) {
    field.insert(emv);
    // The card answers two more probes and is gone by the third.
    field.removeAfterProbes(3);
    EXPECT_EQ(field.probe(), kL1Ok);
    EXPECT_EQ(field.probe(), kL1Ok);
    EXPECT_EQ(field.probe(), kL1NoCard);
}

}  // namespace
