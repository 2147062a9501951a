// The facade's adapters without a payment: default answers with no host
// callbacks, format work of message, ioctl and selectAid, the final-outcome
// extraction and the outcome buffer bound.
#include <cstring>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <bkr_contactless_l1_control.h>
#include <kernel_core/logging.h>

#include "debug_capture.h"
#include "kernel_api/kernel_api.h"
#include "kernel_api/platform.h"
#include "kernel_api/reader.h"
#include "kernel_api/tlv_functions.h"
#include "payment_runner.h"

using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes hex(const char* text) { return KernelApi::stringToHex(text); }

// Host state the callbacks write; reset by the fixture.
struct Host {
    std::vector<Bytes> messages;
    int pinNibble = -1;
    std::string pinText;
    Bytes challenge, exponent, modulus;
    Bytes statusWord = {0x90, 0x00};
    int rc = 0;
    std::vector<std::string> candidates;
    int flag = -1;
    int choice = 0;
    std::string language = "en";
} host;

void onMessage(const Bytes& ui) { host.messages.push_back(ui); }
int onPlain(int nibble, std::string pin, Bytes& sw) {
    host.pinNibble = nibble;
    host.pinText = pin;
    sw = host.statusWord;
    return host.rc;
}
int onEnciphered(int nibble, std::string pin, const Bytes& challenge, const Bytes& exponent, const Bytes& modulus,
                 Bytes& sw) {
    host.pinNibble = nibble;
    host.pinText = pin;
    host.challenge = challenge;
    host.exponent = exponent;
    host.modulus = modulus;
    sw = host.statusWord;
    return host.rc;
}
int onSelect(std::vector<std::string> candidates, int flag) {
    host.candidates = candidates;
    host.flag = flag;
    return host.choice;
}
std::string onLanguage(std::string) { return host.language; }

class FacadeAdapters : public ::testing::Test {
protected:
    void SetUp() override {
        host = Host();
        KernelApi::setEvents(KernelApi::_L2Events{});
    }
    void TearDown() override { KernelApi::setEvents(KernelApi::_L2Events{}); }
};

// Record of one candidate list for an application choice.
Bytes selectRecord(int n, int mode) {
    Bytes r(917, 0);
    r[0] = 1;
    r[1] = std::uint8_t(mode);
    r[2] = std::uint8_t(n);
    return r;
}

void expectDefaultAnswers() {
    const Bytes data = hex("0102");
    EXPECT_TRUE(KernelApi::message(hex("01020000000000000000000000000000000000000000")).empty());
    EXPECT_TRUE(KernelApi::advice(data).empty());
    EXPECT_TRUE(KernelApi::referral(data).empty());
    EXPECT_TRUE(KernelApi::reversal(data).empty());
    EXPECT_TRUE(KernelApi::batch(data).empty());
    EXPECT_EQ(KernelApi::onlineRequest(data), hex("8A025A33"));
    EXPECT_EQ(KernelApi::dek(data), hex("FF3100"));
    Bytes pin = hex("AA");
    EXPECT_EQ(KernelApi::getOnlinePinblock(data, pin, Bytes()), 2);
    EXPECT_EQ(pin, hex("AA"));
    EXPECT_EQ(KernelApi::getLanguage(data), Bytes({'r', 'u', 0, 0}));
    Bytes record = selectRecord(2, 1);
    record[3] = 7;
    EXPECT_EQ(KernelApi::selectAid(record), hex("000000"));
    Bytes out = hex("55");
    EXPECT_EQ(KernelApi::ioctl(6, hex("01" "3132333435363738"), out), 0);
    EXPECT_EQ(out, hex("020000"));
    EXPECT_EQ(KernelApi::ioctl(7, hex("01" "3132333435363738" "00" "00" "0000"), out), 0);
    EXPECT_EQ(out, hex("020000"));
    out = hex("55");
    EXPECT_EQ(KernelApi::ioctl(9, data, out), -1);
    EXPECT_EQ(out, hex("55"));
    EXPECT_TRUE(host.messages.empty());
}

}  // namespace

