#pragma once

// A real journal on a file of its own, with its lines read back without the
// time fields.

#include <fstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include <zu/journal/file_journal.h>

namespace zu {
namespace tq {
namespace testing {

class TestJournal {
public:
    TestJournal()
        : path_(boost::filesystem::temp_directory_path() /
                boost::filesystem::unique_path("tqd-test-%%%%-%%%%.journal")),
          journal_(path_.string(), 10 * 1024 * 1024) {}
    ~TestJournal() {
        boost::system::error_code ec;
        boost::filesystem::remove(path_, ec);
    }
    zu::FileJournalPtr ptr() const { return zu::FileJournalPtr(&journal_); }

    // Forgets the lines written so far.
    void clear() { std::ofstream(path_.string(), std::ios::trunc); }

    // Messages in order, without the "[ticks] date time " head.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::ifstream in(path_.string());
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line[0] == '[') {
                // "[0000012345] 31/12/2023 23:59:59 message"
                const std::size_t start = line.find(' ', line.find(' ', line.find(']') + 2) + 1);
                out.push_back(start == std::string::npos ? line : line.substr(start + 1));
            } else {
                // A line end inside a message continues the previous line.
                if (out.empty()) out.emplace_back();
                out.back() += "\n" + line;
            }
        }
        return out;
    }

private:
    boost::filesystem::path path_;
    zu::FileJournal journal_;
};

}  // namespace testing
}  // namespace tq
}  // namespace zu
