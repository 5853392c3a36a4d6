// JNI hooks of the test build of the library: the test drivers, whose
// objects answer remote calls, and posts with a sender as a driver makes them.
#include <jni.h>

#include <cstring>

#include "support/TestDrivers.h"

namespace {
BasicManager* managerAt(jlong address) {
    return static_cast<BasicManager*>(reinterpret_cast<TSRManager*>(static_cast<intptr_t>(address)));
}
}  // namespace

extern "C" JNIEXPORT void JNICALL Java_kestrelon_tsr_TestKit_registerTestDrivers(JNIEnv*, jclass, jlong manager) {
    testdrv::registerTestDrivers(managerAt(manager));
}

// Posts text from the manager's environment with the given addresses, as a
// driver object posts its alerts; as a data event of the text's bytes when
// asData is set.
extern "C" JNIEXPORT jint JNICALL Java_kestrelon_tsr_TestKit_postFrom(JNIEnv* env, jclass, jlong manager, jint receiver,
                                                                     jint sender, jstring text, jboolean asData) {
    const char* chars = env->GetStringUTFChars(text, nullptr);
    if (!chars) return -1;
    BasicManager* mgr = managerAt(manager);
    int rc = ddenv::remotePost(mgr->env(), static_cast<unsigned short>(receiver), static_cast<unsigned short>(sender),
                               chars, asData ? static_cast<int>(strlen(chars)) : -1);
    env->ReleaseStringUTFChars(text, chars);
    return rc;
}
