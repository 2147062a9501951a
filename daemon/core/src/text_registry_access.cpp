#include "text_registry_access.h"

// Temporary loader until the text registry library is merged: checks the
// locale file beside the program the same way.
#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>

namespace zu {
namespace tq {

int loadTextRegistry(const std::string& language, const std::string& fileName) {
    boost::system::error_code ec;
    const auto exe = boost::filesystem::read_symlink("/proc/self/exe", ec);
    const auto path = exe.parent_path() / "locale" / language / fileName;
    if (!boost::filesystem::exists(path, ec)) return 2;
    try {
        boost::property_tree::ptree tree;
        boost::property_tree::read_json(path.string(), tree);
        return tree.get_child("messages").empty() ? 0 : 1;
    } catch (const std::exception&) {
        return 3;
    }
}

}  // namespace tq
}  // namespace zu