TEST_F(FacadeAdapters, EveryAdapterAnswersItsDefaultWithoutCallbacks) { expectDefaultAnswers(); }

// init installs the caller's record as it stands, all 13 entries null too:
// callbacks installed before are gone and every adapter answers its default.
TEST_F(FacadeAdapters, InitWithNoCallbacksInstallsNone) {
    KernelApi::_L2Events all{};
    all.message = onMessage;
    all.onlineRequest = [](const Bytes&) { return hex("8A023030"); };
    all.getOnlinePinblock = [](const Bytes&, std::string, Bytes& pin) {
        pin = hex("1234");
        return 0;
    };
    all.verifyOfflinePinPlain = onPlain;
    all.verifyOfflinePinEncrypted = onEnciphered;
    all.dek = [](const Bytes&) { return hex("FF3101AA"); };
    all.ioctl = [](int, const Bytes&, Bytes& out) {
        out = hex("77");
        return 5;
    };
    all.selectAid = onSelect;
    all.getLanguage = onLanguage;
    all.advice = [](const Bytes&) { return hex("01"); };
    all.referral = [](const Bytes&) { return hex("02"); };
    all.reversal = [](const Bytes&) { return hex("03"); };
    all.batch = [](const Bytes&) { return hex("04"); };
    KernelApi::setEvents(all);
    host.language = "de";
    host.choice = 2;

    ASSERT_EQ(KernelApi::init(KernelApi::_L2Events{}), 0);
    KernelApi::_L2Events installed = all;
    KernelApi::getEvents(installed);
    const KernelApi::_L2Events none{};
    EXPECT_EQ(std::memcmp(&installed, &none, sizeof none), 0) << "an entry survived init";
    expectDefaultAnswers();
    EXPECT_EQ(host.pinNibble, -1);
    EXPECT_TRUE(host.candidates.empty());
    KernelApi::done();
}

// Every request but the two offline PIN types reaches the host's ioctl as
// it stands, and the host's result and output come back unchanged; the PIN
// types never reach it.
TEST_F(FacadeAdapters, IoctlPassesOtherTypesToTheHost) {
    static std::vector<std::pair<int, Bytes>> seen;
    seen.clear();
    KernelApi::_L2Events events{};
    events.ioctl = [](int type, const Bytes& in, Bytes& out) {
        seen.emplace_back(type, in);
        out = Bytes{std::uint8_t(type), 0x42};
        return type == 4 ? -3 : type * 10;
    };
    KernelApi::setEvents(events);
    for (int type : {1, 2, 3, 4, 5, 8}) {
        SCOPED_TRACE(type);
        seen.clear();
        Bytes out;
        EXPECT_EQ(KernelApi::ioctl(type, hex("0A0B"), out), type == 4 ? -3 : type * 10);
        EXPECT_EQ(out, Bytes({std::uint8_t(type), 0x42}));
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].first, type);
        EXPECT_EQ(seen[0].second, hex("0A0B"));
    }
    seen.clear();
    Bytes out;
    EXPECT_EQ(KernelApi::ioctl(6, hex("01" "3132333435363738"), out), 0);
    EXPECT_TRUE(seen.empty());
}

