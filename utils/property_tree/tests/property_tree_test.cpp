#include "zu/property_tree/exception.h"
#include "zu/property_tree/property_tree_array.h"
#include "zu/property_tree/property_tree_object.h"
#include "zu/property_tree/property_tree_value.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <new>
#include <sstream>

using namespace zu::property_tree;

namespace {
// Allocations on this thread before one fails; negative: none fails.
thread_local long allocationsLeft = -1;
}  // namespace

// Every allocation of the program comes here, so a test can make one fail.
void* operator new(std::size_t size) {
    if (allocationsLeft == 0) {
        allocationsLeft = -1;
        throw std::bad_alloc();
    }
    if (allocationsLeft > 0) --allocationsLeft;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// Kept out of line: inlined into a new expression, GCC pairs the free() with
// the operator new call and warns of a mismatch that is not one.
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// Runs `f` and returns the text of the Exception it throws ("" if none).
template <typename F>
std::string errorOf(F f) {
    try {
        f();
    } catch (const Exception& e) {
        return e.what();
    }
    return "";
}

boost::shared_ptr<Value> val(int v) { return boost::make_shared<Value>(v); }

// A conversion's result as text ("%.17g" for a double), or the text of the
// Exception it throws.
template <typename F>
std::string resultOf(F f) {
    try {
        std::ostringstream out;
        out.precision(17);
        out << f();
        return out.str();
    } catch (const Exception& e) {
        return e.what();
    }
}

// A node class from outside the library.
class ForeignNode : public Node {
public:
    explicit ForeignNode(NodeType kind) : Node(kind) {}
    bool isNodeEqual(const Node*) const override { return false; }
};

}  // namespace

TEST(PropertyTree, FreshNodesAreEmpty) {
    Object o;
    Array a;
    Tree t;
    EXPECT_TRUE(o.empty());
    EXPECT_TRUE(o.begin() == o.end());
    EXPECT_TRUE(a.empty());
    EXPECT_TRUE(t.empty());
    EXPECT_EQ(o.nodeTypeName(), "OBJECT");
    EXPECT_EQ(a.nodeTypeName(), "ARRAY");
    EXPECT_EQ(Value(1).nodeTypeName(), "VALUE");
}

TEST(PropertyTree, SettersReplaceAndGettersReportMissingOrWrongKind) {
    Object o;
    o.setInt("a", 1);
    o.setString("a", "x");
    EXPECT_EQ(o.size(), 1u);
    EXPECT_TRUE(o.getChildValueNode("a")->isStringValue());

    EXPECT_FALSE(o.getChildValueNode("missing"));
    const std::string missing = "Узел \"missing\" отсутствует";
    EXPECT_EQ(errorOf([&] { o.childValue("missing"); }), missing);
    EXPECT_EQ(errorOf([&] { o.asInt("missing"); }), missing);
    EXPECT_EQ(errorOf([&] { o.isNull("missing"); }), missing);

    o.insertChildNode("list", Array::create());
    EXPECT_EQ(errorOf([&] { o.asInt("list"); }), "Для узла \"list\" задан неправильный тип");
    EXPECT_EQ(errorOf([&] { o.getChildObjectNode("list"); }), "Для узла \"list\" задан неправильный тип");
    EXPECT_TRUE(o.getChildArrayNode("list"));

    o.insertChildNode("hole", boost::shared_ptr<Node>());
    EXPECT_EQ(o.size(), 3u);
    EXPECT_FALSE(o.getChildNode("hole"));
    EXPECT_FALSE(o.getChildObjectNode("hole"));
    o.removeChildNode("hole");
    o.removeChildNode("never");
    EXPECT_EQ(o.size(), 2u);
    o.setNull("n");
    EXPECT_TRUE(o.isNull("n"));
}

