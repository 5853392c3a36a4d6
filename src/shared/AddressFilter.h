// The client allow-list of the network feeds and the push module
// ("allowedClients"): comma-separated IPv4 addresses and CIDR ranges, as
//   192.168.10.20, 192.168.20.0/24, 127.0.0.1
// Blanks around the entries are allowed; an empty list is refused. Without
// the setting every address is allowed.
//
// Read on the manager thread at init; matched on the receiving threads
// afterwards without a lock (the filter no longer changes).
#pragma once

#include <cstddef>
#include <cstdint>

class ParameterMap;
class TracePrinter;
struct NetAddress;

class AddressFilter {
public:
    enum : unsigned { MAX_ENTRIES = 32 };

    // Parses a list; false (the filter unchanged) for any text that is not
    // one, or a list of more than MAX_ENTRIES entries.
    bool parse(const char* text);
    // The setting name of the map. 1 when given and valid, 0 when absent
    // (the filter stays open), -1 after raising "Invalid setup value
    // <name=value>".
    int readSetting(TracePrinter& tp, ParameterMap& map, const char* name = "allowedClients");

    // True without a list, or when the address (host byte order) is in one
    // of its entries.
    bool allows(uint32_t ipv4) const;
    // A socket address: only IPv4 addresses (also IPv4 mapped into IPv6)
    // can be on the list.
    bool allows(const NetAddress& address) const;
    bool restricted() const { return count_ != 0; }

private:
    struct Range {
        uint32_t network;
        uint32_t mask;
    };
    Range ranges_[MAX_ENTRIES] = {};
    unsigned count_ = 0;
};
