// The debug lines the shared steps write in the wording a kernel hands
// them: a null label writes nothing.
#pragma once

#include "kernel_common/database.h"
#include "kernel_core/logging.h"

namespace kernel_common {
namespace step_lines {

// A label shown with numbers is a format taking them.
template <typename... Args>
void line(const char* label, Args... args) {
    if (label != nullptr) LX2_DEBUG(label, args...);
}

inline void dump(const char* label, const Bytes& bytes) {
    if (label != nullptr) LX2_DEBUG_HEX(label, bytes.data(), unsigned(bytes.size()));
}

}  // namespace step_lines
}  // namespace kernel_common
