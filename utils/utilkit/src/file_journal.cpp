#include "zu/utilkit/io/file_journal.h"

#include <algorithm>
#include <cstdint>

#include <boost/filesystem.hpp>

#include "zu/durable_file.h"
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

namespace {

// Everything from the stream's position to its end; every byte read and
// written, or IOException.
void copyRest(FileStream& in, DurableFile& out) {
    std::int64_t left = in.size() - in.pos();
    char block[64 * 1024];
    while (left > 0) {
        const unsigned want = static_cast<unsigned>(std::min<std::int64_t>(left, sizeof block));
        const unsigned got = in.read(block, want);
        if (got == 0) throw IOException("read error");
        if (!out.write(block, got)) throw IOException("write error");
        left -= got;
    }
}

// Whether two spellings name one file: the same file where both exist,
// else the same absolute path once "." and ".." and the links of the
// folders that exist are resolved.
bool sameFile(const std::string& a, const std::string& b) {
    if (a == b) return true;
    boost::system::error_code ec;
    if (boost::filesystem::equivalent(a, b, ec)) return true;
    const auto resolved = [](const std::string& path) {
        boost::system::error_code ignored;
        return boost::filesystem::weakly_canonical(boost::filesystem::absolute(path), ignored);
    };
    return resolved(a) == resolved(b);
}

}  // namespace

// Written as the storage files are: checked writes into the temporary
// file, which is synced and only then renamed into the journal, so a
// journal is never partial (a full disk included).
void FileJournal::backup() {
    FileStream in;
    in.open(protected_, std::ios_base::in);
    DurableFile journal(journal_, temporary_);
    if (!journal.isOpen()) throw IOException("open error. file: " + temporary_);
    const std::uint32_t length = static_cast<std::uint32_t>(protected_.size());
    if (!journal.reserve(sizeof length + protected_.size() + static_cast<std::uint64_t>(in.size())))
        throw IOException("write error");
    if (!journal.write(&length, sizeof length) || !journal.write(protected_.data(), protected_.size()))
        throw IOException("write error");
    copyRest(in, journal);
    if (!journal.commit()) throw IOException("Can't rename file journal");
}

// The content goes back through a replacement of the protected file; until
// it is on the disk, whole, the file and the journal both stay as they are.
void FileJournal::restore() {
    {
        FileStream in;
        in.open(journal_, std::ios_base::in);
        std::string target;
        in.readString(target);
        if (!sameFile(target, protected_))
            throw IOException("File journal " + journal_ + " is not for " + protected_);
        DurableFile out(protected_);
        if (!out.isOpen()) throw IOException("open error. file: " + protected_);
        // No room for it: the copy's own error, before a byte is changed.
        if (!out.reserve(static_cast<std::uint64_t>(in.size() - in.pos()))) throw IOException("write error");
        copyRest(in, out);
        if (!out.commit()) throw IOException("Can't restore file " + protected_);
    }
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
