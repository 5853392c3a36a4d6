// The library's built-in drivers, in lookup order. Each driver folder adds
// its table here as it arrives.
#include "shared/iddDriver.h"

namespace {
const IDD_DRIVER* const driverTable[] = {
    nullptr,
};
}  // namespace

const IDD_DRIVER* const* getIDNDriverTable() { return driverTable; }
