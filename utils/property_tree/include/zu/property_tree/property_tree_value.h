#pragma once

#include <cstdint>
#include <string>

#include "zu/property_tree/property_tree_node.h"

namespace zu {
namespace property_tree {

enum ValueType : std::uint32_t {
    VALUE_STRING = 0,
    VALUE_INT = 1,
    VALUE_INT64 = 2,
    VALUE_UINT = 3,
    VALUE_UINT64 = 4,
    VALUE_DOUBLE = 5,
    VALUE_BOOL = 6,
    VALUE_NULL = 7,
};

// One typed scalar. The as... conversions return the value in the asked
// type or throw Exception; a number that does not fit the asked type (or a
// NaN asked as an integer) is a conversion error.
class ZU_PROPERTY_TREE_EXPORT Value : public Node {
public:
    explicit Value(ValueType type);
    explicit Value(const std::string& text);
    explicit Value(const char* text);
    Value(const char* text, unsigned length);
    explicit Value(int v);
    explicit Value(long long v);
    explicit Value(unsigned v);
    explicit Value(unsigned long long v);
    explicit Value(double v);
    explicit Value(bool v);
    ~Value() override;

    bool isNodeEqual(const Node* other) const override;

    ValueType valueType() const;
    bool isStringValue() const;
    bool isIntValue() const;
    bool isInt64Value() const;
    bool isUintValue() const;
    bool isUint64Value() const;
    bool isDoubleValue() const;
    bool isBoolValue() const;
    bool isNullValue() const;
    static bool isNumberType(ValueType type);
    bool isNumberValue() const;
    static std::string valueTypeName(ValueType type);
    std::string valueTypeName() const;

    void setString(const std::string& v);
    void setInt(int v);
    void setInt64(long long v);
    void setUint(unsigned v);
    void setUint64(unsigned long long v);
    void setDouble(double v);
    void setBool(bool v);
    void setNull();

    std::string asString() const;
    int asInt() const;
    long long asInt64() const;
    unsigned asUint() const;
    unsigned long long asUint64() const;
    double asDouble() const;
    bool asBool() const;

    // Numbers of two different number types compare by value.
    bool valueEqual(const Value& other) const;

private:
    // Not a name of the library's interface.
    template <typename T>
    ZU_PROPERTY_TREE_NO_EXPORT T asInteger(ValueType asked) const;

    ValueType type_;
    bool bool_ = false;
    // {} sets only the first member: a full-width one zeroes the whole store.
    union {
        std::uint64_t u64;
        std::int64_t i64;
        std::int32_t i32;
        std::uint32_t u32;
        double d;
    } number_{};
    std::string text_;
};

}  // namespace property_tree
}  // namespace zu
