// Text registries by language, loaded from locale/<language>/<file> beside
// the program, and the default language that reg() answers for.
#ifndef ZU_I18N_REGISTRY_DISTRIBUTOR_H
#define ZU_I18N_REGISTRY_DISTRIBUTOR_H

#include <boost/optional.hpp>
#include <boost/unordered_map.hpp>
#include <string>

#include "zu/i18n/registry_file.h"
#include "zu/i18n/text_registry.h"
#include "zu_i18n_export.h"

namespace zu_locale {

// Loading must be finished before other threads read texts; reads alone are
// safe with one another.
class ZU_I18N_EXPORT RegistryDistributor {
public:
    static const std::string LOCALE_DIR;        // "locale"
    static const std::string DEFAULT_LANGUAGE;  // "ru"

    RegistryDistributor();
    virtual ~RegistryDistributor();

    void setDefaultLanguage(const std::string& language);

    // Reads <program dir>/locale/<language>/<fileName>. An empty language
    // means DEFAULT_LANGUAGE, which then becomes the default language. Only a
    // result of LOAD_OK changes the registries: its texts are merged into the
    // language's registry (new keys added, known keys replaced). Throws
    // boost::system::system_error when the program's location is unknown.
    int addRegistry(const std::string& language, const std::string& fileName);

    // Throw boost::bad_optional_access when the language has no registry.
    const TextRegistry& reg(const std::string& language) const;
    const TextRegistry& reg() const;

    boost::optional<const TextRegistry&> registryImpl(const std::string& language) const;
    boost::optional<const TextRegistry&> registryImpl() const;

private:
    boost::unordered_map<std::string, TextRegistry> registries_;
    std::string defaultLanguage_;
};

}  // namespace zu_locale

#endif
