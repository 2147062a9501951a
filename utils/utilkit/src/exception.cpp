/*
 * Keeps the message twice: message_ backs what(), and stream_ backs getErrMsg. The copy
 * constructor rebuilds stream_ from the other object's text, since a string stream cannot be
 * copied.
 */
#include "zu/utilkit/exception.h"

namespace zu {
namespace utilkit {
namespace exception {

Exception::Exception(const std::string& message) : message_(message) { stream_ << message; }

Exception::Exception(const Exception& other) : std::exception(other), message_(other.message_) {
    stream_ << other.stream_.str();
}

Exception::~Exception() = default;

const char* Exception::what() const noexcept { return message_.c_str(); }

std::string Exception::getErrMsg() const { return stream_.str(); }

}  // namespace exception
}  // namespace utilkit
}  // namespace zu

IOException::IOException(const std::string& message) : Exception(message) {}

IOException::~IOException() = default;
