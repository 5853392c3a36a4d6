// A host in C++, linked against libtessara: builds a setup document into a
// graph, plays it for a while and prints every notification (log lines,
// alerts, statistics) as the dispatch loop delivers it.
//
//   cpp_host SETUP.xml [SECONDS]
//   c++ cpp_host.cpp $(pkg-config --cflags --libs tessara) -o cpp_host
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tessara.h"

static void printNotification(void*, unsigned code, void* data, short) {
    printf("ntf %04X<-%04X %s\n", code >> 16, code & 0xFFFF, static_cast<const char*>(data));
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: cpp_host SETUP.xml [SECONDS]\n");
        return 2;
    }
    std::ifstream in(argv[1]);
    std::stringstream xml;
    xml << in.rdbuf();
    if (!in) {
        fprintf(stderr, "cannot read %s\n", argv[1]);
        return 2;
    }
    double seconds = argc > 2 ? atof(argv[2]) : 1.0;

    TSRManager* mgr = TSRManager_create(TSR_CFG_LOG_HOST | TSR_CFG_LOG_LEVEL(24));
    if (!mgr) {
        fprintf(stderr, "manager creation failed\n");
        return 1;
    }
    printf("Tessara API version %d\n", mgr->getAPIVersion());
    TSRErr err;
    tsrErr_init(&err);
    int rc = 0;
    if (!mgr->buildFromXML(&err, xml.str().c_str()) || mgr->play(&err, nullptr) < 0) {
        printf("%s\n", tsrErr_getMessage(&err) ? tsrErr_getMessage(&err) : "(no fault text)");
        rc = 1;
    } else {
        printf("playing %s\n", argv[1]);
        auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < until) {
            mgr->runDispatch(printNotification, nullptr);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    mgr->reset();
    mgr->runDispatch(printNotification, nullptr);
    tsrErr_reset(&err);
    TSRManager_destroy(mgr);
    return rc;
}
