#pragma once
// A working folder of a test's own with a "sounds" folder in it; the
// previous working folder is back afterwards.

#include <fstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

namespace zu {
namespace testing {

class SoundFolder {
public:
    // files: made in "sounds", each holding "mp3".
    explicit SoundFolder(const std::vector<std::string>& files = {})
        : previous_(boost::filesystem::current_path()),
          path_(boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("snd-%%%%-%%%%")) {
        boost::filesystem::create_directories(path_ / "sounds");
        for (const auto& f : files) write(f, "mp3");
        boost::filesystem::current_path(path_);
    }
    ~SoundFolder() {
        boost::filesystem::current_path(previous_);
        boost::system::error_code ec;
        boost::filesystem::remove_all(path_, ec);
    }
    SoundFolder(const SoundFolder&) = delete;
    SoundFolder& operator=(const SoundFolder&) = delete;

    void write(const std::string& file, const std::string& content) {
        std::ofstream((path_ / "sounds" / file).string()) << content;
    }
    boost::filesystem::path path() const { return path_; }

private:
    boost::filesystem::path previous_, path_;
};

}  // namespace testing
}  // namespace zu