// The outcome entry does nothing: with every callback installed, it calls
// none of them and writes nothing.
TEST_F(FacadeAdapters, OutcomeEntryDoesNothing) {
    static int calls;
    calls = 0;
    KernelApi::_L2Events events{};
    events.message = [](const Bytes&) { ++calls; };
    events.onlineRequest = [](const Bytes&) { return Bytes(++calls, 0); };
    events.getOnlinePinblock = [](const Bytes&, std::string, Bytes&) { return ++calls; };
    events.verifyOfflinePinPlain = [](int, std::string, Bytes&) { return ++calls; };
    events.verifyOfflinePinEncrypted = [](int, std::string, const Bytes&, const Bytes&, const Bytes&, Bytes&) {
        return ++calls;
    };
    events.dek = [](const Bytes&) { return Bytes(++calls, 0); };
    events.ioctl = [](int, const Bytes&, Bytes&) { return ++calls; };
    events.selectAid = [](std::vector<std::string>, int) { return ++calls; };
    events.getLanguage = [](std::string) { return std::to_string(++calls); };
    events.advice = [](const Bytes&) { return Bytes(++calls, 0); };
    events.referral = [](const Bytes&) { return Bytes(++calls, 0); };
    events.reversal = [](const Bytes&) { return Bytes(++calls, 0); };
    events.batch = [](const Bytes&) { return Bytes(++calls, 0); };
    KernelApi::setEvents(events);
    const std::string written = kernel_test::writtenWhile([] {
        KernelApi::outcome(hex("FF7303DF8129"));
        KernelApi::outcome(Bytes());
    });
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(kernel_test::debugLines(written).empty()) << written;
    KernelApi::advice(Bytes());
    EXPECT_EQ(calls, 1) << "the callbacks were installed";
}

TEST_F(FacadeAdapters, MessageReachesTheHostOnlyAsTheRecordOrItsTlv) {
    KernelApi::_L2Events events{};
    events.message = onMessage;
    KernelApi::setEvents(events);
    const Bytes record = hex("17020000130000000000000000000000000000000643");
    Bytes tlv = hex("DF8116");
    tlv.push_back(0x16);
    tlv.insert(tlv.end(), record.begin(), record.end());
    KernelApi::message(record);
    KernelApi::message(tlv);
    KernelApi::message(Bytes(25, 1));
    KernelApi::message(Bytes(23, 1));
    ASSERT_EQ(host.messages.size(), 2u);
    EXPECT_EQ(host.messages[0], record);
    EXPECT_EQ(host.messages[1], record);
}

TEST_F(FacadeAdapters, PlainOfflinePinAnswerCarriesTheStatusWordOnlyOnSuccess) {
    KernelApi::_L2Events events{};
    events.verifyOfflinePinPlain = onPlain;
    KernelApi::setEvents(events);
    struct Case {
        int rc;
        Bytes sw;
        const char* expected;
    } cases[] = {{0, hex("9000"), "009000"}, {0, hex("63C2"), "0063C2"}, {0, hex("900000"), "020000"},
                 {1, hex("9000"), "010000"}};
    for (const Case& c : cases) {
        host.rc = c.rc;
        host.statusWord = c.sw;
        Bytes out;
        EXPECT_EQ(KernelApi::ioctl(6, hex("F3" "656E727500000000"), out), 0);
        EXPECT_EQ(out, hex(c.expected));
        EXPECT_EQ(host.pinNibble, 3);
        EXPECT_EQ(host.pinText, std::string("enru\0\0\0\0", 8));
    }
    // Shorter than its layout: refused without a host call.
    host.pinNibble = -1;
    Bytes out;
    EXPECT_EQ(KernelApi::ioctl(6, hex("0131323334"), out), 0);
    EXPECT_EQ(out, hex("020000"));
    EXPECT_EQ(host.pinNibble, -1);
}

