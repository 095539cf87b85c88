// For tests and benchmarks: the vector switch of vector_switch.h turned for one scope.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace vmx {

// Sets VMX_NO_SIMD for its lifetime (plain: the plain paths) or removes it (the vector paths
// wherever the processor has AVX2), and puts back what was there.
class VectorSwitchScope {
  public:
    explicit VectorSwitchScope(bool plain) {
        if (const char* old = std::getenv("VMX_NO_SIMD")) previous_ = old;
        if (plain) {
            setenv("VMX_NO_SIMD", "1", 1);
        } else {
            unsetenv("VMX_NO_SIMD");
        }
    }
    ~VectorSwitchScope() {
        if (previous_) {
            setenv("VMX_NO_SIMD", previous_->c_str(), 1);
        } else {
            unsetenv("VMX_NO_SIMD");
        }
    }
    VectorSwitchScope(const VectorSwitchScope&) = delete;
    VectorSwitchScope& operator=(const VectorSwitchScope&) = delete;

  private:
    std::optional<std::string> previous_;
};

}  // namespace vmx
