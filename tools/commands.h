// The commands of the tessara program. Each lives in tools/cmd_NAME.cpp and
// is listed once in the table of tools/main.cpp. argv[0] is the command's
// name; the result is the exit code (cli::Exit).
#pragma once

int cmdRun(int argc, char** argv);
int cmdCheck(int argc, char** argv);
int cmdPlay(int argc, char** argv);
int cmdRecord(int argc, char** argv);
int cmdScan(int argc, char** argv);
int cmdPattern(int argc, char** argv);
int cmdListen(int argc, char** argv);
int cmdInfo(int argc, char** argv);
int cmdConvert(int argc, char** argv);
// The virtual projector (built where libpng and cpp-httplib are found).
int cmdView(int argc, char** argv);
int cmdRender(int argc, char** argv);