// The plaintext PIN request writes its two lines, the answer in the second;
// the enciphered one writes none.
TEST_F(FacadeAdapters, OnlyThePlaintextPinRequestWritesItsLines) {
    struct Case {
        int type;
        const char* in;
        std::vector<std::string> lines;
    } cases[] = {
        {6, "01" "3132333435363738", {"verify pin plain", "result = 020000"}},
        {7, "01" "3132333435363738" "00" "00" "0000", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        Bytes out;
        const std::string written =
            kernel_test::writtenWhile([&] { EXPECT_EQ(KernelApi::ioctl(c.type, hex(c.in), out), 0); });
        EXPECT_EQ(out, hex("020000"));
        EXPECT_EQ(kernel_test::debugLines(written), c.lines);
    }
}

TEST_F(FacadeAdapters, EncipheredOfflinePinReadsTheKernelsLayout) {
    KernelApi::_L2Events events{};
    events.verifyOfflinePinEncrypted = onEnciphered;
    KernelApi::setEvents(events);
    // control, 8 bytes, challenge (8), exponent (1), modulus (2-byte length).
    const Bytes in = hex("02" "656E000000000000" "08" "1122334455667788" "01" "03" "0004" "A1A2A3A4");
    Bytes out;
    EXPECT_EQ(KernelApi::ioctl(7, in, out), 0);
    EXPECT_EQ(out, hex("009000"));
    EXPECT_EQ(host.pinNibble, 2);
    EXPECT_EQ(host.challenge, hex("1122334455667788"));
    EXPECT_EQ(host.exponent, hex("03"));
    EXPECT_EQ(host.modulus, hex("A1A2A3A4"));
    // A modulus length that runs past the input.
    host.pinNibble = -1;
    EXPECT_EQ(KernelApi::ioctl(7, hex("02" "656E000000000000" "08" "1122334455667788" "01" "03" "0009" "A1"), out),
              0);
    EXPECT_EQ(out, hex("020000"));
    EXPECT_EQ(host.pinNibble, -1);
}

TEST_F(FacadeAdapters, SelectAidBuildsOneTextPerCandidate) {
    KernelApi::_L2Events events{};
    events.selectAid = onSelect;
    KernelApi::setEvents(events);
    Bytes r = selectRecord(2, 5);
    // Candidate 0: AID A0000000041010, name A "MC" with code table 01, name B "CARD".
    const Bytes aid = hex("A0000000041010");
    r[3] = std::uint8_t(aid.size());
    std::copy(aid.begin(), aid.end(), r.begin() + 14);
    r[190] = 2;
    r[201] = 'M';
    r[202] = 'C';
    r[553] = 0x01;
    r[554] = 4;
    std::memcpy(&r[565], "CARD", 4);
    // Candidate 1: no name A, name B "CARD", an over-long AID length.
    r[4] = 17;
    r[555] = 4;
    std::memcpy(&r[565 + 32], "CARD", 4);
    host.choice = 258;
    EXPECT_EQ(KernelApi::selectAid(r), hex("020000"));
    ASSERT_EQ(host.candidates.size(), 2u);
    EXPECT_EQ(host.candidates[0], "014d43=CARD=a0000000041010");
    EXPECT_EQ(host.candidates[1], "=CARD=");
    EXPECT_EQ(host.flag, 5);

    // A count above 11 is clamped; none gives choice 0 without a call.
    host.candidates.clear();
    r[2] = 200;
    KernelApi::selectAid(r);
    EXPECT_EQ(host.candidates.size(), 11u);
    host.candidates.clear();
    EXPECT_EQ(KernelApi::selectAid(selectRecord(0, 1)), hex("000000"));
    EXPECT_TRUE(host.candidates.empty());
    EXPECT_EQ(KernelApi::selectAid(Bytes(100, 1)), hex("000000"));
    // A record one byte short of the layout is not read at all.
    Bytes shortRecord = selectRecord(1, 1);
    shortRecord.pop_back();
    EXPECT_EQ(KernelApi::selectAid(shortRecord), hex("000000"));
    EXPECT_TRUE(host.candidates.empty());
}

TEST_F(FacadeAdapters, LanguageOfTwoLettersReachesTheEntryPointAsFourBytes) {
    KernelApi::_L2Events events{};
    events.getLanguage = onLanguage;
    KernelApi::setEvents(events);
    EXPECT_EQ(KernelApi::getLanguage(hex("656E")), Bytes({'e', 'n', 0, 0}));
    host.language = "fra";
    EXPECT_EQ(KernelApi::getLanguage(hex("656E")), Bytes({'f', 'r', 'a'}));
}

TEST(FacadeOutcome, FinalOutcomeTakesTheThreeRecordsInOrder) {
    const Bytes ops = hex("DF812908" "1FF0F0F010F0FF00");
    const Bytes record = hex("FF810503" "9A0101");
    const Bytes dd = hex("FF810603" "DF4B00");
    auto ff73 = [](const Bytes& body) {
        Bytes t = KernelApi::makeTag("FF73", body);
        return t;
    };
    Bytes body = dd;
    body.insert(body.end(), ops.begin(), ops.end());
    Bytes expected = ops;
    expected.insert(expected.end(), dd.begin(), dd.end());
    EXPECT_EQ(KernelApi::makeFinalOutcome(ff73(body)), expected);
    body.insert(body.end(), record.begin(), record.end());
    expected = ops;
    expected.insert(expected.end(), record.begin(), record.end());
    expected.insert(expected.end(), dd.begin(), dd.end());
    EXPECT_EQ(KernelApi::makeFinalOutcome(ff73(body)), expected);
    EXPECT_EQ(KernelApi::makeFinalOutcome(ff73(ops)), ops);
    Bytes after = ff73(ops);
    after.insert(after.end(), dd.begin(), dd.end());
    EXPECT_EQ(KernelApi::makeFinalOutcome(after), ops) << "only what FF73 holds";
    EXPECT_TRUE(KernelApi::makeFinalOutcome(ops).empty());
    EXPECT_TRUE(KernelApi::makeFinalOutcome(Bytes()).empty());
}

namespace {
Bytes writtenOutcome;
int reportedLength = 0;
// The payment's length lines among what was written (the kernel core's
// process threads may write their start lines meanwhile).
std::vector<std::string> lengthLines(const std::string& written) {
    std::vector<std::string> out;
    for (const std::string& line : kernel_test::debugLines(written))
        if (line.rfind("Incorrect data length", 0) == 0) out.push_back(line);
    return out;
}
// Writes a whole FF73 outcome into the buffer and reports `reportedLength`.
int fakePayment(const std::uint8_t*, int, std::uint8_t* out) {
    std::copy(writtenOutcome.begin(), writtenOutcome.end(), out);
    return reportedLength;
}
}  // namespace

TEST(FacadeOutcome, ALengthAboveTheBufferGivesAnEmptyOutcome) {
    writtenOutcome = KernelApi::makeTag("FF73", hex("DF812908" "1FF0F0F010F0FF00"));
    for (int length : {8197, -1, 0x7FFFFFFF}) {
        reportedLength = length;
        // Only the direct contactless payment reports the length it was given.
        for (bool direct : {true, false}) {
            std::string written = kernel_test::writtenWhile([direct] {
                EXPECT_TRUE(KernelApi::runPayment(fakePayment, hex("9F0206000000000100"), direct).empty());
            });
            const std::vector<std::string> lines = lengthLines(written);
            EXPECT_EQ(lines, direct ? std::vector<std::string>{"Incorrect data length " + std::to_string(length)}
                                    : std::vector<std::string>{})
                << length;
        }
    }
    reportedLength = int(writtenOutcome.size());
    EXPECT_EQ(KernelApi::runPayment(fakePayment, Bytes()), hex("DF812908" "1FF0F0F010F0FF00"));
    // The whole buffer is usable.
    Bytes big = hex("DF812908" "1FF0F0F010F0FF00");
    const Bytes filler = KernelApi::makeTag("DF8106", Bytes(8196 - 5 - 12 - 6, 0xAB));
    big.insert(big.end(), filler.begin(), filler.end());
    writtenOutcome = KernelApi::makeTag("FF73", big);
    ASSERT_EQ(writtenOutcome.size(), 8196u);
    reportedLength = 8196;
    EXPECT_EQ(KernelApi::runPayment(fakePayment, Bytes()), hex("DF812908" "1FF0F0F010F0FF00"));
}

namespace {
int calledEntry = -1;
// Entry point stand-in number N: notes that it ran and reports `reportedLength`.
template <int N>
int entryStandIn(const std::uint8_t* data, int len, std::uint8_t* out) {
    calledEntry = N;
    return fakePayment(data, len, out);
}
}  // namespace

// Each payment function reaches its own entry-point function, and only the
// direct contactless payment writes the length it refused.
TEST(FacadeOutcome, OnlyTheDirectContactlessPaymentReportsARefusedLength) {
    const KernelApi::PaymentEntries saved = KernelApi::paymentEntries;
    KernelApi::paymentEntries = {entryStandIn<0>, entryStandIn<1>, entryStandIn<2>, entryStandIn<3>,
                                 entryStandIn<4>};
    const Bytes ops = hex("DF812908" "1FF0F0F010F0FF00");
    writtenOutcome = KernelApi::makeTag("FF73", ops);
    const struct {
        const char* name;
        Bytes (*function)(const Bytes&);
    } payments[] = {{"contactlessKernelPayment", KernelApi::contactlessKernelPayment},
                    {"contactlessPayment", KernelApi::contactlessPayment},
                    {"contactPayment", KernelApi::contactPayment},
                    {"contactlessClean", KernelApi::contactlessClean},
                    {"contactClean", KernelApi::contactClean}};
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(payments[i].name);
        calledEntry = -1;
        reportedLength = int(writtenOutcome.size());
        EXPECT_EQ(payments[i].function(hex("9C0100")), ops);
        EXPECT_EQ(calledEntry, i);
        reportedLength = 8197;
        const std::string written = kernel_test::writtenWhile(
            [&] { EXPECT_TRUE(payments[i].function(hex("9C0100")).empty()); });
        EXPECT_EQ(lengthLines(written),
                  i == 0 ? std::vector<std::string>{"Incorrect data length 8197"} : std::vector<std::string>{});
    }
    KernelApi::paymentEntries = saved;
}

