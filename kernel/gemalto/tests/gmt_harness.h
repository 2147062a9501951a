// The kernel process stand-in around one Gemalto object, with the shipped
// kind of kernel configuration and a purchase as the terminal's data, and
// helpers that read the outcome.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kernel_gemalto/gemalto.h"
#include "kernel_harness.h"

namespace gmt_test {

using kernel_test::Bytes;
using kernel_test::CardAnswer;
using kernel_test::Edits;
using kernel_test::hex;
using kernel_test::hexOf;
using kernel_test::Objects;
using kernel_test::tagName;

// Kernel options: CVM list, online PIN and signature supported; balance
// reading and the offline authentication transaction; SDA, DDA, CDA,
// restrictions and velocity checking.
Objects defaultConfig();
// A purchase of 1.00 on 2025-12-14.
Objects purchase();
// Replaces or adds an object of a list.
inline void set(Objects& objects, std::uint32_t name, const Bytes& value) { kernel_test::setObject(objects, name, value); }

class Harness : public kernel_test::KernelHarness {
public:
    Harness();
    ~Harness() override;

    // The Gemalto card of share/cardsim, its profile edited first, its signed
    // record altered after signing when asked, and its CA key installed.
    void useGemalto(const Edits& edits = Edits(), bool alterSignedRecord = false);
    // The activation for the card in use (or the FCI given): its FCI, the
    // configuration, the terminal's data and the entry point's pre-processing indicators.
    Tag* act(const Objects& config, const Objects& terminal, std::uint8_t indicators = 0x00, Tag* fci = nullptr);
    // Starts the kernel on the card in use and runs it to its outcome.
    void pay(const Objects& config = defaultConfig(), const Objects& terminal = purchase(),
             std::uint8_t indicators = 0x00);

    Bytes ops() { return outValue(0xDF8129); }
    Bytes ui() { return outValue(0xDF8116); }

    Gemalto gmt;
};

}  // namespace gmt_test
