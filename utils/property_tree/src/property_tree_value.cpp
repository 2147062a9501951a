/*
 * Value is the leaf Node: a type tag says which of a numeric union, a bool or a text member holds
 * the data, and constructors and setters set the tag together with that member. The as* readers
 * convert from the stored type to the asked one; the integer readers check range and throw a
 * conversion Exception rather than wrap. Equality compares numbers by value across all five number
 * types, and everything else by tag and content.
 */
#include "zu/property_tree/property_tree_value.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include <boost/lexical_cast.hpp>

#include "zu/property_tree/exception.h"

namespace zu {
namespace property_tree {

namespace {

// The message names the stored type first and the asked type second.
Exception conversionError(ValueType from, ValueType to) {
    // valueTypeName throws "Неизвестный тип значения" for a bad code.
    return Exception("Не удалось преобразовать значение из типа " + Value::valueTypeName(from) + "тип " +
                     Value::valueTypeName(to));
}

// True when v lies within T's range. A negative v passes only into a signed T at or above its
// minimum; any other v is compared as unsigned long long against T's maximum. E.g. int -1 into
// unsigned fails, and unsigned 3000000000 into int fails because it exceeds 2147483647.
template <typename T, typename S>
bool fitsInteger(S v) {
    if (std::is_signed<S>::value && v < 0) {
        if (!std::is_signed<T>::value) return false;
        return static_cast<long long>(v) >= static_cast<long long>(std::numeric_limits<T>::min());
    }
    return static_cast<unsigned long long>(v) <= static_cast<unsigned long long>(std::numeric_limits<T>::max());
}

// True when d, truncated toward zero, lies in T's range. NaN never fits and an infinity fails the
// bounds; for int, 2147483647.9 truncates to 2147483647 and fits, while 2147483648.0 does not.
template <typename T>
bool doubleFits(double d) {
    if (std::isnan(d)) return false;
    const double t = std::trunc(d);
    // The bounds are powers of two, so exact in a double.
    const double lo = static_cast<double>(std::numeric_limits<T>::min());
    // For a 64-bit type the maximum itself rounds up in a double (2^63 - 1 becomes 2^63), so the
    // bound is half the maximum plus one, doubled: 2^31 for int, 2^64 for unsigned long long. It
    // is then tested with a strict less-than.
    const double hiExclusive = static_cast<double>(std::numeric_limits<T>::max() / 2 + 1) * 2.0;
    return t >= lo && t < hiExclusive;
}

}  // namespace

Value::Value(ValueType type) : Node(NODE_VALUE), type_(type) {}
Value::Value(const std::string& text) : Node(NODE_VALUE), type_(VALUE_STRING), text_(text) {}
Value::Value(const char* text) : Node(NODE_VALUE), type_(VALUE_STRING), text_(text) {}
Value::Value(const char* text, unsigned length) : Node(NODE_VALUE), type_(VALUE_STRING), text_(text, length) {}
// Each numeric constructor writes only the union member that matches its tag, so readers must go
// by type_ to pick the member.
Value::Value(int v) : Node(NODE_VALUE), type_(VALUE_INT) { number_.i32 = v; }
Value::Value(long long v) : Node(NODE_VALUE), type_(VALUE_INT64) { number_.i64 = v; }
Value::Value(unsigned v) : Node(NODE_VALUE), type_(VALUE_UINT) { number_.u32 = v; }
Value::Value(unsigned long long v) : Node(NODE_VALUE), type_(VALUE_UINT64) { number_.u64 = v; }
Value::Value(double v) : Node(NODE_VALUE), type_(VALUE_DOUBLE) { number_.d = v; }
Value::Value(bool v) : Node(NODE_VALUE), type_(VALUE_BOOL), bool_(v) {}
Value::~Value() = default;

// Counts every code from VALUE_INT through VALUE_DOUBLE as a number, which holds only while the
// integer codes sit between those two in ValueType.
bool Value::isNumberType(ValueType type) { return type >= VALUE_INT && type <= VALUE_DOUBLE; }

std::string Value::valueTypeName(ValueType type) {
    switch (type) {
        case VALUE_STRING: return "STRING";
        case VALUE_INT: return "INT";
        case VALUE_INT64: return "INT64";
        case VALUE_UINT: return "UINT";
        case VALUE_UINT64: return "UINT64";
        case VALUE_DOUBLE: return "DOUBLE";
        case VALUE_BOOL: return "BOOL";
        case VALUE_NULL: return "NULL";
    }
    throw Exception("Неизвестный тип значения");
}

// Each setter changes the tag and the matching member together. text_ keeps its old contents after
// a switch away from STRING, but it is read only while the tag is STRING.
void Value::setString(const std::string& v) { type_ = VALUE_STRING, text_ = v; }
void Value::setInt(int v) { type_ = VALUE_INT, number_.i32 = v; }
void Value::setInt64(long long v) { type_ = VALUE_INT64, number_.i64 = v; }
void Value::setUint(unsigned v) { type_ = VALUE_UINT, number_.u32 = v; }
void Value::setUint64(unsigned long long v) { type_ = VALUE_UINT64, number_.u64 = v; }
void Value::setDouble(double v) { type_ = VALUE_DOUBLE, number_.d = v; }
void Value::setBool(bool v) { type_ = VALUE_BOOL, bool_ = v; }
void Value::setNull() { type_ = VALUE_NULL; }

std::string Value::asString() const {
    // A failed allocation is a failed conversion, as for the other types.
    try {
        switch (type_) {
            case VALUE_STRING: return text_;
            case VALUE_INT: return boost::lexical_cast<std::string>(number_.i32);
            case VALUE_INT64: return boost::lexical_cast<std::string>(number_.i64);
            case VALUE_UINT: return boost::lexical_cast<std::string>(number_.u32);
            case VALUE_UINT64: return boost::lexical_cast<std::string>(number_.u64);
            // 17 significant digits let the text parse back to the same double, e.g. 0.1 gives
            // "0.10000000000000001". NaN and infinity are spelled out here so their text is always
            // one of nan, -nan, inf or -inf.
            case VALUE_DOUBLE: {
                const double d = number_.d;
                if (std::isnan(d)) return std::signbit(d) ? "-nan" : "nan";
                if (std::isinf(d)) return std::signbit(d) ? "-inf" : "inf";
                char buf[32];
                std::snprintf(buf, sizeof buf, "%.*g", 17, d);
                return buf;
            }
            case VALUE_BOOL: return bool_ ? "true" : "false";
            case VALUE_NULL: return "null";
        }
    } catch (const std::exception&) {
        throw conversionError(type_, VALUE_STRING);
    }
    // Reached only when type_ holds a code outside the eight handled above.
    throw Exception("Неизвестная ошибка");
}

// Shared by the four integer readers; asked names the target type in the error. A string must
// parse as a T, so "1.5" fails for any T. A fitting double is truncated toward zero (2.9 gives 2,
// -2.9 gives -2), a bool gives 1 or 0, and null always fails.
template <typename T>
T Value::asInteger(ValueType asked) const {
    switch (type_) {
        case VALUE_STRING:
            try {
                return boost::lexical_cast<T>(text_);
            } catch (const std::exception&) {
                throw conversionError(type_, asked);
            }
        case VALUE_INT:
            if (fitsInteger<T>(number_.i32)) return static_cast<T>(number_.i32);
            break;
        case VALUE_INT64:
            if (fitsInteger<T>(number_.i64)) return static_cast<T>(number_.i64);
            break;
        case VALUE_UINT:
            if (fitsInteger<T>(number_.u32)) return static_cast<T>(number_.u32);
            break;
        case VALUE_UINT64:
            if (fitsInteger<T>(number_.u64)) return static_cast<T>(number_.u64);
            break;
        case VALUE_DOUBLE:
            if (doubleFits<T>(number_.d)) return static_cast<T>(number_.d);
            break;
        case VALUE_BOOL: return bool_ ? 1 : 0;
        case VALUE_NULL: break;
        default: throw Exception("Неизвестный тип значения");
    }
    throw conversionError(type_, asked);
}

int Value::asInt() const { return asInteger<int>(VALUE_INT); }
long long Value::asInt64() const { return asInteger<long long>(VALUE_INT64); }
unsigned Value::asUint() const { return asInteger<unsigned>(VALUE_UINT); }
unsigned long long Value::asUint64() const { return asInteger<unsigned long long>(VALUE_UINT64); }

// A 64-bit integer beyond 2^53 may round to the nearest double, e.g. 9007199254740993 reads as
// 9007199254740992. A string is parsed by boost::lexical_cast, and null throws.
double Value::asDouble() const {
    switch (type_) {
        case VALUE_STRING:
            try {
                return boost::lexical_cast<double>(text_);
            } catch (const std::exception&) {
                throw conversionError(type_, VALUE_DOUBLE);
            }
        case VALUE_INT: return number_.i32;
        case VALUE_INT64: return static_cast<double>(number_.i64);
        case VALUE_UINT: return number_.u32;
        case VALUE_UINT64: return static_cast<double>(number_.u64);
        case VALUE_DOUBLE: return number_.d;
        case VALUE_BOOL: return bool_ ? 1.0 : 0.0;
        case VALUE_NULL: throw conversionError(type_, VALUE_DOUBLE);
    }
    throw Exception("Неизвестный тип значения");
}

// Any nonzero number, NaN included, is true; null throws a conversion error.
bool Value::asBool() const {
    switch (type_) {
        case VALUE_STRING:
            try {
                return boost::lexical_cast<bool>(text_);
            } catch (const std::exception&) {
                throw conversionError(type_, VALUE_BOOL);
            }
        case VALUE_INT: return number_.i32 != 0;
        case VALUE_INT64: return number_.i64 != 0;
        case VALUE_UINT: return number_.u32 != 0;
        case VALUE_UINT64: return number_.u64 != 0;
        case VALUE_DOUBLE: return number_.d != 0.0 || std::isnan(number_.d);
        case VALUE_BOOL: return bool_;
        case VALUE_NULL: throw conversionError(type_, VALUE_BOOL);
    }
    throw Exception("Неизвестный тип значения");
}

bool Value::isNodeEqual(const Node* other) const {
    const auto* v = dynamic_cast<const Value*>(other);
    return v != nullptr && valueEqual(*v);
}

// Numbers compare by value whatever their tag, so INT 5 equals UINT64 5 and DOUBLE 5.0. All other
// values need the same tag and equal contents, so STRING "5" differs from INT 5.
bool Value::valueEqual(const Value& other) const {
    if (isNumberValue() && other.isNumberValue()) {
        if (type_ == VALUE_DOUBLE || other.type_ == VALUE_DOUBLE) {
            // Two doubles compare with ==, so NaN never equals itself and 0.0 equals -0.0.
            if (type_ == other.type_) return number_.d == other.number_.d;
            // An integer against a double: equal only when the double is
            // that integer exactly.
            const Value& d = type_ == VALUE_DOUBLE ? *this : other;
            const Value& i = type_ == VALUE_DOUBLE ? other : *this;
            // UINT64 18446744073709551615 against the double 2^64 it rounds to is unequal, because
            // 2^64 fails doubleFits.
            if (i.type_ == VALUE_UINT64 || i.type_ == VALUE_UINT) {
                return doubleFits<unsigned long long>(d.number_.d) && std::trunc(d.number_.d) == d.number_.d &&
                       static_cast<unsigned long long>(d.number_.d) == i.asUint64();
            }
            return doubleFits<long long>(d.number_.d) && std::trunc(d.number_.d) == d.number_.d &&
                   static_cast<long long>(d.number_.d) == i.asInt64();
        }
        // Signs are compared first, so INT -1 and UINT64 18446744073709551615 differ, and asUint64
        // is never asked for a negative value. With equal signs, two negatives compare through
        // asInt64 and two non-negatives through asUint64.
        const bool lNeg = (type_ == VALUE_INT && number_.i32 < 0) || (type_ == VALUE_INT64 && number_.i64 < 0);
        const bool rNeg = (other.type_ == VALUE_INT && other.number_.i32 < 0) ||
                          (other.type_ == VALUE_INT64 && other.number_.i64 < 0);
        if (lNeg != rNeg) return false;
        if (lNeg) return asInt64() == other.asInt64();
        return asUint64() == other.asUint64();
    }
    if (type_ != other.type_) return false;
    switch (type_) {
        case VALUE_BOOL: return bool_ == other.bool_;
        case VALUE_NULL: return true;
        case VALUE_STRING: return text_ == other.text_;
        default: return false;
    }
}

ValueType Value::valueType() const { return type_; }
bool Value::isStringValue() const { return type_ == VALUE_STRING; }
bool Value::isIntValue() const { return type_ == VALUE_INT; }
bool Value::isInt64Value() const { return type_ == VALUE_INT64; }
bool Value::isUintValue() const { return type_ == VALUE_UINT; }
bool Value::isUint64Value() const { return type_ == VALUE_UINT64; }
bool Value::isDoubleValue() const { return type_ == VALUE_DOUBLE; }
bool Value::isBoolValue() const { return type_ == VALUE_BOOL; }
bool Value::isNullValue() const { return type_ == VALUE_NULL; }
bool Value::isNumberValue() const { return isNumberType(type_); }
std::string Value::valueTypeName() const { return valueTypeName(type_); }

}  // namespace property_tree
}  // namespace zu
