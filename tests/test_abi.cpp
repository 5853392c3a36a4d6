// Pins the binary interfaces: virtual slot order of the manager, the slot
// offsets of every function table, and the record layouts that cross the
// boundary between manager, drivers and hosts.
#include <gtest/gtest.h>

#include <cstring>

#include "Tessara/BasicManager.h"
#include "shared/iddDriver.h"
#include "shared/iddTypes.h"
#include "support/TestSupport.h"


// Callers built against the header call by slot number, so a virtual method inserted or moved here
// would make them reach the wrong one. With 8-byte pointers getAPIVersion lies at byte 16 and its
// member pointer holds 17, which vslot turns into (17 - 1) / 8 = 2.
TEST(Abi, ManagerVirtualSlotsKeepTheirOrder) {
    // Slots 0 and 1 are the two destructor entries.
    EXPECT_EQ(vslot(&TSRManager::getAPIVersion), 2);
    EXPECT_EQ(vslot(&TSRManager::runDispatch), 3);
    EXPECT_EQ(vslot(&TSRManager::reset), 4);
    EXPECT_EQ(vslot(&TSRManager::buildFromXML), 5);
    EXPECT_EQ(vslot(&TSRManager::remoteCall), 6);
    EXPECT_EQ(vslot(&TSRManager::remotePost), 7);
    EXPECT_EQ(vslot(&TSRManager::play), 8);
    EXPECT_EQ(vslot(&TSRManager::pause), 9);
    EXPECT_EQ(vslot(&TSRManager::preload), 10);
    EXPECT_EQ(vslot(&TSRManager::seek), 11);
    EXPECT_EQ(vslot(&TSRManager::idle), 12);
    // These two follow the slots checked above, so a virtual method added before them shifts them
    // as well.
    EXPECT_EQ(vslot(&BasicManager::init), 13);
    EXPECT_EQ(vslot(&BasicManager::getClockUS), 14);
}

// Slot 0 means that no other virtual method comes before writeLog. A virtual destructor declared
// first would take slots 0 and 1 and push it to 2.
TEST(Abi, LogWriterSlots) {
    EXPECT_EQ(vslot(&LogWriter::writeLog), 0);
    EXPECT_EQ(vslot(&PickupHeap::writeLog), 0);
}

// Compares byte offsets, with n counted from 0 in pointer sizes: slot 13 is byte 104 where
// pointers have 8 bytes. The field name is printed on failure, since the numbers alone do not tell
// which entry moved.
#define SLOT(T, field, n) EXPECT_EQ(offsetof(T, field), (size_t)(n) * sizeof(void*)) << #field

TEST(Abi, EnvironmentTableHasTwoReservedSlotsThenEighteenFunctions) {
    // The size catches a function appended at the end, which the offset checks below would not
    // notice.
    EXPECT_EQ(sizeof(IDD_ENV_FUNC_TABLE), 20 * sizeof(void*));
    SLOT(IDD_ENV_FUNC_TABLE, reserved1, 0);
    SLOT(IDD_ENV_FUNC_TABLE, reserved2, 1);
    SLOT(IDD_ENV_FUNC_TABLE, getIFVersion, 2);
    SLOT(IDD_ENV_FUNC_TABLE, getFaultCode, 3);
    SLOT(IDD_ENV_FUNC_TABLE, setFaultCode, 4);
    SLOT(IDD_ENV_FUNC_TABLE, resetFault, 5);
    SLOT(IDD_ENV_FUNC_TABLE, pushTraceFrame, 6);
    SLOT(IDD_ENV_FUNC_TABLE, popTraceFrame, 7);
    SLOT(IDD_ENV_FUNC_TABLE, trace, 8);
    SLOT(IDD_ENV_FUNC_TABLE, engageProfile, 9);
    SLOT(IDD_ENV_FUNC_TABLE, cancelProfile, 10);
    SLOT(IDD_ENV_FUNC_TABLE, createDetachedThread, 11);
    SLOT(IDD_ENV_FUNC_TABLE, setThreadEndAck, 12);
    SLOT(IDD_ENV_FUNC_TABLE, getClockUS, 13);
    SLOT(IDD_ENV_FUNC_TABLE, allocTaxiBuffer, 14);
    SLOT(IDD_ENV_FUNC_TABLE, allocTaxiBufferFrom, 15);
    SLOT(IDD_ENV_FUNC_TABLE, freeTaxiBuffer, 16);
    SLOT(IDD_ENV_FUNC_TABLE, findDriver, 17);
    SLOT(IDD_ENV_FUNC_TABLE, remoteCall, 18);
    SLOT(IDD_ENV_FUNC_TABLE, remotePost, 19);
    EXPECT_EQ(ddEnvFuncTable.reserved1, nullptr);
    EXPECT_EQ(ddEnvFuncTable.reserved2, nullptr);
    // Called with a null environment, so getIFVersion has to answer without reading its argument.
    EXPECT_EQ(ddEnvFuncTable.getIFVersion(nullptr), 0x100);
}

