#include "zu/utilkit/io/storage.h"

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

// Where a failed save stopped, for the caller's own message.
enum class SaveStep { Done, Open, Data, CheckValue, Commit };

SaveStep saveWithCheck(const std::string& path, const std::vector<std::uint8_t>& data, Check kind) {
    // A file a load would refuse to hold is not saved: the save would
    // succeed, and every load after it fail.
    if (data.size() > FileToLoad::kMostHeld - sizeof(std::uint32_t)) return SaveStep::Data;
    // All of it is worked out before the file is touched.
    const std::uint32_t check = checkValue(kind, data);
    DurableFile file(path);
    if (!file.isOpen()) return SaveStep::Open;
    if (!file.reserve(data.size() + sizeof check)) return SaveStep::Data;
    if (!data.empty() && !file.write(data.data(), data.size())) return SaveStep::Data;
    if (!file.write(&check, sizeof check)) return SaveStep::CheckValue;
    return file.commit() ? SaveStep::Done : SaveStep::Commit;
}

// Only a regular file that was read in full and fails its check counts as
// damaged: a read error, a lock another process keeps or a file too large
// to hold says nothing about the content, so it is kept. A FIFO or a device
// holds no stored data and is neither read nor removed. A damaged file goes
// while the load still holds its lock, so no save can put new content under
// the name meanwhile, and only where the path itself names it: behind a
// link it stays (a load may not remove what a link others can make names),
// and the next save writes through the link.
bool loadWithCheck(const std::string& path, std::vector<std::uint8_t>& data, Check kind) {
    FileToLoad file(path);
    std::vector<std::uint8_t> bytes;
    if (!file.readRest(bytes)) return false;
    if (bytes.size() < 4) {
        file.removeIfStillNamed(path);
        return false;
    }
    std::uint32_t stored = 0;
    std::memcpy(&stored, bytes.data() + bytes.size() - 4, sizeof stored);
    bytes.resize(bytes.size() - 4);
    data.swap(bytes);
    if (checkValue(kind, data) == stored) return true;
    file.removeIfStillNamed(path);
    return false;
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

bool Storage::load(std::vector<std::uint8_t>& data) { return loadWithCheck(path_, data, Check::IsoHdlc); }

// The path itself: a link goes, never what it names.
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

bool Storage::load(std::vector<std::uint8_t>& data) { return loadWithCheck(path_, data, Check::Jamcrc); }

// The path itself: a link goes, never what it names.
void Storage::clear() { boost::filesystem::remove_all(path_); }

}  // namespace utilkit
}  // namespace zu
