// Character classes of the texts the host and its front ends parse (numbers, patterns, sizes):
// ASCII only, whatever the locale.
#pragma once

namespace vmx::host {

constexpr bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace vmx::host
