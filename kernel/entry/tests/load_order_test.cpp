// The objects that live as long as the library: built at load in their
// order, destroyed at exit in reverse.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process_manager.h"

namespace {

void reportUnload(const char* name) { std::fprintf(stderr, "unload %s\n", name); }

TEST(LoadTimeObjects, AreBuiltInTheirOrderAndDestroyedInReverse) {
    const std::vector<std::string> order = {"m_pm",  "m_pmgr", "procd",   "prock",   "procs",
                                            "procm", "procp",  "procsct", "procmct", "procpct"};
    EXPECT_EQ(std::vector<std::string>(entry::loadOrder().begin(), entry::loadOrder().end()), order);
    std::string unloads;
    for (auto name = order.rbegin(); name != order.rend(); ++name) unloads += "unload " + *name + "\n";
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
