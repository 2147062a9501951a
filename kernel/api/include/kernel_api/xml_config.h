#pragma once
// Readers of the XML configuration documents. Each takes the whole text of
// one document and returns the BER-TLV configuration tree the entry point
// installs, or an empty byte string for a document it cannot use (not well
// formed, no document element, missing top element, or a value too long
// for its length field).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "kernel_api_export.h"

namespace KernelApi {

// The named attribute's value, or `def` for an empty node, a missing
// attribute or an attribute without a value.
KERNEL_API_EXPORT std::string getArgE(pugi::xml_node node, const char* attribute, const std::string& def = "");
// The text of the first child element named `child`, or `def` when the node
// is empty or has no such child.
KERNEL_API_EXPORT std::string getArg(pugi::xml_node node, const char* child, const std::string& def = "");
// The node's own text (first text or CDATA child); empty for an empty node.
KERNEL_API_EXPORT std::string getArg(pugi::xml_node node);

// Contactless configuration: FF0D { FF0E { FF0F ... }, FF37 { FF36 ... } }.
KERNEL_API_EXPORT std::vector<std::uint8_t> parseEmvContactlessConfig(std::string text);
// Contact configuration: FF0D { FF0E { FF0F { 9F06, 9F36, FF0C } ... } }.
KERNEL_API_EXPORT std::vector<std::uint8_t> parseEmvContactConfig(std::string text);
// Terminal exception file: BF43 { BF44 { 5A, 5F34 } ... }.
KERNEL_API_EXPORT std::vector<std::uint8_t> parseTef(std::string text);
// CA public key database: BF33 { BF36 { 9F36, BF41 { BF34 ... }, BF38 { BF39 ... } } ... }.
KERNEL_API_EXPORT std::vector<std::uint8_t> parsePublicKeys(std::string text);

}  // namespace KernelApi
