/*
 * Sets up the Mastercard test harness around its own Mcl object. The constructor registers that
 * object with the base harness and replaces the kernel's clock and sleep hooks, and the destructor
 * undoes the registration. shippedKernelConfig returns a fixed set of configuration objects keyed
 * by tag number.
 */
#include "mcl_harness.h"

namespace mcl_test {

KernelHarness::KernelHarness() {
    // Each act routed to this kernel goes straight to state_started_k2.
    attach(mcl, 2, [this](Tag* act) { mcl.state_started_k2(act); });
    // The kernel reads time from the harness's clock field, so a test sets it by assigning clock.
    mcl.localClock = [this] { return clock; };
    // Back-off waits return at once, so tests never stall.
    mcl.sleeper = [](int) {};
}

// Runs before the members are destroyed, so mcl is still alive while it is detached.
KernelHarness::~KernelHarness() { detach(); }

Objects shippedKernelConfig() {
    return {
        {0x9F1A, hex("0643")},       {0x5F2A, hex("0643")},       {0x5F36, hex("02")},
        {0x9F35, hex("22")},         {0x9F33, hex("E0F8C8")},     {0x9F40, hex("6000F0A001")},
        {0x9F09, hex("0002")},       {0x9F15, hex("5999")},
        {0x9F16, hex("313233343536373839303132333435")},
        {0x9F1C, hex("3132333435363738")},
        {0x9F4E, hex("5A5520546573742054657264696E616C")},
        {0x9F6D, hex("0001")},       {0x9F7C, hex("00000000000000000000000000000000000000000000")},
        {0xDF8103, hex("A8")},       {0xDF8117, hex("00")},       {0xDF8118, hex("60")},
        {0xDF8119, hex("08")},       {0xDF811A, hex("9F6A04")},   {0xDF811B, hex("30")},
        {0xDF811C, hex("0000")},     {0xDF811D, hex("00")},       {0xDF811E, hex("10")},
        {0xDF811F, hex("08")},       {0xDF8120, hex("0000000000")}, {0xDF8121, hex("0000000000")},
        {0xDF8122, hex("0000000000")}, {0xDF8123, hex("000000010000")}, {0xDF8124, hex("000000300000")},
        {0xDF8125, hex("000000300000")}, {0xDF8126, hex("000000050000")}, {0xDF812C, hex("00")},
        {0xDF8130, hex("0D")},       {0xDF8132, hex("0014")},
        {0xDF8133, hex("0032")},     {0xDF8134, hex("0012")},     {0xDF8135, hex("0018")},
        {0xDF8136, hex("012C")},     {0xDF8137, hex("32")},       {0x9F53, hex("52")},
    };
}

}  // namespace mcl_test
