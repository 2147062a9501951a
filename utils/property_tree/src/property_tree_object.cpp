/*
 * Object keeps its named children as shared pointers in children_, one per name. Writes go through
 * insertChildNode, which replaces any child already under that name. Reads go through
 * getChildNode; the typed getters then check the kind, and the as* readers also require the child
 * to be present and convert it through Value. Equality looks each of this object's names up in the
 * other object.
 */
#include "zu/property_tree/property_tree_object.h"

#include <boost/make_shared.hpp>

#include "zu/property_tree/exception.h"
#include "zu/property_tree/property_tree_array.h"
#include "zu/property_tree/property_tree_value.h"

namespace zu {
namespace property_tree {

namespace {

Exception wrongKind(const std::string& name) {
    return Exception("Для узла \"" + name + "\" задан неправильный тип");
}

// An absent child gives an empty pointer rather than an error. A present child of another kind
// throws wrongKind, as when getChildArrayNode finds a Value under the name; a failed cast despite
// a matching tag gets its own error.
template <typename T>
boost::shared_ptr<T> typedChild(const boost::shared_ptr<Node>& child, NodeType kind, const std::string& name) {
    if (!child) return boost::shared_ptr<T>();
    if (child->nodeType() != kind) throw wrongKind(name);
    boost::shared_ptr<T> typed = boost::dynamic_pointer_cast<T>(child);
    if (!typed) throw Exception("Не удалось сконвертировать тип для узла: " + name);
    return typed;
}

}  // namespace

Object::Object() : Node(NODE_OBJECT) {}

Object::~Object() = default;

boost::shared_ptr<Object> Object::create() { return boost::make_shared<Object>(); }

bool Object::isNodeEqual(const Node* other) const {
    const auto* o = dynamic_cast<const Object*>(other);
    return o != nullptr && objectEqual(*o);
}

void Object::clear() { children_.clear(); }

void Object::removeChildNode(const std::string& name) { children_.erase(name); }

// A name held with an empty pointer and a missing name both come back empty, so callers cannot
// tell them apart.
boost::shared_ptr<Node> Object::getChildNode(const std::string& name) const {
    const auto it = children_.find(name);
    return it == children_.end() ? boost::shared_ptr<Node>() : it->second;
}

boost::shared_ptr<Object> Object::getChildObjectNode(const std::string& name) const {
    return typedChild<Object>(getChildNode(name), NODE_OBJECT, name);
}

boost::shared_ptr<Array> Object::getChildArrayNode(const std::string& name) const {
    return typedChild<Array>(getChildNode(name), NODE_ARRAY, name);
}

boost::shared_ptr<Value> Object::getChildValueNode(const std::string& name) const {
    return typedChild<Value>(getChildNode(name), NODE_VALUE, name);
}

// Unlike getChildValueNode, a missing or empty child is an error here, so each as* reader and
// isNull throws for an absent name instead of defaulting; conversion errors come from Value.
boost::shared_ptr<Value> Object::childValue(const std::string& name) const {
    boost::shared_ptr<Value> v = getChildValueNode(name);
    if (!v) throw Exception("Узел \"" + name + "\" отсутствует");
    return v;
}

std::string Object::asString(const std::string& name) const { return childValue(name)->asString(); }
int Object::asInt(const std::string& name) const { return childValue(name)->asInt(); }
long long Object::asInt64(const std::string& name) const { return childValue(name)->asInt64(); }
unsigned Object::asUint(const std::string& name) const { return childValue(name)->asUint(); }
unsigned long long Object::asUint64(const std::string& name) const { return childValue(name)->asUint64(); }
double Object::asDouble(const std::string& name) const { return childValue(name)->asDouble(); }
bool Object::asBool(const std::string& name) const { return childValue(name)->asBool(); }
bool Object::isNull(const std::string& name) const { return childValue(name)->isNullValue(); }

void Object::insertChildNode(const std::string& name, boost::shared_ptr<Node> node) {
    // The replaced child is released when `node` (now holding it) goes.
    children_[name].swap(node);
}

// Each setter makes a new Value, so a child of any kind under the name, an Object included, is
// replaced rather than changed in place.
void Object::setString(const std::string& name, const std::string& v) {
    insertChildNode(name, boost::make_shared<Value>(v));
}
void Object::setInt(const std::string& name, int v) { insertChildNode(name, boost::make_shared<Value>(v)); }
void Object::setInt64(const std::string& name, long long v) { insertChildNode(name, boost::make_shared<Value>(v)); }
void Object::setUint(const std::string& name, unsigned v) { insertChildNode(name, boost::make_shared<Value>(v)); }
void Object::setUint64(const std::string& name, unsigned long long v) {
    insertChildNode(name, boost::make_shared<Value>(v));
}
void Object::setDouble(const std::string& name, double v) { insertChildNode(name, boost::make_shared<Value>(v)); }
void Object::setBool(const std::string& name, bool v) { insertChildNode(name, boost::make_shared<Value>(v)); }
void Object::setNull(const std::string& name) { insertChildNode(name, boost::make_shared<Value>(VALUE_NULL)); }

// The child pointers are copied, not the nodes, so afterwards both objects share each child and a
// Value changed through one shows in the other. Self-assignment returns early because clearing
// first would leave nothing to copy.
void Object::assign(const Object& other) {
    if (&other == this) return;
    children_.clear();
    children_.insert(other.children_.begin(), other.children_.end());
}

// A child here that is empty matches a name the other object lacks as well as an empty one, since
// getChildNode answers both with an empty pointer; a present child must match by Node::nodeEqual.
bool Object::objectEqual(const Object& other) const {
    for (const auto& entry : children_) {
        const boost::shared_ptr<Node> right = other.getChildNode(entry.first);
        if (entry.second) {
            if (!right || !entry.second->nodeEqual(*right)) return false;
        } else if (right) {
            return false;
        }
    }
    return true;
}

Tree::Tree() = default;

Tree::~Tree() = default;

std::size_t Object::size() const { return children_.size(); }
bool Object::empty() const { return children_.empty(); }
Object::const_iterator Object::begin() const { return children_.begin(); }
Object::const_iterator Object::end() const { return children_.end(); }

}  // namespace property_tree
}  // namespace zu
