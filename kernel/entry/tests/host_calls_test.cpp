#include <atomic>
#include <cstring>
#include <functional>
#include <list>
#include <new>
#include <utility>

#include <gtest/gtest.h>

#include <kernel_api/tlv_functions.h>
#include <kernel_core/tag.h>

#include "debug_capture.h"
#include "debug_texts.h"
#include "host_calls.h"
#include "kernel_entry/entry_api.h"
#include "records.h"

using Bytes = std::vector<std::uint8_t>;
using entry::HostCalls;

namespace {

Bytes hex(const char* t) { return KernelApi::stringToHex(t); }
std::string hexOf(const Bytes& b) { return KernelApi::hexToString(b); }

// Allocations of the adapters' answer buffers fail while this is set.
std::atomic<bool> refuseNothrowArrays{false};

// What the pointer-and-length callees saw and answer.
struct Callee {
    int apduCalls = 0;
    std::vector<std::uint32_t> ioctlSizes;
    std::uint32_t ioctlWants = 0;
    std::uint32_t pinWritten = 8;
    int apduResult = 0;
    std::uint32_t apduLength = 0;
    Bytes online;
    Bytes message;
    int leds = 0;
};
Callee callee;

int ioctl2(int, const std::uint8_t*, std::uint32_t, std::uint8_t* out, std::uint32_t* size) {
    callee.ioctlSizes.push_back(*size);
    if (*size < callee.ioctlWants) {
        *size = callee.ioctlWants;
        return -2;
    }
    std::memset(out, 0xAB, callee.ioctlWants);
    *size = callee.ioctlWants;
    return 0;
}

int pin2(const std::uint8_t*, std::uint32_t, std::uint8_t* block, std::uint32_t* written, const std::uint8_t*) {
    std::memset(block, 0x11, 8);
    *written = callee.pinWritten;
    return 0;
}

// Answers -2 with a size that fits the buffer it was given.
int ioctlFits(int, const std::uint8_t*, std::uint32_t, std::uint8_t* out, std::uint32_t* size) {
    callee.ioctlSizes.push_back(*size);
    std::memset(out, 0xCD, 20);
    *size = 20;
    return -2;
}

int offlinePin(int, Bytes& out, const Bytes&) {
    out = {0x12};
    return 0;
}

// The host's online PIN entry: this result, and a block when it is 0.
int onlinePinResult = 0;
int onlinePin(const Bytes&, Bytes& block, const Bytes&) {
    if (onlinePinResult == 0) block = hex("0412AC89ABCDEF67");
    return onlinePinResult;
}

int apdu2(const std::uint8_t*, std::uint32_t, std::uint8_t* out, std::uint32_t* length) {
    ++callee.apduCalls;
    out[0] = 0x90;
    out[1] = 0x00;
    *length = callee.apduLength;
    return callee.apduResult;
}

int message2(const std::uint8_t* in, std::uint32_t length) {
    callee.message.assign(in, in + length);
    return 0;
}

int led2(int leds) {
    callee.leds = leds;
    return 0;
}

Bytes onlineRequest(const Bytes& in) {
    callee.online = in;
    return hex("8A023030");
}

int languageCalls = 0;
Bytes language(const Bytes&) {
    ++languageCalls;
    return {'d', 'e', 0, 0};
}
Bytes choose(const Bytes& record) {
    callee.online = record;
    return {2, 0, 0};
}

Bytes dekAnswer;
Bytes dek(const Bytes&) { return dekAnswer; }

}  // namespace

// The only array allocations that may fail without throwing: the adapters'
// answer buffers.
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    if (refuseNothrowArrays) return nullptr;
    try {
        return ::operator new[](size);
    } catch (...) {
        return nullptr;
    }
}

