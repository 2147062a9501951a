#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <zu/reader/card.h>

#include "autotests_reader.h"

namespace fs = boost::filesystem;
using Bytes = std::vector<std::uint8_t>;
using reader::AutotestsReader;

namespace {

class AutotestsReaderTest : public ::testing::Test {
protected:
    AutotestsReaderTest()
        : dir_(fs::temp_directory_path() / fs::unique_path("tqd-reader-%%%%-%%%%")), file_(dir_ / "testdump.json"),
          reader_(file_.string()) {
        fs::create_directories(dir_);
    }
    ~AutotestsReaderTest() override {
        boost::system::error_code ec;
        fs::remove_all(dir_, ec);
    }
    void write(const std::string& json) { std::ofstream(file_.string()) << json; }

    // Sector 1: block 4 a value block of 100, block 5 plain data, keys in the
    // trailer; sector 2 short data, sector 3 none.
    static std::string card(const std::string& extra = "") {
        return R"({"METHOD":"x","SAK":"08","UID":"a1B2c3D4","DUMP":[{"SECTOR":1,"DATA":")"
               "64000000" "9BFFFFFF" "64000000" "04FB04FB"
               "00112233445566778899AABBCCDDEEFF"
               "00000000000000000000000000000000"
               "A0A1A2A3A4A5" "FF078069" "B0B1B2B3B4B5"
               R"("},{"SECTOR":"2","DATA":"0102"},{"SECTOR":3,"DATA":""}],"EMV_STATUS":0,"EMV_TAGS":[{"TAG":"9F26","VALUE":"0102030405060708"}])" +
               extra + "}";
    }

    fs::path dir_;
    fs::path file_;
    AutotestsReader reader_;
};

// Five polls of 10 ms: not less than the time-out, and not much more.
TEST_F(AutotestsReaderTest, TimesOutWithoutTheFile) {
    const auto start = std::chrono::steady_clock::now();
    const auto r = reader_.waitCard(50, boost::none, false);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.first, 0);
    EXPECT_FALSE(r.second);
    EXPECT_GE(took, std::chrono::milliseconds(50));
    EXPECT_LT(took, std::chrono::seconds(5));

    // The time-out counts polls of 10 ms: a hundred polls for one second.
    // A busy machine stretches every sleep alike, so the wait is held
    // against a hundred plain sleeps of 10 ms beside it: twice as many polls
    // never come within one and a half times those.
    const auto hundredSleeps = [] {
        const auto begin = std::chrono::steady_clock::now();
        for (int i = 0; i < 100; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return std::chrono::steady_clock::now() - begin;
    };
    using ms = std::chrono::milliseconds;
    bool within = false;
    std::string seen;
    for (int i = 0; i < 5 && !within; ++i) {
        const auto before = hundredSleeps();
        const auto again = std::chrono::steady_clock::now();
        EXPECT_EQ(reader_.waitCard(1000, boost::none, false).first, 0);
        const auto second = std::chrono::steady_clock::now() - again;
        EXPECT_GE(second, ms(1000));
        const auto after = hundredSleeps();
        within = second < std::max(before, after) * 3 / 2;
        seen += std::to_string(std::chrono::duration_cast<ms>(before).count()) + "/" +
                std::to_string(std::chrono::duration_cast<ms>(second).count()) + "/" +
                std::to_string(std::chrono::duration_cast<ms>(after).count()) + " ms ";
    }
    EXPECT_TRUE(within) << "more polls than the time-out's tenths of a second: sleeps/wait/sleeps " << seen;
}

// Counted through the pause: the time-out is a number of 10 ms polls, and a
// card already there is answered without one.
TEST_F(AutotestsReaderTest, CountsItsPollsOfTenMilliseconds) {
    std::vector<std::chrono::milliseconds> pauses;
    AutotestsReader counted(file_.string(), [&](std::chrono::milliseconds ms) { pauses.push_back(ms); });
    const struct {
        std::uint32_t timeoutMs;
        std::size_t polls;
    } cases[] = {{50, 5}, {55, 6}, {10, 1}, {0, 1}, {1000, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timeoutMs);
        pauses.clear();
        EXPECT_EQ(counted.waitCard(c.timeoutMs, boost::none, false).first, 0);
        EXPECT_EQ(pauses.size(), c.polls);
        EXPECT_EQ(std::count(pauses.begin(), pauses.end(), std::chrono::milliseconds(10)),
                  static_cast<std::ptrdiff_t>(pauses.size()));
    }
    write(card());
    pauses.clear();
    EXPECT_EQ(counted.waitCard(100000, boost::none, false).first, 1);
    EXPECT_TRUE(pauses.empty());
}

