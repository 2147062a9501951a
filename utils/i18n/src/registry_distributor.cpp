/*
 * Keeps one TextRegistry per language, built by addRegistry from locale files beside the program.
 * Lookups go by a named language or by the default one, through registryImpl. reg turns the empty
 * optional that registryImpl returns into boost::bad_optional_access.
 */
#include "zu/i18n/registry_distributor.h"

#include <boost/dll/runtime_symbol_info.hpp>

namespace zu_locale {

const std::string RegistryDistributor::LOCALE_DIR = "locale";
const std::string RegistryDistributor::DEFAULT_LANGUAGE = "ru";

RegistryDistributor::RegistryDistributor() = default;

RegistryDistributor::~RegistryDistributor() = default;

void RegistryDistributor::setDefaultLanguage(const std::string& language) { defaultLanguage_ = language; }

int RegistryDistributor::addRegistry(const std::string& language, const std::string& fileName) {
    std::string lang = language;
    if (lang.empty()) {
        lang = DEFAULT_LANGUAGE;
        // The default is set before the file is read, so it changes even when this load then
        // fails.
        setDefaultLanguage(DEFAULT_LANGUAGE);
    }
    const auto programDir = boost::dll::program_location().parent_path();
    const std::string path = (programDir / LOCALE_DIR / lang / fileName).string();

    TextMap texts;
    // RegistryFile holds a reference to path, which lives until the end of this function.
    const int result = RegistryFile(path).process(texts);
    if (result != LOAD_OK) return result;  // a failed file contributes nothing

    const auto it = registries_.find(lang);
    if (it == registries_.end()) {
        registries_.emplace(lang, TextRegistry(texts));
    } else {
        // A key from a later file replaces the earlier text; keys that file lacks keep the text
        // they had.
        for (const auto& entry : texts) it->second.getRegistry()[entry.first] = entry.second;
    }
    return result;
}

boost::optional<const TextRegistry&> RegistryDistributor::registryImpl(const std::string& language) const {
    const auto it = registries_.find(language);
    if (it == registries_.end()) return boost::none;
    return boost::optional<const TextRegistry&>(it->second);
}

boost::optional<const TextRegistry&> RegistryDistributor::registryImpl() const {
    // With no default language set, this answers none rather than looking up an empty name.
    if (defaultLanguage_.empty()) return boost::none;
    return registryImpl(defaultLanguage_);
}

const TextRegistry& RegistryDistributor::reg(const std::string& language) const {
    return registryImpl(language).value();
}

const TextRegistry& RegistryDistributor::reg() const { return registryImpl().value(); }

}  // namespace zu_locale
