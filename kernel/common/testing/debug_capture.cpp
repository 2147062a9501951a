#include "debug_capture.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <regex>

#include <gtest/gtest.h>

#include "kernel_core/logging.h"

namespace kernel_test {

namespace {

std::string hexDigitsOnly(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c))) out.push_back(char(std::toupper(static_cast<unsigned char>(c))));
    }
    return out;
}

// A console logger line begins "MM:DD HH:MM:SS.mmm ".
const char kShape[] = "00:00 00:00:00.000 ";
constexpr std::size_t kStampLength = sizeof kShape - 1;

bool loggerLine(const std::string& line) {
    if (line.size() < kStampLength) return false;
    for (std::size_t i = 0; i < kStampLength; ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
        if (kShape[i] == '0' ? !digit : line[i] != kShape[i]) return false;
    }
    return true;
}

// The failures the test reported while its output was captured, which
// would otherwise be lost among the debug lines.
std::string failureReports(const std::string& text) {
    std::string out;
    bool inReport = false;
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(begin, end - begin);
        if (line.find(": Failure") != std::string::npos) inReport = true;
        else if (loggerLine(line)) inReport = false;
        if (inReport) out += line + "\n";
        begin = end + 1;
    }
    return out;
}

}  // namespace

DebugCapture::DebugCapture(int level) {
    if (!std::atomic_load(&console_logger)) init_lx2_logger(level);
    set_log_type(1);
    set_log_level(level);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
}

DebugCapture::~DebugCapture() { text(); }

std::string DebugCapture::text() {
    if (open_) {
        open_ = false;
        set_log_level(6);
        text_ = testing::internal::GetCapturedStdout();
        text_ += testing::internal::GetCapturedStderr();
        if (testing::Test::HasFailure()) std::fputs(failureReports(text_).c_str(), stdout);
    }
    return text_;
}

namespace {

// The text's lines in order; a logger line as what follows its stamp and the
// given number of words (logger name, level), or left out when it has not
// that prefix.
// A process's worker thread writes when it starts and ends, whenever the
// scheduler runs it: the processes a library makes at load time may start
// inside any capture, so these lines are no step of what a test runs.
bool threadLifeLine(const std::string& line) {
    static const std::regex life("process [0-9]+ (starts|ends)$");
    return std::regex_search(line, life);
}

std::vector<std::string> splitLines(const std::string& text, bool debugOnly) {
    std::vector<std::string> out;
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(begin, end - begin);
        if (threadLifeLine(line)) {
            // left out: see above
        } else if (!loggerLine(line)) {
            if (!debugOnly) out.push_back(line);
        } else if (debugOnly) {
            const std::size_t at = line.find("LX2 D ");
            if (at != std::string::npos) out.push_back(line.substr(at + 6));
        } else {
            // After the stamp: the logger's name and the level's letter.
            std::size_t at = line.find(' ', kStampLength);
            if (at != std::string::npos) at = line.find(' ', at + 1);
            out.push_back(at == std::string::npos ? std::string() : line.substr(at + 1));
        }
        begin = end + 1;
    }
    return out;
}

}  // namespace

std::vector<std::string> writtenLines(const std::string& text) { return splitLines(text, false); }

std::vector<std::string> debugLines(const std::string& text) { return splitLines(text, true); }

std::string labelsInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& labels) {
    std::size_t next = 0;
    for (const std::string& label : labels) {
        std::size_t at = next;
        while (at < lines.size() && lines[at] != label) ++at;
        if (at == lines.size()) {
            const bool earlier = std::find(lines.begin(), lines.begin() + std::ptrdiff_t(next), label) !=
                                 lines.begin() + std::ptrdiff_t(next);
            return "\"" + label + (earlier ? "\" comes too early" : "\" is missing") + " (after line " +
                   std::to_string(next) + ")";
        }
        next = at + 1;
    }
    return std::string();
}

std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

bool showsInClear(const std::string& text, const std::string& digits) {
    return !linesShowing(text, digits).empty();
}

std::string linesShowing(const std::string& text, const std::string& digits) {
    const std::string wanted = hexDigitsOnly(digits);
    std::string out;
    std::size_t begin = 0;
    while (!wanted.empty() && begin < text.size()) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(begin, end - begin);
        // The time stamp of a logger line is no part of what was written.
        const std::string written = loggerLine(line) ? line.substr(kStampLength) : line;
        if (hexDigitsOnly(written).find(wanted) != std::string::npos) out += line + "\n";
        begin = end + 1;
    }
    return out;
}

std::string stepLabels(const std::string& text, const std::vector<std::string>& skip) {
    // Digits and dots with an optional "-n" ("3.8.4.5-2"), a word holding a
    // dot, dash or colon inside it ("IAP.RA-1", "S4-6", "k3:state_iap-1"),
    // or one of letters with digits or underscores ("k3state6",
    // "PROCESSING_SCRIPTS").
    static const std::regex label(R"(([0-9]+(\.[0-9]+)+(-[0-9]+)*)|([A-Za-z][A-Za-z0-9_]*([.:-][A-Za-z0-9_]+)+))"
                                  R"(|([A-Za-z][A-Za-z]*[0-9_][A-Za-z0-9_]*))");
    std::string out;
    for (const std::string& written : debugLines(text)) {
        const std::string word = written.substr(0, written.find(' '));
        if (!std::regex_match(word, label)) continue;
        bool skipped = false;
        for (const std::string& prefix : skip) skipped = skipped || word.compare(0, prefix.size(), prefix) == 0;
        if (skipped) continue;
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

std::string signatureLines(const std::string& text) {
    // A longer name first where one begins another.
    static const char* const names[] = {
        "SSAD Decrypted", "Invalid SSAD format", "Invalid tag in SDA", "Hash verification failed SDA",
        "Size mismatch", "SDA  Decrypted", "Size is less than 24 bytes", "sda format error",
        "Hash verification failed", "hash comparison failed", "hash2", "hashx", "hash", "TDHC", "CID1", "sig"};
    std::string out;
    for (const std::string& line : writtenLines(text)) {
        for (const char* name : names) {
            const std::string n(name);
            if (line.compare(0, n.size(), n) != 0) continue;
            if (line.size() > n.size() && line[n.size()] != ' ' && line[n.size()] != ':') continue;
            out += (out.empty() ? "" : ", ") + n;
            break;
        }
    }
    return out;
}

std::string writtenWhile(const std::function<void()>& run) {
    DebugCapture capture;
    run();
    return capture.text();
}

std::string labelsOutOfOrder(const std::string& text, const std::vector<std::string>& labels) {
    return labelsInOrder(writtenLines(text), labels);
}

}  // namespace kernel_test
