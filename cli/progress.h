// Standard error of a run: a progress bar when it is a terminal (and --quiet is not given),
// and one line per error. Safe to call from every job's thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace vmx::renderer {

class Console {
  public:
    explicit Console(bool showProgress);
    ~Console();  // clears the bar
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    bool ShowsProgress() const { return showProgress_; }
    // done of total steps; the bar is redrawn only when its text changes.
    void Progress(int64_t done, int64_t total, const std::string& label);
    // "vmx-render: " and the message, on a line of its own above the bar.
    void Error(const std::string& message);

  private:
    void ClearLine();
    const bool showProgress_;
    std::mutex mutex_;
    std::string shown_;
};

}  // namespace vmx::renderer
