#pragma once

#include <string>

#include <boost/noncopyable.hpp>

#include "zu_utilkit_export.h"

namespace zu {
namespace utilkit {
namespace io {

// Protects one file against an interrupted rewrite (not the logging journal
// of zu/journal). Call backup() before rewriting the file and remove() once
// the rewrite has succeeded; at start-up check() puts the old content back
// when a rewrite was cut short.
//
// The journal file holds the protected file's path as a stream string
// followed by its whole content. It only ever appears by a rename of the
// complete temporary file, so a cut during backup() leaves at most the
// temporary file.
class ZU_UTILKIT_EXPORT FileJournal : private boost::noncopyable {
public:
    FileJournal(const std::string& protectedPath, const std::string& journalPath, const std::string& temporaryPath);
    virtual ~FileJournal();

    bool exists() const;
    bool existsTemp() const;
    // IOException when the protected file cannot be read or the journal
    // cannot be written ("Can't rename file journal").
    void backup();
    // Writes the journal's content back over the protected file and removes
    // the journal. A journal that names another file is refused: restoring
    // writes only the file this object protects.
    void restore();
    void check();
    void remove();
    void removeTemp();
    // Removes an existing path (recursively): true; IOException when it is
    // missing or cannot be removed.
    bool removeFile(const std::string& path);
    // Removes a temporary file left by an interrupted backup(), if there is one.
    void checkTemp();

private:
    std::string protected_;
    std::string journal_;
    std::string temporary_;
};

}  // namespace io
}  // namespace utilkit
}  // namespace zu
