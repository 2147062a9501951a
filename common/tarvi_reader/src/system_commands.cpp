#include "zu/tq/system_commands.h"

#include <zu/utilkit/system.h>

#include <string>

namespace zu {
namespace tq {

bool rebootSystemCommon() { return zu::utilkit::System::exec("( sync; sleep 10; /sbin/reboot ) & ") == 0; }

bool setCurrTime(std::uint64_t time) {
    // std::to_string gives plain digits whatever the locale, so nothing but
    // a number reaches the shell.
    return zu::utilkit::System::exec("date -s @" + std::to_string(time) + " > /dev/null 2>&1") == 0;
}

}  // namespace tq
}  // namespace zu
