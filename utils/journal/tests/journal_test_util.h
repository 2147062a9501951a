// Scratch folders and file helpers for the journal tests.
#ifndef ZU_JOURNAL_TESTS_JOURNAL_TEST_UTIL_H
#define ZU_JOURNAL_TESTS_JOURNAL_TEST_UTIL_H

#include <string>
#include <vector>

namespace zu::test {

// A fresh folder under the system's temporary directory, removed at the end.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

std::string readFile(const std::string& path);
std::vector<std::string> readLines(const std::string& path);
void writeFile(const std::string& path, const std::string& text);
bool exists(const std::string& path);

// Sets or unsets an environment variable for one scope.
class EnvVar {
public:
    EnvVar(const char* name, const char* value);
    ~EnvVar();

private:
    std::string name_;
    bool had_;
    std::string old_;
};

}  // namespace zu::test

#endif
