// The external terminal's reader against the terminal simulator: card
// detection, MIFARE, APDUs and transactions.
#include <zu/reader/sundal_lite_reader.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/algorithm/hex.hpp>
#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <zu/reader/card.h>
#include <zu/reader/request_tlv.h>
#include <zu/reader/sundal_exchanger.h>
#include <zu/utilkit/tcp_transport.h>

#include "sundal_test_support.h"

namespace reader {
namespace {

using zu::testing::SimulatorSuite;
using zu::testing::TestJournal;

// Renders bytes as uppercase hex with no separators, which is the form every expectation here
// compares against, such as "04A1B2C3".
std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    boost::algorithm::hex(bytes.begin(), bytes.end(), std::back_inserter(out));
    return out;
}

// Inverse of hex(); boost's unhex throws on an odd count of digits, and an empty string gives an
// empty vector, as the bad-request table relies on.
std::vector<std::uint8_t> bytes(const std::string& hexText) {
    std::vector<std::uint8_t> out;
    boost::algorithm::unhex(hexText.begin(), hexText.end(), std::back_inserter(out));
    return out;
}

// 2.50 in currency 0643 on 2024-03-15 at 10:20:30, a purchase.
const char* const kRequest = "9F0206000000000250" "9F0306000000000000" "9C0100" "5F2A020643" "9A03240315"
                             "9F2103102030";

// A zero settle time after the reboot, a one-second limit on waiting for the device and a 20 ms
// poll period keep the start-up that the reader's constructor runs short.
SundalLiteReader::StartupSettings quickStart(const std::string& directory) {
    SundalLiteReader::StartupSettings settings;
    settings.rebootSettleMs = 0;
    settings.deviceWaitLimitMs = 1000;
    settings.devicePollPeriodMs = 20;
    settings.directory = directory;
    return settings;
}

// Builds readers that talk to the simulator and sets what the simulated terminal presents. The
// journal collects the lines written by the reader and its exchanger, and tests compare those
// lines whole.
class SundalLiteReaderTest : public SimulatorSuite {
protected:
    // Opens a fresh TCP link unless one is passed in, so a test can substitute an instrumented
    // transport such as HeaderWaits. The first constructor argument false is the wait-for-ever
    // switch, as the start-up fixture's own constructor call shows.
    std::unique_ptr<SundalLiteReader> makeReader(bool pollMode3, bool logSteps = false,
                                                 boost::shared_ptr<transport::TcpTransport> link = nullptr) {
        if (!link) link = boost::make_shared<transport::TcpTransport>(address(), true);
        auto exchanger = boost::make_shared<SundalExchanger>(link, journal.ptr());
        auto reader = std::make_unique<SundalLiteReader>(false, exchanger, 0, pollMode3, logSteps, journal.ptr(),
                                                         quickStart("no-such-directory"));
        // Later expectations count records from the first command after construction, so the
        // reboot and device requests of the start-up must be taken away here.
        sim().records();  // start-up is the start-up test's business
        return reader;
    }

    // Loopback address of the simulator's TCP port, narrowed to the 16 bits ConnectInfo holds.
    static transport::ConnectInfo address() {
        return transport::ConnectInfo{"127.0.0.1", static_cast<std::uint16_t>(sim().tcpPort())};
    }

    // Puts a token of the given type and id in the field by building a JSON fragment for the
    // simulator; the id goes into the string exactly as given.
    void presentToken(int type, const std::string& id) {
        sim().set(R"("token": {"type": )" + std::to_string(type) + R"(, "id": ")" + id + R"("})");
    }

