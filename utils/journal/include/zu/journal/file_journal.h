// A journal file written one line at a time, and the non-owning handle that
// components keep to write into it.
#ifndef ZU_JOURNAL_FILE_JOURNAL_H
#define ZU_JOURNAL_FILE_JOURNAL_H

#include <cstdarg>
#include <string>

#include "zu_journal_export.h"

struct vantrel_context;

namespace zu {

// One journal file: every line is "[ticks] dd/mm/yyyy hh:mm:ss message\n",
// appended under the journal's lock, with the file opened and closed per line.
// When the file would grow past the limit (at least 512 bytes), it first
// becomes <name>.1 and an older <name>.1 becomes <name>.2.
// ZU_JOURNAL_MAX_SIZE, when it holds a whole number, replaces the limit.
class ZU_JOURNAL_EXPORT FileJournal {
public:
    FileJournal();  // no file until setFileName
    FileJournal(const std::string& fileName, long maxSize);
    virtual ~FileJournal();

    FileJournal(const FileJournal&) = delete;
    FileJournal& operator=(const FileJournal&) = delete;

    std::string fileName() const;
    void setFileName(const std::string& fileName);  // at most 4095 characters are kept
    unsigned maxJournalSize() const;
    void setMaxJournalSize(unsigned size);  // below 512 switches rotation off

    // The format must be a literal: outside text goes through writeLine.
    void write(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void write(const char* format, va_list args) const __attribute__((format(printf, 2, 0)));
    // Writes finished text as one line, unchanged ('%' is not special).
    void writeLine(const std::string& text) const;

private:
    void initGod();
    static void* ioctlGetFileName(void* userData, void* param);
    static void* ioctlSetFileName(void* userData, void* param);
    static void* ioctlGetMaxSize(void* userData, void* param);
    static void* ioctlSetMaxSize(void* userData, void* param);

    vantrel_context* context_;
};

// A copyable handle on a journal it does not own; a null handle writes
// nothing. It must not outlive the journal.
class ZU_JOURNAL_EXPORT FileJournalPtr {
public:
    FileJournalPtr(const FileJournal* journal = nullptr);  // implicit on purpose: handles are passed by value
    virtual ~FileJournalPtr();

    void reset(const FileJournal* journal);
    const FileJournal* get() const;

    void write(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void writeLine(const std::string& text) const;

private:
    const FileJournal* journal_;
};

}  // namespace zu

#endif
