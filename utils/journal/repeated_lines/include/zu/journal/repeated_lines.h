// Bursts of like journal lines, so that a peer that sends whatever it likes
// cannot rotate every other line out of a journal: a program passes each
// line such a peer can cause through one of these. A helper built into the
// programs and libraries that use it, with hidden names: no library
// exports it.
#ifndef ZU_JOURNAL_REPEATED_LINES_H
#define ZU_JOURNAL_REPEATED_LINES_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "zu/journal/file_journal.h"

namespace zu {

// The first line of a kind is written, the next ones within the window are
// only counted, and when the window ends one line gives their number and
// the last of them. The owner calls flush() when due() has come; a line
// written from any thread flushes too. Every call may come from any thread.
class RepeatedLines {
public:
    using Clock = std::chrono::steady_clock;
    // The kinds are the writer's own numbers; each is counted on its own.
    using Kind = int;
    using Writer = std::function<void(const std::string&)>;

    // The window the programs use: a minute.
    static constexpr std::chrono::milliseconds kDefaultWindow{60000};

    // window: zero writes every line.
    RepeatedLines(FileJournalPtr journal, std::chrono::milliseconds window);
    ~RepeatedLines();
    RepeatedLines(const RepeatedLines&) = delete;
    RepeatedLines& operator=(const RepeatedLines&) = delete;

    void write(Kind kind, const std::string& line) { write(kind, std::string(), line); }
    // Lines of one kind with different keys are counted apart. Keys come
    // from the program (a shell command's program, say), never from
    // outside, so they are few.
    void write(Kind kind, const std::string& key, const std::string& line);
    // Writes lines of the kind; it must not outlive this object.
    Writer writer(Kind kind);
    // Writes the count of every burst whose window has ended.
    void flush(Clock::time_point now);
    // The end of the first window that has counted lines.
    std::optional<Clock::time_point> due() const;
    // For a program that stops: writes the count of every open burst,
    // whatever its window, and from then on every line in full, so nothing
    // counted before or written while it stops is lost.
    void stop();

private:
    struct Burst {
        Clock::time_point end;
        std::size_t repeated = 0;
        std::string last;
    };

    void flushLocked(Clock::time_point now);

    FileJournalPtr journal_;
    std::chrono::milliseconds window_;
    mutable std::mutex mutex_;
    bool stopped_ = false;
    std::map<std::pair<Kind, std::string>, Burst> bursts_;  // the open ones
};

}  // namespace zu

#endif