TEST(FacadeReader, CardRemovalTimeoutRefusesNegativeValues) {
    // Put back whatever this test leaves, so it may run again in one process.
    struct Restore {
        ~Restore() { KernelApi::Reader::contactlessCardRemovalTimeout = 5000; }
    } restore;
    EXPECT_EQ(KernelApi::Reader::contactlessCardRemovalTimeout, 5000) << "the value at load";
    EXPECT_EQ(KernelApi::contactlessSetCardRemovalTimeout(250), 0);
    EXPECT_EQ(KernelApi::contactlessSetCardRemovalTimeout(-1), -4);
    EXPECT_EQ(KernelApi::Reader::contactlessCardRemovalTimeout, 250);
    EXPECT_EQ(KernelApi::contactlessSetCardRemovalTimeout(0), 0);
    EXPECT_EQ(KernelApi::Reader::contactlessCardRemovalTimeout, 0);
    EXPECT_EQ(KernelApi::contactlessGetVersion(), 0);
    EXPECT_EQ(KernelApi::contactGetVersion(), 0);
    EXPECT_EQ(KernelApi::Reader::contactPowerOn(), 0);
    EXPECT_EQ(KernelApi::Reader::contactSetLed(1), -14);
    EXPECT_EQ(KernelApi::contactlessSetTimeout(100), 0);
}

