// Every loader of stored files answers its own failure when memory runs
// out, wherever that happens: each allocation a load makes is made to fail
// in turn, and nothing but the loader's own failure may leave it.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "zu/property_tree/json.h"
#include "zu/property_tree/json_document.h"
#include "zu/utilkit/io/storage.h"

namespace {

// The allocation (counted from 1 once armed) that fails; 0 for none.
std::atomic<long> failAt{0};
std::atomic<long> made{0};
std::atomic<bool> failed{false};

void* allocate(std::size_t n) {
    if (failAt.load() > 0 && ++made == failAt.load()) {
        failed = true;
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(n != 0 ? n : 1)) return p;
    throw std::bad_alloc();
}

void* allocateOrNull(std::size_t n) noexcept {
    try {
        return allocate(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

// Every allocation of the program, the libraries' included, comes here.
__attribute__((visibility("default"))) void* operator new(std::size_t n) { return allocate(n); }
__attribute__((visibility("default"))) void* operator new[](std::size_t n) { return allocate(n); }
__attribute__((visibility("default"))) void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    return allocateOrNull(n);
}
__attribute__((visibility("default"))) void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    return allocateOrNull(n);
}
__attribute__((visibility("default"))) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((visibility("default"))) void operator delete[](void* p) noexcept { std::free(p); }
__attribute__((visibility("default"))) void operator delete(void* p, std::size_t) noexcept { std::free(p); }
__attribute__((visibility("default"))) void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
__attribute__((visibility("default"))) void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
__attribute__((visibility("default"))) void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

namespace {

class Folder {
public:
    Folder() {
        char name[] = "/tmp/zu_loaders_XXXXXX";
        path_ = ::mkdtemp(name) != nullptr ? name : "";
    }
    ~Folder() {
        for (const auto& file : files_) ::unlink(file.c_str());
        if (!path_.empty()) ::rmdir(path_.c_str());
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    std::string file(const std::string& name) {
        files_.push_back(path_ + "/" + name);
        return files_.back();
    }

private:
    std::string path_;
    std::vector<std::string> files_;
};

// Runs the load with its first, second, ... allocation failing until one
// run makes fewer allocations than that (what the caller makes, it makes
// before). `own` tells whether what the load
// threw is its own failure; a load that returns is fine too.
void failEachAllocationOf(const std::function<void()>& load, const std::function<bool(const std::exception&)>& own) {
    long at = 1;
    for (; at < 100000; ++at) {
        made = 0;
        failed = false;
        failAt = at;
        std::string escaped;
        try {
            load();
        } catch (const std::bad_alloc&) {
            escaped = "std::bad_alloc";
        } catch (const std::exception& e) {
            if (!own(e)) escaped = e.what();
        } catch (...) {
            escaped = "something else";
        }
        failAt = 0;
        EXPECT_EQ(escaped, "") << "allocation " << at << " failed";
        if (!failed) break;
    }
    EXPECT_GT(at, 1) << "the load allocated nothing";
}

TEST(StoredFileLoaders, AnswerTheirOwnFailureWhenMemoryRunsOut) {
    Folder folder;
    const std::vector<std::uint8_t> data(1000, 7);
    // Both storage classes answer false, and keep the file.
    const auto storageCase = [&](const char* what, const std::string& path, auto storage) {
        SCOPED_TRACE(what);
        storage.save(data);
        failEachAllocationOf(
            [&] {
                std::vector<std::uint8_t> back;
                storage.load(back);
            },
            [](const std::exception&) { return false; });
        std::vector<std::uint8_t> back;
        EXPECT_TRUE(decltype(storage)(path).load(back)) << "a failed load removed the file";
    };
    const std::string ioPath = folder.file("io.st");
    storageCase("io storage", ioPath, zu::utilkit::io::Storage(ioPath));
    const std::string plainPath = folder.file("plain.st");
    storageCase("plain storage", plainPath, zu::utilkit::Storage(plainPath));
    const std::string json = folder.file("s.json");
    std::ofstream(json) << R"({"SOUND":[{"TONE":1,"MS":2},{"TONE":3,"MS":4}],"NAME":"beep","ON":true})";
    {
        SCOPED_TRACE("tree");
        zu::property_tree::Tree tree;
        failEachAllocationOf([&] { zu::property_tree::loadFromJsonFile(tree, json); },
            [](const std::exception& e) {
                return dynamic_cast<const zu::property_tree::Exception*>(&e) != nullptr &&
                       std::string(e.what()) == "Json parse error";
            });
    }
    {
        SCOPED_TRACE("document");
        zu::property_tree::basic_document document;
        failEachAllocationOf([&] { zu::property_tree::loadFromJsonFile(document, json); },
            [&](const std::exception& e) {
                return std::string(e.what()) == "failed to open file for reading: " + json;
            });
    }
}

}  // namespace
