#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

#include <boost/optional.hpp>

namespace zu {
namespace testing {

// The time zone of one test, five hours east of UTC; the previous one is
// back afterwards.
class EastOfUtc {
public:
    EastOfUtc() {
        if (const char* tz = std::getenv("TZ")) previous_ = tz;
        ::setenv("TZ", "ZUT-5", 1);
        ::tzset();
    }
    ~EastOfUtc() {
        if (previous_)
            ::setenv("TZ", previous_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    EastOfUtc(const EastOfUtc&) = delete;
    EastOfUtc& operator=(const EastOfUtc&) = delete;

private:
    boost::optional<std::string> previous_;
};

}  // namespace testing
}  // namespace zu
