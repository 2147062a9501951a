#include "zu/utilkit/io/file_journal.h"

#include <boost/filesystem.hpp>

#include "durable_file.h"
#include "zu/utilkit/exception.h"
#include "zu/utilkit/io/file.h"
#include "zu/utilkit/io/file_stream.h"

namespace zu {
namespace utilkit {
namespace io {

FileJournal::FileJournal(const std::string& protectedPath, const std::string& journalPath,
                         const std::string& temporaryPath)
    : protected_(protectedPath), journal_(journalPath), temporary_(temporaryPath) {}

FileJournal::~FileJournal() = default;

bool FileJournal::exists() const { return File::exists(journal_); }

bool FileJournal::existsTemp() const { return File::exists(temporary_); }

void FileJournal::backup() {
    {
        FileStream out;
        out.open(temporary_, std::ios_base::out | std::ios_base::trunc);
        out.writeString(protected_);
        FileStream in;
        in.open(protected_, std::ios_base::in);
        out.copyFrom(in);
    }
    // On the disk before it becomes the journal, so a journal is never partial.
    syncPath(temporary_);
    if (!File::rename(temporary_, journal_)) throw IOException("Can't rename file journal");
    syncPath(folderOf(journal_));
}

void FileJournal::restore() {
    {
        FileStream in;
        in.open(journal_, std::ios_base::in);
        std::string target;
        in.readString(target);
        if (target != protected_) throw IOException("File journal " + journal_ + " is not for " + protected_);
        FileStream out;
        out.open(target, std::ios_base::out | std::ios_base::trunc);
        out.copyFrom(in);
    }
    // Until the content is on the disk the journal must stay: a cut here
    // restores again at the next check().
    syncPath(protected_);
    remove();
}

void FileJournal::check() {
    if (exists()) restore();
}

void FileJournal::remove() { removeFile(journal_); }

void FileJournal::removeTemp() { removeFile(temporary_); }

bool FileJournal::removeFile(const std::string& path) {
    if (!File::exists(path)) throw IOException("Can't remove file " + path + ". File not exists!");
    boost::system::error_code ec;
    boost::filesystem::remove_all(path, ec);
    if (ec) throw IOException("Can't remove file " + path + ". System error!");
    return true;
}

void FileJournal::checkTemp() {
    if (existsTemp()) removeTemp();
}

}  // namespace io
}  // namespace utilkit
}  // namespace zu
