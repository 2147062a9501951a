// Pays with a simulated contactless card through the built-in reader, as
// the daemon does on the terminal: the reader is set up from the shipped
// contactless configuration and the test PKI's CA keys, then runs one
// purchase through the kernel stack and prints the reader's result, the
// outcome and the response TLV with cardholder data masked.
//
// Usage: reader_demo [--share DIR] [--amount MINOR_UNITS] [SCENARIO.json]
//        reader_demo [--share DIR] [--amount MINOR_UNITS] --contact [PROFILE.json]
//   The scenario defaults to $BKR_CONTACTLESS_SCENARIO, else
//   DIR/cardsim/scenario_mastercard.json; DIR defaults to the source tree's share/.
//   With --contact a simulated chip card (PROFILE, by default
//   DIR/cardsim/contact_emv.json) sits in the contact slot of a simulated
//   board; the facade pays it through the contact driver, which talks T=0 to
//   the card over a pseudo-terminal.
// Exit status: 0 when the payment was approved or goes online to the host,
// 2 for any other outcome, 1 when the reader could not run it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <boost/filesystem.hpp>

#include "bkr_contactless_l1_control.h"
#include "card_sim.h"
#include "cardsim/emv_card.h"
#include "cardsim/emv_profile.h"
#include "cardsim/scenario.h"
#include "kernel_api/kernel_api.h"
#include "kernel_api/tlv_functions.h"
#include "kernel_api/xml_config.h"
#include "zu/reader/card.h"
#include "zu/reader/construct_reader.h"

namespace fs = boost::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

std::string hexOf(const std::uint8_t* p, std::size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s.push_back(digits[p[i] >> 4]);
        s.push_back(digits[p[i] & 0x0F]);
    }
    return s;
}
std::string hexOf(const Bytes& b) { return hexOf(b.data(), b.size()); }

std::uint8_t bcd(int v) { return std::uint8_t(((v / 10) % 10) << 4 | (v % 10)); }

// Purchase request: amount, amount other 0, type 00, RUB (n3: 06 43), now in UTC.
Bytes purchase(std::uint64_t amount) {
    Bytes r = {0x9F, 0x02, 0x06};
    for (int i = 5; i >= 0; --i) {
        std::uint64_t div = 1;
        for (int k = 0; k < i; ++k) div *= 100;
        r.push_back(bcd(int((amount / div) % 100)));
    }
    const Bytes rest = {0x9F, 0x03, 0x06, 0, 0, 0, 0, 0, 0, 0x9C, 0x01, 0x00, 0x5F, 0x2A, 0x02, 0x06, 0x43};
    r.insert(r.end(), rest.begin(), rest.end());
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    gmtime_r(&now, &t);
    const Bytes when = {0x9A, 0x03, bcd(t.tm_year % 100), bcd(t.tm_mon + 1), bcd(t.tm_mday),
                        0x9F, 0x21, 0x03, bcd(t.tm_hour), bcd(t.tm_min), bcd(t.tm_sec)};
    r.insert(r.end(), when.begin(), when.end());
    return r;
}

const char* statusText(int status) {
    switch (status) {
    case 0: return "APPROVED";
    case 106: return "DECLINED";
    case 107: return "ONLINE REQUEST";
    case 112: return "SELECT NEXT";
    case 113: return "TRY AGAIN";
    case 116: return "TRY ANOTHER INTERFACE";
    case 119: return "ONLINE REQUEST (transit)";
    case 127: return "END APPLICATION";
    case 103: return "NO APPLICATION (PPSE or candidate list)";
    case 200: return "DATA STORAGE ERROR";
    case 206: return "CARD DATA ERROR";
    case 207: return "CARD DATA MISSING";
    case 316: return "PARSING ERROR";
    case 400: return "TRANSMISSION OR PROTOCOL ERROR";
    case 506: return "TIME OUT";
    default: return "NOT AVAILABLE";
    }
}

// The PAN digits of packed BCD, trailing F padding dropped.
std::string digitsOf(const Bytes& v) {
    std::string s = hexOf(v);
    while (!s.empty() && s.back() == 'F') s.pop_back();
    return s;
}

std::string maskPan(const std::string& pan) {
    if (pan.size() <= 10) return std::string(pan.size(), '*');
    return pan.substr(0, 6) + std::string(pan.size() - 10, '*') + pan.substr(pan.size() - 4);
}

