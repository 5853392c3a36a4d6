/*
 * Decodes UTF-8 into a stack or heap buffer of UTF-16 units, then has the JVM build a string from
 * it.
 */
#include "host/jni/JavaText.h"

#include <cstring>

#include "host/Utf16Text.h"
#include "platform/memsan.h"

namespace javatext {

jstring newString(JNIEnv* env, const char* text) {
    const size_t kStackUnits = 4096;
    static_assert(sizeof(jchar) == sizeof(uint16_t), "jchar is a UTF-16 unit");
    size_t length = text ? strlen(text) : 0;
    jchar local[kStackUnits];
    jchar* units = local;
    // The byte count bounds the unit count of well-formed text: one byte gives one unit, four
    // bytes give a surrogate pair.
    if (length > kStackUnits) {
        units = static_cast<jchar*>(MEM_MALLOC(length * sizeof(jchar), "JavaText"));
        if (!units) {
            jclass cls = env->FindClass("java/lang/OutOfMemoryError");
            if (cls) env->ThrowNew(cls, "Tessara: string conversion");
            return nullptr;
        }
    }
    size_t n = utf8ToUtf16(text ? text : "", length, reinterpret_cast<uint16_t*>(units));
    jstring s = env->NewString(units, static_cast<jsize>(n));
    if (units != local) MEM_FREE(units);
    return s;
}

}  // namespace javatext
