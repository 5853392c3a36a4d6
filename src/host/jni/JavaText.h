// Java strings made from library text. Calling thread's JNI environment.
#pragma once

#include <jni.h>

namespace javatext {

// A new local reference to a Java string holding text (UTF-8, decoded
// leniently: see utf8ToUtf16); null with an exception pending when the JVM
// is out of memory. Texts up to a few kilobytes are converted on the stack.
jstring newString(JNIEnv* env, const char* text);

}  // namespace javatext
