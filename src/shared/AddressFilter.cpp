/*
 * Turns a comma-separated list into pairs of network and mask, and matches an address by masking
 * it and comparing the result with each stored network. Parsing fills a local array that is copied
 * into the object once the whole text has passed, so a refused list leaves the former ranges in
 * force.
 */
#include "shared/AddressFilter.h"

#include <cstring>

#include "platform/net.h"
#include "shared/ParamValues.h"
#include "shared/ParameterMap.h"

namespace {
bool isBlank(char c) { return c == ' ' || c == '\t'; }
}  // namespace

bool AddressFilter::parse(const char* text) {
    if (!text) return false;
    Range ranges[MAX_ENTRIES];
    unsigned count = 0;
    const char* p = text;
    for (;;) {
        while (isBlank(*p)) p++;
        const char* end = p;
        while (*end && *end != ',') end++;
        const char* last = end;
        while (last > p && isBlank(last[-1])) last--;
        char entry[32];
        size_t n = (size_t)(last - p);
        if (n == 0 || n >= sizeof entry || count == MAX_ENTRIES) return false;
        memcpy(entry, p, n);
        entry[n] = 0;
        unsigned long prefix = 32;
        if (char* slash = strchr(entry, '/')) {
            *slash = 0;
            if (!readDecimalNumber(slash + 1, 32, &prefix)) return false;
        }
        uint32_t address = 0;
        uint16_t port = 0;
        bool hasPort = false;
        if (!readIPv4Address(entry, &address, &port, &hasPort) || hasPort) return false;
        uint32_t mask = prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - prefix);
        ranges[count++] = Range{address & mask, mask};
        if (!*end) break;
        p = end + 1;
    }
    memcpy(ranges_, ranges, sizeof(Range) * count);
    count_ = count;
    return true;
}

int AddressFilter::readSetting(TracePrinter& tp, ParameterMap& map, const char* name) {
    const char* value = nullptr;
    if (map.getValue(name, value) < 0) return 0;
    if (!parse(value)) return cfgParam_raiseInvalid(tp, name, value ? value : "");
    return 1;
}

bool AddressFilter::allows(uint32_t ipv4) const {
    if (!count_) return true;
    for (unsigned i = 0; i < count_; i++)
        if ((ipv4 & ranges_[i].mask) == ranges_[i].network) return true;
    return false;
}

bool AddressFilter::allows(const NetAddress& address) const {
    if (!count_) return true;
    uint32_t ipv4 = 0;
    // With a list set, an address that yields no IPv4 form is refused.
    return netIPv4Of(&address, &ipv4) && allows(ipv4);
}
