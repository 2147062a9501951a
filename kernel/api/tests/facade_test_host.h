// What the facade's host-program tests share: test data files, hex input,
// and the final outcome split into its parameter set, data record and
// discretionary data.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel_api/kernel_api.h"
#include "kernel_api/tlv_functions.h"
#include "kernel_api/xml_config.h"

namespace facade_test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes hex(const char* text) { return KernelApi::stringToHex(text); }

inline std::string sourcePath(const std::string& relative) {
    const char* root = std::getenv("ZU_SOURCE_DIR");
    return std::string(root ? root : ".") + "/" + relative;
}

inline std::string readFile(const std::string& relative) {
    std::ifstream in(sourcePath(relative), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Outcome {
    Bytes all, ops, record, discretionary;
    int status() const { return ops.size() == 8 ? ops[0] >> 4 : -1; }
    int start() const { return ops.size() == 8 ? ops[1] >> 4 : -1; }
    Bytes errorIndication() const { return KernelApi::getTagValue("DF8115", discretionary); }
    Bytes inRecord(const char* tag) const { return KernelApi::getTagValue(tag, record); }
    Bytes inDiscretionary(const char* tag) const { return KernelApi::getTagValue(tag, discretionary); }
};

// The stack configured from an XML contactless configuration.
inline void configureContactless(const std::string& xml) {
    const Bytes config = KernelApi::parseEmvContactlessConfig(xml);
    ASSERT_FALSE(config.empty());
    ASSERT_EQ(KernelApi::configureEmvContactless(config), 0);
}

// What a host does at start-up: its callbacks, the test PKI's CA keys, a
// short card-removal wait and the shipped contactless configuration.
inline void startHost(const KernelApi::_L2Events& events) {
    ASSERT_EQ(KernelApi::init(events), 0);
    const Bytes keys = KernelApi::parsePublicKeys(readFile("share/cardsim/public_keys.xml"));
    ASSERT_FALSE(keys.empty());
    ASSERT_EQ(KernelApi::configurePublicKeys(keys), 0);
    ASSERT_EQ(KernelApi::contactlessSetCardRemovalTimeout(1), 0);
    configureContactless(readFile("share/mps/emv_config.xml"));
}

inline Outcome split(const Bytes& final) {
    Outcome o;
    o.all = final;
    o.ops = KernelApi::getTagValue("DF8129", final);
    o.record = KernelApi::getTagValue("FF8105", final);
    o.discretionary = KernelApi::getTagValue("FF8106", final);
    return o;
}

}  // namespace facade_test
