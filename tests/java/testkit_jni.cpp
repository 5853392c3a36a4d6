// JNI hook of the test build of the library: adds the test drivers to a
// manager so that the Java tests can reach objects that answer remote calls.
#include <jni.h>

#include "support/TestDrivers.h"

extern "C" JNIEXPORT void JNICALL Java_kestrelon_tsr_TestKit_registerTestDrivers(JNIEnv*, jclass, jlong manager) {
    TSRManager* mgr = reinterpret_cast<TSRManager*>(static_cast<intptr_t>(manager));
    testdrv::registerTestDrivers(static_cast<BasicManager*>(mgr));
}
