#include "debug_capture.h"

#include <cctype>
#include <memory>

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
    }
    return text_;
}

bool showsInClear(const std::string& text, const std::string& digits) {
    const std::string wanted = hexDigitsOnly(digits);
    return !wanted.empty() && hexDigitsOnly(text).find(wanted) != std::string::npos;
}

std::string linesShowing(const std::string& text, const std::string& digits) {
    std::string out;
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(begin, end - begin);
        if (showsInClear(line, digits)) out += line + "\n";
        begin = end + 1;
    }
    return out;
}

}  // namespace kernel_test
