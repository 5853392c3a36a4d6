// Basic layer of the filter drivers, on top of the generic tree of
// FilterDriver.h. It adds no data: the driver and service finish under
// frames of their own, and an input clones itself as a new input of the same
// service in the same clock domain.
#pragma once

#include "shared/FilterDriver.h"

class BasicFilterDriver : public FilterDriver {
public:
    using FilterDriver::FilterDriver;
    void fini(IDD_ENV* env) override;
};

class BasicFilterService : public FilterService {
public:
    using FilterService::FilterService;
    int init(IDD_ENV* env) override;
    void fini(IDD_ENV* env) override;
};

class BasicFilterInput : public FilterInput {
public:
    using FilterInput::FilterInput;
    // A new input requested from the same service for the same clock domain.
    FilterInput* clone(IDD_ENV* env) override;
    void fini(IDD_ENV* env) override;
};
