// The daemon on the built-in terminal's platform, end to end: a host on the
// client library (and the independent Python peer) pays through the real
// kernel stack with simulated contactless cards, reaches MIFARE and APDU
// cards, and a simulated SAM through the contact-card driver; the screens run
// offscreen and every shell command is journaled, not run.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <bkr_contactless_l1_control.h>
#include <cardsim/scenario.h>
#include <zu/reader/construct_reader.h>
#include <zu/tqc/tarvi_reader_client.h>

#include "card_sim.h"
#include "connected_client.h"
#include "daemon_process.h"
#include "e2e_paths.h"

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using zu::tq::testing::DaemonProcess;
using zu::tq::testing::DaemonSetup;

namespace {

std::string source(const std::string& relative) { return std::string(std::getenv("ZU_SOURCE_DIR")) + "/" + relative; }

cardsim::board_sim& board() {
    static cardsim::board_sim* sim = new cardsim::board_sim(0);  // lives as long as the daemons using it
    return *sim;
}

DaemonSetup nativeSetup(const std::string& scenario) {
    DaemonSetup setup;
    setup.environment = {"TQD_DRY_RUN_SHELL=1", "QT_QPA_PLATFORM=offscreen",
                         "BKR_CONTACTLESS_SCENARIO=" + source("share/cardsim/" + scenario),
                         "BKR_CONTACT_L1_GPIO_ROOT=" + board().gpio_root(),
                         "BKR_CONTACT_L1_HWREVISION=" + board().hwrevision_file(),
                         "BKR_CONTACT_L1_DEVICE_DIR=" + board().device_dir(), "BKR_CONTACT_L1_ISO7816=off",
                         "BKR_CONTACT_L1_ATR_WAIT_US=" + std::to_string(cardsim::board_sim::kLoadedAtrWaitUs)};
    setup.files = {{source("share/mps/emv_config.xml"), "mps/emv_config.xml"},
                   {source("share/cardsim/public_keys.xml"), "mps/public_keys.xml"},
                   {source("share/qss/style.css"), "qss/style.css"}};
    setup.arguments = {"--lang", "en"};
    return setup;
}

std::unique_ptr<zu::tqc::TarviReaderClient> connect(int port) { return zu::tq::testing::connectedClient(port); }

// A purchase of 2.50 (RUB, n3 06 43) on a fixed date.
const zu::tqc::Bytes kPurchase = {0x9F, 0x02, 0x06, 0x00, 0x00, 0x00, 0x00, 0x02, 0x50, 0x9F, 0x03, 0x06, 0,
                                  0,    0,    0,    0,    0,    0x9C, 0x01, 0x00, 0x5F, 0x2A, 0x02, 0x06, 0x43,
                                  0x9A, 0x03, 0x26, 0x12, 0x14, 0x9F, 0x21, 0x03, 0x10, 0x00, 0x00};

// The top-level objects of a flat BER-TLV list, in order, tags in hex.
std::vector<std::pair<std::string, zu::tqc::Bytes>> objectsOf(const zu::tqc::Bytes& tlv) {
    std::vector<std::pair<std::string, zu::tqc::Bytes>> objects;
    std::size_t i = 0;
    while (i < tlv.size()) {
        std::string tag;
        char hex[3];
        const std::size_t start = i;
        if ((tlv[i++] & 0x1F) == 0x1F)
            while (i < tlv.size() && (tlv[i++] & 0x80)) {
            }
        for (std::size_t k = start; k < i && k < tlv.size(); ++k) {
            std::snprintf(hex, sizeof hex, "%02X", tlv[k]);
            tag += hex;
        }
        if (i >= tlv.size()) break;
        std::size_t length = tlv[i++];
        if (length & 0x80) {
            const std::size_t n = length & 0x7F;
            length = 0;
            for (std::size_t k = 0; k < n && i < tlv.size(); ++k) length = length << 8 | tlv[i++];
        }
        if (length > tlv.size() - i) break;
        objects.emplace_back(tag, zu::tqc::Bytes(tlv.begin() + std::ptrdiff_t(i),
                                                 tlv.begin() + std::ptrdiff_t(i + length)));
        i += length;
    }
    return objects;
}

std::vector<std::string> tagsOf(const zu::tqc::Bytes& tlv) {
    std::vector<std::string> tags;
    for (const auto& o : objectsOf(tlv)) tags.push_back(o.first);
    return tags;
}

// The value of a top-level tag, or empty.
zu::tqc::Bytes valueOf(const zu::tqc::Bytes& tlv, const std::string& tag) {
    for (const auto& o : objectsOf(tlv))
        if (o.first == tag) return o.second;
    return {};
}

// The purchase of 600.00, above the CVM limit.
zu::tqc::Bytes aboveCvmLimit() {
    zu::tqc::Bytes request = kPurchase;
    request[6] = 0x06;
    request[7] = 0x00;
    request[8] = 0x00;
    return request;
}

// The same purchase through the built-in reader in this process: the last of
// `taps` payments with the card left in the field.
std::tuple<int, int, zu::tqc::Bytes> payDirectly(const std::string& scenario, const std::string& folder,
                                                 const zu::tqc::Bytes& request = kPurchase, int taps = 1) {
    auto& field = bkr::contactlessField();
    field.resetAll();
    cardsim::applyScenario(field, cardsim::loadScenarioFile(source("share/cardsim/" + scenario)));
    const auto previous = boost::filesystem::current_path();
    boost::filesystem::current_path(folder);
    auto reader = reader::constructReader(0, false, nullptr);
    std::tuple<int, int, zu::tqc::Bytes> result{0, 0, {}};
    if (reader->mpsInit("T1") == 1) {
        for (int i = 0; i < taps; ++i) result = reader->makeMpsTransaction(request);
    }
    boost::filesystem::current_path(previous);
    return result;
}

// Each scheme's card pays through the daemon, the built-in reader, the entry
// point and its own kernel; the host gets the same outcome as the built-in
// reader in process gives, with what it needs to authorise or clear it: the
// cryptogram with its type and the amount, or in mag-stripe mode the tracks.
// A Visa approval off a transit terminal reaches the host as an online
// request; a Mir, Gemalto or UnionPay online request is authorised by the
// reader itself. A phone above the CVM limit first asks its holder to look at
// it (END APPLICATION), and is paid on the next tap.
TEST(NativeDaemon, PaysThroughTheKernelStackAsTheBuiltInReaderDoes) {
    enum class Gives { Cryptogram, Tracks, StatusOnly };
    struct Case {
        const char* scenario;
        int status;
        zu::tqc::Bytes aid;  // the application that paid, where its data record names it
        zu::tqc::Bytes cid;
        Gives gives;
        int firstTap;  // the status of a tap before this one; 0: none
    };
    const zu::tqc::Bytes mastercard = {0xA0, 0, 0, 0, 0x04, 0x10, 0x10};
    const zu::tqc::Bytes visa = {0xA0, 0, 0, 0, 0x03, 0x10, 0x10};
    const zu::tqc::Bytes gemalto = {0xA0, 0, 0, 0x03, 0x41, 0x10, 0x10};
    const zu::tqc::Bytes mir = {0xA0, 0, 0, 0x06, 0x58, 0x10, 0x10};
    const auto cryptogram = Gives::Cryptogram;
    const Case cases[] = {
        {"scenario_mastercard.json", 0, mastercard, {0x40}, cryptogram, 0},           // offline approval with CDA
        {"scenario_mastercard_online.json", 107, mastercard, {0x80}, cryptogram, 0},  // online request
        {"scenario_mastercard_declined.json", 106, mastercard, {0x00}, cryptogram, 0},
        {"scenario_mastercard_mag_stripe.json", 107, mastercard, {}, Gives::Tracks, 0},  // tracks from the CVC3
        {"scenario_mastercard_mag_stripe_phone.json", 107, mastercard, {}, Gives::Tracks, 127},
        {"scenario_visa_qvsdc.json", 107, visa, {0x40}, cryptogram, 0},               // fast DDA
        {"scenario_gemalto.json", 0, gemalto, {0x40}, cryptogram, 0},                 // CDA
        {"scenario_mir.json", 0, mir, {0x40}, cryptogram, 0},                         // protocol 1, CDA
        {"scenario_mir_p2.json", 0, mir, {0x40}, cryptogram, 0},                      // protocol 2, PERFORM TRANSACTION
        {"scenario_mir_online.json", 0, mir, {0x80}, cryptogram, 0},
        {"scenario_unionpay.json", 0, {}, {0x40}, cryptogram, 0},                     // record path, fast DDA
        {"scenario_unionpay_online.json", 0, {}, {0x80}, cryptogram, 0},              // quick path
        {"scenario_unionpay_declined.json", 106, {}, {}, Gives::StatusOnly, 0},       // quick path, no data record
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        DaemonProcess daemon(TQD_PROGRAM, nativeSetup(c.scenario));
        ASSERT_TRUE(daemon.running());
        auto client = connect(daemon.port());
        EXPECT_TRUE(client->setGuiStateWaitCard(false, "", false, "", "", "", {}));
        ASSERT_EQ(client->mpsInit("T0000001"), 1);
        const zu::tqc::Bytes request = c.firstTap != 0 ? aboveCvmLimit() : kPurchase;
        if (c.firstTap != 0) {
            const auto first = client->mpsMakeTransaction(request);
            EXPECT_EQ(std::get<1>(first), c.firstTap);
        }
        const auto pay = client->mpsMakeTransaction(request);
        const zu::tqc::Bytes& response = std::get<2>(pay);
        EXPECT_EQ(std::get<0>(pay), 1);
        EXPECT_EQ(std::get<1>(pay), c.status);
        EXPECT_EQ(valueOf(response, "84"), c.aid);
        EXPECT_EQ(valueOf(response, "9F27"), c.cid);
        EXPECT_EQ(valueOf(response, "9F26").size(), c.gives == cryptogram ? 8u : 0u);
        EXPECT_EQ(valueOf(response, "9F02"),
                  c.gives == cryptogram ? zu::tqc::Bytes(request.begin() + 3, request.begin() + 9) : zu::tqc::Bytes{});
        EXPECT_EQ(valueOf(response, "9F6B").size(), c.gives == Gives::Tracks ? 19u : 0u) << "track 2";
        EXPECT_EQ(valueOf(response, "56").empty(), c.gives != Gives::Tracks) << "track 1";
        if (c.gives == Gives::Tracks) {
            EXPECT_EQ(valueOf(response, "9F39"), zu::tqc::Bytes{0x91}) << "mag-stripe mode";
        }
        const auto direct = payDirectly(c.scenario, daemon.folder(), request, c.firstTap != 0 ? 2 : 1);
        EXPECT_EQ(std::get<1>(direct), c.status);
        EXPECT_EQ(tagsOf(response), tagsOf(std::get<2>(direct)));
        EXPECT_TRUE(daemon.alive());
    }
}

TEST(NativeDaemon, ReachesMifareAndApduCardsAndTheSimulatedSam) {
    cardsim::card sam;
    sam.cold_atr = cardsim::hex("3B E0 00 00 40 01");
    sam.script = {cardsim::expect("80 CA 00 00 02"), cardsim::send("CA 11 11 90 00")};
    board().insert(1, sam);

    DaemonProcess daemon(TQD_PROGRAM, nativeSetup("scenario_mifare.json"));
    ASSERT_TRUE(daemon.running());
    auto client = connect(daemon.port());
    auto& c = *client;
    const auto card = c.waitCard(3000);
    ASSERT_EQ(card.first, 1);
    ASSERT_TRUE(card.second);
    EXPECT_EQ(card.second->cardId, (zu::tqc::Bytes{0xA1, 0xB2, 0xC3, 0xD4}));
    EXPECT_EQ(card.second->cardType, 0x08);
    const boost::array<std::uint8_t, 6> keyA = {{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}};
    EXPECT_EQ(c.mifAuth(4, zuMifareKeyA, keyA), 1);
    const auto block = c.mifReadBlock(4);
    EXPECT_EQ(block.first, 1);
    EXPECT_EQ(block.second[1], 0x01);
    EXPECT_EQ(block.second[15], 0x0F);
    EXPECT_EQ(c.mifDebit(5, 1), 1);
    EXPECT_EQ(c.mifReadBlock(5).second[0], 0xE7);  // 1000 - 1 = 0x3E7

    EXPECT_EQ(c.samGetCardSlotCount(), 2);
    EXPECT_EQ(c.samOpen(0), 0);
    EXPECT_EQ(c.samWriteRead(0, {0x80, 0xCA, 0x00, 0x00, 0x02}).second, (zu::tqc::Bytes{0x11, 0x11, 0x90, 0x00}));
    // Its sockets, the SAM's line and the screen's files stay out of every
    // shell command and player it starts.
    EXPECT_THAT(daemon.descriptorsKeptOnExec(), ::testing::IsEmpty());
    c.samClose(0);
    EXPECT_TRUE(board().failures().empty()) << ::testing::PrintToString(board().failures());

    const auto hw = c.getHwInfo();
    EXPECT_TRUE(hw.first);
    EXPECT_EQ(hw.second.device_manufacturer, "bElvo");
    EXPECT_EQ(hw.second.platform, "kardo");
    EXPECT_TRUE(daemon.alive());
}

TEST(NativeDaemon, ExchangesApdusWithAnIsoCard) {
    DaemonProcess daemon(TQD_PROGRAM, nativeSetup("scenario_mastercard.json"));
    ASSERT_TRUE(daemon.running());
    auto client = connect(daemon.port());
    ASSERT_TRUE(client->exchangeApduSessionIntro());
    const zu::tqc::Bytes ppse = {0x00, 0xA4, 0x04, 0x00, 0x0E, '2', 'P', 'A', 'Y', '.', 'S',
                                 'Y',  'S',  '.',  'D',  'D',  'F', '0', '1', 0x00};
    const auto answer = client->exchangeApdu(ppse);
    EXPECT_EQ(answer.first, 1);
    ASSERT_GE(answer.second.size(), 2u);
    EXPECT_EQ(answer.second[answer.second.size() - 2], 0x90);
    EXPECT_EQ(answer.second[0], 0x6F);  // the PPSE's FCI
    client->exchangeApduSessionOutro();
    client->deactivateField();
}

TEST(NativeDaemon, ServesTheIndependentPythonClient) {
    DaemonProcess daemon(TQD_PROGRAM, nativeSetup("scenario_mastercard.json"));
    ASSERT_TRUE(daemon.running());
    std::string output;
    const int status = zu::tq::testing::runCommand(
        "/usr/bin/python3 " + source("daemon/platforms/tests/e2e/tq_python_native_client.py") + " " +
            std::to_string(daemon.port()) + " " + std::string(TQ_PYTHON_DIR) + " " +
            source("daemon/core/tests/e2e") + " 2>&1",
        output);
    EXPECT_EQ(status, 0) << output;
    EXPECT_THAT(output, ::testing::Not(HasSubstr("FAIL")));
    EXPECT_TRUE(daemon.alive());
}

// Width and height of a PNG picture, from its header; 0 by 0 when unreadable.
std::pair<unsigned, unsigned> pngSize(const std::string& path) {
    unsigned char header[24] = {};
    std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(header), sizeof header);
    const auto at = [&](int i) { return unsigned(header[i]) << 24 | header[i + 1] << 16 | header[i + 2] << 8 | header[i + 3]; };
    return {at(16), at(20)};
}

