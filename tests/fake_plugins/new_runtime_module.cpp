// A module linked the ordinary way, against the shared C++ runtime and the newest versions of
// glibc's functions (pow's is 2.29), for the check of version needs to refuse.
#include <cmath>
#include <string>

extern "C" __attribute__((visibility("default"))) double vmx_fake_measure(double base, const char* text) {
    return std::pow(base, 0.3) + static_cast<double>(std::string(text).size());
}
