// The ILDA show file commands of the tessara command: "convert" and the
// ILDA part of "info". Both reach the library through its exports only
// (tsrShow_convert, tsrShow_describe).
#pragma once

// tessara convert SHOW.ild SHOW.idn [--rate N] [--repeat N] [--title T];
// argv[0] is "convert". 0 success, 1 the conversion failed, 2 usage.
int cmdConvert(int argc, char** argv);

// The summary of an ILDA file: text, or with json the library's JSON
// object. rate: points per second, or null for the default. 0 success,
// the given failure code when the file is refused.
int infoILDA(const char* path, bool json, const char* rate, int failureCode);

// The file starts with the ILDA signature.
bool isILDAFile(const char* path);
