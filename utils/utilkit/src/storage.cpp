#include "zu/utilkit/io/storage.h"

#include <sys/stat.h>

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
// neither opened, read nor removed.
Loaded loadWithCheck(const std::string& path, std::vector<std::uint8_t>& data, Check kind) {
    FileToLoad file(path);
    if (!file.isOpen()) return Loaded::Unreadable;
    if (file.size() < 4) return Loaded::Damaged;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(file.size() - 4));
    std::uint32_t stored = 0;
    if ((!bytes.empty() && !file.read(bytes.data(), bytes.size())) || !file.read(&stored, sizeof stored))
        return Loaded::Unreadable;
    data.swap(bytes);
    return checkValue(kind, data) == stored ? Loaded::Ok : Loaded::Damaged;
}

// What clear() removes: the path itself, or, where the path is a link, the
// regular file the link finally names, so the link stays a link and the
// next save writes through it. Through a link nothing else is removed (a
// link to a device is not the device's owner); a loop of links is removed
// as the path it is.
enum class Removal { Path, Target, Nothing };
Removal whatToClear(const std::string& path, std::string& target) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return Removal::Path;
    bool exists = false;
    if (!followLinks(path, target, st, exists)) return Removal::Path;
    return exists && S_ISREG(st.st_mode) ? Removal::Target : Removal::Nothing;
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
    std::string target;
    boost::system::error_code ignored;
    switch (whatToClear(path_, target)) {
    case Removal::Path: boost::filesystem::remove_all(path_, ignored); return;
    case Removal::Target: boost::filesystem::remove(target, ignored); return;
    case Removal::Nothing: return;
    }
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

void Storage::clear() {
    std::string target;
    switch (whatToClear(path_, target)) {
    case Removal::Path: boost::filesystem::remove_all(path_); return;
    case Removal::Target: boost::filesystem::remove(target); return;
    case Removal::Nothing: return;
    }
}

}  // namespace utilkit
}  // namespace zu
