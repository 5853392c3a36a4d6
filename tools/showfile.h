// Show files as the command reads them for a summary: an IDN stream file
// walked with the library's codec (anchors, tracks, messages), a WAV
// file's header.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "shared/IDNFileFormat.h"
#include "shared/WAVFormat.h"

namespace cli {

struct AnchorInfo {
    idnfile::AnchorRecord record;
    std::vector<idnfile::TrackEntry> tracks;
    uint64_t messages = 0;
    size_t locators = 0;
};

// Walks an IDN stream file. false with the cause in err.
bool inspect(FILE* f, idnfile::FileHeader* header, std::vector<AnchorInfo>* anchors, idnfile::ErrorText* err);
// The same for a path; false with the cause in why.
bool inspectIDN(const std::string& path, idnfile::FileHeader* header, std::vector<AnchorInfo>* anchors,
                std::string* why);
// The header of a WAV file, its data size cut to what the file holds.
// false with the cause in why.
bool inspectWAV(const std::string& path, wavfile::Image* image, std::string* why);

}  // namespace cli
