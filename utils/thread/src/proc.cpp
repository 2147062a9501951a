/*
 * Finds running processes by scanning /proc, matching the base name of each process's first
 * argument against the wanted name, and kills every match with SIGKILL.
 */
#include "zu/process/proc.h"

#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>

namespace zu {

ProcDescr::ProcDescr(const std::string& n, int p, const std::string& line) : name(n), pid(p), commandLine(line) {}

bool ProcDescr::kill() const {
    if (pid <= 0) return true;  // never a process group or every process
    return ::kill(pid, SIGKILL) == 0;
}

void Proc::getProcessCollectionByName(const std::string& name, std::vector<ProcDescr>& out) {
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    if (!proc) return;
    while (const dirent* entry = ::readdir(proc.get())) {
        // Entries whose names are not numbers, such as self, parse to 0 and are skipped.
        const long pid = std::strtol(entry->d_name, nullptr, 10);
        if (pid < 1) continue;
        std::ifstream cmdline(std::string("/proc/") + entry->d_name + "/cmdline", std::ios::binary);
        std::string line;
        std::getline(cmdline, line, '\n');
        if (line.empty()) continue;  // gone, unreadable, or a kernel thread
        // Arguments are separated by NUL bytes: for "/usr/bin/app\0-v\0" the first argument is
        // "/usr/bin/app" and its base is "app".
        const std::string first = line.substr(0, line.find('\0'));
        const std::size_t slash = first.rfind('/');
        const std::string base = slash == std::string::npos ? first : first.substr(slash + 1);
        if (base != name) continue;
        // The trailing separator also becomes a space.
        std::replace(line.begin(), line.end(), '\0', ' ');
        out.emplace_back(base, static_cast<int>(pid), line);
    }
}

void Proc::killAllByName(const std::string& name) {
    std::vector<ProcDescr> found;
    getProcessCollectionByName(name, found);
    for (const auto& p : found) p.kill();
}

}  // namespace zu