// Both tables begin with two slots ahead of getIFVersion. The sizes are therefore 2 + 3 = 5 and 2
// + 4 = 6 pointers, and a function added to either one fails its size check.
TEST(Abi, InterfaceTablesOfTaxiSourceAndClockDomain) {
    EXPECT_EQ(sizeof(TAXI_SOURCE_FUNC_TABLE), 5 * sizeof(void*));
    SLOT(TAXI_SOURCE_FUNC_TABLE, getIFVersion, 2);
    SLOT(TAXI_SOURCE_FUNC_TABLE, incBufferCount, 3);
    SLOT(TAXI_SOURCE_FUNC_TABLE, decBufferCount, 4);
    EXPECT_EQ(sizeof(CLOCK_DOMAIN_FUNC_TABLE), 6 * sizeof(void*));
    SLOT(CLOCK_DOMAIN_FUNC_TABLE, getIFVersion, 2);
    SLOT(CLOCK_DOMAIN_FUNC_TABLE, incRefCount, 3);
    SLOT(CLOCK_DOMAIN_FUNC_TABLE, decRefCount, 4);
    SLOT(CLOCK_DOMAIN_FUNC_TABLE, getTimeUS, 5);
}

TEST(Abi, RecordLayouts) {
    // The plain byte numbers fit 8-byte pointers: data at 8 and source at 16 lie one pointer
    // apart. The two bytes from length at 2 to timestampUS at 4 limit a payload to 65535 bytes.
    EXPECT_EQ(offsetof(IDD_TAXI_BUFFER, length), 2u);
    EXPECT_EQ(offsetof(IDD_TAXI_BUFFER, timestampUS), 4u);
    EXPECT_EQ(offsetof(IDD_TAXI_BUFFER, data), 8u);
    EXPECT_EQ(offsetof(IDD_TAXI_BUFFER, source), 16u);
    EXPECT_EQ(offsetof(IDD_TAXI_BUFFER, arrivalUS), 24u);
    EXPECT_EQ(offsetof(IDD_TAXI_BUFFER, origin), 32u);
    // Each offset also guards the sizes before it. There are 24 bytes from holderLink to
    // holderArea, 40 from there to queuePrev and 16 more to routingHandle, so a member that grows
    // shows up at the next check.
    EXPECT_EQ(offsetof(IDD_TAXI_BUFFER, holderLink), 96u);
    EXPECT_EQ(offsetof(IDD_TAXI_BUFFER, holderArea), 120u);
    EXPECT_EQ(offsetof(IDD_TAXI_BUFFER, queuePrev), 160u);
    EXPECT_EQ(offsetof(IDD_TAXI_BUFFER, routingHandle), 176u);
    EXPECT_EQ(sizeof(IDD_TIME_US), 16u);
    // The two 4-byte times fill bytes 8 to 15, the second half of the 16-byte record.
    EXPECT_EQ(offsetof(IDD_TIME_US, domainUS), 8u);
    EXPECT_EQ(offsetof(IDD_TIME_US, clockUS), 12u);
    EXPECT_EQ(offsetof(IDD_SETUP_PARAM, objectID), 16u);
    EXPECT_EQ(offsetof(IDD_SETUP_PARAM, noParameters), 20u);
    // Two bytes are left before paramText at 24, so a setup text is limited to 65535 bytes.
    EXPECT_EQ(offsetof(IDD_SETUP_PARAM, paramLength), 22u);
    EXPECT_EQ(offsetof(IDD_SETUP_PARAM, paramText), 24u);
    // Given in pointer sizes and not in bytes, unlike most of the checks above.
    EXPECT_EQ(sizeof(TSRErr), 3 * sizeof(void*));
    EXPECT_EQ(offsetof(TSRErr, faultText), sizeof(void*));
    EXPECT_EQ(offsetof(LOG_BUFFER, text), 12u);
}

