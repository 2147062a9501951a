#pragma once

#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/unordered_map.hpp>

#include "zu/property_tree/property_tree_node.h"

namespace zu {
namespace property_tree {

class Array;
class Value;

// Named children. Iteration follows the map's hash order, neither the
// order of insertion nor of names. A null child counts in size() but reads
// as missing.
class ZU_PROPERTY_TREE_EXPORT Object : public Node {
public:
    using Children = boost::unordered_map<std::string, boost::shared_ptr<Node>>;
    using const_iterator = Children::const_iterator;

    Object();
    ~Object() override;
    static boost::shared_ptr<Object> create();

    bool isNodeEqual(const Node* other) const override;

    std::size_t size() const;
    bool empty() const;
    const_iterator begin() const;
    const_iterator end() const;
    void clear();
    void removeChildNode(const std::string& name);

    boost::shared_ptr<Node> getChildNode(const std::string& name) const;
    // Null when missing; a child of another kind throws.
    boost::shared_ptr<Object> getChildObjectNode(const std::string& name) const;
    boost::shared_ptr<Array> getChildArrayNode(const std::string& name) const;
    boost::shared_ptr<Value> getChildValueNode(const std::string& name) const;
    // Never null: a missing child throws.
    boost::shared_ptr<Value> childValue(const std::string& name) const;

    std::string asString(const std::string& name) const;
    int asInt(const std::string& name) const;
    long long asInt64(const std::string& name) const;
    unsigned asUint(const std::string& name) const;
    unsigned long long asUint64(const std::string& name) const;
    double asDouble(const std::string& name) const;
    bool asBool(const std::string& name) const;
    bool isNull(const std::string& name) const;

    // Replaces the child of that name, if any.
    void insertChildNode(const std::string& name, boost::shared_ptr<Node> node);
    void setString(const std::string& name, const std::string& v);
    void setInt(const std::string& name, int v);
    void setInt64(const std::string& name, long long v);
    void setUint(const std::string& name, unsigned v);
    void setUint64(const std::string& name, unsigned long long v);
    void setDouble(const std::string& name, double v);
    void setBool(const std::string& name, bool v);
    void setNull(const std::string& name);

    // Shares the other object's children (pointers are copied, not nodes).
    void assign(const Object& other);
    // Every child of this object has an equal child in `other`; the member
    // counts are not compared, so an empty object equals any object.
    bool objectEqual(const Object& other) const;

private:
    Children children_;
};

// The root of a document.
class ZU_PROPERTY_TREE_EXPORT Tree : public Object {
public:
    Tree();
    ~Tree() override;
};

}  // namespace property_tree
}  // namespace zu