TEST(TableAdapters, BoundEveryCopyByTheBufferTheyHandOut) {
    _TERMINAL_API2 terminal = {};
    terminal.ioctl = ioctl2;
    terminal.get_online_pinblock = pin2;
    terminal.message = message2;
    set_terminal_api2(&terminal);
    // Messages pass as they stand, whatever their length.
    const Bytes ui = hex("DF811616170000000000000000000000000000000000000000FF");
    EXPECT_TRUE(terminal_api.message(ui).empty());
    EXPECT_EQ(callee.message, ui);
    _L1_API2 l1 = {};
    l1.apdu = apdu2;
    l1.setled = led2;
    set_contactless_api2(&l1);
    EXPECT_EQ(callee.leds, 1);

    // An ioctl that needs 20000 bytes is asked twice, the second time with room.
    callee.ioctlWants = 20000;
    Bytes out;
    EXPECT_EQ(terminal_api.ioctl(6, Bytes{1}, out), 0);
    EXPECT_EQ(callee.ioctlSizes, (std::vector<std::uint32_t>{8192, 20000}));
    EXPECT_EQ(out.size(), 20000u);
    // Beyond the growth bound the output stays empty.
    callee.ioctlWants = 70000;
    EXPECT_EQ(terminal_api.ioctl(6, Bytes{1}, out), -2);
    EXPECT_TRUE(out.empty());
    // -2 with a size that fits: asked once, the output holds what was written.
    terminal.ioctl = ioctlFits;
    set_terminal_api2(&terminal);
    callee.ioctlSizes.clear();
    EXPECT_EQ(terminal_api.ioctl(6, Bytes{1}, out), -2);
    EXPECT_EQ(callee.ioctlSizes, (std::vector<std::uint32_t>{8192}));
    EXPECT_EQ(out, Bytes(20, 0xCD));

    Bytes block;
    callee.pinWritten = 7;
    EXPECT_EQ(terminal_api.get_online_pinblock(Bytes{}, block, Bytes{}), 2);
    EXPECT_TRUE(block.empty());
    callee.pinWritten = 9;  // more than the 8-byte block: not taken either
    EXPECT_EQ(terminal_api.get_online_pinblock(Bytes{}, block, Bytes{}), 2);
    EXPECT_TRUE(block.empty());
    callee.pinWritten = 8;
    EXPECT_EQ(terminal_api.get_online_pinblock(Bytes{}, block, Bytes{}), 0);
    EXPECT_EQ(block.size(), 8u);

    Bytes response;
    callee.apduResult = 600;
    callee.apduLength = 2;
    EXPECT_EQ(contactless_api.apdu(Bytes{0, 0xA4}, response), 600);
    EXPECT_TRUE(response.empty());
    callee.apduResult = 0;
    callee.apduLength = 100000;  // a callee that claims more than the buffer
    EXPECT_EQ(contactless_api.apdu(Bytes{0, 0xA4}, response), 0);
    EXPECT_TRUE(response.empty());
    callee.apduLength = 2;
    std::string debug;
    {
        kernel_test::DebugCapture capture;
        EXPECT_EQ(contactless_api.apdu(Bytes{0, 0xA4}, response), 0);
        debug = capture.text();
    }
    EXPECT_EQ(response, hex("9000"));
    EXPECT_EQ(kernel_test::labelsOutOfOrder(debug, {"api2.apdu is set to 1. req size = 2"}), "");
    EXPECT_EQ(terminal_api.getrandom(16).size(), 0u);  // no callee

    // The contact buffer holds 1024 bytes: a result up to it copies the
    // answer; a negative one, above it taken as unsigned, copies nothing.
    set_contact_api2(&l1);
    for (const auto& c : {std::make_pair(600, true), std::make_pair(1024, true), std::make_pair(1025, false),
                          std::make_pair(-1, false)}) {
        SCOPED_TRACE(c.first);
        callee.apduResult = c.first;
        EXPECT_EQ(contact_api.apdu(Bytes{0, 0xA4}, response), c.first);
        EXPECT_EQ(response, c.second ? hex("9000") : Bytes());
    }
    callee.apduResult = 0;

    // An answer buffer that cannot be had: 0, an empty answer, no call.
    for (_L1_API* api : {&contactless_api, &contact_api}) {
        response = hex("AB");
        const int calls = callee.apduCalls;
        refuseNothrowArrays = true;
        const int rc = api->apdu(Bytes{0, 0xA4}, response);
        refuseNothrowArrays = false;
        EXPECT_EQ(rc, 0);
        EXPECT_TRUE(response.empty());
        EXPECT_EQ(callee.apduCalls, calls);
    }
    emv2_init();
}

// A null table leaves every table installed before as it was.
TEST(TableAdapters, NullTablesChangeNothing) {
    _L1_API2 l1 = {};
    l1.apdu = apdu2;
    l1.setled = led2;
    _TERMINAL_API2 terminal = {};
    terminal.message = message2;
    set_contact_api2(&l1);
    set_contactless_api2(&l1);
    set_terminal_api2(&terminal);
    callee.leds = 0;
    set_contact_api(nullptr);
    set_contactless_api(nullptr);
    set_terminal_api(nullptr);
    set_contact_api2(nullptr);
    set_contactless_api2(nullptr);
    set_terminal_api2(nullptr);
    EXPECT_EQ(callee.leds, 0) << "no LED call for a null table";
    EXPECT_EQ(crt_get_contact_api().apdu, contact_api_converter.apdu);
    EXPECT_EQ(crt_get_contactless_api().apdu, contactless_api_converter.apdu);
    EXPECT_EQ(crt_get_terminal_api().message, terminal_api_converter.message);
    EXPECT_EQ(crt_get_contact_api2().apdu, apdu2);
    EXPECT_EQ(crt_get_contactless_api2().setled, led2);
    EXPECT_EQ(crt_get_terminal_api2().message, message2);
    emv2_init();
}

