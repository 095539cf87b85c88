// Independent references for the blur engine's tests: direct tent sums, the closed forms of
// both passes, a plain walk over a plan, and a switch between the plain and vector paths.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "blur/pass_plan.h"

namespace vmx::blurtest {

// Zero-padded tent sum at position p of a line of N samples.
inline int64_t TentSum(const std::vector<int64_t>& line, int32_t r, int32_t p) {
    int64_t total = 0;
    for (int32_t k = -(r - 1); k <= r - 1; ++k) {
        const int32_t i = p + k;
        if (i >= 0 && i < static_cast<int32_t>(line.size())) total += (r - std::abs(k)) * line[i];
    }
    return total;
}

inline uint16_t RowClosedForm(int64_t tentSum, int32_t r) {
    return static_cast<uint16_t>(256 * tentSum / (static_cast<int64_t>(r) * r));
}

inline uint8_t ColumnClosedForm(int64_t tentSum, int32_t gainMultiplier) {
    const int64_t v = ((tentSum / 256) * gainMultiplier + 524288) >> 20;
    return static_cast<uint8_t>(v < 255 ? v : 255);
}

// gainMultiplier for the scales and radii the system uses: 16 * scale / r^2, halves up.
inline int32_t GainMultiplierOf(int32_t scale, int32_t r) {
    return static_cast<int32_t>((32LL * scale + r * r) / (2LL * r * r));
}

// Runs a plan over a line as the segment table reads, one step at a time, and returns the
// emitted sums; nullopt when a cursor would read outside the line.
inline std::optional<std::vector<int64_t>> WalkPlan(const PassPlan& plan, const std::vector<int64_t>& line) {
    struct Segment {
        int32_t count;
        bool head, centre, tail, emit, idle;
    };
    const bool s = plan.shortSpan != 0;
    const std::vector<Segment> segments = {
        {plan.leadHead, true, false, false, false, false},
        {s ? plan.leadIdle : 0, false, false, false, false, true},
        {plan.skipHeadCentre, true, true, false, false, false},
        {s ? plan.skipCentre : 0, false, true, false, false, false},
        {s ? plan.skipIdle : 0, false, false, false, false, true},
        {plan.outHead, true, false, false, true, false},
        {plan.outHeadCentre, true, true, false, true, false},
        {s ? plan.outIdle : 0, false, false, false, true, false},
        {plan.outMiddle, !s, true, !s, true, false},
        {s ? plan.outIdleLate : 0, false, false, false, true, false},
        {plan.outCentreTail, false, true, true, true, false},
        {plan.outTail, false, false, true, true, false},
    };
    const auto n = static_cast<int64_t>(line.size());
    int64_t head = 0, centre = 0, tail = 0, slope = 0, sum = 0;
    std::vector<int64_t> out;
    for (const Segment& g : segments) {
        for (int32_t i = 0; i < g.count; ++i) {
            if (g.head) {
                if (head >= n) return std::nullopt;
                slope += line[head++];
            }
            if (g.centre) {
                if (centre >= n) return std::nullopt;
                slope -= 2 * line[centre++];
            }
            if (g.tail) {
                if (tail >= n) return std::nullopt;
                slope += line[tail++];
            }
            sum += slope;
            if (g.emit) out.push_back(sum);
        }
    }
    return out;
}

// Sets VMX_NO_SIMD for its lifetime (plain path) or removes it (the fastest path the
// machine has), restoring what was there.
class SimdSwitch {
  public:
    explicit SimdSwitch(bool plain) {
        if (const char* old = std::getenv("VMX_NO_SIMD")) previous_ = old;
        if (plain) {
            setenv("VMX_NO_SIMD", "1", 1);
        } else {
            unsetenv("VMX_NO_SIMD");
        }
    }
    ~SimdSwitch() {
        if (previous_) {
            setenv("VMX_NO_SIMD", previous_->c_str(), 1);
        } else {
            unsetenv("VMX_NO_SIMD");
        }
    }
    SimdSwitch(const SimdSwitch&) = delete;
    SimdSwitch& operator=(const SimdSwitch&) = delete;

  private:
    std::optional<std::string> previous_;
};

// Runs fn on the plain path and then on the vector path; returns both results.
template <class Result>
std::pair<Result, Result> OnBothPaths(const std::function<Result()>& fn) {
    Result plain, fast;
    {
        SimdSwitch s(true);
        plain = fn();
    }
    {
        SimdSwitch s(false);
        fast = fn();
    }
    return {plain, fast};
}

}  // namespace vmx::blurtest
