#pragma once

// A file name of its own under the temporary folder, shared with the
// children of death tests. Such a child runs the test again from its start,
// so a fresh name there would differ from the parent's: the parent leaves
// its name in the environment, and the child takes it from there.

#include <cstdlib>
#include <string>

#include <boost/filesystem.hpp>

namespace zu {
namespace tq {
namespace testing {

class DeathTestFile {
public:
    explicit DeathTestFile(const char* variable) : variable_(variable) {
        if (const char* inherited = std::getenv(variable)) {
            path_ = inherited;
            return;
        }
        path_ = (boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("tqd-%%%%-%%%%-%%%%"))
                    .string();
        ::setenv(variable, path_.c_str(), 1);
        owner_ = true;
    }
    // Only the parent that made the name removes the file and the variable.
    ~DeathTestFile() {
        if (!owner_) return;
        boost::system::error_code ignored;
        boost::filesystem::remove(path_, ignored);
        ::unsetenv(variable_);
    }
    DeathTestFile(const DeathTestFile&) = delete;
    DeathTestFile& operator=(const DeathTestFile&) = delete;

    const std::string& path() const { return path_; }

private:
    const char* variable_;
    std::string path_;
    bool owner_ = false;
};

}  // namespace testing
}  // namespace tq
}  // namespace zu
