#pragma once
// The processes of a given name, from /proc.

#include <string>
#include <vector>

#include "zu_thread_export.h"

namespace zu {

// A plain record: no virtual members, so its fields are all it holds.
class ZU_THREAD_EXPORT ProcDescr {
public:
    ProcDescr(const std::string& name, int pid, const std::string& commandLine);

    // SIGKILL to the pid; true without sending for a pid of 0 or below.
    bool kill() const;

    // The base name of the first command-line argument.
    std::string name;
    int pid;
    // The arguments separated (and followed) by blanks.
    std::string commandLine;
};

class ZU_THREAD_EXPORT Proc {
public:
    // Appends a record per process whose first argument's base name is
    // exactly name; out is not cleared first.
    static void getProcessCollectionByName(const std::string& name, std::vector<ProcDescr>& out);
    static void killAllByName(const std::string& name);
};

}  // namespace zu
