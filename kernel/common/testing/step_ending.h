// What a kernel step that a host calls outside a transaction must leave,
// once the harness has run everything the step sent: nothing (no outcome,
// no command, the state as it was), or an ending (one outcome of a defined
// status, the kernel idle). It never leaves the kernel waiting. Before any
// transaction the kernel has written no outcome parameter set, so an
// ending may then carry none (status -1).
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "kernel_harness.h"

namespace kernel_test {

struct StepStart {
    int state;
    std::size_t outs;
    std::size_t commands;
};

inline StepStart stepStart(const KernelHarness& h) { return {h.state, h.outs.size(), h.commands.size()}; }

inline void expectStepEnded(const KernelHarness& h, const StepStart& before, bool parameterSetWritten = true) {
    if (h.outs.size() == before.outs) {
        EXPECT_EQ(h.commands.size(), before.commands) << "a command and no outcome: the kernel waits";
        EXPECT_EQ(h.state, before.state) << "no outcome, yet the state moved";
        return;
    }
    EXPECT_EQ(h.outs.size(), before.outs + 1) << "one outcome";
    const int status = h.status();
    EXPECT_TRUE((status >= 1 && status <= 7) || (!parameterSetWritten && status == -1)) << "outcome status " << status;
    EXPECT_EQ(h.state, 0) << "an ending leaves the kernel idle";
}

// After a step whose commands the card refused, called every way the step
// can be: the kernel idle (no command waiting), one outcome at most, of a
// defined status; before any start (`fresh`) one without a parameter set.
template <class Harness, class StatusOf>
void expectIdleAfterEveryWay(Harness& h, const std::string& way, bool fresh, StatusOf statusOf) {
    SCOPED_TRACE(way);
    EXPECT_EQ(h.state, 0) << "idle, no command waiting for its answer";
    EXPECT_LE(h.outs.size(), 1u);
    if (h.outs.empty()) return;
    const int status = statusOf(h);
    if (fresh && status == -1) return;
    EXPECT_GE(status, 1);
    EXPECT_LE(status, 7);
}

}  // namespace kernel_test
