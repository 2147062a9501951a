/*
 * Defines the library's Exception and the Node base, whose type tag is set by the subclass
 * constructor. Equality works in two steps: nodeEqual compares the tags, and only when they match
 * calls the subclass's isNodeEqual, so == and != both go through that check.
 */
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
    // Reached only for a tag outside the three kinds handled above.
    throw Exception("Неизвестный тип узла");
}

bool Node::nodeEqual(const Node& other) const { return type_ == other.type_ && isNodeEqual(&other); }

NodeType Node::nodeType() const { return type_; }
bool Node::isObjectNode() const { return type_ == NODE_OBJECT; }
bool Node::isArrayNode() const { return type_ == NODE_ARRAY; }
bool Node::isValueNode() const { return type_ == NODE_VALUE; }
bool Node::operator==(const Node& other) const { return nodeEqual(other); }
bool Node::operator!=(const Node& other) const { return !nodeEqual(other); }
Node::Node(NodeType type) : type_(type) {}

}  // namespace property_tree
}  // namespace zu
