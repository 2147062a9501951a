#pragma once

#include <string>

#include "zu_utilkit_export.h"

namespace zu {
namespace utilkit {
namespace io {

// A path with file-system operations. Each operation has a static form on
// a given path and a member form on the stored one. Failures read as false
// or 0; only createTempFile throws.
class ZU_UTILKIT_EXPORT File {
public:
    explicit File(const std::string& path);
    virtual ~File();

    // True when the path exists as anything (file, directory, link).
    static bool exists(const std::string& path);
    bool exists() const;
    // Removes an existing path, a directory with all it holds; false when it
    // is missing or cannot be removed.
    static bool remove(const std::string& path);
    bool remove() const;
    static bool rename(const std::string& from, const std::string& to);
    // On success the object names the new path.
    bool rename(const std::string& to);
    // Creates an empty file; false when the path exists or cannot be made.
    static bool create(const std::string& path);
    bool create() const;
    // Size in bytes; 0 on any error.
    static unsigned size(const std::string& path);
    unsigned size() const;
    // The size as 8 upper-case hex digits: cheap, and not a content check.
    static std::string hash(const std::string& path);
    std::string hash() const;

    // Path texts, split at the last slash or backslash and the last dot:
    // "/data/app.tar.gz" has the parent "/data/", the full name
    // "app.tar.gz", the name "app.tar" and the extension "gz".
    static std::string getAbsolutePath(const std::string& path);  // the path as given
    std::string getAbsolutePath() const;
    static std::string getParentDirectoryPath(const std::string& path);
    std::string getParentDirectoryPath() const;
    static std::string getFullFileName(const std::string& path);
    std::string getFullFileName() const;
    static std::string getFileName(const std::string& path);
    std::string getFileName() const;
    static std::string getFileExtension(const std::string& path);
    std::string getFileExtension() const;

    // Creates the empty file path + "." + suffix beside this one. Throws
    // IOException when it already exists, when it cannot be made, or when
    // the suffix holds a NUL (the file made would not be the one named). A
    // slash in the suffix is taken as written: it names a file in a folder
    // beside this one.
    File createTempFile(const std::string& suffix) const;

private:
    std::string path_;
};

}  // namespace io
}  // namespace utilkit
}  // namespace zu
