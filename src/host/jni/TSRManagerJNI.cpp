// Native methods of the Java class kestrelon.tsr.TSRManager. They check
// arguments, convert strings and turn failures into Java exceptions; the
// manager does all the work. Built only when the JDK's JNI headers exist.
#include <jni.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "host/jni/JavaText.h"
#include "platform/console.h"
#include "tessara.h"

static_assert(sizeof(jint) == 4 && sizeof(jlong) == 8, "the JVM's integer widths");

namespace {

const char kExceptionClass[] = "kestrelon/tsr/TSRException";
const char kDispatchName[] = "ntfDispatch";
const char kDispatchSignature[] = "(Ljava/lang/Object;IILjava/lang/String;)V";

// Written once by classInit, read afterwards by every method.
std::atomic<jfieldID> mgrField{nullptr};

// The listener method found on the first successful runDispatch, with the
// class it was found in (a global reference). The first dispatching thread
// to claim the slot writes it once and then publishes it; later runDispatch
// calls on any thread read it through the published pointer.
struct DispatchTarget {
    jclass cls;
    jmethodID method;
};
DispatchTarget dispatchSlot;
std::atomic<int> dispatchClaimed{0};
std::atomic<const DispatchTarget*> dispatchTarget{nullptr};

// ---- exceptions -----------------------------------------------------------------------

// Throws TSRException(message). The message may hold any bytes from a setup
// document or a peer, so it becomes a Java string through the lenient UTF-8
// decoder rather than through ThrowNew, which wants modified UTF-8.
void throwTSR(JNIEnv* env, const char* message) {
    jclass cls = env->FindClass(kExceptionClass);
    if (!cls) {
        env->ExceptionClear();
        logError("JNI: Failed to find exception class %s", kExceptionClass);
        jclass runtime = env->FindClass("java/lang/RuntimeException");
        if (!runtime) {
            env->ExceptionClear();
            logError("JNI: Failed to find class RuntimeException");
            return;
        }
        env->ThrowNew(runtime, "Failed to find class TSRException");
        env->DeleteLocalRef(runtime);
        return;
    }
    jmethodID ctor = env->GetMethodID(cls, "<init>", "(Ljava/lang/String;)V");
    jstring text = ctor ? javatext::newString(env, message) : nullptr;
    jobject exception = text ? env->NewObject(cls, ctor, text) : nullptr;
    if (exception) {
        env->Throw(static_cast<jthrowable>(exception));
        env->DeleteLocalRef(exception);
    } else if (!env->ExceptionCheck()) {
        env->ThrowNew(cls, "TSRException");
    }
    if (text) env->DeleteLocalRef(text);
    env->DeleteLocalRef(cls);
}

void throwFormatted(JNIEnv* env, const char* format, ...) TSR_PRINTF(2, 3);
void throwFormatted(JNIEnv* env, const char* format, ...) {
    char message[200];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    throwTSR(env, message);
}

// Throws for a failed call: the fault text when the record holds one, else
// the formatted fallback with the record's fault code.
void throwFailure(JNIEnv* env, const TSRErr& err, const char* fallback) {
    const char* text = tsrErr_getMessage(&err);
    if (text && *text)
        throwTSR(env, text);
    else
        throwFormatted(env, fallback, err.faultCode);
}

// The manager in the object's "mgr" field. A closed or never opened object
// holds 0: that throws instead of reaching freed memory.
TSRManager* storedManager(JNIEnv* env, jobject self) {
    jfieldID field = mgrField.load(std::memory_order_acquire);
    return field ? reinterpret_cast<TSRManager*>(static_cast<intptr_t>(env->GetLongField(self, field))) : nullptr;
}

TSRManager* managerOf(JNIEnv* env, jobject self) {
    TSRManager* mgr = storedManager(env, self);
    if (!mgr) {
        jclass cls = env->FindClass("java/lang/IllegalStateException");
        if (cls) {
            env->ThrowNew(cls, mgrField.load(std::memory_order_acquire) ? "TSRManager has no manager"
                                                                        : "TSRManager.classInit was not called");
            env->DeleteLocalRef(cls);
        }
    }
    return mgr;
}

// Modified UTF-8 characters of a Java string for the length of one call.
class UTFChars {
public:
    UTFChars(JNIEnv* env, jstring s) : env_(env), s_(s), chars_(s ? env->GetStringUTFChars(s, nullptr) : nullptr) {}
    ~UTFChars() {
        if (chars_) env_->ReleaseStringUTFChars(s_, chars_);
    }
    UTFChars(const UTFChars&) = delete;
    UTFChars& operator=(const UTFChars&) = delete;
    const char* get() const { return chars_; }
    // True when a non-null string could not be converted (an exception is pending).
    bool failed() const { return s_ && !chars_; }

private:
    JNIEnv* env_;
    jstring s_;
    const char* chars_;
};

// An error record that is reset whatever way the method leaves.
struct ErrRecord {
    TSRErr err;
    ErrRecord() { tsrErr_init(&err); }
    ~ErrRecord() { tsrErr_reset(&err); }
};

bool validReceiver(JNIEnv* env, jint rla) {
    if (rla >= 1 && rla <= 0xFFFF) return true;
    throwFormatted(env, "Invalid reveiver RLA %d", static_cast<int>(rla));
    return false;
}

// ---- transport ----------------------------------------------------------------------------

typedef int (TSRManager::*TransportOp)(TSRErr*, const char*);

void runTransport(JNIEnv* env, jobject self, jstring label, TransportOp op) {
    TSRManager* mgr = managerOf(env, self);
    if (!mgr) return;
    UTFChars chars(env, label);
    if (chars.failed()) return;
    ErrRecord rec;
    if ((mgr->*op)(&rec.err, chars.get()) < 0) throwFailure(env, rec.err, "Failed to change state, rc=%d");
}

// ---- dispatch ------------------------------------------------------------------------------

// Lives on the stack of one runDispatch call.
struct DispatchContext {
    JNIEnv* env;
    jobject listener;
    jobject user;
    jmethodID method;
    jthrowable thrown;  // the first exception a listener call raised
};

void notify(void* context, unsigned code, void* data, short flags) {
    DispatchContext* c = static_cast<DispatchContext*>(context);
    unsigned receiver = code >> 16;
    if (!(receiver & 0x8000u)) {
        logError("ntfDispatch: Invalid receiver RLA %04X", receiver);
        return;
    }
    if (!(static_cast<unsigned short>(flags) & 0x8000u)) return;  // data events
    JNIEnv* env = c->env;
    jstring text = javatext::newString(env, static_cast<const char*>(data));
    if (text) {
        env->CallVoidMethod(c->listener, c->method, c->user, static_cast<jint>(receiver),
                            static_cast<jint>(code & 0xFFFFu), text);
        env->DeleteLocalRef(text);
    }
    // A listener that throws does not stop delivery: the entries that follow
    // are already taken from the queues. The first exception is raised when
    // runDispatch returns; later ones are dropped.
    jthrowable pending = env->ExceptionOccurred();
    if (pending) {
        env->ExceptionClear();
        if (!c->thrown)
            c->thrown = pending;
        else
            env->DeleteLocalRef(pending);
    }
}

// The listener method for this listener: the cached one when the listener is
// an instance of the class it came from, else looked up on the listener's own
// class (cached when nothing was cached yet). Null after the console error.
jmethodID listenerMethod(JNIEnv* env, jobject listener) {
    const DispatchTarget* cached = dispatchTarget.load(std::memory_order_acquire);
    if (cached && listener && env->IsInstanceOf(listener, cached->cls)) return cached->method;
    jmethodID method = nullptr;
    jclass cls = listener ? env->GetObjectClass(listener) : nullptr;
    if (cls) {
        method = env->GetMethodID(cls, kDispatchName, kDispatchSignature);
        if (!method) env->ExceptionClear();
    }
    if (!method) {
        logError("JNI methodID not found, class TSRListener, method ntfDispatch()");
    } else if (!cached && dispatchClaimed.exchange(1, std::memory_order_acq_rel) == 0) {
        jclass global = static_cast<jclass>(env->NewGlobalRef(cls));
        if (global) {
            dispatchSlot.cls = global;
            dispatchSlot.method = method;
            dispatchTarget.store(&dispatchSlot, std::memory_order_release);
        } else {
            dispatchClaimed.store(0, std::memory_order_release);
        }
    }
    if (cls) env->DeleteLocalRef(cls);
    return method;
}

// Keeps the first reply of a remote call as a Java string.
struct ReplyContext {
    JNIEnv* env;
    jstring reply;
};

void keepReply(void* context, const char* result) {
    ReplyContext* c = static_cast<ReplyContext*>(context);
    if (c->reply || !result || c->env->ExceptionCheck()) return;
    c->reply = javatext::newString(c->env, result);
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_kestrelon_tsr_TSRManager_classInit(JNIEnv* env, jclass cls) {
    jfieldID field = env->GetFieldID(cls, "mgr", "J");
    if (!field) {
        env->ExceptionClear();
        return -1;
    }
    mgrField.store(field, std::memory_order_release);
    return 0;
}

JNIEXPORT jlong JNICALL Java_kestrelon_tsr_TSRManager_createManager(JNIEnv*, jclass, jint config) {
    return static_cast<jlong>(reinterpret_cast<intptr_t>(TSRManager_create(static_cast<unsigned>(config))));
}

JNIEXPORT void JNICALL Java_kestrelon_tsr_TSRManager_destroyManager(JNIEnv*, jclass, jlong manager) {
    TSRManager_destroy(reinterpret_cast<TSRManager*>(static_cast<intptr_t>(manager)));
}

JNIEXPORT void JNICALL Java_kestrelon_tsr_TSRManager_reset(JNIEnv* env, jobject self) {
    TSRManager* mgr = storedManager(env, self);
    if (mgr) mgr->reset();
}

JNIEXPORT jboolean JNICALL Java_kestrelon_tsr_TSRManager_runDispatch(JNIEnv* env, jobject self, jobject listener,
                                                                     jobject user) {
    TSRManager* mgr = managerOf(env, self);
    if (!mgr) return JNI_FALSE;
    jmethodID method = listenerMethod(env, listener);
    if (!method) return JNI_FALSE;
    DispatchContext context{env, listener, user, method, nullptr};
    bool delivered = mgr->runDispatch(notify, &context);
    if (context.thrown) {
        env->Throw(context.thrown);
        env->DeleteLocalRef(context.thrown);
    }
    return delivered ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jlong JNICALL Java_kestrelon_tsr_TSRManager_buildFromXML(JNIEnv* env, jobject self, jstring xml) {
    TSRManager* mgr = managerOf(env, self);
    if (!mgr) return 0;
    UTFChars chars(env, xml);
    if (chars.failed()) return 0;
    ErrRecord rec;
    void* graph = mgr->buildFromXML(&rec.err, chars.get());
    if (!graph) throwFailure(env, rec.err, "Failed to build graph, rc=%d");
    return static_cast<jlong>(reinterpret_cast<intptr_t>(graph));
}

JNIEXPORT void JNICALL Java_kestrelon_tsr_TSRManager_remotePost(JNIEnv* env, jobject self, jint receiverRLA,
                                                                jstring json) {
    if (!validReceiver(env, receiverRLA)) return;
    TSRManager* mgr = managerOf(env, self);
    if (!mgr) return;
    UTFChars chars(env, json);
    if (chars.failed()) return;
    ErrRecord rec;
    if (mgr->remoteCall(&rec.err, static_cast<unsigned short>(receiverRLA), chars.get(), nullptr, nullptr) < 0)
        throwFailure(env, rec.err, "Failed to execute remotePost rc=%d");
}

// Remote call with a reply: the object's first reply as a string, or null
// when it gave none (posts to host receivers never have one).
JNIEXPORT jstring JNICALL Java_kestrelon_tsr_TSRManager_remoteCall(JNIEnv* env, jobject self, jint receiverRLA,
                                                                   jstring json) {
    if (!validReceiver(env, receiverRLA)) return nullptr;
    TSRManager* mgr = managerOf(env, self);
    if (!mgr) return nullptr;
    UTFChars chars(env, json);
    if (chars.failed()) return nullptr;
    ErrRecord rec;
    ReplyContext reply{env, nullptr};
    int rc = mgr->remoteCall(&rec.err, static_cast<unsigned short>(receiverRLA), chars.get(), keepReply, &reply);
    if (env->ExceptionCheck()) {
        if (reply.reply) env->DeleteLocalRef(reply.reply);
        return nullptr;
    }
    if (rc < 0) {
        if (reply.reply) env->DeleteLocalRef(reply.reply);
        throwFailure(env, rec.err, "Failed to execute remoteCall rc=%d");
        return nullptr;
    }
    return reply.reply;
}

JNIEXPORT void JNICALL Java_kestrelon_tsr_TSRManager_play(JNIEnv* env, jobject self, jstring label) {
    runTransport(env, self, label, &TSRManager::play);
}

JNIEXPORT void JNICALL Java_kestrelon_tsr_TSRManager_pause(JNIEnv* env, jobject self, jstring label) {
    runTransport(env, self, label, &TSRManager::pause);
}

JNIEXPORT void JNICALL Java_kestrelon_tsr_TSRManager_preload(JNIEnv* env, jobject self, jstring label) {
    runTransport(env, self, label, &TSRManager::preload);
}

JNIEXPORT void JNICALL Java_kestrelon_tsr_TSRManager_seek(JNIEnv* env, jobject self, jint timeMS, jstring label) {
    if (timeMS < 0) {
        throwFormatted(env, "Invalid parameter, timeMS=%ld", static_cast<long>(timeMS));
        return;
    }
    TSRManager* mgr = managerOf(env, self);
    if (!mgr) return;
    UTFChars chars(env, label);
    if (chars.failed()) return;
    ErrRecord rec;
    if (mgr->seek(&rec.err, static_cast<unsigned>(timeMS), chars.get()) < 0)
        throwFailure(env, rec.err, "Failed to seek, rc=%d");
}

JNIEXPORT void JNICALL Java_kestrelon_tsr_TSRManager_idle(JNIEnv* env, jobject self, jstring label) {
    TSRManager* mgr = storedManager(env, self);
    if (!mgr) return;
    UTFChars chars(env, label);
    if (chars.failed()) {
        env->ExceptionClear();  // idle never throws
        return;
    }
    mgr->idle(chars.get());
}

}  // extern "C"