TEST(HostCalls, NeutralAnswersWithoutTheHost) {
    emv2_init();
    EXPECT_EQ(HostCalls::Authorization(Tag::Create(tagname::OUT, true), false), nullptr);
    EXPECT_TRUE(HostCalls::Dek(Tag::Create(tagname::DEK, true)).empty());
    EXPECT_EQ(hexOf(HostCalls::GetOnlinePin(nullptr, {})->value), "02");
    std::string debug;
    {
        kernel_test::DebugCapture capture;
        EXPECT_EQ(hexOf(HostCalls::GetOfflinePin(nullptr, {})->value), "02");
        debug = capture.text();
    }
    EXPECT_EQ(kernel_test::labelsOutOfOrder(debug, {"GET PIN -1 "}), "");
    EXPECT_EQ(HostCalls::SelectAID(0, {}), 0);
    struct Lang {
        const char* preference;
        const char* want;
    };
    const Lang cases[] = {{"6465 7275", "7275"}, {"656e", "656e"}, {"6672", "7275"}, {"", "7275"}, {"64", "7275"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.preference);
        EXPECT_EQ(hexOf(HostCalls::GetLanguage(Tag::Create(entry::tagName({0x5F, 0x2D}), hex(c.preference), true))->value),
                  c.want);
    }
    Tag::clearPool();
}

TEST(HostCalls, HostAnswersAreParsedAndBounded) {
    emv2_init();
    _TERMINAL_API terminal = {};
    terminal.onlinerequest = onlineRequest;
    terminal.getlanguage = language;
    terminal.selectaid = choose;
    set_terminal_api(&terminal);
    terminal.get_offline_pin = offlinePin;
    set_terminal_api(&terminal);

    // With the host's entry the PIN request writes no line of its own.
    std::string debug;
    {
        kernel_test::DebugCapture capture;
        EXPECT_EQ(hexOf(HostCalls::GetOfflinePin(Tag::Create(entry::tagName({0x9F, 0x17}), hex("03"), true), {})->value),
                  "0012");
        debug = capture.text();
    }
    for (const std::string& line : kernel_test::debugLines(debug)) EXPECT_EQ(line.rfind("GET PIN", 0), std::string::npos) << line;

    // The online PIN answer: 00 and the block when entered, 01 when bypassed,
    // 02 for any other result.
    terminal.get_online_pinblock = onlinePin;
    set_terminal_api(&terminal);
    for (const auto& c : {std::make_pair(0, "000412ac89abcdef67"), std::make_pair(1, "01"), std::make_pair(2, "02"),
                          std::make_pair(-1, "02")}) {
        SCOPED_TRACE(c.first);
        onlinePinResult = c.first;
        EXPECT_EQ(hexOf(HostCalls::GetOnlinePin(Tag::Create(entry::tagName({0x5A}), hex("5413"), true), {})->value),
                  c.second);
    }

    Tag* outcome = Tag::Create(tagname::OUT, true);
    outcome->Add(entry::tags::kFF8105, true)->Add(entry::tagName({0x5A}), hex("5413"), true);
    Tag* answer = HostCalls::Authorization(outcome, false);
    EXPECT_EQ(hexOf(callee.online), "ff810504" "5a025413");  // no FF8106: only the data record
    ASSERT_NE(answer, nullptr);
    ASSERT_NE(answer->Find(entry::tagName({0x8A})), nullptr);
    EXPECT_EQ(hexOf(answer->Find(entry::tagName({0x8A}))->value), "3030");

    // The host chooses only when no pair of the preference is known; any
    // pair, not only the first, spares it.
    struct Lang {
        const char* preference;
        const char* want;
        int calls;
    };
    // Pairs start at even offsets: "xr ux" holds no pair, though "ru" stands across two.
    const Lang cases[] = {{"6672", "6465", 1}, {"6465 7275", "7275", 0}, {"6672 6465 656E", "656e", 0},
                          {"7872 7578", "6465", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.preference);
        languageCalls = 0;
        Tag* preference = Tag::Create(entry::tagName({0x5F, 0x2D}), hex(c.preference), true);
        EXPECT_EQ(hexOf(HostCalls::GetLanguage(preference)->value), c.want);
        EXPECT_EQ(languageCalls, c.calls);
    }

    // Eleven places at most; an ADF name above 16 bytes is left out; names
    // are cut to their 32-byte places.
    std::list<Tag*> list;
    for (int i = 0; i < 13; ++i) {
        Tag* c = Tag::Create(entry::tags::kBF2E, true);
        const Bytes aid = i == 1 ? Bytes(17, 0xA1) : Bytes{0xA0, 0, 0, 0, 4, 0x10, static_cast<std::uint8_t>(i)};
        c->Add(entry::tags::k4F, aid, true);
        c->Add(entry::tagName({0x50}), Bytes(40, 'L'), true);
        if (i == 0) c->Add(entry::tagName({0x9F, 0x12}), Bytes{'P'}, true);
        c->Add(entry::tagName({0x9F, 0x11}), Bytes{static_cast<std::uint8_t>(i)}, true);
        list.push_back(c);
    }
    const Bytes record = HostCalls::MakeSelectAidRecord(7, list);
    ASSERT_EQ(record.size(), 917u);
    EXPECT_EQ(record[0], 1);
    EXPECT_EQ(record[1], 7);
    EXPECT_EQ(record[2], 11);
    EXPECT_EQ(record[3], 7);
    EXPECT_EQ(record[14 + 6], 0x00);   // candidate 0: A0 00 00 00 04 10 00
    EXPECT_EQ(record[14 + 16 + 6], 2);  // candidate 1 is the third one given
    EXPECT_EQ(record[190], 1);          // name A of candidate 0: its preferred name
    EXPECT_EQ(record[201], 'P');
    EXPECT_EQ(record[191], 32);
    EXPECT_EQ(record[554], 32);
    EXPECT_EQ(record[553], 11);         // the last candidate taken
    EXPECT_EQ(HostCalls::SelectAID(1, list), 2);
    emv2_init();
    Tag::clearPool();
}

