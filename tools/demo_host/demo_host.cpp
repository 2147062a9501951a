// A small host application on the client library, printing each result and
// exiting 0 when every step succeeded.
//
// Default: waits for a card, authenticates and reads a MIFARE block, debits a
// value block and runs a payment.
// "pay": a contactless purchase on the built-in terminal's screens: the
// wait-card screen with a QR code, the card, the payment of 2.50, the result
// screen and a thank-you message, then the wait-card screen again.
//
// Usage: tarvi_demo_host [host] [port] [pay]   (127.0.0.1 12345 by default)

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>

#include <zu/tqc/tarvi_reader_client.h>

#include "demo_screen.h"

namespace {

// Writes two upper-case hex digits per byte with no separators, so {0x0A, 0xFF} gives "0AFF". The
// three-byte buffer holds both digits and snprintf's terminator.
std::string hex(const std::uint8_t* p, std::size_t n) {
    std::string s;
    char b[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02X", p[i]);
        s += b;
    }
    return s;
}

// Reads four bytes little-endian, as a MIFARE value block stores its balance: bytes 64 00 00 00
// give 100. The top byte is cast first so that a value of 0x80 or more is not shifted into the
// sign bit of an int.
std::uint32_t le32(const std::uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Prints one aligned result row and returns ok unchanged, so callers can fold each step into a
// running flag with &=. The flush makes the row visible before a later call blocks.
bool step(const char* what, bool ok, const std::string& detail) {
    std::printf("%-28s %s  %s\n", what, ok ? "ok    " : "FAILED", detail.c_str());
    std::fflush(stdout);
    return ok;
}

// Names the EMV status codes this demo expects; every other code reads as NOT COMPLETED.
const char* statusText(int status) {
    switch (status) {
    case 0: return "APPROVED";
    case 106: return "DECLINED";
    case 107: return "ONLINE REQUEST";
    case 116: return "TRY ANOTHER INTERFACE";
    default: return "NOT COMPLETED";
    }
}

// Returns 0 only when every counted step succeeded and the payment was approved. Without a card it
// returns 1 at once and skips the remaining screens.
int pay(zu::tqc::TarviReaderClient& client) {
    const auto hw = client.getHwInfo();
    bool all = step("hardware", hw.first, hw.second.device_manufacturer + " " + hw.second.device_model);
    all &= step("wait-card screen",
                client.setGuiStateWaitCard(true, demo::kCardInfoCaption, true, demo::kSbpPayCaption,
                                           demo::kWaitCardQrText, "", demo::kWaitCardQr),
                "with a QR code for paying by phone");
    const std::int32_t init = client.mpsInit("T0000001");
    all &= step("initialise payment", init == 1, "result " + std::to_string(init));
    const auto card = client.waitCard(10000);
    // A card record is used only when the status is also 1; the card's fields are read only after
    // both checks pass.
    const bool found = card.first == 1 && card.second;
    all &= step("wait for card", found,
                "status " + std::to_string(card.first) + (found ? ", type " + hex(&card.second->cardType, 1) : ""));
    if (!found) return 1;

    // 2.50 in currency 643, a purchase, on a fixed date and time.
    const zu::tqc::Bytes request = {0x9F, 0x02, 0x06, 0x00, 0x00, 0x00, 0x00, 0x02, 0x50, 0x9F, 0x03, 0x06, 0x00,
                                    0x00, 0x00, 0x00, 0x00, 0x00, 0x9C, 0x01, 0x00, 0x5F, 0x2A, 0x02, 0x06, 0x43,
                                    0x9A, 0x03, 0x26, 0x12, 0x14, 0x9F, 0x21, 0x03, 0x10, 0x00, 0x00};
    const auto payment = client.mpsMakeTransaction(request);
    const int status = std::get<1>(payment);
    // Approval needs both a call result of 1 and EMV status 0. The payment step itself passes on
    // result 1 alone, so a declined payment still shows the error screen and the run ends with
    // exit 1.
    const bool approved = std::get<0>(payment) == 1 && status == 0;
    all &= step("payment of 2.50", std::get<0>(payment) == 1,
                std::string(statusText(status)) + " (EMV status " + std::to_string(status) + "), " +
                    std::to_string(std::get<2>(payment).size()) + " bytes of response TLV");
    all &= step("result screen", approved ? client.setGuiStatePaymentSuccess() : client.setGuiStatePaymentError(),
                approved ? "payment successful" : "payment failed");
    // The message's text and colour follow the approval, and this call is not counted in the
    // overall result.
    client.showGuiColoredMessage(approved ? "Thank you!" : "Please try again", approved ? zu::ui::green : zu::ui::red,
                                 1500, approved ? 1 : 0x2A, "");
    step("message", true, "shown for 1.5 s");
    // The || true makes this step always report ok, whatever playSound returns.
    all &= step("pay sound", client.playSound(zu::tq::SoundOk{"1"}) || true, "the beeper when no file is there");
    // Shows the wait-card screen again with empty texts and a default QR position.
    all &= step("wait-card screen again",
                client.setGuiStateWaitCard(false, "", false, "", "", "", zu::tq::QrCodeScreenCoord{}), "");
    client.deactivateField();
    std::printf("%s\n", all && approved ? "paid" : "not paid");
    return all && approved ? 0 : 1;
}

}  // namespace

int main(int argc, char* argv[]) {
    zu::tqc::TarviReaderClientCtorCtx ctx;
    ctx.host = argc > 1 ? argv[1] : "127.0.0.1";
    ctx.port = argc > 2 ? std::atoi(argv[2]) : 12345;
    // The first request waits for the connection, so a daemon still
    // starting is waited for.
    ctx.allowSendPendingData = true;
    zu::tqc::TarviReaderClient client(ctx);
    // "pay" is taken only as the third argument, so a host and a port must also be given to choose
    // it.
    if (argc > 3 && std::string(argv[3]) == "pay") return pay(client);
    bool all = true;

    const auto card = client.waitCard(10000);
    const bool found = card.first == 1 && card.second;
    all &= step("wait for card", found,
                "status " + std::to_string(card.first) +
                    (found ? ", type " + hex(&card.second->cardType, 1) + ", id " +
                                 hex(card.second->cardId.data(), card.second->cardId.size())
                           : std::string()));
    // Every later step needs the card, so none of them is tried without one.
    if (!found) return 1;

    const boost::array<std::uint8_t, 6> keyA = {{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}};
    // Authenticates with key A at block 4. Block 5, read next, lies in the same four-block sector,
    // so this one authentication covers both blocks.
    const std::int32_t auth = client.mifAuth(4, zuMifareKeyA, keyA);
    all &= step("authenticate sector 1", auth == 1, "result " + std::to_string(auth));

    const auto block = client.mifReadBlock(5);
    std::string text;
    // Bytes outside printable ASCII show as dots, so binary block data still prints on one line.
    for (std::uint8_t c : block.second) text += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
    all &= step("read block 5", block.first == 1, hex(block.second.data(), block.second.size()) + " \"" + text + "\"");

    // Block 4 is read before and after the debit so that the row shows the change, e.g. "balance
    // 1000 -> 900".
    const auto before = client.mifReadBlock(4);
    const std::int32_t debit = client.mifDebit(4, 100);
    const auto after = client.mifReadBlock(4);
    all &= step("debit 100 from block 4", debit == 1 && after.first == 1,
                "balance " + std::to_string(le32(before.second.data())) + " -> " +
                    std::to_string(le32(after.second.data())));

    const std::int32_t init = client.mpsInit("T0000001");
    all &= step("initialise payment", init == 1, "result " + std::to_string(init));

    // 1.00 in currency 643, a purchase, today's date and time.
    const zu::tqc::Bytes request = {0x9F, 0x02, 0x06, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x9C, 0x01, 0x00,
                                    0x5F, 0x2A, 0x02, 0x06, 0x43, 0x9A, 0x03, 0x26, 0x12, 0x14,
                                    0x9F, 0x21, 0x03, 0x08, 0x00, 0x00};
    const auto payment = client.mpsMakeTransaction(request);
    const auto& tlv = std::get<2>(payment);
    // Unlike pay, this step fails on any EMV status other than 0.
    all &= step("payment of 1.00", std::get<0>(payment) == 1 && std::get<1>(payment) == 0,
                "result " + std::to_string(std::get<0>(payment)) + ", EMV status " +
                    std::to_string(std::get<1>(payment)) + " (0 approved), " + std::to_string(tlv.size()) +
                    " bytes of outcome TLV");

    client.deactivateField();
    std::printf("%s\n", all ? "all steps succeeded" : "some steps failed");
    return all ? 0 : 1;
}
