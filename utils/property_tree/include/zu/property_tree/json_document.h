#pragma once

// A small access layer over a rapidjson document: reads JSON directly,
// without building a tree. Header-only; the document is filled by
// zu::property_tree::loadFromJsonFile.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

namespace zu {
namespace property_tree {

class type_mismatch : public std::runtime_error {
public:
    type_mismatch(const char* expected, const rapidjson::Value& actual)
        : std::runtime_error(std::string("value is not ") + expected + " (which is " +
                             std::to_string(static_cast<int>(actual.GetType())) + ")") {}
};

class parse_error : public std::runtime_error {
public:
    explicit parse_error(rapidjson::ParseErrorCode code)
        : std::runtime_error(rapidjson::GetParseError_En(code)), code_(code) {}
    rapidjson::ParseErrorCode code() const { return code_; }

private:
    rapidjson::ParseErrorCode code_;
};

// A reference into a document's values; the document must outlive it.
class value_ref {
public:
    value_ref(rapidjson::Value& value, rapidjson::Document::AllocatorType& allocator)
        : value_(&value), allocator_(&allocator) {}

    rapidjson::Value& raw() const { return *value_; }

    // The first member of that name; a missing one is added as null first.
    value_ref at(const std::string& name) const {
        if (!value_->IsObject()) throw type_mismatch("object", *value_);
        for (auto it = value_->MemberBegin(); it != value_->MemberEnd(); ++it) {
            if (it->name.GetStringLength() == name.size() &&
                name.compare(0, name.size(), it->name.GetString(), it->name.GetStringLength()) == 0)
                return value_ref(it->value, *allocator_);
        }
        value_->AddMember(rapidjson::Value(name.data(), static_cast<rapidjson::SizeType>(name.size()), *allocator_),
                          rapidjson::Value(), *allocator_);
        return value_ref((value_->MemberEnd() - 1)->value, *allocator_);
    }

    // The elements; a null value becomes an empty array first.
    std::vector<value_ref> elements() const {
        if (value_->IsNull()) value_->SetArray();
        if (!value_->IsArray()) throw type_mismatch("array", *value_);
        std::vector<value_ref> out;
        out.reserve(value_->Size());
        for (auto& e : value_->GetArray()) out.emplace_back(e, *allocator_);
        return out;
    }

    // Only a number that fits a signed 32-bit integer.
    int as_int() const {
        if (!value_->IsInt()) throw type_mismatch("int", *value_);
        return value_->GetInt();
    }

private:
    rapidjson::Value* value_;
    rapidjson::Document::AllocatorType* allocator_;
};

class basic_document {
public:
    basic_document() : document_(new rapidjson::Document) {}
    rapidjson::Document& raw() { return *document_; }
    value_ref root() { return value_ref(*document_, document_->GetAllocator()); }

private:
    std::unique_ptr<rapidjson::Document> document_;
};

}  // namespace property_tree
}  // namespace zu
