// The ILDA part of "info" (in cmd_convert.cpp, beside "convert"); both
// reach the library through its exports only (tsrShow_convert,
// tsrShow_describe).
#pragma once

// The summary of an ILDA file: text, or with json the library's JSON
// object. rate: points per second, or null for the default. 0 success,
// the given failure code when the file is refused.
int infoILDA(const char* path, bool json, const char* rate, int failureCode);

// The file starts with the ILDA signature.
bool isILDAFile(const char* path);
