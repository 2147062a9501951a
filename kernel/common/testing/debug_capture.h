// Everything the kernel stack writes while debug output is on: the loggers,
// standard output and standard error. The loggers are made once per process
// (the logger registry refuses a second set), so any number of tests in one
// binary can each capture their own output.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace kernel_test {

class DebugCapture {
public:
    // Level 1 is what the field switches on; 0 adds whole APDU bodies.
    explicit DebugCapture(int level = 1);
    ~DebugCapture();
    DebugCapture(const DebugCapture&) = delete;
    DebugCapture& operator=(const DebugCapture&) = delete;

    // Ends the capture (the first call), switches debug output off again and
    // returns all that was written.
    std::string text();

private:
    bool open_ = true;
    std::string text_;
};

// The lines of the text as they were written: logger lines without their
// time stamp, logger name and level, in order.
std::vector<std::string> writtenLines(const std::string& text);

// The debug lines of the text, without their time stamp and level.
std::vector<std::string> debugLines(const std::string& text);
// Empty when the lines hold the labels, each as a whole line, in this
// order (other lines may stand between them); otherwise what went wrong.
std::string labelsInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& labels);
// Label lists one after another: a path made of steps other paths share.
std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts);

// Whether the hexadecimal digits appear in a line of the text (its time
// stamp aside) in any case, with any spacing or separators between them.
bool showsInClear(const std::string& text, const std::string& digits);
// The lines of the text that show the digits so, for a failure's message.
std::string linesShowing(const std::string& text, const std::string& digits);

// The step labels written, in order and separated by one blank: the first
// word of each line that reads as a label ("3.8.4.1", "RAD.5", "S4-6",
// "k3:state_iap-1"), so that a table of paths can pin what a lab follows.
// Labels that begin with one of `skip` (another layer's: by default the
// kernel core's key lookup) are left out.
std::string stepLabels(const std::string& text, const std::vector<std::string>& skip = {"fkey-", "fley-"});

// The lines the signature checks write, by the words before their values
// ("TDHC", "CID1", "Size mismatch"), in order and separated by ", ": which
// kernel's wording a path shows, and none of another kernel's.
std::string signatureLines(const std::string& text);

// What the kernel stack writes while `run` runs with debug output on.
std::string writtenWhile(const std::function<void()>& run);

// Empty when every label stands as a whole written line of the text, each
// after the one before it; else names the first label missing from there on.
std::string labelsOutOfOrder(const std::string& text, const std::vector<std::string>& labels);

}  // namespace kernel_test
