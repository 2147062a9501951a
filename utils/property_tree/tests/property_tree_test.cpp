#include "zu/property_tree/exception.h"
#include "zu/property_tree/property_tree_array.h"
#include "zu/property_tree/property_tree_object.h"
#include "zu/property_tree/property_tree_value.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <cmath>

using namespace zu::property_tree;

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

    Value bad(static_cast<ValueType>(9));
    EXPECT_EQ(errorOf([&] { bad.asString(); }), "Неизвестная ошибка");
    EXPECT_EQ(errorOf([&] { bad.asInt(); }), "Неизвестный тип значения");
    EXPECT_EQ(errorOf([&] { bad.valueTypeName(); }), "Неизвестный тип значения");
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

    Array l, r;
    l.push_back(shared);
    r = l;
    shared->setInt(6);
    EXPECT_EQ(boost::dynamic_pointer_cast<Value>(r.front())->asInt(), 6);
    EXPECT_EQ(r.nodeType(), NODE_ARRAY);
}
