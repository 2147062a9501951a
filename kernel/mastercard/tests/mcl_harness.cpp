#include "mcl_harness.h"

namespace mcl_test {

KernelHarness::KernelHarness() {
    attach(mcl, 2, [this](Tag* act) { mcl.state_started_k2(act); });
    mcl.localClock = [this] { return clock; };
    mcl.sleeper = [](int) {};
}

KernelHarness::~KernelHarness() { detach(); }

}  // namespace mcl_test