// Drivers fill these tables by position, so two swapped entries of the same type would still
// compile and be called in each other's place.
TEST(Abi, InputServiceAndPatchTables) {
    EXPECT_EQ(sizeof(IDD_INPUT_FUNC_TABLE), 9 * sizeof(void*));
    SLOT(IDD_INPUT_FUNC_TABLE, reserved1, 0);
    SLOT(IDD_INPUT_FUNC_TABLE, reserved2, 1);
    SLOT(IDD_INPUT_FUNC_TABLE, getIFVersion, 2);
    SLOT(IDD_INPUT_FUNC_TABLE, getDiagString, 3);
    SLOT(IDD_INPUT_FUNC_TABLE, clone, 4);
    SLOT(IDD_INPUT_FUNC_TABLE, abandon, 5);
    SLOT(IDD_INPUT_FUNC_TABLE, changeState, 6);
    SLOT(IDD_INPUT_FUNC_TABLE, process, 7);
    SLOT(IDD_INPUT_FUNC_TABLE, getStatus, 8);
    EXPECT_EQ(sizeof(IDD_SERVICE_FUNC_TABLE), 7 * sizeof(void*));
    SLOT(IDD_SERVICE_FUNC_TABLE, getIFVersion, 2);
    SLOT(IDD_SERVICE_FUNC_TABLE, getDiagString, 3);
    SLOT(IDD_SERVICE_FUNC_TABLE, abandon, 4);
    SLOT(IDD_SERVICE_FUNC_TABLE, rpcInvoke, 5);
    SLOT(IDD_SERVICE_FUNC_TABLE, requestInput, 6);
    EXPECT_EQ(sizeof(IDD_PATCH_FUNC_TABLE), 6 * sizeof(void*));
    SLOT(IDD_PATCH_FUNC_TABLE, getIFVersion, 2);
    SLOT(IDD_PATCH_FUNC_TABLE, getDiagString, 3);
    SLOT(IDD_PATCH_FUNC_TABLE, abandon, 4);
    SLOT(IDD_PATCH_FUNC_TABLE, requestInput, 5);
    // With the table pointer at offset 0, a driver can put the interface first in its own struct
    // and cast between the two.
    EXPECT_EQ(offsetof(IDD_INPUT, funcs), 0u);
    EXPECT_EQ(offsetof(IDD_SERVICE, funcs), 0u);
    EXPECT_EQ(offsetof(IDD_PATCH, funcs), 0u);
}

// Slot numbers counted from 1, as the driver tables are documented.
#define DSLOT(T, field, n) SLOT(T, field, (n)-1)