// The value as printed: cardholder data masked, everything else in hex.
std::string shown(std::uint32_t tag, const Bytes& v) {
    switch (tag) {
    case 0x5A: return maskPan(digitsOf(v));
    case 0x57: {  // track 2 equivalent: PAN, separator D, then only stars
        const std::string t = hexOf(v);
        const std::size_t sep = t.find('D');
        if (sep == std::string::npos) return "<masked>";
        return maskPan(t.substr(0, sep)) + "D" + std::string(t.size() - sep - 1, '*');
    }
    case 0x56: case 0x9F6B: case 0x5F20: case 0x9F1F: case 0x9F20: case 0x99:
    case 0xD0: case 0xDF7C: case 0xDF812A: case 0xDF812B:
        return "<masked>";
    default: return hexOf(v);
    }
}

// Prints a flat BER-TLV list, one data object a line; false when it is malformed.
bool printTlv(const Bytes& tlv) {
    std::size_t i = 0;
    while (i < tlv.size()) {
        const std::size_t begin = i;
        std::uint32_t tag = tlv[i++];
        if ((tag & 0x1F) == 0x1F) {
            do {
                if (i >= tlv.size() || i - begin > 3) return false;
                tag = (tag << 8) | tlv[i];
            } while (tlv[i++] & 0x80);
        }
        const std::size_t tagEnd = i;
        if (i >= tlv.size()) return false;
        std::size_t length = tlv[i++];
        if (length & 0x80) {
            const std::size_t n = length & 0x7F;
            if (n == 0 || n > 2) return false;
            length = 0;
            for (std::size_t k = 0; k < n; ++k) {
                if (i >= tlv.size()) return false;
                length = (length << 8) | tlv[i++];
            }
        }
        if (length > tlv.size() - i) return false;
        const Bytes value(tlv.begin() + std::ptrdiff_t(i), tlv.begin() + std::ptrdiff_t(i + length));
        std::printf("  %-8s %3zu  %s\n", hexOf(tlv.data() + begin, tagEnd - begin).c_str(), length,
                    shown(tag, value).c_str());
        i += length;
    }
    return true;
}

struct WorkingFolder {
    fs::path previous, path;
    WorkingFolder()
        : previous(fs::current_path()), path(fs::temp_directory_path() / fs::unique_path("reader-demo-%%%%%%%%")) {
        fs::create_directories(path / "mps");
        fs::current_path(path);
    }
    ~WorkingFolder() {
        boost::system::error_code ec;
        fs::current_path(previous, ec);
        fs::remove_all(path, ec);
    }
};

