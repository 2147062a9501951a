#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zu_utilkit_export.h"

namespace zu {
namespace utilkit {
namespace io {

// Keeps a byte vector in one file, followed by its CRC-32 (as zlib computes
// it) in host byte order, and gives it back only when the check value
// matches. A save replaces the file whole (a temporary file, synced, then
// renamed over it), so a power cut leaves the old content or the new one,
// wherever that keeps what the file is: a FIFO, a device, a file with other
// hard links, one in a folder this process may not write or one whose
// owner, group or mode a new file could not keep is written in place. The
// file keeps its mode and owner; a path that is a link stays a link and its
// target gets the content.
class ZU_UTILKIT_EXPORT Storage {
public:
    explicit Storage(const std::string& path);
    virtual ~Storage();

    // IOException on failure; data that a load would refuse to hold (more
    // than 64 MiB with its check value) is not saved, as a data write error,
    // and the file keeps its old content.
    void save(const std::vector<std::uint8_t>& data);
    // False when the file is missing, cannot be read, is no regular file
    // (a FIFO or a device is refused where its name is looked up, neither
    // opened nor waited on), holds more than 64 MiB, or is damaged. A file
    // too short or with the wrong check value (data then keeps the bytes
    // read) is removed, but only where the path itself names it (behind a
    // link it stays, and the next save writes through the link) and this
    // process may write it.
    bool load(std::vector<std::uint8_t>& data);
    // Removes the path itself, a folder with all it holds; a failure is
    // ignored. Where the path is a link, the link goes and what it names
    // stays.
    void clear();

private:
    std::string path_;
};

}  // namespace io

// The same with the check value not inverted at the end (CRC-32/JAMCRC), and
// std::runtime_error for failures (the same bound on a save included);
// clear() lets the file system's error out.
class ZU_UTILKIT_EXPORT Storage {
public:
    explicit Storage(const std::string& path);
    virtual ~Storage();

    void save(const std::vector<std::uint8_t>& data);
    bool load(std::vector<std::uint8_t>& data);
    void clear();

private:
    std::string path_;
};

}  // namespace utilkit
}  // namespace zu