// A data exchange answer becomes one FF72 per data object, in order; an
// answer that does not read ends with FF75, one that holds no object with an
// empty FF72, and no answer at all is FF75.
TEST(HostCalls, DataExchangeSendsOneDetPerObject) {
    emv2_init();
    _TERMINAL_API terminal = {};
    terminal.dek = dek;
    set_terminal_api(&terminal);
    struct Case {
        const char* answer;
        std::vector<std::string> sent;
    } cases[] = {
        {"E103DF0100 E203DF0200", {"ff7203df0100", "ff7203df0200"}},
        {"E103DF0100 E2", {"ff7203df0100", "ff7500"}},
        {"", {"ff7500"}},
        {"FF3100", {"ff7200"}},
        {"0000", {"ff7200"}},  // filler only: no object
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        dekAnswer = hex(c.answer);
        std::vector<std::string> sent;
        HostCalls::DataExchange(Tag::Create(tagname::DEK, true), [&](Tag* t) { sent.push_back(hexOf(t->GetTLV())); });
        EXPECT_EQ(sent, c.sent);
    }
    emv2_init();
    Tag::clearPool();
}

namespace {

int language2(const std::uint8_t*, std::uint32_t, std::uint8_t* out) {
    std::memcpy(out, "de\0\0", 4);
    return 4;
}
int random2(std::uint8_t* out, int n) {
    std::memset(out, 0x5A, std::size_t(n));
    return n;
}
Bytes longLanguage(const Bytes&) { return {'d', 'e', 0}; }
Bytes noChoice(const Bytes&) { return {1, 0, 0, 0}; }

}  // namespace

