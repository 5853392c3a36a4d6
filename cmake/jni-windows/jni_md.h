/* The machine-dependent part of the JDK's jni.h for the Windows (x86-64)
 * build, which is cross-compiled with the build machine's JDK headers: the
 * JDK ships this header per platform, and the build machine has only its
 * own. The native methods are exported from the DLL; jint is 32 and jlong
 * 64 bits, as the JVM on Windows has them. */
#ifndef _JAVASOFT_JNI_MD_H_
#define _JAVASOFT_JNI_MD_H_

#define JNIEXPORT __declspec(dllexport)
#define JNIIMPORT __declspec(dllimport)
#define JNICALL __stdcall

typedef int jint;
typedef long long jlong;
typedef signed char jbyte;

#endif /* !_JAVASOFT_JNI_MD_H_ */
