#pragma once

#include <vector>

#include <QApplication>

#include <boost/shared_ptr.hpp>

#include <zu/journal/file_journal.h>

// Copies of the program's arguments that live as long as the application
// built from them: Qt keeps referring to argc and argv.
class AplicationArgHolder {
public:
    AplicationArgHolder(int& argc, const char* const argv[]);

    int& argc() const { return impl_->argc; }
    // argc entries and a terminating null.
    char** argv() const { return impl_->argv.data(); }

private:
    struct Impl {
        int argc = 0;
        std::vector<char*> argv;
        std::vector<std::vector<char>> copies;
    };
    boost::shared_ptr<Impl> impl_;
};

// The daemon's Qt application: runs the calls posted by
// post_exec_to_main_thread::exec on the main thread.
class Application : public QApplication {
public:
    Application(const AplicationArgHolder& args, zu::FileJournalPtr journal);
    ~Application() override;

    bool event(QEvent* event) override;

private:
    AplicationArgHolder args_;
    zu::FileJournalPtr journal_;
};
