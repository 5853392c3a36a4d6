/* The public header compiles on its own as C. */
#include "tessara.h"

int tsrHeaderCompilesAsC(void) {
    TSRErr err;
    err.faultCode = 0;
    return err.faultCode + (int)sizeof(TSH_MGR_*);
}
