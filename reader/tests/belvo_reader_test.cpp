// The built-in reader against the simulated RF field of the contactless
// stand-in: card detection, MIFARE Classic, APDUs and the payment flow over a
// payment stack with canned outcomes.
#include "zu/reader/belvo_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "bkr_contactless_l1.h"
#include "bkr_contactless_l1_control.h"
#include "cardsim/mifare_classic.h"
#include "cardsim/scenario.h"
#include "zu/reader/card.h"
#include "zu/reader/construct_reader.h"
#include "zu/reader/field_destroyer.h"
#include "host_callbacks.h"

#include "test_journal.h"

using Bytes = std::vector<std::uint8_t>;

namespace {

// Scenario files are read from share/cardsim under the directory named by ZU_SOURCE_DIR.
std::string share() { return std::string(std::getenv("ZU_SOURCE_DIR")) + "/share/cardsim"; }

// A card that speaks ISO 14443-4 and answers every command with one answer.
class FixedAnswerCard : public cardsim::Card {
public:
    explicit FixedAnswerCard(Bytes answer) : answer_(std::move(answer)) {}
    // The same seven-byte UID for every instance.
    cardsim::Bytes uid() const override { return {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}; }
    std::uint8_t sak() const override { return sak_; }
    void setSak(std::uint8_t sak) { sak_ = sak; }
    // Records every command, in order, and answers each with the same bytes.
    cardsim::Bytes apdu(const cardsim::Bytes& command) override {
        commands.push_back(command);
        return answer_;
    }
    // Tests check its size to count how many APDUs the reader sent, such as the one select during
    // detection.
    std::vector<cardsim::Bytes> commands;

private:
    Bytes answer_;
    // With 0x20 set and 0x08 clear, the reader treats the card as ISO 14443-4 and sends it the
    // application select; setSak(0x28) makes it look like MIFARE too.
    std::uint8_t sak_ = 0x20;
};

// Canned outcomes, one per payment attempt; records what it was given.
class CannedStack : public reader::PaymentStack {
public:
    // Every override stores what it was given so the tests can compare it afterwards.
    void initLog(int level) override { logLevel = level; }
    int init(const KernelApi::_L2Events& events) override {
        installed = events;
        return initResult;
    }
    int configurePublicKeys(const std::string& xml) override {
        keysXml = xml;
        return keysResult;
    }
    int setCardRemovalTimeout(int timeout) override {
        removalTimeout = timeout;
        return 0;
    }
    int configureEmvContactless(const std::string& xml) override {
        configXml = xml;
        return configResult;
    }
    Bytes contactlessKernelPayment(const Bytes& request) override {
        requests.push_back(request);
        // Saves how many field events existed at the moment of this payment, so a test can place
        // the payment between the field's stop and start events.
        paidAfter.push_back(bkr::contactlessField().events().size());
        // Once the canned outcomes run out, every further payment gets an empty answer, the same
        // as a queued empty outcome.
        if (outcomes.empty()) return {};
        Bytes next = outcomes.front();
        outcomes.pop_front();
        return next;
    }
    // removalTimeout starts at -1 so a test can tell whether setCardRemovalTimeout was called.
    int logLevel = 0, initResult = 0, keysResult = 0, configResult = 0, removalTimeout = -1;
    KernelApi::_L2Events installed{};
    std::string keysXml, configXml;
    std::deque<Bytes> outcomes;
    std::vector<Bytes> requests;
    std::vector<std::size_t> paidAfter;  // the field's event count at each payment
};

struct BuiltInReader : ::testing::Test {
    // The field is shared by every test, so SetUp and TearDown both reset it.
    cardsim::Field& field = bkr::contactlessField();
    std::shared_ptr<CannedStack> stack = std::make_shared<CannedStack>();
    zu::tq::testing::TestJournal journal;
    boost::shared_ptr<reader::AbstractReader> reader;

