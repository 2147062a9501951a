/*
 * ScratchFolder holds one folder path for its whole life: the constructor creates the folder and
 * the destructor removes it. Paths inside it are built as plain strings with operator/. The static
 * write and read helpers work on any path.
 */
#pragma once
// A fresh folder under the system's temporary folder, removed with all it
// holds when the test ends.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

namespace zu {
namespace utilkit {
namespace testing {

class ScratchFolder {
public:
    ScratchFolder()
        : path_((boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("zu-utilkit-%%%%-%%%%"))
                    .string()) {
        boost::filesystem::create_directories(path_);
    }
    ~ScratchFolder() {
        // The error_code overload keeps the destructor from throwing when removal fails.
        boost::system::error_code ignored;
        boost::filesystem::remove_all(path_, ignored);
    }
    // A copy would remove the same folder a second time.
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    // Plain text joining: a name may hold subfolders such as "tree/sub/leaf".
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

    static void write(const std::string& path, const std::vector<std::uint8_t>& bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    static std::vector<std::uint8_t> read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        // istreambuf_iterator reads raw bytes without skipping whitespace; a file that cannot be
        // opened yields an empty vector.
        return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    std::string path_;
};

}  // namespace testing
}  // namespace utilkit
}  // namespace zu
