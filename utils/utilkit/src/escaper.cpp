/*
 * Holds a force-escape flag behind a recursive mutex; isNeedToEscape is true when the flag is set
 * or when isChildNeedToEscape says so, which here always gives false. The hook runs with the lock
 * held, so a recursive mutex lets it call the other locked members.
 */
#include "zu/utilkit/escaper.h"

namespace zu {
namespace utilkit {

Escaper::Escaper() = default;

Escaper::~Escaper() = default;

bool Escaper::isNeedToEscape() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return forceEscape_ || isChildNeedToEscape();
}

void Escaper::setForceEscapeEnabled(bool enabled) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    forceEscape_ = enabled;
}

void Escaper::enableForceEscape() { setForceEscapeEnabled(true); }

void Escaper::disableForceEscape() { setForceEscapeEnabled(false); }

bool Escaper::getForceEscapeEnabled() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return forceEscape_;
}

bool Escaper::isChildNeedToEscape() { return false; }

}  // namespace utilkit
}  // namespace zu
