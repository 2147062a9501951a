#include "zu/property_tree/property_tree_node.h"

#include "zu/property_tree/exception.h"

namespace zu {
namespace property_tree {

Exception::Exception(const std::string& message) : std::runtime_error(message) {}

Exception::~Exception() = default;

Node::~Node() = default;

std::string Node::nodeTypeName() const {
    switch (type_) {
        case NODE_OBJECT: return "OBJECT";
        case NODE_ARRAY: return "ARRAY";
        case NODE_VALUE: return "VALUE";
    }
    throw Exception("Неизвестный тип узла");
}

bool Node::nodeEqual(const Node& other) const { return type_ == other.type_ && isNodeEqual(&other); }

}  // namespace property_tree
}  // namespace zu
