// vmx-render started as a child with what a plain run cannot give it: standard input from a
// file, an address-space limit, and its peak resident memory when it ends.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vmx::testing {

// Under AddressSanitizer a process's memory is the sanitizer's (its shadow needs terabytes of
// address space, its allocator holds freed blocks back): address-space limits and resident
// figures only mean something in the plain builds, where the tests check them.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kPlainMemory = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kPlainMemory = false;
#else
inline constexpr bool kPlainMemory = true;
#endif
#else
inline constexpr bool kPlainMemory = true;
#endif

struct ChildSetup {
    std::filesystem::path standardInput = "/dev/null";
    std::optional<uint64_t> addressSpace;  // RLIMIT_AS in bytes; not set when !kPlainMemory
};

struct ChildEnd {
    int exitCode = -1;  // 128 + the signal when one ended it
    std::string err;
    uint64_t peakResidentBytes = 0;
};

class Child {
  public:
    // Starts the program given as args[0]; standard error goes to errFile.
    Child(const std::vector<std::string>& args, const ChildSetup& setup,
          const std::filesystem::path& errFile);
    ~Child();  // kills it if it still runs
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Running() const;
    ChildEnd Kill();  // SIGKILL, then Wait
    ChildEnd Wait();

  private:
    pid_t pid_ = -1;
    std::filesystem::path errFile_;
};

// Runs vmx-render with these arguments to its end.
ChildEnd RunRender(const std::vector<std::string>& args, const ChildSetup& setup,
                   const std::filesystem::path& errFile);

}  // namespace vmx::testing
