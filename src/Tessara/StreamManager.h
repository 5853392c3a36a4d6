// The manager that hosts get from TSRManager_create: adds graph building
// from an XML setup document.
#pragma once

#include "Tessara/BasicManager.h"

class StreamManager : public BasicManager {
public:
    explicit StreamManager(unsigned config) : BasicManager(config) {}
    void* buildFromXML(TSRErr* err, const char* xml) override;
};