// The contact level changes no log level: neither the kernel stack's nor
// the contactless library's, which the contactless level sets.
TEST(FacadeReader, ContactLogLevelChangesNoLevel) {
    if (!std::atomic_load(&console_logger)) {
        ASSERT_EQ(KernelApi::initLog(4), 0);
    }
    KernelApi::setLogType(1);
    KernelApi::setLogLevel(4);
    KernelApi::contactlessSetLogLevel(3);
    ASSERT_EQ(bkr::contactlessField().logLevel(), 3);
    const auto stackLevel = std::atomic_load(logger)->level();
    const bool debugOn = SpdDebugEnabled.load();
    EXPECT_EQ(KernelApi::contactSetLogLevel(1), 0);
    EXPECT_EQ(KernelApi::contactSetLogLevel(7), 0);
    EXPECT_EQ(bkr::contactlessField().logLevel(), 3);
    EXPECT_EQ(std::atomic_load(logger)->level(), stackLevel);
    EXPECT_EQ(SpdDebugEnabled.load(), debugOn);
}

// The debug dump writes upper-case digits, unlike the text conversion.
TEST(FacadeReader, DebugDumpWritesUpperCaseHex) {
    const std::uint8_t bytes[] = {0x0A, 0xFF};
    const std::string written =
        kernel_test::writtenWhile([&] { KernelApi::lx2_debug_print_hex("dump", bytes, 2); });
    EXPECT_EQ(kernel_test::debugLines(written), std::vector<std::string>({"dump: 0AFF"}));
    EXPECT_EQ(KernelApi::hexToString({0x0A, 0xFF}), "0aff");
}

