// For tests and benchmarks: the vector switch of vector_switch.h turned for one scope.
#pragma once

#include <optional>
#include <string>

#include "platform/process.h"

namespace vmx {

// Sets VMX_NO_SIMD for its lifetime (plain: the plain paths) or removes it (the vector paths
// wherever the processor has AVX2), and puts back what was there.
class VectorSwitchScope {
  public:
    explicit VectorSwitchScope(bool plain) {
        previous_ = platform::Environment("VMX_NO_SIMD");
        if (plain) {
            platform::SetEnvironment("VMX_NO_SIMD", "1");
        } else {
            platform::UnsetEnvironment("VMX_NO_SIMD");
        }
    }
    ~VectorSwitchScope() {
        if (previous_) {
            platform::SetEnvironment("VMX_NO_SIMD", *previous_);
        } else {
            platform::UnsetEnvironment("VMX_NO_SIMD");
        }
    }
    VectorSwitchScope(const VectorSwitchScope&) = delete;
    VectorSwitchScope& operator=(const VectorSwitchScope&) = delete;

  private:
    std::optional<std::string> previous_;
};

}  // namespace vmx
