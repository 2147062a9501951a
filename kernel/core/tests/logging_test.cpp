/*
 * Tests the debug logging switch, the line format of the print helpers, and the masking of
 * cardholder data in single values and whole BER-TLV encodings. The first test needs the loggers
 * not yet set up when it starts, and it ends with done_lx2_logger. The masking tests call
 * lx2_mask_value and lx2_mask_tlv directly and write nothing through a logger.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "kernel_core/logging.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// The loggers live once per process, so the whole life of the switch is one
// sequence: before init, after init, switched to the console, levels.
TEST(KernelLogging, SwitchFollowsLevelAndLoggerKind) {
    // Before init, the switch stays off whatever level is set, and prints are dropped because
    // there is no logger to write to.
    set_log_level(1);
    EXPECT_FALSE(SpdDebugEnabled) << "no logger yet";
    set_log_type(1);
    EXPECT_EQ(std::atomic_load(&syslog_logger), nullptr) << "no logger to switch to before init";
    EXPECT_EQ(std::atomic_load(&console_logger), nullptr);
    lx2_debug_print("dropped before init");
    lx2_debug_print_hex("none", "x", 1);

    // A successful init turns the switch on at once.
    ASSERT_EQ(init_lx2_logger(1), 0);
    EXPECT_TRUE(SpdDebugEnabled);
    struct {
        int level;
        bool on;
    } levels[] = {{7, false}, {-1, false}, {0, true}, {2, false}, {5, false}, {1, true}};
    for (auto& c : levels) {
        set_log_level(c.level);
        EXPECT_EQ(bool(SpdDebugEnabled), c.on) << c.level;
        // Out of range: the active logger itself is switched off.
        if (c.level == 7 || c.level == -1) EXPECT_EQ(std::atomic_load(&syslog_logger)->level(), spdlog::level::off);
    }

    // The console logger keeps its own level (info) until set again.
    set_log_type(0);
    EXPECT_NE(std::atomic_load(&syslog_logger), std::atomic_load(&console_logger)) << "0 keeps the syslog logger";
    set_log_type(1);
    EXPECT_EQ(std::atomic_load(&syslog_logger), std::atomic_load(&console_logger));
    // The switch is still on here, so the empty capture below shows that the console logger's own
    // level is what holds the debug line back.
    EXPECT_TRUE(SpdDebugEnabled);
    CaptureStdout();
    lx2_debug_print("not shown at info");
    EXPECT_EQ(GetCapturedStdout(), "");

    // The level now reaches the console logger, because it is the active one.
    set_log_level(1);
    CaptureStdout();
    // 36864 is 0x9000, printed in decimal by %d; below, %02X of 252 prints FC.
    lx2_debug_print_helper("STATUS = %d\n", 36864);
    lx2_debug_print_helper("Set kernel to %02X", 252);
    // Two line feeds: the helper takes one off and the logger adds one back, so an empty line
    // follows "LX2 D two".
    lx2_debug_print_helper("two\n\n");
    // With no arguments the text is written as it stands, braces and %d included.
    lx2_debug_print("braces {} and %d stay");
    // A null buffer of zero bytes still writes the label followed by ": ".
    lx2_debug_print_hex("APDU REQ:  ", nullptr, 0);
    const unsigned char bytes[] = {0x00, 0xA4, 0x04};
    // The bytes come out in lower-case hex, separated by spaces.
    lx2_debug_print_hex("APDU", bytes, 3);
    lx2_debug_print_helper("bad %d %d", 1);  // does not fit: written as it stands, no throw
    const std::string out = GetCapturedStdout();
    // Whole lines, the time before each cut off: the helper takes one line
    // feed off, and the logger adds one.
    std::vector<std::string> lines;
    // A line without the marker, such as the empty line after "two", is kept as it is.
    for (std::size_t at = 0; at < out.size();) {
        std::size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(at, end - at);
        const std::size_t text = line.find("LX2 D ");
        lines.push_back(text == std::string::npos ? line : line.substr(text));
        at = end + 1;
    }
    // The first five lines must come in this order. The hex lines and the bad format are only
    // searched for, each with its line feed.
    const std::vector<std::string> first = {"LX2 D STATUS = 36864", "LX2 D Set kernel to FC", "LX2 D two", "",
                                            "LX2 D braces {} and %d stay"};
    ASSERT_GE(lines.size(), first.size()) << out;
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + std::ptrdiff_t(first.size())), first) << out;
    EXPECT_NE(out.find("LX2 D braces {} and %d stay\n"), std::string::npos);
    EXPECT_NE(out.find("LX2 D APDU REQ:  : "), std::string::npos);
    EXPECT_NE(out.find("00 a4 04"), std::string::npos);
    EXPECT_NE(out.find("LX2 D bad %d %d\n"), std::string::npos);
    // Level 6 switches the debug output off again.
    set_log_level(6);
    EXPECT_FALSE(SpdDebugEnabled);
    done_lx2_logger();
}

TEST(KernelLogging, CardDataIsMasked) {
    const std::vector<std::uint8_t> pan = {0x54, 0x13, 0x33, 0x00, 0x89, 0x60, 0x10, 0x11};
    // The PAN keeps six leading and four trailing digits: 16 digits show as 6 digits, 6 stars and
    // 4 digits.
    EXPECT_EQ(lx2_mask_value(std::string("\x5A", 1), pan), "541333******1011");
    // The amount 9F02 shows whole. The name 5F20 is hidden, two stars for each byte.
    EXPECT_EQ(lx2_mask_value(std::string("\x9F\x02", 2), {0x00, 0x10}), "0010");
    EXPECT_EQ(lx2_mask_value(std::string("\x5F\x20", 2), {'A', 'B'}), "****");
    // 99 is hidden whole, 12 stars for 6 bytes. 86 keeps its first four bytes, 84240000, and hides
    // the three after them.
    EXPECT_EQ(lx2_mask_value(std::string("\x99", 1), {0x12, 0x34, 0x56, 0x78, 0x90, 0x12}), "************");
    EXPECT_EQ(lx2_mask_value(std::string("\x86", 1), {0x84, 0x24, 0x00, 0x00, 0x08, 0x12, 0x34}), "84240000******");
    EXPECT_EQ(lx2_mask_value(std::string("\xDF\x81\x07", 3), {0x54, 0x13, 0x33}), "******") << "CDOL1 related data";
    struct Track {
        const char* what;
        const char* name;
        std::vector<std::uint8_t> value;
        const char* shown;
    } tracks[] = {
        {"track 2: the PAN's digits, then the separator", "\x57", {0x54, 0x13, 0x33, 0x00, 0x89, 0x60, 0x10, 0x11, 0xD2, 0x51, 0x22, 0x01, 0x99, 0x9F},
         "541333******1011D***********"},
        {"track 2 of the magnetic-stripe path", "\x9F\x6B", {0x54, 0x13, 0x33, 0x00, 0x89, 0x60, 0x10, 0x1D, 0x25, 0x12},
         "541333*****0101D****"},
        {"a PAN padded with F", "\x5A", {0x54, 0x13, 0x33, 0x00, 0x89, 0x60, 0x10, 0x1F}, "541333*****0101F"},
        {"a PAN of ten digits or fewer shows none", "\x57", {0x54, 0x13, 0x33, 0x00, 0x89, 0xD2, 0x51}, "**********D***"},
        {"more digits than a PAN has: no separator to trust", "\x57",
         {0x54, 0x13, 0x33, 0x00, 0x89, 0x60, 0x10, 0x11, 0x25, 0x12, 0x20, 0x11}, "************************"},
        {"track 1: B, the PAN's digits, the separator", "\x56",
         {'B', '5', '4', '1', '3', '3', '3', '0', '0', '8', '9', '6', '0', '1', '0', '1', '1', '^', 'A', '^', '9'},
         "42353431333333************313031315E******"},
        {"track 1 of another format code", "\x56", {'A', '5', '4', '1', '3', '3', '3', '^'}, "****************"},
        {"track 1 without a separator", "\x56", {'B', '5', '4', '1', '3', '3', '3', '0', '0', '8', '9', '6', '0', '1', '0', '1', '1'},
         "**********************************"},
    };
    // In track 2, the digits before D are masked as a PAN, D is shown, and the rest is hidden: 16
    // digits, D and 11 digits give 541333, 6 stars, 1011, D and 11 stars. Track 1 shows each byte
    // as two hex digits: 42 for B, six digits, six hidden bytes, four digits, 5E for the
    // separator, then stars.
    for (const Track& t : tracks) {
        SCOPED_TRACE(t.what);
        EXPECT_EQ(lx2_mask_value(t.name, t.value), t.shown);
    }
    // The name is compared whole: 5701 is no track 2.
    EXPECT_EQ(lx2_mask_value(std::string("\x57", 1), {0x12, 0x34}), "****");
    // Only the exact name 57 is masked as track 2, so 5701 shows its value whole.
    EXPECT_EQ(lx2_mask_value(std::string("\x57\x01", 2), {0x12, 0x34}), "1234");
}

// Reads two hex digits at a time and stops when fewer than two are left, so an odd last digit is
// dropped.
std::vector<std::uint8_t> bytesOf(const char* hex) {
    std::vector<std::uint8_t> out;
    for (const char* p = hex; p[0] && p[1]; p += 2) out.push_back(std::uint8_t(std::stoi(std::string(p, 2), nullptr, 16)));
    return out;
}

// An encoding dumped whole: templates are followed, cardholder data masked
// wherever it stands, and what does not read as BER-TLV shows only its size.
TEST(KernelLogging, EncodingsAreDumpedWithCardDataMasked) {
    // In the track 2 case the PAN has 11 digits: six are shown, one star, then four digits and the
    // F pad. The D0 object after it is hidden, four stars for two bytes.
    struct Case {
        const char* what;
        const char* in;
        const char* out;
    } cases[] = {
        {"PAN in a template in a template", "FF7311" "FF81050A" "5A085413330089601011" "9C0100",
         "FF7311FF81050A5A08541333******10119C0100"},
        {"track 2 and a PIN block", "570654133300896F" "D0020412", "5706541333*0896FD002****"},
        {"filler between objects", "9C0100" "0000" "9F020100", "9C01000000" "9F020100"},
        {"a template whose content is no encoding", "E103541333", "E103******"},
        {"a cut-short object after a whole one", "9C0100" "5A08541333", "9C0100 +5 bytes not BER-TLV"},
        {"a length form longer than four bytes", "5A85", " +2 bytes not BER-TLV"},
    };
    // Whole objects are written in hex. A template whose content does not parse has that content
    // hidden. Bytes left that cannot be read are given only by count: 5A08541333 is five bytes,
    // and 5A85 is two.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::uint8_t> in = bytesOf(c.in);
        EXPECT_EQ(lx2_mask_tlv(in.data(), in.size()), c.out);
    }
    // A null buffer gives an empty string even when a size is given.
    EXPECT_EQ(lx2_mask_tlv(nullptr, 4), "");
    // Exact-size copies of every prefix: the sanitizer catches a read past them.
    const std::vector<std::uint8_t> full = bytesOf("FF7311FF81050A5A085413330089601011" "9C0100");
    // Whichever prefix is cut, the PAN's 16 digits never appear in clear.
    for (std::size_t n = 1; n < full.size(); ++n) {
        auto exact = std::make_unique<std::uint8_t[]>(n);
        std::copy_n(full.begin(), n, exact.get());
        EXPECT_EQ(lx2_mask_tlv(exact.get(), n).find("5413330089601011"), std::string::npos) << n;
    }
}

}  // namespace
