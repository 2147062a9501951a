// A host program over the facade: it installs its callbacks with init,
// configures the stack from the shipped XML files and pays with simulated
// Mastercard cards through the contactless stand-in library, as the
// built-in reader does (wait for a card, pay, read the final outcome).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <bkr_contactless_l1.h>
#include <bkr_contactless_l1_control.h>
#include <cardsim/scenario.h>

#include "debug_capture.h"
#include "kernel_api/kernel_api.h"
#include "kernel_api/reader.h"
#include "kernel_api/tlv_functions.h"
#include "kernel_api/xml_config.h"
#include "kernel_entry/entry_api.h"

#include "facade_test_host.h"

using Bytes = std::vector<std::uint8_t>;

namespace {

using namespace facade_test;

// What the host's callbacks saw.
std::mutex hostMutex;
std::vector<Bytes> shownMessages;
std::atomic<int> onlineRequests{0};

void onMessage(const Bytes& ui) {
    std::lock_guard<std::mutex> lock(hostMutex);
    shownMessages.push_back(ui);
}
Bytes onOnline(const Bytes&) {
    ++onlineRequests;
    return hex("8A023030");
}

// The payment request the built-in reader sends: amount 1.00, RUB.
Bytes paymentRequest() {
    return hex("9F0206000000000100" "9F0306000000000000" "9C0100" "5F2A020643" "9A03261214" "9F2103120000");
}

// A function table as its entries' addresses, in table order.
template <typename Table>
std::vector<std::uintptr_t> entries(const Table& table) {
    std::vector<std::uintptr_t> out(sizeof table / sizeof(std::uintptr_t));
    std::memcpy(out.data(), &table, sizeof table);
    return out;
}

class FacadePayment : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        KernelApi::_L2Events events{};
        events.message = onMessage;
        events.onlineRequest = onOnline;
        startHost(events);
    }
    static void TearDownTestSuite() { KernelApi::done(); }

    void SetUp() override {
        {
            std::lock_guard<std::mutex> lock(hostMutex);
            shownMessages.clear();
        }
        onlineRequests = 0;
        KernelApi::CancelFlag = 0;
    }
    void TearDown() override {
        bkr::contactlessField().resetAll();
        KernelApi::contactlessClose();
    }

    static void present(const std::string& scenario) { presentScenario(scenario); }

    static Outcome pay() {
        EXPECT_EQ(KernelApi::contactlessOpen(), 0);
        EXPECT_EQ(KernelApi::contactlessStart(), 0);
        EXPECT_EQ(waitCard(), 0);
        return split(KernelApi::contactlessKernelPayment(paymentRequest()));
    }

    static bool sawCommand(std::uint8_t ins) {
        for (const auto& e : bkr::contactlessField().events())
            if (e.what == "apdu" && e.value == ins) return true;
        return false;
    }
};

}  // namespace

// A Mastercard card runs from selection to its cryptogram; the outcome
// carries the three records of a final outcome (each decision in
// facade_mastercard_test.cpp).
TEST_F(FacadePayment, MastercardCardRunsToAFinalOutcome) {
    present("scenario_mastercard.json");
    const Outcome o = pay();
    ASSERT_EQ(o.ops.size(), 8u) << KernelApi::hexToString(o.all);
    EXPECT_EQ(KernelApi::getTag("DF8129", o.all), Bytes(o.all.begin(), o.all.begin() + 12));
    EXPECT_TRUE(sawCommand(0xA8));
    EXPECT_EQ(o.status(), 1) << "APPROVED offline";
    EXPECT_FALSE(o.discretionary.empty());
    EXPECT_LE(o.all.size(), std::size_t(KernelApi::kPaymentBufferSize));
}