    void SetUp() override {
        field.resetAll();
        // A zero probe interval keeps the simulated probes from waiting.
        field.setProbeInterval(std::chrono::milliseconds(0));
        reader = reader::constructReader(0, true, journal.ptr(), stack);
    }
    void TearDown() override {
        // The reader goes first, then the field is cleared for the next test.
        reader.reset();
        field.resetAll();
    }
    // Valid only because constructReader gives a BELVOReader here; tests read and set its fields
    // through this.
    reader::BELVOReader& built() { return static_cast<reader::BELVOReader&>(*reader); }
    void load(const char* scenario) {
        cardsim::applyScenario(field, cardsim::loadScenarioFile(share() + "/" + scenario));
    }
    int count(const std::string& what) const {
        int n = 0;
        // Counts recorded field events with exactly this name.
        for (const auto& e : field.events()) n += e.what == what;
        return n;
    }
    // The detection calls made, in order ("mifare_probe", "mifare_reprobe").
    std::vector<std::string> probes() const {
        std::vector<std::string> out;
        for (const auto& e : field.events())
            if (e.what.rfind("mifare_", 0) == 0) out.push_back(e.what);
        return out;
    }
    bool stopped() const {
        for (const auto& e : field.events()) {
            // Only a stop event with value 1 counts.
            if (e.what == "stop" && e.value == 1) return true;
        }
        return false;
    }
};

TEST_F(BuiltInReader, ConstructionOpensTheInterfaceInOrder) {
    // No clearEvents first, so these are the reader's construction events.
    std::vector<std::string> seen;
    for (const auto& e : field.events()) seen.push_back(e.what);
    // The fixture's reader was made after resetAll: its events are all there.
    const std::vector<std::string> expected = {"close", "open", "sam_disable", "start"};
    // Only the first four events are compared; later ones may follow.
    ASSERT_GE(seen.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), seen.begin()));
    EXPECT_EQ(field.logLevel(), 0) << "no mps/reader_log_level file";
    EXPECT_EQ(stack->logLevel, 0) << "the payment stack's log stays off without the file";
}

