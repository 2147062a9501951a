#include "mcl_harness.h"

#include <regex>
#include <sstream>

namespace mcl_test {

KernelHarness::KernelHarness() {
    attach(mcl, 2, [this](Tag* act) { mcl.state_started_k2(act); });
    mcl.localClock = [this] { return clock; };
    mcl.sleeper = [](int) {};
}

KernelHarness::~KernelHarness() { detach(); }

std::string stepLabels(const std::string& text) {
    static const std::regex label("^(KS|S[0-9]|SR1|PRE|CVM|TAA|GAC|BR1)[^ ,]*");
    std::string out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t at = line.find("LX2 D ");
        if (at == std::string::npos) continue;
        std::smatch m;
        const std::string message = line.substr(at + 6);
        if (std::regex_search(message, m, label)) out += (out.empty() ? "" : " ") + m.str();
    }
    return out;
}

}  // namespace mcl_test
