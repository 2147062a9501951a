#pragma once

#include <string>

namespace zu {
namespace helpers {
namespace demangle {
namespace impl {

// Readable text of a typeid(...).name(); throws std::invalid_argument for a
// name the ABI demangler refuses and std::bad_alloc when it runs out of memory.
std::string demangleTypeidName(const std::string& name);

}  // namespace impl
}  // namespace demangle
}  // namespace helpers
}  // namespace zu
