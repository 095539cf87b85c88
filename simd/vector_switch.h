// The one switch for vector code and the one way to mark it, for every layer: the engines of
// the plug-in, the PNG codec, the tests and the benchmarks. Header only, so that including it
// links nothing: the plug-in takes nothing from host/, and the codec nothing from the plug-in.
//
// Every function that uses AVX2 instructions carries VMX_AVX2, and only such functions do.
// Compiling whole files with -mavx2 instead would compile the inline functions and templates
// they take from shared headers (std::min, the passes' helpers) for AVX2 as well; the linker
// keeps one copy of each, possibly that one, which a plain path would then run on a processor
// without AVX2.
#pragma once

#include <cstdlib>
#include <cstring>

#define VMX_AVX2 __attribute__((target("avx2")))

namespace vmx {

// True when the processor has AVX2 and VMX_NO_SIMD is unset, empty or "0". Read afresh at
// every call, so that one process (a test) can run both paths.
inline bool UseAvx2() {
#if defined(__x86_64__) || defined(__i386__)
    const char* off = std::getenv("VMX_NO_SIMD");
    if (off != nullptr && off[0] != '\0' && std::strcmp(off, "0") != 0) return false;
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

}  // namespace vmx