// The tables init registers: the facade's level-1 entries with the shared
// beep and LED entries in both, the host adapters with no offline-PIN entry.
TEST_F(FacadePayment, InitRegistersTheFacadesTables) {
    namespace R = KernelApi::Reader;
    EXPECT_EQ(entries(crt_get_contact_api()),
              entries(_L1_API{R::contactOpen, R::contactClose, R::contactStart, R::contactStop, R::contactProbe,
                              R::contactPowerOn, R::contactPowerOff, R::contactSetTimeout, R::contactApdu, R::beep,
                              R::setLeds}));
    EXPECT_EQ(entries(crt_get_contactless_api()),
              entries(_L1_API{R::contactlessOpen, R::contactlessClose, R::contactlessStart, R::contactlessStop,
                              R::contactlessProbe, R::contactlessPowerOn, R::contactlessPowerOff,
                              R::contactlessSetTimeout, R::contactlessApdu, R::beep, R::setLeds}));
    using namespace KernelApi;
    EXPECT_EQ(entries(crt_get_terminal_api()),
              entries(_TERMINAL_API{message, advice, referral, onlineRequest, selectAid, getLanguage,
                                    getOnlinePinblock, nullptr, reversal, batch, dek, outcome, getRandom, ioctl}));
    // The contactless stop entry passes the stored card-removal time-out.
    cardsim::Field& field = bkr::contactlessField();
    ASSERT_EQ(contactlessSetCardRemovalTimeout(250), 0);
    field.clearEvents();
    crt_get_contactless_api().stop();
    contactlessSetCardRemovalTimeout(1);
    const auto events = field.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().what, "stop");
    EXPECT_EQ(events.front().value, 250);
}

TEST_F(FacadePayment, CardTornAwayGivesTryAgainAndThePresentedCardIsPaidAgain) {
    present("scenario_mastercard.json");
    bkr::contactlessField().tearAtIns(0xA8);
    const Outcome torn = pay();
    ASSERT_EQ(torn.ops.size(), 8u) << KernelApi::hexToString(torn.all);
    EXPECT_EQ(torn.status(), 7) << KernelApi::hexToString(torn.all);  // TRY AGAIN
    EXPECT_EQ(torn.start(), 1);                                       // at B
    // The built-in reader pays once more after TRY AGAIN, with the card back.
    present("scenario_mastercard.json");
    const Outcome again = pay();
    ASSERT_EQ(again.ops.size(), 8u);
    EXPECT_NE(again.status(), 7);
    EXPECT_TRUE(sawCommand(0xA8));
}

TEST_F(FacadePayment, TwoCardsAreACollisionUntilOneLeaves) {
    present("scenario_collision.json");
    EXPECT_EQ(KernelApi::contactlessOpen(), 0);
    EXPECT_EQ(KernelApi::contactlessStart(), 0);
    EXPECT_EQ(KernelApi::contactlessProbe(), -13);
    // Paying with both cards in the field ends with an outcome, never a hang.
    const Outcome collided = split(KernelApi::contactlessKernelPayment(paymentRequest()));
    EXPECT_EQ(collided.ops.size(), 8u) << KernelApi::hexToString(collided.all);
    EXPECT_NE(collided.status(), 1);
    // The MIFARE card leaves: the Mastercard card is paid.
    cardsim::Field& field = bkr::contactlessField();
    for (const auto& card : field.cards())
        if (!card->isoDep()) field.remove(card);
    EXPECT_EQ(waitCard(), 0);
    const Outcome o = split(KernelApi::contactlessKernelPayment(paymentRequest()));
    ASSERT_EQ(o.ops.size(), 8u);
    EXPECT_TRUE(sawCommand(0xA8));
}