// What a daemon may grow by while it shows a long text; under the address
// sanitizer freed memory is held back a while before it is reused. gcc
// names the sanitizer with a macro, clang through __has_feature.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZU_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(ZU_ADDRESS_SANITIZER)
constexpr long kFewMiB = 128;
#else
constexpr long kFewMiB = 8;
#endif

// A host's text far too long for the screen, in every screen and dialog that
// shows one: each is drawn at the terminal's 320 by 480 (the pictures the
// daemon writes of its screens have that size), and the daemon stays within
// a few MB of what short texts cost, where a window grown to the text's size
// took a gigabyte.
TEST(NativeDaemon, ALongScreenTextNeitherGrowsTheScreenNorTheDaemon) {
    DaemonSetup setup = nativeSetup("scenario_mastercard.json");
    setup.environment.push_back("TQD_SCREENSHOT_DIR=shots");
    DaemonProcess daemon(TQD_PROGRAM, setup);
    ASSERT_TRUE(daemon.running());
    auto client = connect(daemon.port());
    const zu::tq::QrCodeScreenCoord qr{10, 10, 120};
    const auto showAll = [&](const std::string& t) {
        EXPECT_TRUE(client->setGuiStateTextWithoutButton(t, zu::ui::LedState::none, ""));
        EXPECT_TRUE(client->setGuiStateTextWithSingleButton(t, t, zu::ui::LedState::blue, ""));
        EXPECT_TRUE(client->setGuiStateQrCodeWithSingleButton(t, "https://pay.example/t/42", t, ""));
        EXPECT_TRUE(client->setGuiStateWaitCard(true, t, true, t, "https://pay.example/t/42", "", qr));
        client->showGuiColoredMessage(t, zu::ui::LedState::green, 100, 0, "");
        client->showYesNoDialog(t, zu::ui::LedState::blue, false, 100, 0, "");
        client->showInputDialog(100, t, "");
    };
    showAll("Short");  // every window and its style drawn once
    showAll("Short too");
    const long before = daemon.residentKiB();
    ASSERT_GT(before, 0);

    std::string lines;
    for (int i = 1; i <= 300; ++i) lines += "line " + std::to_string(i) + "\n";
    for (const std::string& text : {std::string(6144, 'W'), lines}) {
        SCOPED_TRACE(text.size());
        showAll(text);
        const long after = daemon.residentKiB();
        EXPECT_LT(after - before, kFewMiB * 1024) << "KiB before " << before << ", after " << after;
    }
    EXPECT_TRUE(daemon.alive());

    std::size_t pictures = 0;
    for (boost::filesystem::directory_iterator it(daemon.folder() + "/shots"), end; it != end; ++it, ++pictures) {
        SCOPED_TRACE(it->path().filename().string());
        EXPECT_EQ(pngSize(it->path().string()), std::make_pair(320u, 480u));
    }
    EXPECT_GE(pictures, 4u * 7u);
}

// A dialog holds the server thread on the main thread; SIGTERM still ends
// the daemon at once, by that signal, adding no line of its own.
TEST(NativeDaemon, SigtermEndsItWithinASecondEvenDuringADialog) {
    DaemonProcess daemon(TQD_PROGRAM, nativeSetup("scenario_mastercard.json"));
    ASSERT_TRUE(daemon.running());
    auto client = connect(daemon.port());
    ASSERT_TRUE(client->setGuiStatePaymentSuccess());
    auto asking = std::async(std::launch::async, [&] {
        return client->showYesNoDialog("Receipt?", zu::ui::LedState::blue, false, 0, 0, "");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(daemon.stop(SIGTERM, 1000));
    EXPECT_EQ(daemon.endedBySignal(), SIGTERM);
    EXPECT_THAT(daemon.journalLines(), Not(Contains(HasSubstr("signal"))));
    asking.wait();
}

}  // namespace
