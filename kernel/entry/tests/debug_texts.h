#pragma once
// The entry point's own debug texts among all that a run writes: a table of
// steps pins which of them each step writes, in order, and so catches a text
// that is missing, worded otherwise or written at another step.
#include <cctype>
#include <regex>
#include <string>
#include <vector>

#include "debug_capture.h"

namespace entry_test {

// The printf format as a pattern of the whole line: %d a number, %02X and
// %04X upper-case hexadecimal digits, %s anything.
inline std::regex formatPattern(const std::string& format) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    std::string pattern;
    std::size_t at = 0;
    while (at < format.size()) {
        const std::size_t conversion = format.find('%', at);
        pattern += std::regex_replace(format.substr(at, conversion - at), special, R"(\$&)");
        if (conversion == std::string::npos) break;
        const std::size_t end = format.find_first_of("dXs", conversion);
        const char kind = end != std::string::npos ? format[end] : 's';
        pattern += kind == 'd' ? "-?[0-9]+" : kind == 'X' ? "[0-9A-F]+" : ".*";
        at = end != std::string::npos ? end + 1 : format.size();
    }
    return std::regex(pattern);
}

// The debug lines of `written` that are one of the formats written out, in
// the order they were written. A hex dump's rows ("0000: 02 00 00") join its
// label's line as digits alone: "SELECT AID: 020000".
inline std::vector<std::string> linesOf(const std::string& written, const std::vector<std::string>& formats) {
    std::vector<std::regex> patterns;
    for (const std::string& f : formats) patterns.push_back(formatPattern(f));
    static const std::regex dumpRow("[0-9a-f]{4}: ([0-9a-f ]*)");
    std::vector<std::string> out;
    bool inDump = false;
    for (const std::string& line : kernel_test::writtenLines(written)) {
        std::smatch row;
        if (inDump && std::regex_match(line, row, dumpRow)) {
            for (char c : row[1].str())
                if (c != ' ') out.back().push_back(char(std::toupper(static_cast<unsigned char>(c))));
            continue;
        }
        inDump = false;
        for (const std::regex& p : patterns) {
            if (std::regex_match(line, p)) {
                out.push_back(line);
                inDump = line.size() >= 2 && line.compare(line.size() - 2, 2, ": ") == 0;
                break;
            }
        }
    }
    return out;
}

// The host calls' and table adapters' texts (a hex dump as its label, ": "
// and the bytes).
inline const std::vector<std::string>& hostCallTexts() {
    static const std::vector<std::string> texts = {
        "api2.apdu is set to %d. req size = %d", "LANG REQUEST: %s", "rc_getrandom size = %d",
        "rc_getrandom code = %d", "terminal_api_dek = %d", "GET PIN %d ", "Get Language size = %d",
        "SELECTED LANGUAGE: %s", "SELECT AID", "SELECT AID: %s", "DBG-24 cnt = %d"};
    return texts;
}

// Pre-processing's texts.
inline const std::vector<std::string>& preprocessingTexts() {
    static const std::vector<std::string> texts = {
        "preprocessing ... d = %d", "kid = %02X", "GEMALTO KERNEL PREPROCESSING cf = %d",
        "MIR KERNEL PREPROCESSING cf = %d", "CUP KERNEL PREPROCESSING cf = %d", "Terminal category (ep2) %02X",
        "ENABLE DRL = %d", "DRL EXISTS", "App not allowed-2", "App  allowed-2", "Contactless Floor Limit exceeded",
        "CVM Limit Exceeded", "Online Cryptogram Required", "Zero Check enabled for option %02X",
        "Application not Allowed-3", "Cup app is not allowed-1", "Cup app is allowed-2",
        "Cup contactless floor limit exceeded", "Cup floor limit exceeded", "R3.2", "R3.2-1", "R3.3-1", "R3.4-1",
        "R3.5-1. app not allowed", "R3.6-1. cfl exceeded", "R3.6-2. cfl exceeded", "R3.7-1. cvm limit exceeded",
        "R3.8", "Combination preprocssing MIR", "FLAGS = %02X"};
    return texts;
}

// The contactless main process's texts; the PIN block is written as its
// length only.
inline const std::vector<std::string>& mainProcessTexts() {
    static const std::vector<std::string> texts = {
        "OnSignal. state = %d", "p:state_initial (act)", "PREPROCESSING FAILED",
        "Sending CLEAN from Process M to Process K", "p:state_selection (out)", "p:state_selection (approved)",
        "det: %s", "DEK COUNT", "PARSE = %d", "DEKSENT", "EMPTY DET dcount = %d", "res != PE %d", "p:state_kernel",
        "ERROR: ops not found", "Send IUP message", "B:3.5.1.1-1", "B:3.5.1.1", "B:3.5.1.1-2", "B:3.5.1.2",
        "B:3.5.1.2-1", "FIELD OFF FOR HT = %d", "restart %02X, %02X", "AUTHORIZATION", "do restart",
        "start b. sending outcome", "end transaction", "Outcome", "Call for online PIN", "ONLINE PIN HEX: %d bytes",
        "Parsed Host Response:", "IUP = %d", "code = %04X", "Approved Online"};
    return texts;
}

}  // namespace entry_test
