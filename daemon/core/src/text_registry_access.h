#pragma once

#include <string>

namespace zu {
namespace tq {

// Sets the default language of the process-wide registry and loads the
// locale file for it; returns the registry's load result (1 when read).
int loadTextRegistry(const std::string& language, const std::string& fileName);

}  // namespace tq
}  // namespace zu
