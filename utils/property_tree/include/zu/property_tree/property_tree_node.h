#pragma once

#include <cstdint>
#include <string>

#include <boost/noncopyable.hpp>

#include "zu_property_tree_export.h"

namespace zu {
namespace property_tree {

enum NodeType : std::uint32_t {
    NODE_OBJECT = 0,
    NODE_ARRAY = 1,
    NODE_VALUE = 2,
};

// A node of a JSON tree. Nodes are shared through boost::shared_ptr, never
// copied; a node must never be placed below itself.
class ZU_PROPERTY_TREE_EXPORT Node : private boost::noncopyable {
public:
    virtual ~Node();
    // `other` must not be null.
    virtual bool isNodeEqual(const Node* other) const = 0;

    NodeType nodeType() const;
    bool isObjectNode() const;
    bool isArrayNode() const;
    bool isValueNode() const;
    // "OBJECT", "ARRAY" or "VALUE".
    std::string nodeTypeName() const;
    bool nodeEqual(const Node& other) const;
    bool operator==(const Node& other) const;
    bool operator!=(const Node& other) const;

protected:
    explicit Node(NodeType type);

private:
    NodeType type_;
};

}  // namespace property_tree
}  // namespace zu
