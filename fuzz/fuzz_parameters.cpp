// Parameter maps, the number/boolean scanner and the client allow-list
// ("allowedClients") over arbitrary bytes.
//
// Input layout: byte 0 selects the variant (bit 0: no-parameters flag,
// bit 1: null object name, bit 2: take the length from bytes 1-2 instead of
// the input size, bit 3: null record); the rest is the parameter text. The
// text is copied into a block of exactly its size, so any read past the
// length is caught by the address checks.
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/memsan.h"
#include "shared/AddressFilter.h"
#include "shared/IDCParser.h"
#include "shared/ParameterMap.h"

namespace {

uint64_t accountedBlocks() {
    MemSanStats s;
    ms_getStats(&s);
    return s.blocks;
}

void check(bool condition) {
    if (!condition) abort();
}

// Names worth looking up: a few fixed ones and the leading name-like runs
// of the input.
std::vector<std::string> namesFrom(const char* text, size_t length) {
    std::vector<std::string> names = {"a", "gain", "", "mode"};
    size_t i = 0;
    while (i < length && names.size() < 8) {
        size_t start = i;
        while (i < length && (isalnum(static_cast<unsigned char>(text[i])) || text[i] == '-' || text[i] == '_')) i++;
        if (i > start) names.emplace_back(text + start, i - start);
        i++;
    }
    return names;
}

void exerciseMap(const char* text, size_t size, uint8_t variant, const uint8_t* data) {
    IDD_SETUP_PARAM setup = {};
    setup.name = (variant & 2) ? nullptr : "fuzzObject";
    setup.objectID = 0x1234;
    setup.noParameters = variant & 1;
    setup.paramText = text;
    int16_t length = static_cast<int16_t>(size > 0x7FFF ? 0x7FFF : size);
    if ((variant & 4) && size >= 2) {
        // Any length up to the bytes present (negative ones included).
        int16_t wanted = static_cast<int16_t>(data[1] | (data[2] << 8));
        length = wanted < 0 || wanted <= length ? wanted : length;
    }
    setup.paramLength = length;

    ParameterMap map((variant & 8) ? nullptr : &setup);
    check(map.getLabel() != nullptr);
    for (const std::string& name : namesFrom(text, size)) {
        const char* value = nullptr;
        int rc = map.getValue(name.c_str(), value);
        check(rc == -1 ? value == nullptr : (value != nullptr && (rc == 1) == (value[0] != 0)));
    }
    // Claim the unclaimed names one by one. A lookup claims the first entry
    // of a name, so a later duplicate stays first unclaimed: then the value
    // found belongs to an earlier entry.
    const char* previous = nullptr;
    while (const char* name = map.getFirstUnclaimed()) {
        const char* value = nullptr;
        check(map.getValue(name, value) >= 0);
        if (name == previous) {
            check(value < name);
            break;
        }
        previous = name;
    }
    if (variant & 0x10) {
        map.setFault("fuzz fault %.*s", static_cast<int>(size > 20 ? 20 : size), text);
        map.setFault("second");
        const char* value = nullptr;
        check(map.getValue("a", value) == -1 && map.getFirstUnclaimed() == nullptr);
    }
}

void exerciseParser(const char* text, size_t size) {
    int length = static_cast<int>(size > 0x7FFFFFFF ? 0x7FFFFFFF : size);
    IDCParser numbers(text, length);
    // Each call either consumes a character or stops reading.
    for (unsigned i = 0; i <= size; i++) {
        uint32_t before = numbers.getPosition();
        double value = 0;
        if (numbers.readNumber(&value) < 0) break;
        check(!std::isnan(value));
        check(numbers.getPosition() <= size);
        if (numbers.getPosition() == before) break;
    }
    IDCParser bools(text, length);
    bool flag = false;
    while (bools.readBool(&flag) == 1) check(bools.getPosition() <= size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    uint8_t variant = data[0];
    size_t textSize = size - 1;
    // Exact-size copy (at least one byte so the pointer is a real block).
    char* text = static_cast<char*>(malloc(textSize ? textSize : 1));
    if (textSize) memcpy(text, data + 1, textSize);

    uint64_t blocks = accountedBlocks();
    exerciseMap(text, textSize, variant, data);
    check(accountedBlocks() == blocks);
    exerciseParser(text, textSize);

    // Zero-terminated form for the parser's own length search.
    std::string terminated(text, textSize);
    IDCParser untilZero(terminated.c_str(), -1);
    double value = 0;
    untilZero.readNumber(&value);

    // An allow-list either parses or leaves the filter as it was.
    AddressFilter filter;
    check(filter.parse("127.0.0.1"));
    bool parsed = filter.parse(terminated.c_str());
    check(filter.restricted());
    if (!parsed) check(filter.allows(0x7F000001u) && !filter.allows(0x7F000002u));

    free(text);
    return 0;
}