    TestJournal journal;
};

// One row of the card-detection table: the token and probe answer the simulator gives, then the
// status, card type, card id, commands and application flag that waitCard must produce for it.
struct TokenCase {
    const char* what;
    int tokenType;
    std::uint8_t cardType;
    const char* qdlAnswer;
    std::int32_t status;
    std::vector<std::string> commands;
    const char* cardId;
    bool qdl;
};

// Types with no probe take a single poll; kProbe adds a second poll and the probe APDU;
// kIntroFails has the second poll but no APDU, because no ISO 14443-4 session opens.
const std::vector<std::string> kPollOnly = {"poll_for_token"};
const std::vector<std::string> kProbe = {"poll_for_token", "poll_for_token", "iso14443_4_command"};
const std::vector<std::string> kIntroFails = {"poll_for_token", "poll_for_token"};

// Status 1 is a found card. Status 100 comes with the failed probe and with types that get no
// session, yet the card is still returned with its id. The row with the application reports
// AABBCC, taken from the probe answer, instead of the token's 04A1B2C3.
const TokenCase kTokens[] = {
    {"ISO 14443-4 card without the application", 1, 0xA0, "6A82", 1, kProbe, "04A1B2C3", false},
    {"ISO 14443-4 card with the application", 2, 0xA0, "A50B51444C0102AABBCC9000", 1, kProbe, "AABBCC", true},
    {"card that fails the probe", 2, 0xA0, "", 100, kProbe, "04A1B2C3", false},
    {"type 10: no probe", 10, 0xA8, "", 1, kPollOnly, "04A1B2C3", false},
    {"type 11, the last known: no probe", 11, 0xA8, "", 1, kPollOnly, "04A1B2C3", false},
    {"MIFARE Classic: no probe", 3, 0x88, "6A82", 1, kPollOnly, "04A1B2C3", false},
    {"type 9: no ISO 14443-4 session for the probe", 9, 0x80, "6A82", 100, kIntroFails, "04A1B2C3", false},
    {"unknown type 12", 12, 0x00, "6A82", 100, kIntroFails, "04A1B2C3", false},
};

TEST_F(SundalLiteReaderTest, FindsCardsAndProbesForTheSpecialApplication) {
    auto reader = makeReader(true);
    for (const auto& c : kTokens) {
        SCOPED_TRACE(c.what);
        presentToken(c.tokenType, "04A1B2C3");
        // An empty qdlAnswer means the simulator gives no probe answer at all, which is how the
        // failed-probe row is built.
        if (*c.qdlAnswer) {
            sim().set(std::string(R"("qdl_answer": ")") + c.qdlAnswer + "\"");
        } else {
            sim().set(R"("qdl_answer": null)");
        }
        const auto found = reader->waitCard(30, boost::none, false);
        EXPECT_EQ(found.first, c.status);
        ASSERT_TRUE(found.second);
        EXPECT_EQ(found.second->cardType, c.cardType);
        EXPECT_EQ(hex(found.second->cardId), c.cardId);
        EXPECT_EQ(found.second->qdlApplication, c.qdl);
        // Each call hands back only what the terminal received since the previous call, so every
        // row sees just its own commands.
        const auto records = sim().records();
        std::vector<std::string> names;
        for (const auto& r : records) names.push_back(r.command);
        EXPECT_EQ(names, c.commands);
        // A wait shorter than the terminal's minimum asks for its minimum.
        EXPECT_EQ(records[0].text(), R"({"timeout":60,"first_flag":true,"second_flag":false,"polling_mode":3})");
        // The second poll, with first_flag false, is sent only for types that go on to open an ISO
        // 14443-4 session for the probe.
        if (names.size() > 1) {
            EXPECT_EQ(records[1].text(), R"({"timeout":60,"first_flag":false,"second_flag":false,"polling_mode":3})");
        }
        if (names.size() > 2) {
            EXPECT_EQ(records[2].text(), R"({"apdu":"00A4040006F75246544103"})");
        }
    }
    // Only the exchange that failed wrote the terminal's reason.
    EXPECT_EQ(journal.lines(), std::vector<std::string>{"failure response (22): card mute"});
}

// Without a card the poll reports a time-out; a caller that holds a field
// switches it off, unless the terminal polls in mode 3.
TEST_F(SundalLiteReaderTest, SwitchesTheFieldOffAfterAnEmptyPollOnlyOutsideMode3) {
    boost::shared_ptr<zu::reader::FieldDestroyer> holder;
    for (const bool mode3 : {false, true}) {
        SCOPED_TRACE(mode3 ? "mode 3" : "default mode");
        auto reader = makeReader(mode3);
        // The reader can switch the field off only when the caller passes a holder by optional
        // reference; the same holder is reused for both modes.
        const auto found = reader->waitCard(500, boost::optional<boost::shared_ptr<zu::reader::FieldDestroyer>&>(holder),
                                            false);
        // Status 0 with no card means the 500 ms poll timed out; 500 is above the minimum, so it
        // is sent unchanged.
        EXPECT_EQ(found.first, 0);
        EXPECT_FALSE(found.second);
        const auto records = sim().records();
        ASSERT_FALSE(records.empty());
        // Only mode 3 adds polling_mode to the poll; the default mode leaves the key out.
        EXPECT_EQ(records[0].text(), mode3 ? R"({"timeout":500,"first_flag":true,"second_flag":false,"polling_mode":3})"
                                           : R"({"timeout":500,"first_flag":true,"second_flag":false})");
        std::vector<std::string> rest;
        for (std::size_t i = 1; i < records.size(); ++i) rest.push_back(records[i].command + records[i].text());
        // Switching the field off takes two commands: a removal with value 10, then power off.
        const std::vector<std::string> fieldOff = {R"(emv_removal{"value":10})", "power_off_field{}"};
        EXPECT_EQ(rest, mode3 ? std::vector<std::string>() : fieldOff);
    }
    // Without a holder nothing is switched off.
    auto reader = makeReader(false);
    // 100 ms is above the 60 ms minimum, so exactly one poll goes out and nothing follows it.
    EXPECT_EQ(reader->waitCard(100, boost::none, false).first, 0);
    EXPECT_EQ(sim().commands(), std::vector<std::string>{"poll_for_token"});
}

// Block numbers are absolute for the caller and sector-relative on the wire. Block 5 is sector 1
// (5/4), block 1 (5%4); block 6 is block 2 of that sector; block 4 is block 0.
TEST_F(SundalLiteReaderTest, RunsMifareCommandsInTheAuthenticatedSector) {
    auto reader = makeReader(true);
    presentToken(3, "04A1B2C3");
    // Sets up a value block of 100 as read back: 64000000 little endian, its inverse 9BFFFFFF, the
    // value again, then address 05 with inverse FA, twice.
    sim().set(R"("mifare_value": {"block": 5, "value": 100})");
    // Taken by writable reference; the reader only reads them.
    AbstractReader::Key transportKey = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

    ASSERT_EQ(reader->mifAuth(5, zuMifareKeyA, transportKey), 1);
    const auto read = reader->mifReadBlock(5);
    EXPECT_EQ(read.first, 1);
    EXPECT_EQ(hex({read.second.begin(), read.second.end()}), "64000000" "9BFFFFFF" "64000000" "05FA05FA");
    AbstractReader::Block data;
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    const auto dataCopy = data;
    // The copy taken before the write shows that the reader leaves the caller's block unchanged.
    EXPECT_EQ(reader->mifWriteBlock(6, data), 1);
    EXPECT_EQ(data, dataCopy);
    EXPECT_EQ(transportKey, (AbstractReader::Key{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    // Debiting 10 takes 100 to 90 (0x5A, inverse A5FFFFFF), sent as a modify of -10 transferred
    // back to the same block. The backup then copies the result from block 5 to block 4, as the
    // simulator's blocks confirm.
    EXPECT_EQ(reader->mifDebit(5, 10), 1);
    EXPECT_EQ(reader->mifBackup(5, 4), 1);

    const auto records = sim().records();
    std::vector<std::string> sent;
    for (const auto& r : records) sent.push_back(r.command + r.text());
    EXPECT_EQ(sent, (std::vector<std::string>{
                        R"(mfr_classic_auth_on_clear_key{"sector":1,"key_type":0,"key":"FFFFFFFFFFFF"})",
                        R"(mfr_classic_read_blocks{"block":1,"count":1})",
                        R"(mfr_classic_write_blocks{"block":2,"data":"000102030405060708090A0B0C0D0E0F"})",
                        R"(mfr_classic_modify_counter{"block":1,"value":-10,"transfer_block":1})",
                        R"(mfr_classic_copy_counter{"source":1,"destination":0})",
                    }));
    // The simulator's blocks are indexed by absolute block number, unlike the sector-relative
    // commands.
    const auto state = sim().state();
    const auto& blocks = state["mifare_blocks"];
    EXPECT_STREQ(blocks[5].GetString(), "5A000000A5FFFFFF5A00000005FA05FA");
    EXPECT_STREQ(blocks[4].GetString(), "5A000000A5FFFFFF5A00000005FA05FA");
    EXPECT_STREQ(blocks[6].GetString(), "000102030405060708090A0B0C0D0E0F");

    // Key B is key type 1; the wrong key fails.
    EXPECT_EQ(reader->mifAuth(9, zuMifareKeyB, transportKey), 1);
    AbstractReader::Key zeroKey{};
    // Block 9 is in sector 2. After the zero key fails there is no authenticated sector, which the
    // refusals below rely on.
    EXPECT_EQ(reader->mifAuth(9, zuMifareKeyA, zeroKey), 0);
    // Without authentication nothing is read, and the block comes back zero.
    const auto refused = reader->mifReadBlock(9);
    EXPECT_EQ(refused.first, 0);
    EXPECT_EQ(refused.second, AbstractReader::Block{});
    EXPECT_EQ(reader->mifWriteBlock(9, data), 0);
    EXPECT_EQ(reader->mifDebit(9, 1), 0);
}

// A failed authentication switches the field off with removal and power off only in the default
// mode. The token stays in the field while a new reader is built for each mode.
TEST_F(SundalLiteReaderTest, SwitchesTheFieldOffAfterAFailedAuthenticationOnlyOutsideMode3) {
    presentToken(3, "04A1B2C3");
    for (const bool mode3 : {false, true}) {
        SCOPED_TRACE(mode3 ? "mode 3" : "default mode");
        auto reader = makeReader(mode3);
        AbstractReader::Key zeroKey{};
        EXPECT_EQ(reader->mifAuth(1, zuMifareKeyA, zeroKey), 0);
        const std::vector<std::string> authOnly = {"mfr_classic_auth_on_clear_key"};
        const std::vector<std::string> withFieldOff = {"mfr_classic_auth_on_clear_key", "emv_removal",
                                                       "power_off_field"};
        EXPECT_EQ(sim().commands(), mode3 ? authOnly : withFieldOff);
    }
}

// Opening the session sends one poll, and the APDU goes out as iso14443_4_command. Closing the
// session sends nothing of its own, and deactivateField sends the removal and the power-off.
TEST_F(SundalLiteReaderTest, ExchangesApdusAndSwitchesTheFieldOff) {
    auto reader = makeReader(true);
    presentToken(1, "04A1B2C3");
    sim().set(R"("apdu_answers": {"00B0000002": "CAFE9000"})");
    EXPECT_TRUE(reader->exchangeApduSessionIntro());
    const auto answer = reader->exchangeApdu(bytes("00B0000002"));
    EXPECT_EQ(answer.first, 1);
    EXPECT_EQ(hex(answer.second), "CAFE9000");
    reader->exchangeApduSessionOutro();
    reader->deactivateField();
    EXPECT_EQ(sim().commands(), (std::vector<std::string>{"poll_for_token", "iso14443_4_command", "emv_removal",
                                                          "power_off_field"}));
    // With the token gone the session cannot open, and exchangeApdu then returns status 0 and no
    // bytes.
    sim().set(R"("token": null)");
    EXPECT_FALSE(reader->exchangeApduSessionIntro());
    const auto refused = reader->exchangeApdu(bytes("00B0000002"));
    EXPECT_EQ(refused.first, 0);
    EXPECT_TRUE(refused.second.empty());
    EXPECT_EQ(reader->mpsInit("terminal"), 1);
}

// A TCP link that notes how long each answer's header is waited for.
class HeaderWaits : public transport::TcpTransport {
public:
    using TcpTransport::TcpTransport;
    // Records the timeout only for reads of exactly the header's size, so body reads never add
    // entries and each answer shows up once.
    bool receiveWithTimeout(std::uint8_t* buffer, std::uint32_t length, std::uint32_t& received,
                            std::uint32_t timeoutMs) override {
        if (length == SundalExchanger::kHeaderSize) waits.push_back(timeoutMs);
        return TcpTransport::receiveWithTimeout(buffer, length, received, timeoutMs);
    }
    std::vector<std::uint32_t> waits;
};

// Each command waits for its answer as long as the terminal needs for it: a
// token poll its own time-out (at least 60 ms) and 10 ms more.
TEST_F(SundalLiteReaderTest, WaitsForEachAnswerItsOwnTime) {
    // The instrumented link is handed to makeReader in place of a plain TCP link; its waits are
    // cleared before each operation.
    auto link = boost::make_shared<HeaderWaits>(address(), true);
    auto reader = makeReader(true, false, link);
    AbstractReader::Key key{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    AbstractReader::Block zeroBlock{};
    struct Case {
        const char* what;
        std::function<void()> operation;
        std::vector<std::uint32_t> waits;
    };
    // A 30 ms poll is raised to 60, plus 10 ms, giving 70; 500 gives 510; opening the session
    // polls at the minimum, so also 70. Field off waits 100 for each of its two commands, an APDU
    // 100, each MIFARE command 60 and the transaction 2000.
    const Case cases[] = {
        {"poll shorter than the minimum", [&] { reader->waitCard(30, boost::none, false); }, {70}},
        {"poll", [&] { reader->waitCard(500, boost::none, false); }, {510}},
        {"session intro", [&] { reader->exchangeApduSessionIntro(); }, {70}},
        {"field off", [&] { reader->deactivateField(); }, {100, 100}},
        {"APDU", [&] { reader->exchangeApdu(bytes("00A4040000")); }, {100}},
        {"authentication", [&] { reader->mifAuth(4, zuMifareKeyA, key); }, {60}},
        {"read", [&] { reader->mifReadBlock(4); }, {60}},
        {"write", [&] { reader->mifWriteBlock(4, zeroBlock); }, {60}},
        {"debit", [&] { reader->mifDebit(5, 1); }, {60}},
        {"backup", [&] { reader->mifBackup(5, 6); }, {60}},
        {"transaction", [&] { reader->makeMpsTransaction(bytes(kRequest)); }, {2000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        link->waits.clear();
        c.operation();
        EXPECT_EQ(link->waits, c.waits);
    }
}

// One row of the result table: the status and tags the simulated transaction answers with, then
// the EMV status and the TLV the reader must return.
struct TransactionCase {
    const char* what;
    int status;
    const char* tags;  // JSON list of [tag number, value hex]
    std::int32_t emvStatus;
    const char* tlv;   // before the two data objects the reader adds
};

// Tag numbers are decimal: 40743 is 0x9F27 and 130 is 0x82, so the first row gives 9F27 01 80
// followed by 82 02 1980. 1610612757 is 0x60000015, a four-byte tag, so flags "00" give 6000001501
// 00. Only the first flags byte sets the status, so "0014" gives 107, like "00". Tag number 0 is
// left out of the TLV entirely.
const TransactionCase kTransactions[] = {
    {"approved", 0, R"([[40743, "80"], [130, "1980"]])", 0, "9F27018082021980"},
    {"approved, status 1", 1, "[]", 0, ""},
    {"declined", 2, "[]", 106, ""},
    {"try another interface", 3, "[]", 116, ""},
    {"status 4", 4, "[]", 509, ""},
    {"status 5", 5, "[]", 115, ""},
    {"status 6", 6, "[]", 307, ""},
    {"status 7", 7, "[]", 117, ""},
    {"unknown status", 8, "[]", 509, ""},
    {"result flags 00: online", 2, R"([[1610612757, "00"]])", 107, "6000001501" "00"},
    {"result flags empty: online", 0, R"([[1610612757, ""]])", 107, "6000001500"},
    {"result flags 14", 2, R"([[1610612757, "14"]])", 119, "6000001501" "14"},
    {"result flags 3C keep the status", 2, R"([[1610612757, "3C"]])", 106, "6000001501" "3C"},
    // One bit of each pair at a time.
    {"result flags 04", 2, R"([[1610612757, "04"]])", 119, "6000001501" "04"},
    {"result flags 18 keep the status", 2, R"([[1610612757, "18"]])", 106, "6000001501" "18"},
    {"result flags 30 keep the status", 2, R"([[1610612757, "30"]])", 106, "6000001501" "30"},
    {"result flags: only the first byte counts", 2, R"([[1610612757, "0014"]])", 107, "6000001502" "0014"},
    {"tag number 0 has no tag bytes", 0, R"([[0, "01"], [87, "11"]])", 0, "570111"},
};

TEST_F(SundalLiteReaderTest, MapsTransactionResults) {
    auto reader = makeReader(true);
    for (const auto& c : kTransactions) {
        SCOPED_TRACE(c.what);
        sim().set(std::string(R"("transaction": {"status": )") + std::to_string(c.status) + R"(, "tags": )" + c.tags +
                  "}");
        const auto result = reader->makeMpsTransaction(bytes(kRequest));
        EXPECT_EQ(std::get<0>(result), 1);
        EXPECT_EQ(std::get<1>(result), c.emvStatus);
        // Every result ends with the same two objects: 9F35 of length 1 holding 25, and 9F03 of
        // six zero bytes, equal to the request's 9F03.
        EXPECT_EQ(hex(std::get<2>(result)), std::string(c.tlv) + "9F3501259F0306000000000000");
    }
    const auto records = sim().records();
    // One perform_transaction record per row, and the reader sends no other command for a
    // transaction.
    ASSERT_EQ(records.size(), sizeof kTransactions / sizeof kTransactions[0]);
    EXPECT_EQ(records[0].module, 4);
    // The BCD amount 000000000250 becomes 250 in all four amount fields. 9A 240315 becomes the
    // date, 9F21 102030 the time, and 5F2A 0643 both currency codes. The embedded poll asks for
    // the 60 ms minimum with first_flag false.
    EXPECT_EQ(records[0].text(),
              R"({"amount":250,"amount_authorised":250,"amount_display":250,"amount_limit":250,)"
              R"("date":"240315","time":"102030","currency_code":"0643","display_currency_code":"0643",)"
              R"("transaction_type":0,"poll":{"timeout":60,"first_flag":false,"second_flag":false,"polling_mode":3}})");
}

TEST_F(SundalLiteReaderTest, WritesLongResultValuesWithBerLengths) {
    auto reader = makeReader(false);
    // 260 hex digits are 130 bytes. That is more than 127, so after tag 9F10 (40720) the length
    // takes the long BER form 81 82.
    const std::string value(260, 'A');  // 130 bytes in hex
    sim().set(R"("transaction": {"status": 0, "tags": [[40720, ")" + value + R"("]]})");
    const auto result = reader->makeMpsTransaction(bytes(kRequest));
    EXPECT_EQ(std::get<1>(result), 0);
    EXPECT_EQ(hex(std::get<2>(result)), "9F108182" + value + "9F3501259F0306000000000000");
    // Outside mode 3 the transaction's poll leaves the mode unset.
    EXPECT_EQ(sim().records()[0].fields["poll"].HasMember("polling_mode"), false);
}

// Amounts above 2^32 minor units reach the terminal whole, and a time-out
// near the top of the range does not wrap when the answer's margin is added.
TEST_F(SundalLiteReaderTest, KeepsAmountsAndTimeOutsBeyond32Bits) {
    // The BCD amount 999999999999 is far above 2^32 (about 4.29e9), so it only arrives whole as a
    // 64-bit field.
    auto reader = makeReader(true);
    const auto result = reader->makeMpsTransaction(
        bytes("9F0206999999999999" "9F0306000000000000" "9C0100" "5F2A020643" "9A03240315" "9F2103102030"));
    EXPECT_EQ(std::get<0>(result), 1);
    const auto transaction = sim().records();
    ASSERT_EQ(transaction.size(), 1u);
    EXPECT_EQ(transaction[0].fields["amount"].GetUint64(), 999999999999u);
    EXPECT_EQ(transaction[0].fields["amount_authorised"].GetUint64(), 999999999999u);

    presentToken(3, "04A1B2C3");
    sim().fault(R"("match": "poll_for_token", "kind": "delay", "delay_ms": 300)");
    // 0xFFFFFFF8 is 8 below 2^32. Adding the 10 ms margin in 32 bits would wrap it to 2 ms, and
    // the answer delayed by 300 ms would be missed; status 1 shows the sum did not wrap.
    const std::uint32_t longest = 0xFFFFFFF8u;
    EXPECT_EQ(reader->waitCard(longest, boost::none, false).first, 1);
    const auto records = sim().records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].fields["timeout"].GetUint(), longest);
}

TEST_F(SundalLiteReaderTest, RefusesBadRequestsWithoutAnyExchange) {
    auto reader = makeReader(true);
    // Every bad request returns status 100, EMV status 127 and an empty TLV, and none of them
    // sends a record to the terminal.
    const char* const kBad[] = {
        // no 9F21
        "9F0206000000000250" "9C0100" "5F2A020643" "9A03240315",
        // an amount that is not decimal
        "9F02060000000002A0" "9C0100" "5F2A020643" "9A03240315" "9F2103102030",
        // a short amount
        "9F02050000000250" "9C0100" "5F2A020643" "9A03240315" "9F2103102030",
        "",
    };
    for (const char* request : kBad) {
        SCOPED_TRACE(request);
        EXPECT_EQ(reader->makeMpsTransaction(bytes(request)), std::make_tuple(100, 127, std::vector<std::uint8_t>{}));
    }
    EXPECT_TRUE(sim().records().empty());
    // A refused transaction is a failure too.
    sim().fault(R"("match": "perform_transaction", "kind": "result", "result": 3, "failure": {"code": 10})");
    EXPECT_EQ(reader->makeMpsTransaction(bytes(kRequest)), std::make_tuple(100, 127, std::vector<std::uint8_t>{}));
}

TEST_F(SundalLiteReaderTest, RecordsItsStepsWhenAskedTo) {
    auto reader = makeReader(true, true);
    presentToken(3, "04A1B2C3");
    // A 1 ms pause, and a cleared log, so only the calls below count. The expected steps show
    // pauses only inside the MIFARE commands, not in waitCard or the transaction.
    reader->pauseMs = 1;
    reader->stepLog.clear();
    AbstractReader::Key transportKey{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    reader->mifAuth(4, zuMifareKeyA, transportKey);
    reader->mifReadBlock(4);
    reader->waitCard(60, boost::none, true);
    reader->makeMpsTransaction(bytes(kRequest));
    std::vector<std::string> steps;
    for (const auto& s : reader->stepLog) steps.push_back(s.text);
    EXPECT_EQ(steps, (std::vector<std::string>{"mif auth Start", "Pause Start", "Pause stop", "mif auth stop",
                                               "mif read block Start", "Pause Start", "Pause stop",
                                               "mif read block stop", "waitCard Start", "waitCard stop",
                                               "makeMpsTransaction Start", "makeMpsTransaction stop"}));
}

// The two factories, on TCP and on the serial line, side by side: each
// reboots the terminal and waits for it with the terminal's own timing.
TEST_F(SundalLiteReaderTest, FactoriesStartTheTerminalOnBothLinks) {
    presentToken(3, "04A1B2C3");
    boost::shared_ptr<AbstractReader> tcp;
    boost::shared_ptr<AbstractReader> serial;
    transport::ConnectInfo address{"127.0.0.1", static_cast<std::uint16_t>(sim().tcpPort())};
    // Both factories run at once on separate threads against one simulator, one over TCP and one
    // over the pseudo-terminal. Each reboots the terminal, so reboot_device appears twice, and
    // each reader then finds the token.
    std::thread a([&] { tcp = constructSundalLiteReader(0, true, false, address, journal.ptr()); });
    std::thread b([&] { serial = constructSundalLiteSerialReader(0, false, false, sim().ptyPath(), journal.ptr()); });
    a.join();
    b.join();
    ASSERT_TRUE(tcp && serial);
    EXPECT_EQ(tcp->waitCard(100, boost::none, false).first, 1);
    EXPECT_EQ(serial->waitCard(100, boost::none, false).first, 1);
    int reboots = 0;
    for (const auto& name : sim().commands()) reboots += name == "reboot_device";
    EXPECT_EQ(reboots, 2);
}

}  // namespace
}  // namespace reader
