// Independent references for the blur engine's tests: direct tent sums, the closed forms of
// both passes, a plain walk over a plan, plans by named spans, and a switch between the
// driver's plain and vector paths.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <vector>

#include "plugin/blur/pass_plan.h"
#include "simd/switch_scope.h"

namespace vmx::blurtest {

// MakePassPlan's arguments by name.
struct PlanSpans {
    int32_t sourceStart = 0, sourceEnd = 0;
    int32_t destinationStart = 0, destinationEnd = 0;
    int32_t radius = 2;
    Fixed16 scale = 65536;
};

inline PassPlan PlanOf(const PlanSpans& s) {
    PassPlan plan{};
    MakePassPlan(s.sourceStart, s.sourceEnd, s.destinationStart, s.destinationEnd, s.radius, s.scale, &plan);
    return plan;
}

// The plan the driver makes: source and destination both the whole line of `span` samples.
inline PassPlan EqualPlan(int32_t span, int32_t radius, Fixed16 scale = 65536) {
    return PlanOf({.sourceEnd = span, .destinationEnd = span, .radius = radius, .scale = scale});
}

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

// One pass's cases over the planner's domain: for every radius, equal spans from one sample
// to 2r + 12 and one long span, and spans around r and 2r with destinations grown or shrunk
// at either end.
struct SpanCase {
    int32_t r, n, a, b;  // radius, source span, destination start and end offsets
};

inline std::vector<SpanCase> DomainCases(int32_t longSpan) {
    std::vector<SpanCase> cases;
    for (int32_t r = 2; r <= 50; ++r) {
        for (int32_t n = 1; n <= 2 * r + 12; ++n) cases.push_back({r, n, 0, 0});
        cases.push_back({r, longSpan, 0, 0});
        for (int32_t n : {1, 2, r - 1, r, r + 1, 2 * r, 2 * r + 1, 3 * r + 5}) {
            if (n < 1) continue;
            for (int32_t a : {-(r - 1), -1, 1, r - 1}) {
                for (int32_t b : {-(r - 1), 0, r - 1}) cases.push_back({r, n, a, b});
            }
        }
    }
    return cases;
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

// The driver's plain path (true) or its vector path for one scope.
using SimdSwitch = VectorSwitchScope;

}  // namespace vmx::blurtest
