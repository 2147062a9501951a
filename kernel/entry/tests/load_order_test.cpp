// The objects that live as long as the library: built at load in their
// order, destroyed at exit in reverse, the kernel process's kernels with it.
// The objects themselves are watched, not marks beside them: each object of
// static storage registers its own destructor the moment its construction
// ends, so the order of those registrations is the order the objects were
// built in, and the runtime runs them in reverse.
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process_contact_m.h"
#include "process_contact_s.h"
#include "process_k.h"
#include "process_m.h"
#include "process_manager.h"

namespace {

using Destroy = void (*)(void*);
using AtExit = int (*)(Destroy, void*, void*);

// Every destructor registered for the exit, in order. Zero-initialised
// storage only: registrations begin before any constructor of this file.
struct Registered {
    Destroy destroy;
    void* object;
};
constexpr int kMaxRegistered = 8192;
Registered registered[kMaxRegistered];
std::atomic<int> registeredCount{0};

// The objects with a destructor, in the order they are built. Constant
// data, with nothing to destroy: it is still there when they are.
struct LoadTimeObject {
    const char* name;
    const void* object;
};
const LoadTimeObject kObjects[] = {
    {"m_pm", &m_pm},   {"procd", &procd},     {"prock", &prock},     {"procs", &procs},     {"procm", &procm},
    {"procp", &procp}, {"procsct", &procsct}, {"procmct", &procmct}, {"procpct", &procpct},
};

const char* nameOf(const void* object) {
    for (const auto& o : kObjects)
        if (o.object == object) return o.name;
    return nullptr;
}

// Set in the child that exits: each object is named when it is destroyed.
bool nameAtExit = false;

// The registration this one stands in front of: the sanitizer's, where one
// is built in, else the C library's.
AtExit nextAtExit() {
    static std::atomic<AtExit> next{nullptr};
    AtExit found = next.load();
    if (found == nullptr) {
        void* symbol = dlsym(RTLD_DEFAULT, "__interceptor___cxa_atexit");
        if (symbol == nullptr) symbol = dlsym(RTLD_NEXT, "__cxa_atexit");
        found = reinterpret_cast<AtExit>(symbol);
        next.store(found);
    }
    return found;
}

void destroyRegistered(void* entry) {
    const Registered& r = *static_cast<Registered*>(entry);
    if (nameAtExit)
        if (const char* name = nameOf(r.object)) std::fprintf(stderr, "unload %s\n", name);
    r.destroy(r.object);
}

}  // namespace

extern "C" int __cxa_atexit(Destroy destroy, void* object, void* dso) {
    const int i = registeredCount.fetch_add(1);
    if (i >= kMaxRegistered) return nextAtExit()(destroy, object, dso);
    registered[i] = {destroy, object};
    return nextAtExit()(destroyRegistered, &registered[i], dso);
}

namespace {

// The kernels go with the kernel process; the marks' names are not theirs.
void reportKernelUnload(const char* name) {
    for (const auto& o : kObjects)
        if (std::strcmp(o.name, name) == 0) return;
    if (std::strcmp(name, "m_pmgr") == 0) return;
    std::fprintf(stderr, "unload %s\n", name);
}

TEST(LoadTimeObjects, AreBuiltInTheirOrderAndDestroyedInReverse) {
    // Built: the order in which the objects registered their destructors.
    std::vector<std::string> built;
    const int count = std::min(registeredCount.load(), kMaxRegistered);
    for (int i = 0; i < count; ++i)
        if (const char* name = nameOf(registered[i].object)) built.push_back(name);
    std::vector<std::string> order;
    for (const auto& o : kObjects) order.push_back(o.name);
    EXPECT_EQ(built, order);
    // The front, which has nothing to destroy, is built after the manager it
    // points into: built before it, the manager would have cleared the pointer.
    EXPECT_EQ(m_pm.manager, &m_pmgr);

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
            nameAtExit = true;
            entry::unloadWatcher = reportKernelUnload;
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^" + unloads + "$");
}

}  // namespace
