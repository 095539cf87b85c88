#include "blur/simd.h"

#include <cstdlib>
#include <cstring>

namespace vmx {

bool UseAvx2() {
#if defined(__x86_64__) || defined(__i386__)
    const char* off = std::getenv("VMX_NO_SIMD");
    if (off != nullptr && off[0] != '\0' && std::strcmp(off, "0") != 0) return false;
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

}  // namespace vmx
