#pragma once
// Commands that change the machine, run through the system's one shell
// runner (zu::utilkit::System::exec).

#include <zu/tq/common_export.h>

#include <cstdint>

namespace zu {
namespace tq {

// Starts "( sync; sleep 10; /sbin/reboot ) & " in the background; true when
// the shell started it. A refused reboot is not noticed.
TARVI_READER_COMMON_EXPORT bool rebootSystemCommon();

// Runs "date -s @<time> > /dev/null 2>&1" with the Unix time in decimal;
// true when the command succeeded.
TARVI_READER_COMMON_EXPORT bool setCurrTime(std::uint64_t time);

}  // namespace tq
}  // namespace zu
