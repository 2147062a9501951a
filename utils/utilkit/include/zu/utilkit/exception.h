#pragma once

#include <exception>
#include <sstream>
#include <string>

#include "zu_utilkit_export.h"

namespace zu {
namespace utilkit {
namespace exception {

// The base of the library's own errors.
class ZU_UTILKIT_EXPORT Exception : public std::exception {
public:
    explicit Exception(const std::string& message);
    Exception(const Exception& other);
    ~Exception() override;
    const char* what() const noexcept override;
    virtual std::string getErrMsg() const;

private:
    std::ostringstream stream_;
    std::string message_;
};

}  // namespace exception
}  // namespace utilkit
}  // namespace zu

// A failed file or stream operation; the message says which.
class ZU_UTILKIT_EXPORT IOException : public zu::utilkit::exception::Exception {
public:
    explicit IOException(const std::string& message);
    ~IOException() override;
};
