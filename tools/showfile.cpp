/*
 * Turns the library's text description of a show file into a Json object, freeing that text and
 * refusing anything but an object.
 */
#include "showfile.h"

#include "tessara.h"

namespace cli {

bool describeFile(const std::string& path, Json* out, std::string* why) {
    char* text = tsrFile_describe(path.c_str());
    if (!text) return *why = "the library cannot describe " + path, false;
    *out = Json::parse(text, nullptr, false);
    tsrText_free(text);
    if (out->is_discarded() || !out->is_object()) return *why = "the description of " + path + " does not read", false;
    return true;
}

}  // namespace cli
