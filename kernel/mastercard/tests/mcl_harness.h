// The kernel process stand-in of the kernels' tests around one Mcl object,
// with the Mastercard kernel's clock and back-off seams held still.
#pragma once

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>

#include "debug_capture.h"
#include "kernel_harness.h"
#include "kernel_mastercard/mcl.h"

namespace mcl_test {

using kernel_test::Bytes;
using kernel_test::CardAnswer;
using kernel_test::hex;
using kernel_test::hexOf;
using kernel_test::Objects;
using kernel_test::tagName;
using kernel_test::withChanges;

class KernelHarness : public kernel_test::KernelHarness {
public:
    KernelHarness();
    ~KernelHarness() override;

    Mcl mcl;
};

// The Mastercard purchase combination of share/mps/emv_config.xml.
Objects shippedKernelConfig();

// The step labels of captured debug output ("S456.45", "TAA.9", "GAC.27",
// "FCNTR3" of a back-off wait), in the order written, one blank between
// them; every other line left out.
inline std::string stepLabels(const std::string& text) {
    static const std::regex label("^(KS|S[0-9]|SR1|PRE|CVM|TAA|GAC|BR1|FCNTR)[^ ,]*");
    std::string out;
    for (const std::string& line : kernel_test::writtenLines(text)) {
        std::smatch m;
        if (std::regex_search(line, m, label)) out += (out.empty() ? "" : " ") + m.str();
    }
    return out;
}

// The step labels of one state ("S3.", "S11."), in order, one blank between.
inline std::string stateLabels(const std::string& text, const std::string& prefix) {
    std::string out;
    std::istringstream words(stepLabels(text));
    for (std::string w; words >> w;) {
        if (w.compare(0, prefix.size(), prefix) == 0) out += (out.empty() ? "" : " ") + w;
    }
    return out;
}

// The names of a constructed object's children, in hex, one blank between,
// in the order they go on the wire.
inline std::string childNames(Tag* t) {
    std::string out;
    for (const auto& child : t->children) {
        out += (out.empty() ? "" : " ") + hexOf(Bytes(child.first.begin(), child.first.end()));
    }
    return out;
}

// The same for a list of names: the container files its children by the
// bytes of their names, whatever order they were added in.
inline std::string containerOrder(const std::vector<std::uint32_t>& names) {
    std::vector<std::string> hexNames;
    for (std::uint32_t n : names) {
        const std::string name = tagName(n);
        hexNames.push_back(hexOf(Bytes(name.begin(), name.end())));
    }
    std::sort(hexNames.begin(), hexNames.end());
    std::string out;
    for (const std::string& n : hexNames) out += (out.empty() ? "" : " ") + n;
    return out;
}

}  // namespace mcl_test
