/*
 * Hands the picture's packed RGB rows to libpng's simplified write API and returns libpng's
 * message behind the path on failure.
 */
#include "PngFile.h"

#include <png.h>

#include <cstring>

namespace beamview {

bool writePng(const std::string& path, const Image& image, std::string* why) {
    png_image png;
    memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = image.width;
    png.height = image.height;
    png.format = PNG_FORMAT_RGB;
    // Rows follow each other without padding, hence the stride.
    if (!png_image_write_to_file(&png, path.c_str(), 0, image.rgb.data(), (png_int_32)(image.width * 3), nullptr)) {
        *why = path + ": " + png.message;
        return false;
    }
    return true;
}

}  // namespace beamview
