// Show files as the library describes them (tsrFile_describe).
#pragma once

#include <string>

#include "cli.h"

namespace cli {

// The library's description of the file at path; false with the cause in
// why when there is none (memory ran out, or the text does not read).
bool describeFile(const std::string& path, Json* out, std::string* why);

}  // namespace cli
