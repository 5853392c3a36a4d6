// Notifications per second delivered to a Java listener through the JNI
// binding's runDispatch, beside the same notifications delivered to a C
// callback through the public runDispatch, in one process: the JVM is
// embedded here and loads the same libtessara.so that this program links.
//
// Each round posts a batch of JSON texts to a host receiver (not timed) and
// then times the dispatch calls until the whole batch has been delivered.
#include <benchmark/benchmark.h>
#include <jni.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "tessara.h"

namespace {

const char kText[] = "{\"jsonrpc\":\"2.0\",\"method\":\"stats\",\"params\":{\"info\":\"feed\",\"headTime\":1.234}}";

JNIEnv* jenv = nullptr;
jobject javaManager = nullptr;    // a kestrelon.tsr.TSRManager
jobject javaListener = nullptr;   // a CountingListener
jmethodID runDispatchMethod = nullptr;
jfieldID countField = nullptr;
TSRManager* nativeOfJava = nullptr;  // the manager the Java object holds

void post(TSRManager* mgr, int count) {
    TSRErr err;
    tsrErr_init(&err);
    for (int i = 0; i < count; i++) mgr->remotePost(&err, 0x8001, kText);
    tsrErr_reset(&err);
    // Entries stamped at the dispatcher's clock reading wait for the next call.
    std::this_thread::sleep_for(std::chrono::microseconds(50));
}

void countC(void* context, unsigned, void* data, short) {
    ++*static_cast<long*>(context);
    benchmark::DoNotOptimize(data);
}

void BM_DispatchToCCallback(benchmark::State& state) {
    const int batch = static_cast<int>(state.range(0));
    TSRManager* mgr = TSRManager_create(0);
    long delivered = 0;
    for (auto _ : state) {
        post(mgr, batch);
        long target = delivered + batch;
        auto start = std::chrono::steady_clock::now();
        while (delivered < target) tsrManager_runDispatch(mgr, countC, &delivered);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetItemsProcessed(delivered);
    TSRManager_destroy(mgr);
}

void BM_DispatchToJavaListener(benchmark::State& state) {
    const int batch = static_cast<int>(state.range(0));
    for (auto _ : state) {
        post(nativeOfJava, batch);
        jint target = jenv->GetIntField(javaListener, countField) + batch;
        auto start = std::chrono::steady_clock::now();
        while (jenv->GetIntField(javaListener, countField) < target)
            jenv->CallBooleanMethod(javaManager, runDispatchMethod, javaListener, nullptr);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (jenv->ExceptionCheck()) {
            jenv->ExceptionDescribe();
            state.SkipWithError("Java exception");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * batch);
}

BENCHMARK(BM_DispatchToCCallback)->Arg(1000)->UseManualTime();
BENCHMARK(BM_DispatchToJavaListener)->Arg(1000)->UseManualTime();

bool startJava() {
    std::string classPath = std::string("-Djava.class.path=") + TSR_JAVA_CLASSPATH;
    std::string library = std::string("-Dkestrelon.tsr.library=") + TSR_LIBRARY_PATH;
    JavaVMOption options[2];
    options[0].optionString = const_cast<char*>(classPath.c_str());
    options[1].optionString = const_cast<char*>(library.c_str());
    JavaVMInitArgs args;
    args.version = JNI_VERSION_1_8;
    args.nOptions = 2;
    args.options = options;
    args.ignoreUnrecognized = JNI_FALSE;
    JavaVM* vm = nullptr;
    if (JNI_CreateJavaVM(&vm, reinterpret_cast<void**>(&jenv), &args) != JNI_OK) return false;
    jclass mgrClass = jenv->FindClass("kestrelon/tsr/TSRManager");
    jclass listenerClass = jenv->FindClass("CountingListener");
    if (!mgrClass || !listenerClass) return false;
    javaManager = jenv->NewObject(mgrClass, jenv->GetMethodID(mgrClass, "<init>", "(I)V"), 0);
    javaListener = jenv->NewObject(listenerClass, jenv->GetMethodID(listenerClass, "<init>", "()V"));
    runDispatchMethod = jenv->GetMethodID(mgrClass, "runDispatch", "(Ljava/lang/Object;Ljava/lang/Object;)Z");
    countField = jenv->GetFieldID(listenerClass, "count", "I");
    jfieldID mgrField = jenv->GetFieldID(mgrClass, "mgr", "J");
    if (!javaManager || !javaListener || !runDispatchMethod || !countField || !mgrField) return false;
    nativeOfJava = reinterpret_cast<TSRManager*>(static_cast<intptr_t>(jenv->GetLongField(javaManager, mgrField)));
    return nativeOfJava != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (!startJava()) {
        if (jenv && jenv->ExceptionCheck()) jenv->ExceptionDescribe();
        fprintf(stderr, "cannot start the JVM with the Tessara classes\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    jmethodID close = jenv->GetMethodID(jenv->GetObjectClass(javaManager), "close", "()V");
    jenv->CallVoidMethod(javaManager, close);
    return 0;
}
