/*
 * Holds one language's texts, copied in at construction; msg copies out the text it finds or the
 * key itself, so a miss never fails.
 */
#include "zu/i18n/text_registry.h"

namespace zu_locale {

TextRegistry::TextRegistry(const TextMap& texts) : texts_(texts) {}

TextRegistry::~TextRegistry() = default;

// Null marks a key the table lacks.
const std::string* TextRegistry::msgImpl(const std::string& key) const {
    const auto it = texts_.find(key);
    return it == texts_.end() ? nullptr : &it->second;
}

std::string TextRegistry::msg(const std::string& key) const {
    const std::string* text = msgImpl(key);
    return text ? *text : key;
}

TextMap& TextRegistry::getRegistry() { return texts_; }
const TextMap& TextRegistry::getRegistry() const { return texts_; }

}  // namespace zu_locale