std::string readText(const fs::path& p) {
    std::ifstream in(p.string(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

const char* outcomeText(int status) {
    switch (status) {
    case 1: return "APPROVED";
    case 2: return "DECLINED";
    case 3: return "ONLINE REQUEST";
    case 4: return "END APPLICATION";
    case 7: return "TRY AGAIN";
    default: return "NOT AVAILABLE";
    }
}

// The demo's issuer approves every online request.
Bytes approve(const Bytes&) { return {0x8A, 0x02, 0x30, 0x30}; }

// A chip card in the contact slot, paid through the facade and the contact
// driver on the simulated board's pseudo-terminal.
int payContact(const fs::path& share, const fs::path& profilePath, std::uint64_t amount) {
    cardsim::board_sim board(0);
    board.set_driver_environment();
    auto card = std::make_shared<cardsim::EmvCard>(cardsim::loadEmvProfile(
        readText(profilePath), profilePath.parent_path().string(), cardsim::diskFiles()));
    const auto& app = card->profile().applications.at(0);
    cardsim::card slot;
    slot.cold_atr = app.contact ? app.contact->atr : cardsim::bytes{0x3B, 0x02, 0x14, 0x50};
    slot.apdus = [card](const cardsim::bytes& c) { return card->apdu(c); };
    slot.on_reset = [card] { card->reset(); };
    board.set_card_present(true);
    board.insert(0, slot);

    KernelApi::_L2Events events{};
    events.onlineRequest = approve;
    if (KernelApi::init(events) != 0 ||
        KernelApi::configurePublicKeys(KernelApi::parsePublicKeys(readText(share / "cardsim/public_keys.xml"))) != 0 ||
        KernelApi::configureEmvContact(KernelApi::parseEmvContactConfig(readText(share / "mps/emv_config.xml"))) != 0) {
        std::printf("facade      not configured\n");
        return 1;
    }
    std::printf("profile     %s\n", profilePath.string().c_str());
    std::printf("amount      %llu.%02llu RUB\n", static_cast<unsigned long long>(amount / 100),
                static_cast<unsigned long long>(amount % 100));
    const int opened = KernelApi::contactOpen(), started = KernelApi::contactStart();
    std::printf("card        open %d, answer to reset of %d bytes\n", opened, started);
    if (opened != 0 || started <= 0) return 1;
    const Bytes outcome = KernelApi::contactPayment(purchase(amount));
    KernelApi::contactClose();
    KernelApi::done();
    const Bytes ops = KernelApi::getTagValue("DF8129", outcome);
    const int status = ops.size() == 8 ? ops[0] >> 4 : -1;
    std::printf("outcome     %d %s\n", status, outcomeText(status));
    std::printf("data record (cardholder data masked):\n");
    const Bytes record = KernelApi::getTagValue("FF8105", outcome);
    if (!printTlv(record)) std::printf("  <not a flat TLV list: %zu bytes>\n", record.size());
    return status == 1 || status == 3 ? 0 : 2;
}

int run(int argc, char* argv[]) {
    fs::path share = ZU_SHARE_DIR;
    std::uint64_t amount = 100;
    std::string scenario;
    bool contact = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--share" && i + 1 < argc) {
            share = argv[++i];
        } else if (a == "--amount" && i + 1 < argc) {
            amount = std::strtoull(argv[++i], nullptr, 10);
        } else if (a == "--contact") {
            contact = true;
        } else if (a == "-h" || a == "--help") {
            std::printf("usage: reader_demo [--share DIR] [--amount MINOR_UNITS] [--contact] [SCENARIO.json|PROFILE.json]\n");
            return 0;
        } else if (!a.empty() && a[0] != '-') {
            scenario = a;
        } else {
            std::fprintf(stderr, "reader_demo: unknown argument %s\n", a.c_str());
            return 1;
        }
    }
    if (contact) {
        if (amount > 999999999999ULL) return 1;
        share = fs::absolute(share);
        return payContact(share, fs::absolute(scenario.empty() ? (share / "cardsim/contact_emv.json").string() : scenario),
                          amount);
    }
    if (scenario.empty()) {
        const char* env = std::getenv("BKR_CONTACTLESS_SCENARIO");
        scenario = env != nullptr && *env != '\0' ? env : (share / "cardsim/scenario_mastercard.json").string();
    }
    share = fs::absolute(share);
    const fs::path scenarioPath = fs::absolute(scenario);
    if (amount > 999999999999ULL) {
        std::fprintf(stderr, "reader_demo: the amount has at most 12 digits\n");
        return 1;
    }

    // The reader reads "mps/public_keys.xml" and "mps/emv_config.xml" from
    // its working folder, as on the terminal.
    WorkingFolder folder;
    fs::copy_file(share / "cardsim/public_keys.xml", folder.path / "mps/public_keys.xml");
    fs::copy_file(share / "mps/emv_config.xml", folder.path / "mps/emv_config.xml");

    std::printf("scenario    %s\n", scenarioPath.string().c_str());
    std::printf("amount      %llu.%02llu RUB\n", static_cast<unsigned long long>(amount / 100),
                static_cast<unsigned long long>(amount % 100));
    cardsim::Field& field = bkr::contactlessField();
    cardsim::applyScenario(field, cardsim::loadScenarioFile(scenarioPath.string()));

    auto reader = reader::constructReader(0, false, nullptr);
    const int init = reader->mpsInit("demo");
    std::printf("mpsInit     %d (%s)\n", init, init == 1 ? "done" : "failed");
    if (init != 1) return 1;

    const auto card = reader->waitCard(5000, boost::none, false);
    if (card.first != 1 || !card.second) {
        std::printf("card        none (status %d)\n", card.first);
        return 1;
    }
    std::printf("card        type %02X, id %s\n", card.second->cardType, hexOf(card.second->cardId).c_str());

    const auto result = reader->makeMpsTransaction(purchase(amount));
    const int done = std::get<0>(result), status = std::get<1>(result);
    std::printf("payment     %d (%s)\n", done, done == 1 ? "done" : "failed");
    std::printf("EMV status  %d %s\n", status, statusText(status));
    std::printf("response TLV (cardholder data masked):\n");
    if (!printTlv(std::get<2>(result))) std::printf("  <not a flat TLV list: %zu bytes>\n", std::get<2>(result).size());
    if (done != 1) return 1;
    return status == 0 || status == 107 ? 0 : 2;
}

}  // namespace

// Under the leak checker of a sanitizer build: OpenSSL's per-thread state of
// the simulated card, still held by the kernel's level-1 thread at exit.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    return "leak:libcrypto.so\n";
}
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_options() {
    return "print_suppressions=0";
}

int main(int argc, char* argv[]) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "reader_demo: %s\n", e.what());
        return 1;
    }
}
