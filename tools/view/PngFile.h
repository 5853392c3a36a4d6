// PNG files of beam pictures, through libpng.
#pragma once

#include <string>

#include "BeamRaster.h"

namespace beamview {

// Writes the picture as an 8-bit RGB PNG file; false with libpng's reason.
bool writePng(const std::string& path, const Image& image, std::string* why);

}  // namespace beamview
