#pragma once

#include <map>
#include <mutex>
#include <string>

#include <boost/noncopyable.hpp>

#include "zu/utilkit/exception.h"
#include "zu_utilkit_export.h"

namespace zu {
namespace thread {
class Breaker;  // passed through untouched
}

class ZU_UTILKIT_EXPORT NoInternetConnection : public utilkit::exception::Exception {
public:
    NoInternetConnection();
    ~NoInternetConnection() override;
};

// Counts who holds an internet connection, by name; subclasses make and
// drop the connection itself.
class ZU_UTILKIT_EXPORT InternetProvider : private boost::noncopyable {
public:
    InternetProvider();
    virtual ~InternetProvider();

    bool getAquiredConnectionInfo(const std::string& name) const;
    void setAquiredConnectionInfo(const std::string& name, bool held);
    // Nothing when `name` already holds the connection; otherwise connects
    // and marks it, or throws NoInternetConnection.
    void aquireConnectionToInternet(const std::string& name, const thread::Breaker& breaker);
    void disconnectFromInternet(const std::string& name, const thread::Breaker& breaker);

protected:
    virtual bool connectToInternet(const thread::Breaker& breaker) = 0;
    virtual void disconnectInternet(const thread::Breaker& breaker) = 0;

private:
    mutable std::recursive_mutex mutex_;
    std::map<std::string, bool> holders_;
};

}  // namespace zu