// The contactless library takes one byte: the higher bits of the level are
// dropped, the top bit of that byte is kept.
TEST(FacadeReader, ContactlessLogLevelPassesTheLowEightBits) {
    EXPECT_EQ(KernelApi::contactlessSetLogLevel(0x1C3), 0);
    EXPECT_EQ(bkr::contactlessField().logLevel(), 0xC3);
    EXPECT_EQ(KernelApi::contactlessSetLogLevel(3), 0);
    EXPECT_EQ(bkr::contactlessField().logLevel(), 3);
}

TEST(FacadeReader, RandomBytesComeFromTheSeededGenerator) {
    EXPECT_TRUE(KernelApi::Reader::randomBytes(8).empty());  // not seeded yet
    ASSERT_EQ(KernelApi::Reader::init(), 0);
    const Bytes a = KernelApi::getRandom(32), b = KernelApi::getRandom(32);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    EXPECT_TRUE(KernelApi::getRandom(0).empty());
    EXPECT_TRUE(KernelApi::getRandom(-3).empty());
    KernelApi::Reader::done();
    EXPECT_TRUE(KernelApi::Reader::randomBytes(8).empty());
}

namespace {
int failingEntropy(void*, unsigned char*, std::size_t) { return -1; }
}  // namespace

// A seeding that fails fails the set-up and leaves no generator behind:
// neither a fixed sequence nor the bytes of an earlier seeding.
TEST(FacadeReader, AFailedSeedingGivesNoRandomBytes) {
    ASSERT_EQ(KernelApi::Reader::init(), 0);
    ASSERT_EQ(KernelApi::getRandom(8).size(), 8u);
    const auto saved = KernelApi::Reader::entropySource;
    KernelApi::Reader::entropySource = failingEntropy;
    EXPECT_EQ(KernelApi::Reader::init(), -8);
    EXPECT_TRUE(KernelApi::Reader::randomBytes(8).empty());
    EXPECT_TRUE(KernelApi::getRandom(32).empty());
    EXPECT_TRUE(KernelApi::getRandom(1).empty());
    // The facade's set-up fails with it and installs no callbacks.
    KernelApi::_L2Events events{};
    events.getLanguage = onLanguage;
    KernelApi::setEvents(KernelApi::_L2Events{});
    EXPECT_EQ(KernelApi::init(events), -8);
    KernelApi::_L2Events installed{};
    KernelApi::getEvents(installed);
    EXPECT_EQ(installed.getLanguage, nullptr);
    EXPECT_TRUE(KernelApi::getRandom(16).empty());
    KernelApi::Reader::entropySource = saved;
    ASSERT_EQ(KernelApi::Reader::init(), 0);
    EXPECT_EQ(KernelApi::getRandom(16).size(), 16u);
    KernelApi::Reader::done();
}

namespace {
std::int64_t clockSetTo = 0;
int fakeClock(std::int64_t seconds) {
    clockSetTo = seconds;
    return 0;
}
}  // namespace

