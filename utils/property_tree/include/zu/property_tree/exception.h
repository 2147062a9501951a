#pragma once

#include <stdexcept>
#include <string>

#include "zu_property_tree_export.h"

namespace zu {
namespace property_tree {

// Every error of the node classes and of the JSON functions.
class ZU_PROPERTY_TREE_EXPORT Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message);
    ~Exception() override;
};

}  // namespace property_tree
}  // namespace zu
