/*
 * Array is a Node that is also a std::list of child pointers; Node::nodeEqual checks the type tag,
 * then isNodeEqual compares the two lists element by element.
 */
#include "zu/property_tree/property_tree_array.h"

#include <boost/make_shared.hpp>

namespace zu {
namespace property_tree {

Array::Array() : Node(NODE_ARRAY) {}

Array::~Array() = default;

boost::shared_ptr<Array> Array::create() { return boost::make_shared<Array>(); }

bool Array::isNodeEqual(const Node* other) const {
    const auto* a = dynamic_cast<const Array*>(other);
    return a != nullptr && arrayEqual(*a);
}

Array& Array::operator=(const Array& other) {
    if (&other != this) std::list<boost::shared_ptr<Node>>::operator=(other);
    return *this;
}

bool Array::arrayEqual(const Array& other) const {
    if (size() != other.size()) return false;
    auto r = other.begin();
    for (auto l = begin(); l != end(); ++l, ++r) {
        // The sizes already match, so r stays in range; a null child equals only a null one.
        if (!*l || !*r) {
            if (*l || *r) return false;
            continue;
        }
        if (!(*l)->nodeEqual(**r)) return false;
    }
    return true;
}

}  // namespace property_tree
}  // namespace zu
