// C exports for ILDA show files: conversion into an IDN stream file and a
// summary as JSON text. They run on the caller's thread, without a manager.
#include <cstdio>
#include <cstring>

#include "platform/trace.h"
#include "tessara.h"
#include "srcFileReader/ILDAConvert.h"

namespace {

int printText(void* context, char* area, unsigned size) {
    const char* text = static_cast<const char*>(context);
    int n = (int)strlen(text);
    if (area && size) snprintf(area, size, "%s", text);
    return n;
}

// Resets err and, for a failure, fills it with the text.
void report(TSRErr* err, const idnfile::ErrorText* failure) {
    if (!err) return;
    tsrErr_reset(err);
    if (!failure) return;
    err->faultCode = -1;
    char* at = nullptr;
    log_addMessage(&at, reinterpret_cast<LOG_BUFFER**>(&err->faultText), LOGMSG_APPEND | LOGMSG_END_BLOCK,
                   printText, const_cast<char*>(failure->text));
}

}  // namespace

extern "C" {

TSR_API int tsrShow_convert(const char* inPath, const char* outPath, const char* options, TSRErr* err) {
    idnfile::ErrorText failure;
    ildashow::ConvertOptions o;
    ildashow::ConvertResult result;
    if (!ildashow::parseOptions(options, true, &o, &failure) ||
        !ildashow::convert(inPath, outPath, o, &result, &failure)) {
        report(err, &failure);
        return -1;
    }
    report(err, nullptr);
    return 0;
}

TSR_API char* tsrShow_describe(const char* path, const char* options, TSRErr* err) {
    idnfile::ErrorText failure;
    ildashow::ConvertOptions o;
    char* text = nullptr;
    if (!ildashow::parseOptions(options, false, &o, &failure) || !(text = ildashow::describe(path, o, &failure))) {
        report(err, &failure);
        return nullptr;
    }
    report(err, nullptr);
    return text;
}

}  // extern "C"
