#pragma once
// JSON helpers shared by the profile and scenario loaders. Every access
// checks the type and throws ProfileError with the member's name.
#include <rapidjson/document.h>

#include <memory>
#include <string>

#include "cardsim/bytes.h"
#include "cardsim/emv_profile.h"

namespace cardsim::json {

const rapidjson::Value* member(const rapidjson::Value& obj, const char* name);
std::string string(const rapidjson::Value& obj, const char* name, const std::string& fallback);
std::string requiredString(const rapidjson::Value& obj, const char* name);
Bytes hex(const rapidjson::Value& obj, const char* name, const Bytes& fallback, std::size_t exactSize = 0);
Bytes requiredHex(const rapidjson::Value& obj, const char* name, std::size_t exactSize = 0);
int integer(const rapidjson::Value& obj, const char* name, int fallback, int min, int max);
bool boolean(const rapidjson::Value& obj, const char* name, bool fallback);
std::string joinPath(const std::string& base, const std::string& path);
void parse(rapidjson::Document& doc, const std::string& text);

// The "mag_stripe" member of an application (mastercard_checksum.cpp).
MagStripeBehaviour magStripeFromJson(const rapidjson::Value& obj);

// The optional "visa" (or "unionpay") member of an application; an online
// cryptogram is signed in `arqcFormat` unless the member names one (0: the
// format of the other cryptograms).
std::shared_ptr<VisaBehaviour> visaFromJson(const rapidjson::Value& visa, std::uint8_t arqcFormat = 0);

// A tag name in hex ("9F02"); throws ProfileError for anything else.
std::uint32_t requiredTag(const std::string& name);
// The data objects of an object of tag: hex value, in document order.
Bytes objectTlvs(const rapidjson::Value& obj, const char* what);

// The Mir members of an application (mir_card.cpp): the FCI's signed and
// unsigned templates and the PERFORM TRANSACTION behaviour.
void applyMirProfile(const rapidjson::Value& application, const rapidjson::Value& mir, EmvApplication& app);

// The "contact" member of an application (contact_card.cpp).
std::shared_ptr<const ContactBehaviour> contactBehaviourFromJson(const rapidjson::Value& v);

EmvProfile profileFromJson(const rapidjson::Value& root, const std::string& baseDir, const FileSource& files);

}  // namespace cardsim::json