// The debug texts of the table adapters, the host calls and the data
// exchange of the main process, one row per way through them: each step
// writes its own text, in order, and no other step writes it.
TEST(HostCallDebugTexts, EachStepWritesItsText) {
    std::vector<std::string> texts = entry_test::hostCallTexts();
    for (const std::string& t : entry_test::mainProcessTexts()) texts.push_back(t);
    Tag* english = Tag::Create(entry::tagName({0x5F, 0x2D}), hex("6672 7275"), true);
    Tag* french = Tag::Create(entry::tagName({0x5F, 0x2D}), hex("6672"), true);
    // Installs a vector or pointer terminal table holding only what `fill` sets.
    auto host = [](const std::function<void(_TERMINAL_API&)>& fill) {
        _TERMINAL_API terminal = {};
        fill(terminal);
        set_terminal_api(&terminal);
    };
    auto host2 = [](const std::function<void(_TERMINAL_API2&)>& fill) {
        _TERMINAL_API2 terminal = {};
        fill(terminal);
        set_terminal_api2(&terminal);
    };
    auto exchange = [&](const char* answer) {
        host([](_TERMINAL_API& t) { t.dek = dek; });
        dekAnswer = hex(answer);
        HostCalls::DataExchange(Tag::Create(tagname::DEK, true), [](Tag*) {});
    };
    std::list<Tag*> candidates;
    candidates.push_back(Tag::Create(entry::tags::kBF2E, true));
    candidates.back()->Add(entry::tags::k4F, hex("A0000000041010"), true);
    struct Row {
        const char* what;
        std::function<void()> run;
        std::vector<std::string> lines;
    };
    const Row rows[] = {
        {"contactless apdu through the pointer table",
         [] {
             _L1_API2 l1 = {};
             l1.apdu = apdu2;
             set_contactless_api2(&l1);
             Bytes response;
             contactless_api.apdu(Bytes{0, 0xA4}, response);
         },
         {"api2.apdu is set to 1. req size = 2"}},
        {"language through the pointer table",
         [&] {
             host2([](_TERMINAL_API2& t) { t.getlanguage = language2; });
             terminal_api.getlanguage(hex("7275656E"));
         },
         {"LANG REQUEST: 7275656E"}},
        {"random bytes through the pointer table",
         [&] {
             host2([](_TERMINAL_API2& t) { t.getrandom = random2; });
             terminal_api.getrandom(4);
         },
         {"rc_getrandom size = 4", "rc_getrandom code = 4"}},
        {"random bytes without a callee",
         [&] {
             host2([](_TERMINAL_API2&) {});
             terminal_api.getrandom(4);
         },
         {"rc_getrandom size = 4"}},
        {"data exchange without the host's entry", [] { HostCalls::Dek(Tag::Create(tagname::DEK, true)); },
         {"terminal_api_dek = 0"}},
        {"data exchange with the host's entry", [&] { exchange(""); }, {"det: : "}},
        {"offline PIN without the host's entry", [] { HostCalls::GetOfflinePin(nullptr, {}); }, {"GET PIN -1 "}},
        {"offline PIN with the host's entry",
         [&] {
             host([](_TERMINAL_API& t) { t.get_offline_pin = offlinePin; });
             HostCalls::GetOfflinePin(nullptr, {});
         },
         {}},
        {"language found in the preference", [&] { HostCalls::GetLanguage(english); }, {"Get Language size = 4"}},
        {"language chosen by the host",
         [&] {
             host([](_TERMINAL_API& t) { t.getlanguage = language; });
             HostCalls::GetLanguage(french);
         },
         {"Get Language size = 2", "SELECTED LANGUAGE: 6465"}},
        {"language answer of another length",
         [&] {
             host([](_TERMINAL_API& t) { t.getlanguage = longLanguage; });
             HostCalls::GetLanguage(french);
         },
         {"Get Language size = 2"}},
        {"application chosen by the host",
         [&] {
             host([](_TERMINAL_API& t) { t.selectaid = choose; });
             HostCalls::SelectAID(0, candidates);
         },
         {"SELECT AID", "DBG-24 cnt = 1", "SELECT AID: 020000"}},
        {"application answer of another length",
         [&] {
             host([](_TERMINAL_API& t) { t.selectaid = noChoice; });
             HostCalls::SelectAID(0, candidates);
         },
         {"SELECT AID", "DBG-24 cnt = 1", "SELECT AID: 01000000"}},
        {"application without the host's entry", [&] { HostCalls::SelectAID(0, candidates); }, {}},
        {"data exchange answer without the host's entry",
         [] { HostCalls::DataExchange(Tag::Create(tagname::DEK, true), [](Tag*) {}); },
         {"terminal_api_dek = 0", "det: : "}},
        {"data exchange answer of two objects", [&] { exchange("E103DF0100 E203DF0200"); },
         {"det: : E103DF0100E203DF0200", "DEK COUNT", "PARSE = 0", "DEKSENT", "PARSE = 0", "DEKSENT", "PARSE = 1"}},
        {"data exchange answer cut short", [&] { exchange("E103DF0100 E2"); },
         {"det: : E103DF0100 +1 bytes not BER-TLV", "DEK COUNT", "PARSE = 0", "DEKSENT", "PARSE = 3", "res != PE 3"}},
        {"data exchange answer of filler only", [&] { exchange("0000"); },
         {"det: : 0000", "DEK COUNT", "PARSE = 1", "EMPTY DET dcount = 0"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        emv2_init();
        const std::string written = kernel_test::writtenWhile(r.run);
        EXPECT_EQ(entry_test::linesOf(written, texts), r.lines);
    }
    emv2_init();
    Tag::clearPool();
}
