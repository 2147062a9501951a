#pragma once
// Bursts of like journal lines, so that hostile or broken clients cannot
// rotate the start-up lines out of the journal: every line a request or a
// connection from outside can cause goes through one of these.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include <boost/optional.hpp>

#include <zu/journal/file_journal.h>

namespace zu {
namespace tq {

using ServerClock = std::chrono::steady_clock;

// The kinds of lines outside can cause, each kept from flooding the journal
// on its own.
enum class LineKind {
    AcceptError,
    Refused,
    ReadError,
    Receive,
    FrameTimeout,
    UnreadAnswers,
    UnknownRequest,    // a request of no known type
    MissingComponent,  // a request for a reader, screen, SAM or speaker the platform lacks
    ShellCommand,      // a command a request runs, journaled in tests instead
};

// The first line of a kind is written, the next ones within the window are
// only counted, and when the window ends one line gives their number and the
// last of them. The server thread calls flush() when due() has come; a line
// written from any thread flushes too.
class RepeatedLines {
public:
    using Writer = std::function<void(const std::string&)>;

    // window: zero writes every line.
    RepeatedLines(zu::FileJournalPtr journal, std::chrono::milliseconds window);
    RepeatedLines(const RepeatedLines&) = delete;
    RepeatedLines& operator=(const RepeatedLines&) = delete;

    void write(LineKind kind, const std::string& line) { write(kind, std::string(), line); }
    // Lines of one kind with different keys are counted apart. Keys come
    // from the program (a shell command's program, say), never from
    // outside, so they are few.
    void write(LineKind kind, const std::string& key, const std::string& line);
    // Writes lines of the kind; it must not outlive this object.
    Writer writer(LineKind kind);
    // Writes the count of every burst whose window has ended.
    void flush(ServerClock::time_point now);
    // The end of the first window that has counted lines.
    boost::optional<ServerClock::time_point> due() const;

private:
    struct Burst {
        ServerClock::time_point end;
        std::size_t repeated = 0;
        std::string last;
    };

    void flushLocked(ServerClock::time_point now);

    zu::FileJournalPtr journal_;
    std::chrono::milliseconds window_;
    mutable std::mutex mutex_;
    std::map<std::pair<LineKind, std::string>, Burst> bursts_;  // the open ones
};

}  // namespace tq
}  // namespace zu
