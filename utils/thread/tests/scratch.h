#pragma once
// A fresh folder for a test, removed with all it holds at the end.

#include <string>

#include <boost/filesystem.hpp>

namespace zu {
namespace process {
namespace testing {

class Scratch {
public:
    Scratch()
        : path_((boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("zu-process-%%%%-%%%%"))
                    .string()) {
        boost::filesystem::create_directories(path_);
    }
    ~Scratch() {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(path_, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

    // A copy of a harmless system program (true, sleep, cat) under another name.
    void copyProgram(const std::string& program, const std::string& as) const {
        const std::string source = boost::filesystem::exists("/usr/bin/" + program) ? "/usr/bin/" + program
                                                                                     : "/bin/" + program;
        boost::filesystem::copy_file(source, *this / as);
        boost::filesystem::permissions(*this / as, boost::filesystem::owner_all | boost::filesystem::group_read |
                                                       boost::filesystem::others_read);
    }

private:
    std::string path_;
};

}  // namespace testing
}  // namespace process
}  // namespace zu