// Each position counts by its character code, digit or not; the local-time
// conversion normalises what comes out of range.
TEST(FacadePlatform, DateTimeIsNormalisedAsLocalTime) {
    KernelApi::Platform::platform p;
    auto saved = KernelApi::Platform::platform::setClock;
    KernelApi::Platform::platform::setClock = fakeClock;
    const struct {
        const char* text;
        int year, month, day, hour, minute, second;  // month 1-12
    } cases[] = {
        {"20261301120000", 2027, 1, 1, 12, 0, 0},
        {"20261a01120000", 2030, 11, 1, 12, 0, 0},  // month 1 * 10 + 'a' - '0' = 59
        {"2026010112000:", 2026, 1, 1, 12, 0, 10},
        {"18991231235959", 1900, 12, 31, 23, 59, 59},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(p.set_system_datetime(c.text), 0);
        std::time_t t = std::time_t(clockSetTo);
        std::tm local{};
        localtime_r(&t, &local);
        EXPECT_EQ(local.tm_year + 1900, c.year);
        EXPECT_EQ(local.tm_mon + 1, c.month);
        EXPECT_EQ(local.tm_mday, c.day);
        EXPECT_EQ(local.tm_hour, c.hour);
        EXPECT_EQ(local.tm_min, c.minute);
        EXPECT_EQ(local.tm_sec, c.second);
    }
    // A text shorter than the fourteen positions sets no clock.
    clockSetTo = 0;
    EXPECT_EQ(p.set_system_datetime("2026"), -8);
    EXPECT_EQ(p.set_system_datetime("2026010112000"), -8);
    EXPECT_EQ(clockSetTo, 0);
    KernelApi::Platform::platform::setClock = saved;
}

// The lines print_zu_time writes through the facade's logger.
class ZuTimeLines {
public:
    ZuTimeLines() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_)) {
        sink_->set_pattern("%v");
        log_ = spdlog::get("kernel_api");
        if (log_) log_->sinks().push_back(sink_);
    }
    ~ZuTimeLines() {
        if (log_) log_->sinks().pop_back();
    }
    std::string text() const { return lines_.str(); }

private:
    std::ostringstream lines_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
    std::shared_ptr<spdlog::logger> log_;
};

// Each print adds its time since the last one to the card's (CT) or the
// terminal's (TT) account; only texts beginning with B are written, in the
// whole line format.
TEST(FacadePlatform, ZuTimeAccumulatesAndPrintsOnlyBLines) {
    ZuTimeLines lines;
    KernelApi::Platform::platform p;
    p.reset_zu_time();
    KernelApi::Platform::platform::sleep(5);
    p.print_zu_time("card step", true);
    EXPECT_EQ(lines.text(), "") << "only a text that begins with B is written";
    // The two waits differ, so an accumulator taking the other's time shows.
    KernelApi::Platform::platform::sleep(100);
    p.print_zu_time("terminal step", false);
    p.print_zu_time("Bdone", true);
    p.print_zu_time("Bagain", false);
    std::smatch f;
    const std::string text = lines.text();
    const std::string line = " (\\d+) : \\+(\\d+) : TT=(\\d+) : CT=(\\d+)\\)\n";
    ASSERT_TRUE(std::regex_match(text, f, std::regex("TIME\\. Bdone:" + line + "TIME\\. Bagain:" + line))) << text;
    std::vector<long long> v;
    for (std::size_t i = 1; i < f.size(); ++i) v.push_back(std::stoll(f[i]));
    const long long total1 = v[0], delta1 = v[1], tt1 = v[2], ct1 = v[3];
    const long long total2 = v[4], delta2 = v[5], tt2 = v[6], ct2 = v[7];
    EXPECT_GE(ct1, 5) << "the first sleep went to the card's time";
    EXPECT_GE(tt1, 100) << "the second to the terminal's";
    EXPECT_LE(delta1, ct1);
    // The accounts share the time since the reset (each print's delta cut to whole ms).
    EXPECT_LE(tt1 + ct1, total1);
    EXPECT_LT(total1 - (tt1 + ct1), 3);
    EXPECT_EQ(ct2, ct1);
    EXPECT_EQ(tt2, tt1 + delta2);
    EXPECT_GE(total2, total1);
    KernelApi::Platform::platform::sleep(0);
    KernelApi::Platform::platform::sleep(-5);
    KernelApi::Platform::mutex m;
    m.lock();
    m.unlock();
}
