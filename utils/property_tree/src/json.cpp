#include "zu/property_tree/json.h"

#include <cmath>
#include <new>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>
#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "zu/durable_file.h"
#include "zu/property_tree/json_document.h"

namespace zu {
namespace property_tree {

namespace {

// Iterative parsing keeps deep nesting off the call stack; the grammar is
// the same strict JSON as with the default flags.
constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag;

Exception parseError() { return Exception("Json parse error"); }

void readJsonValue(Object& object, const rapidjson::Value& json, int depth);
void readJsonValue(Array& array, const rapidjson::Value& json, int depth);

boost::shared_ptr<Node> readNumber(const rapidjson::Value& v) {
    if (v.IsDouble()) {
        // rapidjson lets some numbers beyond the double range through as
        // infinity; they are as unreadable as the ones it refuses.
        if (!std::isfinite(v.GetDouble())) throw parseError();
        return boost::make_shared<Value>(v.GetDouble());
    }
    if (v.IsInt()) return boost::make_shared<Value>(v.GetInt());
    if (v.IsInt64()) return boost::make_shared<Value>(static_cast<long long>(v.GetInt64()));
    if (v.IsUint()) return boost::make_shared<Value>(v.GetUint());
    if (v.IsUint64()) return boost::make_shared<Value>(static_cast<unsigned long long>(v.GetUint64()));
    throw Exception("Unknow number type");
}

boost::shared_ptr<Node> readJsonValue(const rapidjson::Value& v, int depth) {
    switch (v.GetType()) {
        case rapidjson::kNullType: return boost::make_shared<Value>(VALUE_NULL);
        case rapidjson::kFalseType: return boost::make_shared<Value>(false);
        case rapidjson::kTrueType: return boost::make_shared<Value>(true);
        case rapidjson::kStringType: return boost::make_shared<Value>(v.GetString(), v.GetStringLength());
        case rapidjson::kNumberType: return readNumber(v);
        case rapidjson::kObjectType: {
            auto child = Object::create();
            readJsonValue(*child, v, depth + 1);
            return child;
        }
        case rapidjson::kArrayType: {
            auto child = Array::create();
            readJsonValue(*child, v, depth + 1);
            return child;
        }
    }
    throw parseError();
}

void readJsonValue(Object& object, const rapidjson::Value& json, int depth) {
    if (depth > kMaxJsonDepth) throw parseError();
    for (auto it = json.MemberBegin(); it != json.MemberEnd(); ++it)
        object.insertChildNode(std::string(it->name.GetString(), it->name.GetStringLength()),
                               readJsonValue(it->value, depth));
}

void readJsonValue(Array& array, const rapidjson::Value& json, int depth) {
    if (depth > kMaxJsonDepth) throw parseError();
    for (const auto& e : json.GetArray()) array.push_back(readJsonValue(e, depth));
}

// Every member is read before the tree changes, so a failure leaves it as
// it was; the cleared tree then takes them in the order of the text, as
// any object does, which decides the order it iterates them in.
void fillTree(Tree& tree, rapidjson::Document& document) {
    if (document.HasParseError() || !document.IsObject()) throw parseError();
    std::vector<std::pair<std::string, boost::shared_ptr<Node>>> members;
    members.reserve(document.MemberCount());
    for (auto it = document.MemberBegin(); it != document.MemberEnd(); ++it)
        members.emplace_back(std::string(it->name.GetString(), it->name.GetStringLength()),
                             readJsonValue(it->value, 0));
    tree.clear();
    for (auto& member : members) tree.insertChildNode(member.first, std::move(member.second));
}

template <typename Writer>
void writeJsonNode(Writer& writer, const std::string& name, bool inObject, const boost::shared_ptr<Node>& node,
               int depth);

template <typename Writer>
void writeJsonNode(Writer& writer, const Object& object, int depth) {
    if (depth > kMaxJsonDepth) throw Exception("Json write error: the tree is nested too deep");
    writer.StartObject();
    for (const auto& entry : object) writeJsonNode(writer, entry.first, true, entry.second, depth);
    writer.EndObject();
}

template <typename Writer>
void writeJsonNode(Writer& writer, const std::string& name, bool inObject, const boost::shared_ptr<Node>& node,
               int depth) {
    if (!node) throw Exception("Узел пустой");
    if (inObject) writer.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
    const Exception cannotConvert("Не удалось преобразовать узел");
    switch (node->nodeType()) {
        case NODE_OBJECT: {
            const auto* object = dynamic_cast<const Object*>(node.get());
            if (!object) throw cannotConvert;
            writeJsonNode(writer, *object, depth + 1);
            return;
        }
        case NODE_ARRAY: {
            const auto* array = dynamic_cast<const Array*>(node.get());
            if (!array) throw cannotConvert;
            if (depth + 1 > kMaxJsonDepth) throw Exception("Json write error: the tree is nested too deep");
            writer.StartArray();
            for (const auto& element : *array) writeJsonNode(writer, std::string(), false, element, depth + 1);
            writer.EndArray();
            return;
        }
        case NODE_VALUE: {
            const auto* value = dynamic_cast<const Value*>(node.get());
            if (!value) throw cannotConvert;
            switch (value->valueType()) {
                case VALUE_STRING: {
                    const std::string s = value->asString();
                    writer.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
                    return;
                }
                case VALUE_INT: writer.Int(value->asInt()); return;
                case VALUE_INT64: writer.Int64(value->asInt64()); return;
                case VALUE_UINT: writer.Uint(value->asUint()); return;
                case VALUE_UINT64: writer.Uint64(value->asUint64()); return;
                case VALUE_DOUBLE:
                    // JSON has no form for NaN or infinity; refuse rather
                    // than write a broken text.
                    if (!writer.Double(value->asDouble()))
                        throw Exception("Json write error: NaN or infinite number in \"" + name + "\"");
                    return;
                case VALUE_BOOL: writer.Bool(value->asBool()); return;
                case VALUE_NULL: writer.Null(); return;
            }
            throw Exception("Неизвестный тип значения");
        }
    }
    throw Exception("Неизвестный тип узла");
}

template <template <typename...> class WriterT>
std::string render(const Tree& tree) {
    rapidjson::StringBuffer buffer;
    WriterT<rapidjson::StringBuffer> writer(buffer);
    writeJsonNode(writer, tree, 0);
    return std::string(buffer.GetString(), buffer.GetSize());
}

template <typename Buffer>
using Compact = rapidjson::Writer<Buffer>;
template <typename Buffer>
using Pretty = rapidjson::PrettyWriter<Buffer>;

// Only the whole text goes to the file, so a tree that cannot be written
// leaves the file as it was; so does a text longer than the file loaders
// hold, which every later load would refuse.
void writeFile(const std::string& path, const std::string& text) {
    if (text.size() > FileToLoad::kMostHeld) throw Exception("Json write error: cannot write file " + path);
    DurableFile file(path);
    if (!file.isOpen() || !file.reserve(text.size()) || !file.write(text.data(), text.size()) || !file.commit())
        throw Exception("Json write error: cannot write file " + path);
}

}  // namespace

void loadFromJsonString(Tree& tree, const char* text, unsigned length) {
    if (text == nullptr) throw parseError();
    rapidjson::MemoryStream memory(text, length);
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> in(memory);
    rapidjson::Document document;
    document.ParseStream<kParseFlags>(in);
    fillTree(tree, document);
}

void loadFromJsonString(Tree& tree, const std::string& text) {
    loadFromJsonString(tree, text.data(), static_cast<unsigned>(text.size()));
}

void loadFromJsonString(Tree& tree, const char* text) {
    if (text == nullptr) throw parseError();
    rapidjson::Document document;
    document.Parse<kParseFlags>(text);
    fillTree(tree, document);
}

// Only a regular file is read, from the descriptor its lock is held on
// and no further than its size: a FIFO or a device reads as a file that
// cannot be opened, at once. So does a file too large to hold; and where
// memory runs out midway, the load fails as for a text it cannot read.
void loadFromJsonFile(Tree& tree, const std::string& path) {
    try {
        std::string text;
        FileToLoad file(path);
        if (!file.readRest(text)) throw parseError();  // read as a file that cannot be opened
        rapidjson::Document document;
        document.Parse<kParseFlags>(text.c_str());  // a NUL byte ends the text, as it ends a stream
        fillTree(tree, document);
    } catch (const std::bad_alloc&) {
        throw parseError();
    }
}

void loadFromJsonFile(basic_document& document, const std::string& path) {
    try {
        std::string text;
        FileToLoad file(path);
        if (file.readRest(text)) {
            document.raw().Parse<kParseFlags>(text.c_str());
            if (document.raw().HasParseError()) throw parse_error(document.raw().GetParseError());
            return;
        }
    } catch (const std::bad_alloc&) {
        // as a file that cannot be read
    }
    throw std::runtime_error("failed to open file for reading: " + path);
}

void saveToCompactJsonString(const Tree& tree, std::string& text) { text = render<Compact>(tree); }

void saveToPrettyJsonString(const Tree& tree, std::string& text) { text = render<Pretty>(tree); }

void saveToJsonString(const Tree& tree, std::string& text, JsonStyle style) {
    if (style == PRETTY)
        saveToPrettyJsonString(tree, text);
    else
        saveToCompactJsonString(tree, text);
}

void saveToCompactJsonFile(const Tree& tree, const std::string& path) {
    writeFile(path, render<Compact>(tree));
}

void saveToPrettyJsonFile(const Tree& tree, const std::string& path) {
    writeFile(path, render<Pretty>(tree));
}

void saveToJsonFile(const Tree& tree, const std::string& path, JsonStyle style) {
    if (style == PRETTY)
        saveToPrettyJsonFile(tree, path);
    else
        saveToCompactJsonFile(tree, path);
}

}  // namespace property_tree
}  // namespace zu