TEST_F(AutotestsReaderTest, LoadsTheCardFromTheFile) {
    write(card());
    const auto r = reader_.waitCard(100000, boost::none, false);
    ASSERT_EQ(r.first, 1);
    ASSERT_TRUE(r.second);
    EXPECT_EQ(r.second->cardType, 0x08);
    EXPECT_EQ(r.second->cardId, (Bytes{0xA1, 0xB2, 0xC3, 0xD4}));
    EXPECT_FALSE(r.second->qdlApplication);
    ASSERT_EQ(reader_.sectors().size(), 3u);
    // Short data fills the start of a zeroed sector; no data leaves it zeroed.
    EXPECT_EQ(reader_.sectors().at(2)[0], 1);
    EXPECT_EQ(reader_.sectors().at(2)[1], 2);
    EXPECT_EQ(reader_.sectors().at(2)[2], 0);
    EXPECT_EQ(reader_.sectors().at(3), AutotestsReader::Sector{});
}

// The card file is read as every stored file is: a FIFO in its place is no
// card, answered at once, and does not hold the serving thread until some
// writer comes.
TEST_F(AutotestsReaderTest, AFifoInPlaceOfTheFileIsNoCardAndIsNeverWaitedOn) {
    ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
    auto answer = std::async(std::launch::async, [this] { return reader_.waitCard(0, boost::none, false).first; });
    const bool answered = answer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!answered) {
        // A writer that comes and goes lets the waiting load end, and the test with it.
        const int writer = ::open(file_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) ::close(writer);
    }
    EXPECT_TRUE(answered) << "the load waits for a writer";
    EXPECT_EQ(answer.get(), 0);
    EXPECT_TRUE(reader_.sectors().empty());
}

TEST_F(AutotestsReaderTest, RefusesBadFiles) {
    const std::vector<std::string> bad = {
        "not json",
        R"({"SAK":"08","UID":"01","DUMP":[]})",                                     // no METHOD
        R"({"METHOD":"","SAK":"8","UID":"01","DUMP":[]})",                           // SAK too short
        R"({"METHOD":"","SAK":"08","UID":"012","DUMP":[]})",                         // odd digits
        R"({"METHOD":"","SAK":"08","UID":"0G","DUMP":[]})",                          // no hex digit
        R"({"METHOD":"","SAK":"08","UID":"01","DUMP":[{"SECTOR":16,"DATA":""}]})",   // sector 16
        R"({"METHOD":"","SAK":"08","UID":"01","DUMP":[{"SECTOR":"x","DATA":""}]})",  // no number
        R"({"METHOD":"","SAK":"08","UID":"01","DUMP":[{"SECTOR":1,"DATA":")" + std::string(130, '0') + "\"}]}",
    };
    for (const auto& text : bad) {
        SCOPED_TRACE(text.substr(0, 60));
        write(card());
        ASSERT_EQ(reader_.waitCard(0, boost::none, false).first, 1);
        write(text);
        EXPECT_EQ(reader_.waitCard(0, boost::none, false).first, 0);
        // The earlier card's sectors are gone.
        EXPECT_TRUE(reader_.sectors().empty());
    }
}

TEST_F(AutotestsReaderTest, MifareOperationsWorkOnTheLoadedCopy) {
    write(card());
    ASSERT_EQ(reader_.waitCard(0, boost::none, false).first, 1);
    AutotestsReader::Key keyA = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
    AutotestsReader::Key keyB = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};
    EXPECT_EQ(reader_.mifAuth(5, zuMifareKeyA, keyA), 1);
    EXPECT_EQ(reader_.mifAuth(5, zuMifareKeyA, keyB), 0);
    EXPECT_EQ(reader_.mifAuth(5, static_cast<zuMifareKeyTypes>(0x61), keyB), 1);
    EXPECT_EQ(reader_.mifAuth(40, zuMifareKeyA, keyA), 0);  // sector 10 not loaded

    auto read = reader_.mifReadBlock(5);
    EXPECT_EQ(read.first, 1);
    EXPECT_EQ(read.second[15], 0xFF);
    read = reader_.mifReadBlock(63);
    EXPECT_EQ(read.first, 0);
    EXPECT_EQ(read.second, AutotestsReader::Block{});

    EXPECT_EQ(reader_.mifDebit(4, 10), 1);
    read = reader_.mifReadBlock(4);
    const AutotestsReader::Block ninety = {0x5A, 0, 0, 0, 0xA5, 0xFF, 0xFF, 0xFF, 0x5A, 0, 0, 0, 0x04, 0xFB, 0x04, 0xFB};
    EXPECT_EQ(read.second, ninety);
    EXPECT_EQ(reader_.mifDebit(5, 1), 0);  // no value block
    EXPECT_EQ(reader_.mifReadBlock(5).second[0], 0x00);

    EXPECT_EQ(reader_.mifBackup(4, 33), 1);  // creates sector 8
    EXPECT_EQ(reader_.mifReadBlock(33).second, ninety);
    EXPECT_EQ(reader_.mifBackup(5, 6), 0);

    AutotestsReader::Block trailer{};
    trailer.fill(0x77);
    const auto written = trailer;
    EXPECT_EQ(reader_.mifWriteBlock(7, trailer), 1);
    EXPECT_EQ(trailer, written) << "taken by writable reference, left as it was";
    EXPECT_EQ(reader_.mifAuth(4, zuMifareKeyA, keyA), 0);  // the keys changed
    EXPECT_EQ(reader_.mifWriteBlock(100, trailer), 0);

    // Waiting again reloads the file and undoes the writes.
    ASSERT_EQ(reader_.waitCard(0, boost::none, false).first, 1);
    EXPECT_EQ(reader_.mifAuth(4, zuMifareKeyA, keyA), 1);
}

