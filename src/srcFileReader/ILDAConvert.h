// ILDA show files outside the graph: conversion into an IDN stream file
// that plays as the "ILDA" feed does (the same messages and timestamps,
// built by ildashow::buildMessage), and a summary of a file as JSON text.
// Both run as fast as the disk allows, on the caller's thread.
#pragma once

#include <cstdint>

#include "srcFileReader/ILDAShow.h"

namespace ildashow {

struct ConvertOptions {
    Settings settings;
    char title[idnfile::TITLE_SIZE + 1];
};

// Options text: "name: value" pairs separated by semicolons. Converting
// reads "pointRate", "repeat" and "title"; describing "pointRate" only.
// false with "Invalid option <name=value>" or "Unknown option: name".
bool parseOptions(const char* text, bool converting, ConvertOptions* out, ErrorText* err);

struct ConvertResult {
    uint64_t frames;    // frames shown, repeats included
    uint64_t messages;  // channel messages written
    uint64_t points;
    int64_t durationUS;  // of the show: its points over the point rate
    int64_t bytes;       // of the file written
};

// Writes outPath (replaced when it exists) as an IDN stream file: one
// anchor "ILDA" with one laser track (serviceID 1, "laser"), the movie of
// every frame of every projector in file order, and its locator table.
// false with the fault text; a partly written output is removed.
bool convert(const char* inPath, const char* outPath, const ConvertOptions& options, ConvertResult* result,
             ErrorText* err);

// The summary of the file at path as JSON text in an accounted block
// (freed with MEM_FREE); null with the fault text.
char* describe(const char* path, const ConvertOptions& options, ErrorText* err);

}  // namespace ildashow
