// The objects that live as long as the library: built at load in their
// order, destroyed at exit in reverse, the kernel process's kernels with it.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process_k.h"
#include "process_manager.h"

namespace {

void reportUnload(const char* name) { std::fprintf(stderr, "unload %s\n", name); }

TEST(LoadTimeObjects, AreBuiltInTheirOrderAndDestroyedInReverse) {
    const std::vector<std::string> order = {"m_pm",  "m_pmgr", "procd",   "prock",   "procs",
                                            "procm", "procp",  "procsct", "procmct", "procpct"};
    EXPECT_EQ(std::vector<std::string>(entry::loadOrder().begin(), entry::loadOrder().end()), order);
    // The kernel process's kernels go with it, the last built first.
    const std::map<std::uint8_t, std::string> kernels = {{2, "Mcl"},      {3, "Qvsdc"},   {253, "Mir"}, {254, "Emv"},
                                                         {252, "Gemalto"}, {7, "UnionPay"}, {5, "Jcb"}};
    const std::vector<std::uint8_t> held = prock.heldKernelIds();
    ASSERT_EQ(held.size(), kernels.size());
    std::string unloads;
    for (auto name = order.rbegin(); name != order.rend(); ++name) {
        unloads += "unload " + *name + "\n";
        if (*name != "prock") continue;
        for (auto id = held.rbegin(); id != held.rend(); ++id) unloads += "unload " + kernels.at(*id) + "\n";
    }
    // The library's own objects end only with the process: a child that
    // exits shows it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            entry::unloadWatcher = reportUnload;
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^" + unloads + "$");
}

}  // namespace
