// The setup records of the objects that tests and benchmarks make.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "shared/iddDriver.h"

// The setup record of an object that a test makes: its name, parameter
// text (the whole string, NULs included), style and object ID. The record
// points into the texts given, which must outlive it.
inline IDD_SETUP_PARAM setupOf(const char* name, const char* text, size_t length, const char* style = nullptr,
                               uint16_t objectID = 0) {
    IDD_SETUP_PARAM setup{};
    setup.name = name;
    setup.style = style;
    setup.objectID = objectID;
    setup.paramText = text;
    setup.paramLength = static_cast<int16_t>(length);
    return setup;
}
inline IDD_SETUP_PARAM setupOf(const char* name, const char* text = "", const char* style = nullptr,
                               uint16_t objectID = 0) {
    return setupOf(name, text, strlen(text), style, objectID);
}
inline IDD_SETUP_PARAM setupOf(const char* name, const std::string& text, const char* style = nullptr,
                               uint16_t objectID = 0) {
    return setupOf(name, text.data(), text.size(), style, objectID);
}
IDD_SETUP_PARAM setupOf(const char* name, std::string&& text, const char* style = nullptr,
                        uint16_t objectID = 0) = delete;