namespace {
// The pauses waitCard asks for between its probes, each still taken.
std::vector<std::uint32_t> pausesAsked;
// Records the request and still sleeps, so real time passes as in the reader.
void recordPause(std::uint32_t ms) {
    pausesAsked.push_back(ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// A clock that moves only by the pauses waitCard asks for.
std::int64_t fakeNowMs = 0;
std::int64_t fakeClock() { return fakeNowMs; }
// Advances the fake clock by exactly the pause asked for, with no real sleep.
void fakePause(std::uint32_t ms) {
    pausesAsked.push_back(ms);
    fakeNowMs += ms;
}

// Puts one of the reader's seams back as it was.
template <typename Seam>
struct RestoreSeam {
    // Copies the seam's current value and writes it back on destruction, so a failed assertion
    // still leaves the static seam as later tests expect.
    explicit RestoreSeam(Seam& seam) : seam(seam), original(seam) {}
    ~RestoreSeam() { seam = original; }
    Seam& seam;
    Seam original;
};
}  // namespace

TEST_F(BuiltInReader, NoCardUntilTheTimeOutWithoutStoppingTheField) {
    pausesAsked.clear();
    // The restorer is declared before the swap, so it captures the original pause function.
    RestoreSeam<void (*)(std::uint32_t)> restore{reader::BELVOReader::pauseBetweenProbes};
    reader::BELVOReader::pauseBetweenProbes = recordPause;
    field.clearEvents();
    const auto started = reader::AbstractReader::steadyNowMs();
    // Long enough for two probes however slowly a busy machine runs one.
    const auto result = reader->waitCard(1000, boost::none, false);
    EXPECT_EQ(result.first, 0);
    EXPECT_FALSE(result.second);
    // The wait really lasted at least the full second of real time.
    EXPECT_GE(reader::AbstractReader::steadyNowMs() - started, 1000);
    EXPECT_FALSE(stopped());
    EXPECT_GE(count("mifare_probe"), 2) << "probed again and again";
    // One 10 ms pause after each probe, so about a hundred probes a second.
    EXPECT_EQ(pausesAsked.size(), static_cast<std::size_t>(count("mifare_probe")));
    EXPECT_EQ(std::count(pausesAsked.begin(), pausesAsked.end(), 10u), static_cast<long>(pausesAsked.size()))
        << "every pause is 10 ms";

    // A time-out of 0 makes exactly one probe, then one 10 ms pause.
    field.clearEvents();
    const auto once = reader::AbstractReader::steadyNowMs();
    EXPECT_EQ(reader->waitCard(0, boost::none, false).first, 0);
    EXPECT_GE(reader::AbstractReader::steadyNowMs() - once, 10);
    EXPECT_EQ(probes(), std::vector<std::string>{"mifare_probe"});

    // Any other probe result switches the field off and the wait goes on.
    load("scenario_mifare.json");
    // Each -5 result stops the field and the wait continues; the no-card result does not stop it;
    // the fourth probe finds the scenario's card, giving two stops and four probes.
    field.scriptMifareProbe({-5, CONTACTLESS_ERR_NO_CARD, -5});
    field.clearEvents();
    EXPECT_EQ(reader->waitCard(60000, boost::none, false).first, 1);
    EXPECT_EQ(count("stop"), 2);
    EXPECT_EQ(count("mifare_probe"), 4);
}

// The wait ends on the first check at or past the time-out, not one round later.
TEST_F(BuiltInReader, TheTimeOutIsReachedOnItsOwnMillisecond) {
    RestoreSeam<void (*)(std::uint32_t)> restorePause{reader::BELVOReader::pauseBetweenProbes};
    RestoreSeam<std::int64_t (*)()> restoreClock{reader::BELVOReader::waitClockMs};
    reader::BELVOReader::pauseBetweenProbes = fakePause;
    reader::BELVOReader::waitClockMs = fakeClock;
    // The fake clock starts at 5000 and gains 10 ms per pause, so the number of probes is the
    // time-out divided by 10, rounded up, with at least one.
    const struct {
        std::uint32_t timeoutMs;
        int probes;
    } cases[] = {
        {0, 1},   // one probe, one pause
        {10, 1},  // the first pause reaches the time-out exactly
        {30, 3},  // so does the third
        {35, 4},  // 40 ms is the first check past it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timeoutMs);
        fakeNowMs = 5000;
        pausesAsked.clear();
        field.clearEvents();
        const auto result = reader->waitCard(c.timeoutMs, boost::none, false);
        EXPECT_EQ(result.first, 0);
        EXPECT_FALSE(result.second);
        EXPECT_EQ(count("mifare_probe"), c.probes);
        // Every pause asked for is 10 ms, one per probe.
        EXPECT_EQ(pausesAsked, std::vector<std::uint32_t>(static_cast<std::size_t>(c.probes), 10u));
    }
}

TEST_F(BuiltInReader, LevelOneFaultEndsTheWaitAtOnce) {
    // A collision on the first probe ends the wait at once with status 102 and a stopped field,
    // despite the 60 s time-out.
    field.scriptMifareProbe({CONTACTLESS_ERR_COLLISION});
    field.clearEvents();
    const auto result = reader->waitCard(60000, boost::none, false);
    EXPECT_EQ(result.first, 102);
    EXPECT_FALSE(result.second);
    EXPECT_TRUE(stopped());
}

// A failed authentication asks for a re-probe; every detection that ends
// without a card drops that wish, so only the first call re-probes.
TEST_F(BuiltInReader, AProbeWithoutACardEndsTheReprobe) {
    const struct {
        const char* what;
        int result;
        int status;  // of the first wait
    } cases[] = {
        {"no card", CONTACTLESS_ERR_NO_CARD, 1},
        {"another fault", -5, 1},
        {"level-1 fault", CONTACTLESS_ERR_COLLISION, 102},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        field.resetAll();
        field.setProbeInterval(std::chrono::milliseconds(0));
        load("scenario_mifare.json");
        // Set directly, as a failed authentication would set it.
        built().reprobe = true;
        field.scriptMifareProbe({c.result});
        EXPECT_EQ(reader->waitCard(60000, boost::none, false).first, c.status);
        // Only the level-1 fault ends the first wait; the other two results let it go on to an
        // ordinary probe that finds the scenario's card.
        if (c.status != 1) {
            EXPECT_FALSE(built().reprobe);
            EXPECT_EQ(reader->waitCard(60000, boost::none, false).first, 1);
        }
        // In every case exactly one re-probe, then one ordinary probe.
        EXPECT_EQ(probes(), (std::vector<std::string>{"mifare_reprobe", "mifare_probe"}));
    }
}

TEST_F(BuiltInReader, MifareCardIsReturnedWithoutSelect) {
    load("scenario_mifare.json");
    field.clearEvents();
    // Profiling is asked for here; the card still comes back as a ProfilingCard.
    const auto result = reader->waitCard(1000, boost::none, true);
    ASSERT_EQ(result.first, 1);
    ASSERT_TRUE(result.second);
    EXPECT_EQ(result.second->cardId, (Bytes{0xA1, 0xB2, 0xC3, 0xD4}));
    EXPECT_EQ(result.second->cardType, 0x08);
    EXPECT_FALSE(result.second->qdlApplication);
    EXPECT_EQ(count("apdu"), 0);
    EXPECT_NE(dynamic_cast<zu::reader::ProfilingCard*>(result.second.get()), nullptr);
    // The reader keeps the detected UID.
    EXPECT_EQ(built().uid, (Bytes{0xA1, 0xB2, 0xC3, 0xD4}));

    // Bit 08 alone decides: a card that also speaks ISO 14443-4 (SAK 28) is not probed.
    field.resetAll();
    auto dual = std::make_shared<FixedAnswerCard>(Bytes{0x90, 0x00});
    dual->setSak(0x28);
    field.insert(dual);
    const auto second = reader->waitCard(1000, boost::none, false);
    ASSERT_EQ(second.first, 1);
    ASSERT_TRUE(second.second);
    EXPECT_EQ(second.second->cardType, 0x28);
    // The SAK 0x28 card got no APDU at all.
    EXPECT_TRUE(dual->commands.empty());
}

TEST_F(BuiltInReader, ContactlessCardAnswersTheSpecialApplicationProbe) {
    struct Case {
        const char* name;
        Bytes answer;
        int status;
        bool qdl;
        Bytes id;
    };
    // The FixedAnswerCard UID, expected as the id whenever the application is not found.
    const Bytes uid7 = {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    const std::vector<Case> cases = {
        {"not found", {0x6A, 0x82}, 1, false, uid7},
        {"bare 90 00", {0x90, 0x00}, 1, false, uid7},
        {"application with data", {0xA5, 0x0B, 'Q', 'D', 'L', 0x01, 0x02, 0xCA, 0xFE, 0x90, 0x00}, 1, true, {0xCA, 0xFE}},
        {"application without data", {0xA5, 0x0B, 'Q', 'D', 'L', 0x01, 0x02, 0x90, 0x00}, 1, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        field.resetAll();
        auto card = std::make_shared<FixedAnswerCard>(c.answer);
        field.insert(card);
        const auto result = reader->waitCard(1000, boost::none, false);
        // Every answer, including a not-found status, still gives status 1 and a card.
        ASSERT_EQ(result.first, c.status);
        ASSERT_TRUE(result.second);
        EXPECT_EQ(result.second->qdlApplication, c.qdl);
        // With the application found, the id is the data between the fixed prefix and the final
        // status bytes: CA FE in one case, empty in the other.
        EXPECT_EQ(result.second->cardId, c.id);
        EXPECT_EQ(result.second->cardType, 0x20);
        ASSERT_EQ(card->commands.size(), 1u);
        // The same select command, byte for byte, in every case.
        EXPECT_EQ(card->commands[0], (Bytes{0x00, 0xA4, 0x04, 0x00, 0x06, 0xF7, 0x52, 0x46, 0x54, 0x41, 0x03}));
    }
}

TEST_F(BuiltInReader, FailedSelectExchangeGivesNoCard) {
    field.insert(std::make_shared<FixedAnswerCard>(Bytes{0x90, 0x00}));
    // A time-out on the select exchange gives status 100 and no card, unlike a not-found answer.
    field.injectFault(cardsim::Fault::timeOut());
    const auto result = reader->waitCard(1000, boost::none, false);
    EXPECT_EQ(result.first, 100);
    EXPECT_FALSE(result.second);
}

TEST_F(BuiltInReader, CardWithoutReadableIdentifierGetsTheFixedOne) {
    auto card = std::make_shared<FixedAnswerCard>(Bytes{0x6A, 0x82});
    card->setHidesUid(true);
    field.insert(card);
    // Set beforehand to show that a card without a readable UID leaves the stored UID untouched.
    built().uid = {0x01};
    const auto result = reader->waitCard(1000, boost::none, false);
    ASSERT_EQ(result.first, 1);
    // The card's id falls back to these four fixed bytes.
    EXPECT_EQ(result.second->cardId, (Bytes{0x00, 0x11, 0x22, 0x33}));
    EXPECT_EQ(result.second->cardType, 0x20);
    EXPECT_EQ(built().uid, Bytes{0x01}) << "the last probed identifier stays";
}

TEST_F(BuiltInReader, FieldHolderSwitchesTheFieldOffAndKeepsTheReader) {
    load("scenario_mifare.json");
    boost::shared_ptr<zu::reader::FieldDestroyer> holder;
    // Passing the holder by reference lets waitCard fill it.
    ASSERT_EQ(reader->waitCard(1000, boost::optional<boost::shared_ptr<zu::reader::FieldDestroyer>&>(holder), false)
                  .first,
              1);
    ASSERT_TRUE(holder);
    boost::weak_ptr<reader::AbstractReader> weak = reader;
    reader.reset();
    // Holding the field holder is enough to keep the reader alive after the last reader pointer is
    // released.
    EXPECT_FALSE(weak.expired()) << "the holder keeps the reader";
    field.clearEvents();
    holder.reset();
    EXPECT_TRUE(weak.expired());
    // Releasing the holder destroys the reader and stops the field.
    EXPECT_TRUE(stopped());
}

TEST_F(BuiltInReader, MifareOperationsCheckKeysAndMoveValues) {
    load("scenario_mifare.json");
    ASSERT_EQ(reader->waitCard(1000, boost::none, false).first, 1);
    // Taken by writable reference; the reader only reads them.
    reader::AbstractReader::Key keyA = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
    reader::AbstractReader::Key keyB = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};
    const auto keyACopy = keyA;

    // A wrong key fails, and the next detection re-probes; the one after
    // probes afresh.
    EXPECT_EQ(reader->mifAuth(4, zuMifareKeyA, keyB), 0);
    EXPECT_TRUE(built().reprobe);
    EXPECT_EQ(reader->mifReadBlock(4).first, 0) << "not authenticated";
    field.clearEvents();
    // The next detection uses the re-probe and clears the wish; the one after it probes as usual.
    ASSERT_EQ(reader->waitCard(1000, boost::none, false).first, 1);
    EXPECT_FALSE(built().reprobe);
    ASSERT_EQ(reader->waitCard(1000, boost::none, false).first, 1);
    EXPECT_EQ(probes(), (std::vector<std::string>{"mifare_reprobe", "mifare_probe"}));

    ASSERT_EQ(reader->mifAuth(4, zuMifareKeyA, keyA), 1);
    EXPECT_EQ(keyA, keyACopy);
    // A failed authentication asks for a re-probe; a successful one withdraws it.
    EXPECT_EQ(reader->mifAuth(4, zuMifareKeyA, keyB), 0);
    EXPECT_TRUE(built().reprobe);
    ASSERT_EQ(reader->mifAuth(4, zuMifareKeyA, keyA), 1);
    EXPECT_FALSE(built().reprobe);
    const auto read = reader->mifReadBlock(4);
    ASSERT_EQ(read.first, 1);
    EXPECT_EQ(read.second, (reader::AbstractReader::Block{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));

    reader::AbstractReader::Block data;
    data.fill(0x5A);
    EXPECT_EQ(reader->mifWriteBlock(4, data), 1);
    EXPECT_EQ(reader->mifReadBlock(4).second, data);

    EXPECT_EQ(reader->mifDebit(5, 250), 1);
    std::int32_t value = 0;
    ASSERT_TRUE(cardsim::MifareClassic::decodeValue(reader->mifReadBlock(5).second, value));
    // The debit of 250 leaves 750 in block 5.
    EXPECT_EQ(value, 750);
    // 0x80000000 does not fit in a signed 32-bit value; the call fails and block 5 keeps 750.
    EXPECT_EQ(reader->mifDebit(5, 0x80000000u), 0) << "a debit beyond the signed range is refused";
    ASSERT_TRUE(cardsim::MifareClassic::decodeValue(reader->mifReadBlock(5).second, value));
    EXPECT_EQ(value, 750);
    // A debit on a data block such as block 4 fails.
    EXPECT_EQ(reader->mifDebit(4, 1), 0) << "block 4 holds no value";

    // The backup copies the value of block 5, 750, into block 6.
    EXPECT_EQ(reader->mifBackup(5, 6), 1);
    ASSERT_TRUE(cardsim::MifareClassic::decodeValue(reader->mifReadBlock(6).second, value));
    EXPECT_EQ(value, 750);

    // Key B of the sector works too; block 0x104 is block 4.
    ASSERT_EQ(reader->mifAuth(0x104, zuMifareKeyB, keyB), 1);
    EXPECT_EQ(reader->mifReadBlock(0x104).second, data);
}

TEST_F(BuiltInReader, OperationsRecordTheirSteps) {
    load("scenario_mifare.json");
    // A pause of at least 1 ms is needed for the pause steps to appear; with 0 nothing is
    // recorded.
    reader->pauseMs = 1;
    reader->stepLog.clear();
    reader->mifReadBlock(4);
    std::vector<std::string> texts;
    for (const auto& s : reader->stepLog) texts.push_back(s.text);
    // The operation's start and stop enclose the pause's own two steps.
    EXPECT_EQ(texts, (std::vector<std::string>{"Mif read block Start", "Pause Start", "Pause stop",
                                                "Mif read block stop"}));
    reader->stepLog.clear();
    reader->exchangeApdu({0x00});
    texts.clear();
    for (const auto& s : reader->stepLog) texts.push_back(s.text);
    // exchangeApdu records its own start and stop.
    EXPECT_EQ(texts, (std::vector<std::string>{"exchange APDU start", "exchange APDU stop"}));
}

// No pause asked for: nothing waits and nothing is recorded; the log keeps
// only its newest steps.
TEST_F(BuiltInReader, StepLogKeepsTheNewestStepsAndNoPauseRecordsNothing) {
    reader->logSteps = true;
    reader->pauseMs = 0;
    reader->stepLog.clear();
    reader->pause();
    EXPECT_TRUE(reader->stepLog.empty());
    reader->stepLog.push_back({"first", 0});
    reader->pauseMs = 1;
    // One extra entry plus 150 pauses of two steps makes 301, one more than the log keeps.
    for (int i = 0; i < 150; ++i) reader->pause();
    ASSERT_EQ(reader->stepLog.size(), 300u);
    // The oldest entry was dropped, so the log now starts with a pause step.
    EXPECT_EQ(reader->stepLog.front().text, "Pause Start") << "the first entry gave way to the 301st";
    EXPECT_EQ(reader->stepLog.back().text, "Pause stop");
}

TEST_F(BuiltInReader, ApduExchangeWithTheMastercardCard) {
    load("scenario_mastercard.json");
    ASSERT_TRUE(reader->exchangeApduSessionIntro());
    const Bytes ppse = {0x00, 0xA4, 0x04, 0x00, 0x0E, '2', 'P', 'A', 'Y', '.', 'S', 'Y', 'S', '.', 'D', 'D', 'F', '0', '1', 0x00};
    const auto answer = reader->exchangeApdu(ppse);
    ASSERT_EQ(answer.first, 1);
    ASSERT_GE(answer.second.size(), 2u);
    // Only the first status byte is checked.
    EXPECT_EQ(answer.second[answer.second.size() - 2], 0x90);
    reader->exchangeApduSessionOutro();

    // Failures and answer lengths: an error, an empty answer (accepted), 511
    // (accepted), 512 (refused).
    field.injectFault(cardsim::Fault::transmission());
    EXPECT_EQ(reader->exchangeApdu(ppse), (std::pair<std::int32_t, Bytes>{0, {}}));
    field.injectFault(cardsim::Fault::emptyAnswer());
    EXPECT_EQ(reader->exchangeApdu(ppse), (std::pair<std::int32_t, Bytes>{1, {}}));
    field.injectFault(cardsim::Fault::longAnswer(511));
    const auto long511 = reader->exchangeApdu(ppse);
    EXPECT_EQ(long511.first, 1);
    EXPECT_EQ(long511.second.size(), 511u);
    field.injectFault(cardsim::Fault::longAnswer(512));
    // The largest accepted answer is 511 bytes; 512 and 4096 are refused with status 0 and no
    // bytes.
    EXPECT_EQ(reader->exchangeApdu(ppse), (std::pair<std::int32_t, Bytes>{0, {}}));
    field.injectFault(cardsim::Fault::longAnswer(4096));
    EXPECT_EQ(reader->exchangeApdu(ppse), (std::pair<std::int32_t, Bytes>{0, {}}));
}

// Without a card in the field the session cannot start.
TEST_F(BuiltInReader, SessionIntroNeedsACard) { EXPECT_FALSE(reader->exchangeApduSessionIntro()); }

// ---- payments --------------------------------------------------------------

Bytes outcome(std::uint8_t df8129Byte0, const Bytes& record = {}, const Bytes& discretionary = {}) {
    // The first byte of the DF8129 value is the argument and the other seven are fixed; FF8105 is
    // added only for a non-empty record, and FF8106 is always added, empty if need be. All lengths
    // are one byte.
    Bytes out = {0xDF, 0x81, 0x29, 0x08, df8129Byte0, 0xF0, 0xF0, 0xF0, 0xF0, 0x00, 0xF0, 0xFF};
    if (!record.empty()) {
        out.insert(out.end(), {0xFF, 0x81, 0x05, static_cast<std::uint8_t>(record.size())});
        out.insert(out.end(), record.begin(), record.end());
    }
    out.insert(out.end(), {0xFF, 0x81, 0x06, static_cast<std::uint8_t>(discretionary.size())});
    out.insert(out.end(), discretionary.begin(), discretionary.end());
    return out;
}

// Ends every expected payment response after any record or discretionary data, six zero bytes
// long.
const Bytes kAmountOther = {0x9F, 0x03, 0x06, 0, 0, 0, 0, 0, 0};

struct Payment : BuiltInReader {
    boost::filesystem::path oldDir, dir;
    // Each test runs in a fresh temporary directory with an mps subdirectory, entered before the
    // reader is built so that its construction sees only this test's files.
    void SetUp() override {
        oldDir = boost::filesystem::current_path();
        dir = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("reader-%%%%%%%%");
        boost::filesystem::create_directories(dir / "mps");
        boost::filesystem::current_path(dir);
        BuiltInReader::SetUp();
    }
    void TearDown() override {
        BuiltInReader::TearDown();
        // The old working directory is restored before the temporary one is removed.
        boost::filesystem::current_path(oldDir);
        boost::filesystem::remove_all(dir);
    }
    static void write(const char* path, const std::string& text) { std::ofstream(path) << text; }
};

TEST_F(Payment, InitLoadsBothFilesAndFailsOnEachStep) {
    write("mps/public_keys.xml", "<keys/>");
    write("mps/emv_config.xml", "<config/>");
    EXPECT_EQ(reader->mpsInit("any"), 1);
    EXPECT_TRUE(built().ready);
    EXPECT_EQ(stack->keysXml, "<keys/>");
    EXPECT_EQ(stack->configXml, "<config/>");
    // The reader sets the card removal time-out to 1.
    EXPECT_EQ(stack->removalTimeout, 1);
    // The reader's host callbacks, kept in the reader and installed as they stand.
    const KernelApi::_L2Events& events = built().events;
    EXPECT_EQ(events.onlineRequest, reader::host::onlineRequest);
    EXPECT_EQ(events.batch, reader::host::batch);
    // Byte-for-byte equality shows that the reader's events are exactly the ones installed in the
    // stack and exactly those from host::callbacks.
    EXPECT_EQ(std::memcmp(&events, &stack->installed, sizeof events), 0);
    const KernelApi::_L2Events callbacks = reader::host::callbacks();
    EXPECT_EQ(std::memcmp(&events, &callbacks, sizeof events), 0);

    // Each of the three steps fails alone, in turn, and each failure makes mpsInit return 100.
    for (int* step : {&stack->initResult, &stack->keysResult, &stack->configResult}) {
        *step = -1;
        EXPECT_EQ(reader->mpsInit(""), 100);
        *step = 0;
    }
    EXPECT_TRUE(built().ready) << "a later failure keeps the reader ready";
}

TEST_F(Payment, LogLevelFileSetsTheLevelOnConstruction) {
    write("mps/reader_log_level", "  3\n");
    // Rebuilt after writing the file because the level is read at construction; the leading spaces
    // and newline are tolerated.
    reader = reader::constructReader(0, false, nullptr, stack);
    EXPECT_EQ(field.logLevel(), 0x33);
    EXPECT_EQ(stack->logLevel, 1);
}

TEST_F(Payment, TransactionBeforeInitTouchesNothing) {
    field.clearEvents();
    // Without a successful mpsInit the transaction returns (100, 127, empty) without touching the
    // field or the payment stack.
    EXPECT_EQ(reader->makeMpsTransaction({0x9C, 0x01, 0x00}), std::make_tuple(100, 127, Bytes{}));
    EXPECT_TRUE(field.events().empty());
    EXPECT_TRUE(stack->requests.empty());
}

TEST_F(Payment, AttemptsMappingAndResponse) {
    const Bytes request = {0x9F, 0x02, 0x06, 0, 0, 0, 0, 0x01, 0x00};
    const Bytes record = {0x9F, 0x27, 0x01, 0x40};
    struct Case {
        const char* name;
        std::vector<Bytes> outcomes;
        std::tuple<int, int, Bytes> expected;
        std::size_t attempts;
        std::vector<std::string> lines;  // the journal's
    };
    const std::string empty = "contactlessKernelPayment empty response";
    const std::string emptyAgain = "second contactlessKernelPayment return empty response, transaction failed";
    // An approved response is the record followed by the nine bytes of kAmountOther.
    Bytes approvedResponse = record;
    approvedResponse.insert(approvedResponse.end(), kAmountOther.begin(), kAmountOther.end());
    // When the discretionary data holds DF3C, that tag leads the response.
    Bytes df3cResponse = {0xDF, 0x3C, 0x01, 0x01};
    df3cResponse.insert(df3cResponse.end(), kAmountOther.begin(), kAmountOther.end());
    // Empty answers get a second attempt, as does "try again"; a declined outcome is final after
    // one. A second empty answer gives 127, or 113 after a try-again; the status of a final
    // try-again is 113 too.
    const std::vector<Case> cases = {
        {"approved at once", {outcome(0x10, record)}, {1, 0, approvedResponse}, 1, {}},
        {"empty, then approved", {{}, outcome(0x10, record)}, {1, 0, approvedResponse}, 2, {empty}},
        {"empty twice", {{}, {}}, {100, 127, {}}, 2, {empty, emptyAgain}},
        {"try again, then empty", {outcome(0x70), {}}, {100, 113, {}}, 2, {emptyAgain}},
        {"try again twice", {outcome(0x70), outcome(0x70, record)}, {1, 113, approvedResponse}, 2, {}},
        {"declined is final", {outcome(0x20), outcome(0x10)}, {1, 106, kAmountOther}, 1, {}},
        {"transit indicator last", {outcome(0x10, {}, {0xDF, 0x3C, 0x01, 0x01})}, {1, 119, df3cResponse}, 1, {}},
    };
    // A public keys file alone is enough for init to succeed here.
    write("mps/public_keys.xml", "");
    ASSERT_EQ(reader->mpsInit(""), 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stack->outcomes.assign(c.outcomes.begin(), c.outcomes.end());
        stack->requests.clear();
        stack->paidAfter.clear();
        field.clearEvents();
        journal.clear();
        EXPECT_EQ(reader->makeMpsTransaction(request), c.expected);
        EXPECT_EQ(journal.lines(), c.lines);
        EXPECT_EQ(stack->requests.size(), c.attempts);
        for (const auto& r : stack->requests) EXPECT_EQ(r, request);
        // One field stop per attempt.
        EXPECT_EQ(count("stop"), static_cast<int>(c.attempts)) << "the field is reset before each attempt";
        // Field stopped and started before each attempt; started again
        // after a payment that gave an outcome.
        std::vector<std::string> steps;
        const auto events = field.events();
        // Runs one index past the last event so a payment made after every event is placed at the
        // end; each payment is placed before the event whose index equals its saved count.
        for (std::size_t i = 0; i <= events.size(); ++i) {
            for (std::size_t at : stack->paidAfter)
                if (at == i) steps.push_back("pay");
            if (i < events.size() && (events[i].what == "stop" || events[i].what == "start"))
                steps.push_back(events[i].what);
        }
        std::vector<std::string> expected;
        // Each attempt is a stop, a start and a payment, in that order.
        for (std::size_t i = 0; i < c.attempts; ++i) expected.insert(expected.end(), {"stop", "start", "pay"});
        // A payment with status 1 is followed by one more start.
        if (std::get<0>(c.expected) == 1) expected.push_back("start");
        EXPECT_EQ(steps, expected);
    }
}

}  // namespace
