#include "fltRaylume/ShutterFilter.h"

#include "platform/memsan.h"

void openShutters(const SAMPLE_LAYOUT& layout, uint8_t* samples, unsigned count) {
    if (!layout.shutterPresent) return;
    const unsigned size = layout.sampleSize;
    for (uint8_t* p = samples + layout.shutterOffset; count--; p += size) *p |= 0x01;
}

ShutterFilterDriver::ShutterFilterDriver(IDD_PATCH* patch, IDD_SETUP_PARAM* setup) : RaylumeDriver(patch, setup) {
    logIdent_.setString("ShutterFilterDriver<%s>", drvtree::identName(setup));
}

FilterService* ShutterFilterDriver::newService(IDD_ENV* env, IDD_PATCH* patch, IDD_SETUP_PARAM* setup) {
    if (!checkServiceStyle(env, setup)) return nullptr;
    return MEM_NEW(ShutterFilterService, "ShutterFilterService", this, patch, setup);
}

ShutterFilterService::ShutterFilterService(ShutterFilterDriver* driver, IDD_PATCH* patch, IDD_SETUP_PARAM* setup)
    : RaylumeService(driver, patch, setup) {
    logIdent_.setString("ShutterFilterService<%s>", drvtree::identName(setup));
}

FilterInput* ShutterFilterService::newInput(IDD_ENV*, IDD_CLOCK_DOMAIN* clockDomain) {
    return MEM_NEW(ShutterFilterInput, "ShutterFilterInput", this, clockDomain);
}

ShutterFilterInput::ShutterFilterInput(ShutterFilterService* service, IDD_CLOCK_DOMAIN* clockDomain)
    : RaylumeInput(service, clockDomain) {
    logIdent_.setString("ShutterFilterInput<%s>", service->parameterMap().getLabel());
}

void ShutterFilterInput::convertChunk(IDD_ENV*, uint8_t* samples, unsigned byteCount) {
    if (layout_.sampleSize) openShutters(layout_, samples, byteCount / layout_.sampleSize);
}
