#include "zu/utilkit/io/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <boost/crc.hpp>
#include <boost/filesystem.hpp>

#include "zu/durable_file.h"
#include "zu/utilkit/exception.h"

namespace zu {
namespace utilkit {

namespace {

enum class Check { IsoHdlc, Jamcrc };

std::uint32_t checkValue(Check kind, const std::vector<std::uint8_t>& data) {
    boost::crc_32_type crc;
    if (!data.empty()) crc.process_bytes(data.data(), data.size());
    // The same register without the final inversion.
    return kind == Check::IsoHdlc ? crc.checksum() : ~crc.checksum();
}

bool readAll(int fd, void* data, std::size_t length) {
    char* p = static_cast<char*>(data);
    while (length > 0) {
        const ssize_t n = ::read(fd, p, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

// Where a failed save stopped, for the caller's own message.
enum class SaveStep { Done, Open, Data, CheckValue, Commit };

SaveStep saveWithCheck(const std::string& path, const std::vector<std::uint8_t>& data, Check kind) {
    // All of it is worked out before the file is touched.
    const std::uint32_t check = checkValue(kind, data);
    DurableFile file(path);
    if (!file.isOpen()) return SaveStep::Open;
    if (!file.reserve(data.size() + sizeof check)) return SaveStep::Data;
    if (!data.empty() && !file.write(data.data(), data.size())) return SaveStep::Data;
    if (!file.write(&check, sizeof check)) return SaveStep::CheckValue;
    return file.commit() ? SaveStep::Done : SaveStep::Commit;
}

enum class Loaded { Ok, Unreadable, Damaged };

// Only a regular file that was read in full and fails its check counts as
// damaged: a read error, or a lock another process keeps, says nothing about
// the content, so it is kept. A FIFO or a device holds no stored data and is
// neither read nor removed. Nor is it opened: a FIFO's writers would see a
// reader come and go. Should one take the file's place meanwhile, it is
// opened without waiting for a writer, so a FIFO that has none cannot hold
// the load.
Loaded loadWithCheck(const std::string& path, std::vector<std::uint8_t>& data, Check kind) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Loaded::Unreadable;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Loaded::Unreadable;
    // What was opened, and its size, once the lock is held: a save in place
    // may change the size until then. Anything but a regular file is not
    // locked and is refused here.
    if (!lockForReading(fd) || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Loaded::Unreadable;
    }
    if (st.st_size < 4) {
        ::close(fd);
        return Loaded::Damaged;
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size) - 4);
    std::uint32_t stored = 0;
    const bool read = (bytes.empty() || readAll(fd, bytes.data(), bytes.size())) && readAll(fd, &stored, sizeof stored);
    ::close(fd);
    if (!read) return Loaded::Unreadable;
    data.swap(bytes);
    return checkValue(kind, data) == stored ? Loaded::Ok : Loaded::Damaged;
}

}  // namespace

namespace io {

Storage::Storage(const std::string& path) : path_(path) {}
Storage::~Storage() = default;

void Storage::save(const std::vector<std::uint8_t>& data) {
    const SaveStep step = saveWithCheck(path_, data, Check::IsoHdlc);
    if (step == SaveStep::Done) return;
    if (step == SaveStep::Open) throw IOException("save failed (open error) " + path_);
    const char* reason = step == SaveStep::Data         ? "save failed (write data error) "
                         : step == SaveStep::CheckValue ? "save failed (write CRC32 error) "
                                                        : "save failed (replace error) ";
    throw IOException("save into failed (write error): " + path_ + " reason: " + reason + path_);
}

bool Storage::load(std::vector<std::uint8_t>& data) {
    const Loaded result = loadWithCheck(path_, data, Check::IsoHdlc);
    if (result == Loaded::Damaged) clear();
    return result == Loaded::Ok;
}

void Storage::clear() {
    boost::system::error_code ignored;
    boost::filesystem::remove_all(path_, ignored);
}

}  // namespace io

Storage::Storage(const std::string& path) : path_(path) {}
Storage::~Storage() = default;

void Storage::save(const std::vector<std::uint8_t>& data) {
    const SaveStep step = saveWithCheck(path_, data, Check::Jamcrc);
    if (step == SaveStep::Done) return;
    if (step == SaveStep::Open) throw std::runtime_error("save into failed (open error): " + path_);
    throw std::runtime_error("save into failed (write error): " + path_);
}

bool Storage::load(std::vector<std::uint8_t>& data) {
    const Loaded result = loadWithCheck(path_, data, Check::Jamcrc);
    if (result == Loaded::Damaged) clear();
    return result == Loaded::Ok;
}

void Storage::clear() { boost::filesystem::remove_all(path_); }

}  // namespace utilkit
}  // namespace zu