TEST(PropertyTree, ValueConversions) {
    EXPECT_EQ(Value("12").asInt(), 12);
    EXPECT_EQ(errorOf([] { Value("12a").asInt(); }), "Не удалось преобразовать значение из типа STRINGтип INT");
    EXPECT_EQ(Value("-1").asUint(), 4294967295u);
    EXPECT_TRUE(Value("1").asBool());
    EXPECT_EQ(errorOf([] { Value("true").asBool(); }), "Не удалось преобразовать значение из типа STRINGтип BOOL");
    EXPECT_EQ(Value(true).asInt(), 1);
    EXPECT_EQ(Value(true).asString(), "true");
    EXPECT_EQ(Value(VALUE_NULL).asString(), "null");
    EXPECT_EQ(errorOf([] { Value(VALUE_NULL).asInt(); }), "Не удалось преобразовать значение из типа NULLтип INT");
    EXPECT_EQ(Value(-1).asInt64(), -1);
    EXPECT_EQ(Value(5).asDouble(), 5.0);
    EXPECT_EQ(Value(3.9).asInt(), 3);
    EXPECT_EQ(Value(-3.9).asInt(), -3);
    EXPECT_EQ(Value(0.1).asString(), "0.10000000000000001");
    EXPECT_EQ(Value(1.0).asString(), "1");
    EXPECT_EQ(Value(-INFINITY).asString(), "-inf");
    EXPECT_TRUE(Value(2.5).asBool());
    EXPECT_TRUE(Value(NAN).asBool());
    EXPECT_EQ(Value(-42).asString(), "-42");
    EXPECT_EQ(Value(18446744073709551615ull).asString(), "18446744073709551615");

    // Out of the asked type's range: a conversion error, never a wrapped value.
    EXPECT_EQ(errorOf([] { Value(-1).asUint(); }), "Не удалось преобразовать значение из типа INTтип UINT");
    EXPECT_EQ(errorOf([] { Value(5000000000ll).asInt(); }), "Не удалось преобразовать значение из типа INT64тип INT");
    EXPECT_EQ(errorOf([] { Value(1e300).asInt64(); }), "Не удалось преобразовать значение из типа DOUBLEтип INT64");
    EXPECT_EQ(errorOf([] { Value(NAN).asUint64(); }), "Не удалось преобразовать значение из типа DOUBLEтип UINT64");
    EXPECT_EQ(Value(4294967295u).asInt64(), 4294967295ll);
    // The least value of the asked type is in its range.
    EXPECT_EQ(Value(-2147483648ll).asInt(), INT32_MIN);
    EXPECT_EQ(Value(-2147483648.5).asInt(), INT32_MIN);
    EXPECT_EQ(errorOf([] { Value(-2147483649.0).asInt(); }), "Не удалось преобразовать значение из типа DOUBLEтип INT");

    Value bad(static_cast<ValueType>(9));
    EXPECT_EQ(errorOf([&] { bad.asString(); }), "Неизвестная ошибка");
    EXPECT_EQ(errorOf([&] { bad.asInt(); }), "Неизвестный тип значения");
    EXPECT_EQ(errorOf([&] { bad.valueTypeName(); }), "Неизвестный тип значения");
}