TEST_F(FacadePayment, StopFromTheHostEndsThePaymentWithTheStopError) {
    present("scenario_mastercard.json");
    bkr::contactlessField().setCommandDelay(0xA8, std::chrono::milliseconds(1500));
    EXPECT_EQ(KernelApi::contactlessOpen(), 0);
    EXPECT_EQ(KernelApi::contactlessStart(), 0);
    ASSERT_EQ(waitCard(), 0);
    Outcome o;
    std::thread payer([&] { o = split(KernelApi::contactlessKernelPayment(paymentRequest())); });
    // Stop once the card is busy with GET PROCESSING OPTIONS.
    for (int i = 0; i < 1000 && !sawCommand(0xA8); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    KernelApi::stopPayment();
    payer.join();
    EXPECT_EQ(KernelApi::CancelFlag, 1);
    ASSERT_EQ(o.ops.size(), 8u) << KernelApi::hexToString(o.all);
    EXPECT_EQ(o.status(), 4);  // END APPLICATION
    const Bytes error = o.errorIndication();
    ASSERT_GE(error.size(), 3u) << KernelApi::hexToString(o.all);
    EXPECT_EQ(error[2], 0x02);  // level 3: STOP
}

TEST_F(FacadePayment, ARequestThatDoesNotParseGivesAnEmptyOutcome) {
    present("scenario_mastercard.json");
    EXPECT_TRUE(KernelApi::contactlessKernelPayment(hex("9F02FF")).empty());
}

TEST_F(FacadePayment, MessagesReachTheHostAsRecords) {
    KernelApi::displayMessage(0x17, 0x02);
    EXPECT_EQ(KernelApi::displayMessage(Bytes(21, 0)), -1);
    EXPECT_EQ(KernelApi::displayMessage(Bytes(23, 0)), -1);
    Bytes ui(22, 0);
    ui[0] = 0x1B;
    EXPECT_EQ(KernelApi::displayMessage(ui), 0);
    std::lock_guard<std::mutex> lock(hostMutex);
    ASSERT_EQ(shownMessages.size(), 2u);
    EXPECT_EQ(shownMessages[0][0], 0x17);
    EXPECT_EQ(shownMessages[0][1], 0x02);
    EXPECT_EQ(shownMessages[1], ui);
}

TEST_F(FacadePayment, CleanRequestEndsWithTheMastercardKernelsOutcome) {
    present("scenario_mastercard.json");
    // A clean that reaches no kernel that answers it would wait for ever: it
    // gets a bounded wait, then a STOP, and the process ends if even that
    // leaves it waiting.
    std::promise<Bytes> cleaned;
    std::future<Bytes> result = cleaned.get_future();
    std::thread clean([&cleaned] { cleaned.set_value(KernelApi::contactlessClean(hex("9C0100"))); });
    if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the clean request had no outcome after 30 s";
        KernelApi::stopPayment();
        if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            std::fprintf(stderr, "the clean request still waits after a STOP\n");
            std::_Exit(1);
        }
    }
    clean.join();
    const Outcome o = split(result.get());
    ASSERT_EQ(o.ops.size(), 8u) << KernelApi::hexToString(o.all);
    EXPECT_EQ(o.status(), 4);
}

TEST_F(FacadePayment, LevelOneAdapterReopensOnceAndChecksAnswerLengths) {
    cardsim::Field& field = bkr::contactlessField();
    present("scenario_mastercard.json");
    // The reopen's result is returned, while the debug line shows the first only.
    field.scriptOpen({-8, 0});
    field.clearEvents();
    std::string written = kernel_test::writtenWhile([] { EXPECT_EQ(KernelApi::contactlessOpen(), 0); });
    EXPECT_EQ(kernel_test::debugLines(written), std::vector<std::string>{"cless open res = -8"});
    // The interface is closed before it is opened again.
    std::vector<std::string> calls;
    for (const auto& e : field.events())
        if (e.what == "open" || e.what == "close") calls.push_back(e.what);
    EXPECT_EQ(calls, (std::vector<std::string>{"open", "close", "open"}));
    field.scriptOpen({-8, -8});
    written = kernel_test::writtenWhile([] { EXPECT_EQ(KernelApi::contactlessOpen(), -8); });
    EXPECT_EQ(kernel_test::debugLines(written), std::vector<std::string>{"cless open res = -8"});
    EXPECT_EQ(KernelApi::contactlessStart(), 0);
    ASSERT_EQ(waitCard(), 0);
    const Bytes selectPpse = hex("00A404000E325041592E5359532E444446303100");
    Bytes answer = hex("AA");
    ASSERT_EQ(KernelApi::Reader::contactlessApdu(selectPpse, answer), 0);
    EXPECT_EQ(answer[0], 0xAA);  // the answer is appended
    EXPECT_EQ(Bytes(answer.end() - 2, answer.end()), hex("9000"));
    field.injectFault(cardsim::Fault::longAnswer(2048));
    answer.clear();
    EXPECT_EQ(KernelApi::Reader::contactlessApdu(selectPpse, answer), 0);
    EXPECT_EQ(answer.size(), 2048u);
    field.injectFault(cardsim::Fault::longAnswer(2049));
    EXPECT_EQ(KernelApi::Reader::contactlessApdu(selectPpse, answer), -11);
    field.injectFault(cardsim::Fault::emptyAnswer());
    EXPECT_EQ(KernelApi::Reader::contactlessApdu(selectPpse, answer), -11);
    field.injectFault(cardsim::Fault::timeOut());
    EXPECT_EQ(KernelApi::Reader::contactlessApdu(selectPpse, answer), -1);
}
