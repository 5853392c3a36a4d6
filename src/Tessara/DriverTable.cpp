// The library's built-in drivers, in lookup order. Each driver folder adds
// its table here as it arrives.
#include "fltRaylume/RaylumeDriver.h"
#include "shared/iddDriver.h"
#include "snkIDNClient/IDNClientDriver.h"
#include "snkSysOutlet/SysOutletDriver.h"
#include "srcFileReader/ReaderDriver.h"
#include "srcIDNServer/IDNServerDriver.h"
#include "srcSysInlet/SysInletDriver.h"

namespace {
const IDD_DRIVER* const driverTable[] = {
    reinterpret_cast<const IDD_DRIVER*>(&systemInlet_driver),
    reinterpret_cast<const IDD_DRIVER*>(&idnServer_driver),
    reinterpret_cast<const IDD_DRIVER*>(&fileReader_driver),
    reinterpret_cast<const IDD_DRIVER*>(&laproFilter_driver),
    reinterpret_cast<const IDD_DRIVER*>(&systemOutlet_driver),
    reinterpret_cast<const IDD_DRIVER*>(&idnClient_driver),
    nullptr,
};
}  // namespace

const IDD_DRIVER* const* getIDNDriverTable() { return driverTable; }
