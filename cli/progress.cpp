/*
 * Draws a one-line progress bar on standard error and prints errors without breaking it. shown_ is
 * the bar's exact text on the terminal, empty when there is none; mutex_ guards it and keeps the
 * output of several threads apart.
 */
#include "cli/progress.h"

#include <algorithm>
#include <cstdio>

namespace vmx::renderer {

Console::Console(bool showProgress) : showProgress_(showProgress) {}

Console::~Console() {
    std::lock_guard lock(mutex_);
    ClearLine();
}

// The caller must hold mutex_; locking it here again would be undefined, as it is not recursive.
void Console::ClearLine() {
    if (shown_.empty()) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    shown_.clear();
}

void Console::Progress(int64_t done, int64_t total, const std::string& label) {
    if (!showProgress_ || total <= 0) return;
    constexpr int kWidth = 30;
    const int64_t clamped = std::clamp<int64_t>(done, 0, total);
    // Both divisions round down: 5 of 8 fills 18 of 30 places and shows 62%.
    const int filled = static_cast<int>(clamped * kWidth / total);
    const int percent = static_cast<int>(clamped * 100 / total);
    std::string bar = "\r[" + std::string(static_cast<size_t>(filled), '#') +
                      std::string(static_cast<size_t>(kWidth - filled), ' ') + "] " +
                      std::to_string(percent) + "% " + label;
    std::lock_guard lock(mutex_);
    if (bar == shown_) return;
    std::fputs("\r\033[K", stderr);
    std::fputs(bar.c_str(), stderr);
    std::fflush(stderr);
    shown_ = std::move(bar);
}

void Console::Error(const std::string& message) {
    std::lock_guard lock(mutex_);
    // Copied first, because ClearLine empties shown_.
    const std::string bar = shown_;
    ClearLine();
    const std::string line = "vmx-render: " + message + "\n";
    std::fputs(line.c_str(), stderr);
    if (!bar.empty()) {
        std::fputs(bar.c_str(), stderr);
        shown_ = bar;
    }
    std::fflush(stderr);
}

}  // namespace vmx::renderer
