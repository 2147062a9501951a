/*
 * Implements the test helpers: a scratch folder made by mkdtemp and removed with everything in it,
 * whole-file and line-by-line readers, a file writer, an existence check, and an environment
 * variable set for one scope and restored after it.
 */
#include "journal_test_util.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zu::test {

ScratchDir::ScratchDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "zu_journal_XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so the template must be a writable string.
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = templ;
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    // Permissions are given back first so that removal still works after a test has taken them
    // away. The error_code overloads keep the destructor from throwing.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(dir_, ec);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    // getline drops each '\n', and a last line without one is still returned.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

EnvVar::EnvVar(const char* name, const char* value) : name_(name) {
    // The previous value is kept so that the destructor can restore it, or unset the variable if
    // it had none.
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (old) old_ = old;
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

EnvVar::~EnvVar() {
    if (had_)
        setenv(name_.c_str(), old_.c_str(), 1);
    else
        unsetenv(name_.c_str());
}

}  // namespace zu::test
