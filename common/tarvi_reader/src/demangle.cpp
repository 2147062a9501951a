/*
 * Turns a mangled type name into readable text through the C++ ABI demangler, mapping its failure
 * status codes to exceptions.
 */
#include "zu/tq/demangle.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>

namespace zu {
namespace helpers {
namespace demangle {
namespace impl {

std::string demangleTypeidName(const std::string& name) {
    int status = 0;
    // The demangler returns malloc'd text, released here with std::free; on failure it returns
    // null and the status alone picks the exception.
    std::unique_ptr<char, void (*)(void*)> text(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                std::free);
    switch (status) {
    case 0:
        return std::string(text.get());
    case -1:
        throw std::bad_alloc();
    case -2:
        throw std::invalid_argument("bad mangled name to abi::__cxa_demangle() :" + name);
    default:
        throw std::invalid_argument("bad argument to abi::__cxa_demangle()");
    }
}

}  // namespace impl
}  // namespace demangle
}  // namespace helpers
}  // namespace zu