// Every value, made on the heap as nodes are, read in three types: a fresh
// value holds zero, false or empty in the whole of its store.
TEST(PropertyTree, ValueConversionTable) {
    const std::string toInt64 = "Не удалось преобразовать значение из типа ";
    const struct {
        const char* what;
        boost::shared_ptr<Value> value;
        std::string asString, asInt64, asDouble;
    } cases[] = {
        {"fresh STRING", boost::make_shared<Value>(VALUE_STRING), "", toInt64 + "STRINGтип INT64",
         toInt64 + "STRINGтип DOUBLE"},
        {"fresh INT", boost::make_shared<Value>(VALUE_INT), "0", "0", "0"},
        {"fresh INT64", boost::make_shared<Value>(VALUE_INT64), "0", "0", "0"},
        {"fresh UINT", boost::make_shared<Value>(VALUE_UINT), "0", "0", "0"},
        {"fresh UINT64", boost::make_shared<Value>(VALUE_UINT64), "0", "0", "0"},
        {"fresh DOUBLE", boost::make_shared<Value>(VALUE_DOUBLE), "0", "0", "0"},
        {"fresh BOOL", boost::make_shared<Value>(VALUE_BOOL), "false", "0", "0"},
        {"fresh NULL", boost::make_shared<Value>(VALUE_NULL), "null", toInt64 + "NULLтип INT64",
         toInt64 + "NULLтип DOUBLE"},
        {"BOOL true", boost::make_shared<Value>(true), "true", "1", "1"},
        {"BOOL false", boost::make_shared<Value>(false), "false", "0", "0"},
        {"NaN", boost::make_shared<Value>(std::nan("")), "nan", toInt64 + "DOUBLEтип INT64", "nan"},
        {"NaN with its sign bit set", boost::make_shared<Value>(-std::nan("")), "-nan",
         toInt64 + "DOUBLEтип INT64", "-nan"},
        {"infinity", boost::make_shared<Value>(INFINITY), "inf", toInt64 + "DOUBLEтип INT64", "inf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(resultOf([&] { return c.value->asString(); }), c.asString);
        EXPECT_EQ(resultOf([&] { return c.value->asInt64(); }), c.asInt64);
        EXPECT_EQ(resultOf([&] { return c.value->asDouble(); }), c.asDouble);
    }
}

// A conversion whose allocation fails throws the conversion error; one
// that needs no allocation (a short text) is not touched.
TEST(PropertyTree, AFailedAllocationIsAConversionError) {
    const std::string error = "Не удалось преобразовать значение из типа ";
    const struct {
        const char* what;
        Value value;
        std::string asString;
    } cases[] = {
        {"STRING", Value("a text too long to be kept inside the string"), error + "STRINGтип STRING"},
        {"INT64", Value(-9223372036854775807ll - 1), error + "INT64тип STRING"},
        {"UINT64", Value(18446744073709551615ull), error + "UINT64тип STRING"},
        {"DOUBLE", Value(0.1), error + "DOUBLEтип STRING"},
        {"INT", Value(-2147483647 - 1), "-2147483648"},
        {"BOOL", Value(false), "false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string result;
        try {
            allocationsLeft = 0;
            result = c.value.asString();
        } catch (const Exception& e) {
            result = e.what();
        } catch (const std::bad_alloc&) {
            result = "bad_alloc";
        }
        allocationsLeft = -1;
        EXPECT_EQ(result, c.asString);
    }
}

// The typed getters and the kind's text with a node class from outside the
// library: a kind that matches but a class that does not, and a kind that
// is none of the three.
TEST(PropertyTree, ForeignNodeClassesAreRefusedByName) {
    Object o;
    o.insertChildNode("v", boost::make_shared<ForeignNode>(NODE_VALUE));
    o.insertChildNode("o", boost::make_shared<ForeignNode>(NODE_OBJECT));
    o.insertChildNode("a", boost::make_shared<ForeignNode>(NODE_ARRAY));
    EXPECT_EQ(errorOf([&] { o.getChildValueNode("v"); }), "Не удалось сконвертировать тип для узла: v");
    EXPECT_EQ(errorOf([&] { o.asInt("v"); }), "Не удалось сконвертировать тип для узла: v");
    EXPECT_EQ(errorOf([&] { o.getChildObjectNode("o"); }), "Не удалось сконвертировать тип для узла: o");
    EXPECT_EQ(errorOf([&] { o.getChildArrayNode("a"); }), "Не удалось сконвертировать тип для узла: a");
    EXPECT_EQ(errorOf([] { ForeignNode(static_cast<NodeType>(3)).nodeTypeName(); }), "Неизвестный тип узла");
}

// What a setter leaves over is never read: each one leaves a value that
// reads as its own type and value alone, whatever the store held before.
TEST(PropertyTree, SettersLeaveOnlyTheirOwnValue) {
    const struct {
        const char* what;
        std::function<void(Value&)> set;
        std::string asString, asUint64;
    } cases[] = {
        {"setInt", [](Value& v) { v.setInt(8); }, "8", "8"},
        {"setUint", [](Value& v) { v.setUint(8); }, "8", "8"},
        {"setInt64", [](Value& v) { v.setInt64(8); }, "8", "8"},
        {"setUint64", [](Value& v) { v.setUint64(8); }, "8", "8"},
        {"setDouble", [](Value& v) { v.setDouble(8.5); }, "8.5", "8"},
        {"setBool", [](Value& v) { v.setBool(true); }, "true", "1"},
        {"setString", [](Value& v) { v.setString("8"); }, "8", "8"},
        {"setNull", [](Value& v) { v.setNull(); }, "null", "Не удалось преобразовать значение из типа NULLтип UINT64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Value v("text");
        v.setInt64(-1);  // every bit of the store set
        v.setBool(false);
        c.set(v);
        EXPECT_EQ(v.asString(), c.asString);
        EXPECT_EQ(resultOf([&] { return v.asUint64(); }), c.asUint64);
    }
}

TEST(PropertyTree, SettersKeepOtherMembers) {
    Value v(7);
    v.setString("s");
    EXPECT_TRUE(v.isStringValue());
    v.setInt(8);
    EXPECT_EQ(v.asInt(), 8);
    EXPECT_TRUE(v.isNumberValue());
    EXPECT_EQ(Value::valueTypeName(VALUE_UINT64), "UINT64");
}

TEST(PropertyTree, ValueEquality) {
    EXPECT_NE(Value(1), Value(true));
    EXPECT_EQ(Value(VALUE_NULL), Value(VALUE_NULL));
    EXPECT_EQ(Value("a"), Value("a"));
    EXPECT_NE(Value("a"), Value("A"));
    EXPECT_EQ(Value(std::string("a\0b", 3)), Value("a\0b", 3u));
    Value nan(NAN);
    EXPECT_FALSE(nan.valueEqual(nan));
    EXPECT_EQ(Value(0.0), Value(-0.0));
    // Different number types compare by value, from either side.
    EXPECT_TRUE(Value(1).valueEqual(Value(1ull)));
    EXPECT_TRUE(Value(1ull).valueEqual(Value(1.0)));
    EXPECT_FALSE(Value(-1).valueEqual(Value(18446744073709551615ull)));
    EXPECT_FALSE(Value(2).valueEqual(Value(2.5)));
}

TEST(PropertyTree, ArrayAndObjectEquality) {
    Array a, b, c;
    a.push_back(val(1));
    a.push_back(val(2));
    b.push_back(val(2));
    b.push_back(val(1));
    EXPECT_NE(a, b);
    c.push_back(val(1));
    // The shorter on the left first: its loop alone would find them equal.
    ASSERT_NE(c, a);
    EXPECT_NE(a, c);
    EXPECT_EQ(Array(), Array());
    Array nulls1, nulls2;
    nulls1.push_back(nullptr);
    nulls2.push_back(nullptr);
    EXPECT_EQ(nulls1, nulls2);

    // Object equality looks only at the left side's members.
    Object empty, withA, withAB;
    withA.setInt("a", 1);
    withAB.setInt("a", 1);
    withAB.setInt("b", 2);
    EXPECT_TRUE(empty.nodeEqual(withA));
    EXPECT_FALSE(withA.nodeEqual(empty));
    EXPECT_TRUE(withA.nodeEqual(withAB));
    EXPECT_FALSE(withAB.nodeEqual(withA));
    // A null child on the left matches a null or missing one only.
    Object nullA;
    nullA.insertChildNode("a", nullptr);
    EXPECT_FALSE(nullA.nodeEqual(withA));
    EXPECT_TRUE(nullA.nodeEqual(empty));

    Tree t;
    t.setInt("a", 1);
    EXPECT_EQ(t, withA);
    EXPECT_EQ(withA, t);
    EXPECT_NE(static_cast<const Node&>(withA), static_cast<const Node&>(a));
}

TEST(PropertyTree, CopiesShareChildren) {
    auto shared = boost::make_shared<Value>(1);
    Object a, b;
    a.insertChildNode("x", shared);
    b.assign(a);
    shared->setInt(5);
    EXPECT_EQ(b.asInt("x"), 5);
    b.setInt("x", 9);  // replaces b's entry only
    EXPECT_EQ(a.asInt("x"), 5);
    b.assign(b);
    EXPECT_EQ(b.asInt("x"), 9);
    // An object assigned to keeps none of its own children.
    Object filled;
    filled.setInt("x", 1);
    filled.setInt("y", 2);
    filled.assign(a);
    EXPECT_EQ(filled.size(), 1u);
    EXPECT_EQ(filled.asInt("x"), 5);
    EXPECT_EQ(filled.getChildNode("y"), nullptr);

    Array l, r;
    l.push_back(shared);
    r = l;
    shared->setInt(6);
    EXPECT_EQ(boost::dynamic_pointer_cast<Value>(r.front())->asInt(), 6);
    EXPECT_EQ(r.nodeType(), NODE_ARRAY);
}
