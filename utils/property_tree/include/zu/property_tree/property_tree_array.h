#pragma once

#include <list>

#include <boost/shared_ptr.hpp>

#include "zu/property_tree/property_tree_node.h"

namespace zu {
namespace property_tree {

// Children in order; null elements and repeats are allowed.
class ZU_PROPERTY_TREE_EXPORT Array : public Node, public std::list<boost::shared_ptr<Node>> {
public:
    Array();
    ~Array() override;
    static boost::shared_ptr<Array> create();

    bool isNodeEqual(const Node* other) const override;
    // Shares the other array's elements.
    Array& operator=(const Array& other);
    bool arrayEqual(const Array& other) const;
};

}  // namespace property_tree
}  // namespace zu
