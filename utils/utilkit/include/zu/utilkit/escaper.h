#pragma once

#include <mutex>

#include "zu_utilkit_export.h"

namespace zu {
namespace utilkit {

// Tells long work to stop: a forced flag, or whatever a subclass decides.
class ZU_UTILKIT_EXPORT Escaper {
public:
    Escaper();
    virtual ~Escaper();

    // The forced flag, else isChildNeedToEscape() (called under the lock).
    bool isNeedToEscape();
    void setForceEscapeEnabled(bool enabled);
    void enableForceEscape();
    void disableForceEscape();
    bool getForceEscapeEnabled() const;

protected:
    virtual bool isChildNeedToEscape();

private:
    mutable std::recursive_mutex mutex_;
    bool forceEscape_ = false;
};

}  // namespace utilkit
}  // namespace zu