// A value block needs all three copies: the value twice and its inverse
// once; any copy that disagrees makes the debit refuse and change nothing.
TEST_F(AutotestsReaderTest, DebitTakesOnlyBlocksWhoseThreeCopiesAgree) {
    struct Case {
        const char* what;
        AutotestsReader::Block block;
        std::int32_t result;
        AutotestsReader::Block after;
    };
    const AutotestsReader::Block hundred = {0x64, 0, 0, 0, 0x9B, 0xFF, 0xFF, 0xFF, 0x64, 0, 0, 0, 0x04, 0xFB, 0x04, 0xFB};
    const AutotestsReader::Block ninety = {0x5A, 0, 0, 0, 0xA5, 0xFF, 0xFF, 0xFF, 0x5A, 0, 0, 0, 0x04, 0xFB, 0x04, 0xFB};
    AutotestsReader::Block noInverse = hundred;
    noInverse[4] = 0x64;
    noInverse[5] = noInverse[6] = noInverse[7] = 0;
    AutotestsReader::Block secondCopyOff = hundred;
    secondCopyOff[8] = 0x65;
    const std::vector<Case> cases = {
        {"a valid value", hundred, 1, ninety},
        {"the inverse is the value again", noInverse, 0, noInverse},
        {"the second copy differs", secondCopyOff, 0, secondCopyOff},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write(card());
        ASSERT_EQ(reader_.waitCard(0, boost::none, false).first, 1);
        auto block = c.block;
        ASSERT_EQ(reader_.mifWriteBlock(4, block), 1);
        EXPECT_EQ(reader_.mifDebit(4, 10), c.result);
        EXPECT_EQ(reader_.mifReadBlock(4).second, c.after);
    }
}

TEST_F(AutotestsReaderTest, TransactionAnswersFromTheFile) {
    auto before = reader_.makeMpsTransaction({});
    EXPECT_EQ(std::get<0>(before), 0);
    EXPECT_EQ(std::get<1>(before), 106);

    write(card());
    ASSERT_EQ(reader_.waitCard(0, boost::none, false).first, 1);
    auto r = reader_.makeMpsTransaction({0x9F, 0x02});
    EXPECT_EQ(std::get<0>(r), 1);
    EXPECT_EQ(std::get<1>(r), 0);
    EXPECT_EQ(std::get<2>(r), (Bytes{0x9F, 0x26, 0x08, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(AutotestsReaderTest, TransactionLengthsUseBerForm) {
    const std::vector<std::pair<std::size_t, Bytes>> cases = {
        {300, {0x81, 0x96}}, {600, {0x82, 0x01, 0x2C}}, {254, {0x7F}}, {256, {0x81, 0x80}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        write(R"({"METHOD":"x","SAK":"08","UID":"01","DUMP":[],"EMV_STATUS":107,"EMV_TAGS":[{"TAG":"DF01","VALUE":")" +
              std::string(c.first, 'A') + "\"}]}");
        ASSERT_EQ(reader_.waitCard(0, boost::none, false).first, 1);
        const auto r = reader_.makeMpsTransaction({});
        const Bytes& tlv = std::get<2>(r);
        ASSERT_EQ(tlv.size(), 2 + c.second.size() + c.first / 2);
        EXPECT_EQ(Bytes(tlv.begin() + 2, tlv.begin() + 2 + static_cast<std::ptrdiff_t>(c.second.size())), c.second);
        EXPECT_EQ(std::get<1>(r), 107);
    }
    write(R"({"METHOD":"x","SAK":"08","UID":"01","DUMP":[],"EMV_STATUS":7,"EMV_TAGS":[{"TAG":"DF01","VALUE":"0"}]})");
    ASSERT_EQ(reader_.waitCard(0, boost::none, false).first, 1);
    const auto bad = reader_.makeMpsTransaction({});
    EXPECT_EQ(std::get<0>(bad), 0);
    EXPECT_EQ(std::get<1>(bad), 7);
    EXPECT_TRUE(std::get<2>(bad).empty());
}

}  // namespace
