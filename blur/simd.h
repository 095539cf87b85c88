// The one choice between the plain engine and its vector paths.
#pragma once

namespace vmx {

// True when the processor has AVX2 and VMX_NO_SIMD is not set to a non-empty value other
// than "0". Read afresh on every call, so tests can run both paths in one process.
bool UseAvx2();

}  // namespace vmx
