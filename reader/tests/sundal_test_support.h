#pragma once
// One terminal simulator for the whole test program, reset before each test,
// and a journal on a file of its own.

#include <memory>

#include <gtest/gtest.h>

#include <zu/sundal_sim/simulator.h>

#include "test_journal.h"

namespace zu {
namespace testing {

using zu::tq::testing::TestJournal;

// Started on first use, ended with the program.
inline zu::sundal_sim::Simulator& sharedSimulator() {
    static const std::unique_ptr<zu::sundal_sim::Simulator> simulator(new zu::sundal_sim::Simulator);
    return *simulator;
}

class SimulatorSuite : public ::testing::Test {
protected:
    void SetUp() override { sim().reset(); }
    static zu::sundal_sim::Simulator& sim() { return sharedSimulator(); }
};

}  // namespace testing
}  // namespace zu