// The first ten slots are the same for each kind, which lets a manager read type, ID and version
// through IDD_DRIVER before it knows the kind.
TEST(Abi, DriverTablesShareTheirHeadThenDivergeByKind) {
    DSLOT(IDD_DRIVER, reserved1, 1);
    DSLOT(IDD_DRIVER, reserved2, 2);
    DSLOT(IDD_DRIVER, getAPIType, 3);
    DSLOT(IDD_DRIVER, getDriverID, 4);
    DSLOT(IDD_DRIVER, getDriverVersion, 5);
    DSLOT(IDD_DRIVER, getDescription, 6);
    // Slots 7 and 10 are checked as the two ends; with the size of ten pointers they hold the
    // whole reserved block in place.
    DSLOT(IDD_DRIVER, reserved7, 7);
    DSLOT(IDD_DRIVER, reserved10, 10);
    EXPECT_EQ(sizeof(IDD_DRIVER), 10 * sizeof(void*));

    // Ten shared slots and 18 of its own make 28. DSLOT subtracts 1, so createEntity, number 11,
    // is at index 10, right behind the shared head.
    EXPECT_EQ(sizeof(IDD_SOURCE_DRIVER), 28 * sizeof(void*));
    DSLOT(IDD_SOURCE_DRIVER, createEntity, 11);
    DSLOT(IDD_SOURCE_DRIVER, destroyEntity, 12);
    DSLOT(IDD_SOURCE_DRIVER, rpcEntity, 13);
    DSLOT(IDD_SOURCE_DRIVER, changeState, 14);
    DSLOT(IDD_SOURCE_DRIVER, createFeed, 15);
    DSLOT(IDD_SOURCE_DRIVER, detachFeed, 16);
    DSLOT(IDD_SOURCE_DRIVER, abandonFeed, 17);
    DSLOT(IDD_SOURCE_DRIVER, rpcFeed, 18);
    DSLOT(IDD_SOURCE_DRIVER, enableFeed, 19);
    DSLOT(IDD_SOURCE_DRIVER, disableFeed, 20);
    DSLOT(IDD_SOURCE_DRIVER, createTrunk, 21);
    DSLOT(IDD_SOURCE_DRIVER, detachTrunk, 22);
    DSLOT(IDD_SOURCE_DRIVER, abandonTrunk, 23);
    DSLOT(IDD_SOURCE_DRIVER, rpcTrunk, 24);
    DSLOT(IDD_SOURCE_DRIVER, createJack, 25);
    DSLOT(IDD_SOURCE_DRIVER, detachJack, 26);
    DSLOT(IDD_SOURCE_DRIVER, abandonJack, 27);
    DSLOT(IDD_SOURCE_DRIVER, rpcJack, 28);

    // Ten shared slots plus four. Its createService is number 14, where a source has changeState
    // and a sink createModule, so the kind must be known before a table is cast.
    EXPECT_EQ(sizeof(IDD_FILTER_DRIVER), 14 * sizeof(void*));
    DSLOT(IDD_FILTER_DRIVER, createEntity, 11);
    DSLOT(IDD_FILTER_DRIVER, destroyEntity, 12);
    DSLOT(IDD_FILTER_DRIVER, rpcEntity, 13);
    DSLOT(IDD_FILTER_DRIVER, createService, 14);

    // Ten shared slots plus eight. createService comes last here, at number 18, so its position
    // differs from the filter's although the name is the same.
    EXPECT_EQ(sizeof(IDD_SINK_DRIVER), 18 * sizeof(void*));
    DSLOT(IDD_SINK_DRIVER, createEntity, 11);
    DSLOT(IDD_SINK_DRIVER, destroyEntity, 12);
    DSLOT(IDD_SINK_DRIVER, rpcEntity, 13);
    DSLOT(IDD_SINK_DRIVER, createModule, 14);
    DSLOT(IDD_SINK_DRIVER, detachModule, 15);
    DSLOT(IDD_SINK_DRIVER, abandonModule, 16);
    DSLOT(IDD_SINK_DRIVER, rpcModule, 17);
    DSLOT(IDD_SINK_DRIVER, createService, 18);
}
