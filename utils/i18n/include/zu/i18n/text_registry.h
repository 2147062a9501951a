// The texts of one language, by key.
#ifndef ZU_I18N_TEXT_REGISTRY_H
#define ZU_I18N_TEXT_REGISTRY_H

#include <boost/unordered_map.hpp>
#include <string>

#include "zu_i18n_export.h"

namespace zu_locale {

using TextMap = boost::unordered_map<std::string, std::string>;

class ZU_I18N_EXPORT TextRegistry {
public:
    explicit TextRegistry(const TextMap& texts);
    virtual ~TextRegistry();

    // The text of the key, or the key itself when this language lacks it.
    // Returned by value, so the result never refers to a caller's temporary.
    std::string msg(const std::string& key) const;

    // Direct access to the table; loading merges into it.
    TextMap& getRegistry();
    const TextMap& getRegistry() const;

private:
    const std::string* msgImpl(const std::string& key) const;

    TextMap texts_;
};

}  // namespace zu_locale

#endif
