/*
 * Forwards writes to the journal it points at and drops them while that pointer is null; reset and
 * get change and read the pointer without touching the journal.
 */
#include "zu/journal/file_journal.h"

namespace zu {

FileJournalPtr::FileJournalPtr(const FileJournal* journal) : journal_(journal) {}

FileJournalPtr::~FileJournalPtr() = default;

void FileJournalPtr::reset(const FileJournal* journal) { journal_ = journal; }
const FileJournal* FileJournalPtr::get() const { return journal_; }

void FileJournalPtr::write(const char* format, ...) const {
    if (!journal_) return;
    va_list args;
    va_start(args, format);
    journal_->write(format, args);
    va_end(args);
}

void FileJournalPtr::writeLine(const std::string& text) const {
    if (journal_) journal_->writeLine(text);
}

}  // namespace zu
