/*
 * Records for each caller name whether that name holds an internet connection, in a map guarded by
 * a recursive mutex. aquireConnectionToInternet connects only when the name holds none yet and
 * throws NoInternetConnection on failure. disconnectFromInternet always calls disconnectInternet
 * and then clears the flag.
 */
#include "zu/utilkit/internet_provider.h"

namespace zu {

NoInternetConnection::NoInternetConnection() : Exception("failed to connect to internet") {}

NoInternetConnection::~NoInternetConnection() = default;

InternetProvider::InternetProvider() = default;

InternetProvider::~InternetProvider() = default;

bool InternetProvider::getAquiredConnectionInfo(const std::string& name) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const auto it = holders_.find(name);
    // A name never set counts as not held, and the lookup adds no entry for it.
    return it != holders_.end() && it->second;
}

void InternetProvider::setAquiredConnectionInfo(const std::string& name, bool held) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    holders_[name] = held;
}

void InternetProvider::aquireConnectionToInternet(const std::string& name, const thread::Breaker& breaker) {
    // The lock covers only the map, so two callers can both reach the connect.
    if (getAquiredConnectionInfo(name)) return;
    if (!connectToInternet(breaker)) throw NoInternetConnection();
    setAquiredConnectionInfo(name, true);
}

void InternetProvider::disconnectFromInternet(const std::string& name, const thread::Breaker& breaker) {
    disconnectInternet(breaker);
    setAquiredConnectionInfo(name, false);
}

}  // namespace zu
