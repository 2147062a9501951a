#pragma once
// A real journal on a temporary file, read back by the tests.

#include <zu/journal/file_journal.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace zu {
namespace tq {
namespace testing {

class JournalFile {
public:
    JournalFile() : path_(makePath()), journal_(path_, 1 << 20) {}
    ~JournalFile() {
        std::remove(path_.c_str());
        std::remove((path_ + ".1").c_str());
    }
    zu::FileJournalPtr ptr() const { return zu::FileJournalPtr(&journal_); }
    std::string text() const {
        std::ifstream in(path_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Number of lines that end in exactly this message.
    int count(const std::string& message) const {
        std::istringstream in(text());
        std::string line;
        int n = 0;
        while (std::getline(in, line)) {
            if (line.size() >= message.size() && line.compare(line.size() - message.size(), message.size(), message) == 0)
                ++n;
        }
        return n;
    }

private:
    static std::string makePath() {
        char tmpl[] = "/tmp/tq_journal_XXXXXX";
        const int fd = ::mkstemp(tmpl);
        if (fd < 0) throw std::runtime_error("mkstemp");  // never the template's own name
        ::close(fd);
        return tmpl;
    }
    std::string path_;
    zu::FileJournal journal_;
};

}  // namespace testing
}  // namespace tq
}  // namespace zu
