/*
 * Keeps one registry distributor for the whole process, created on first use, and routes both text
 * lookups and locale loading through that one instance.
 */
#include "text_registry_access.h"

#include <boost/make_shared.hpp>

#include <zu/i18n/registry_distributor.h>
#include <zu/tq/abstract_platform.h>

namespace zu {
namespace tq {

// A function-local static is built on the first call only; since C++11 that initialization runs
// once even if threads reach it together.
boost::shared_ptr<zu_locale::RegistryDistributor> registryDistributorInstance() {
    static const boost::shared_ptr<zu_locale::RegistryDistributor> instance =
        boost::make_shared<zu_locale::RegistryDistributor>();
    return instance;
}

const zu_locale::TextRegistry& textRegistry() { return registryDistributorInstance()->reg(); }

int loadTextRegistry(const std::string& language, const std::string& fileName) {
    const auto distributor = registryDistributorInstance();
    // The default language is set before the file is added, so it changes even when the load
    // fails.
    distributor->setDefaultLanguage(language);
    return distributor->addRegistry(language, fileName);
}

}  // namespace tq
}  // namespace zu
