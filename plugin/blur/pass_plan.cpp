#include "plugin/blur/pass_plan.h"

#include <algorithm>
#include <cmath>

#include "plugin/shell/fixed16.h"

namespace vmx {
namespace {

int32_t Min3(int32_t x, int32_t y, int32_t z) {
    return std::min(x, std::min(y, z));
}
int32_t Min4(int32_t x, int32_t y, int32_t z, int32_t w) {
    return std::min(Min3(x, y, z), w);
}

// How many centre-and-tail steps close the line: the centre reads up to the last sample,
// the walk stops at the destination's end.
int32_t CentreTailSteps(int32_t r, int32_t b) {
    if (b < 0) return r - 1 + b;
    return b > 0 ? r : r - 1;
}

void NormalPlan(int32_t r, int32_t L, int32_t a, int32_t b, PassPlan* p) {
    p->leadHead = a > 0 ? r : std::max(0, r - 1 + a);
    p->skipHeadCentre = a > 0 ? a - 1 : 0;
    p->outHead = a <= 0 ? 1 - a : 0;
    p->outHeadCentre = a > 1 ? r - (a - 1) : r;
    p->outCentreTail = CentreTailSteps(r, b);
    p->outTail = std::max(0, b - 1);
    p->outMiddle = L - p->outHeadCentre - p->outHead - p->outCentreTail - p->outTail;
}

// The head may leave the span before the tail enters it, so the counts are taken one
// after another from what is left: R outputs to assign, Hb and Cb samples the head and
// the centre have still to read, Tw output steps before the tail's first read.
void ShortPlan(int32_t r, int32_t N, int32_t L, int32_t a, int32_t b, PassPlan* p) {
    if (a > 0) {
        p->leadHead = std::min(r, N);
        p->leadIdle = r - p->leadHead;
        if ((a - 1) + r > N) {
            p->skipHeadCentre = std::max(0, N - r);
            p->skipCentre = std::min(a - 1, N) - p->skipHeadCentre;
            p->skipIdle = (a - 1) - std::min(a - 1, N);
        } else {
            p->skipHeadCentre = a - 1;
        }
    } else {
        const int32_t x = r - 1 + a;
        if (x > N) {
            p->leadHead = N;
            p->leadIdle = x - N;
        } else {
            p->leadHead = std::max(0, x);
        }
    }
    int32_t Hb = N - p->leadHead - p->skipHeadCentre;
    int32_t Cb = N - p->skipCentre - p->skipHeadCentre;
    int32_t R = L;
    int32_t Tw = r + 1 - a;

    if (a <= 0 && Hb > 0) {
        p->outHead = Min3(1 - a, Hb, R);
        R -= p->outHead;
        Tw -= p->outHead;
        Hb = 1 - a < Hb ? Hb - (1 - a) : 0;
    }
    if (R == 0) return;
    if (Hb > 0) {
        const int32_t n = Min4(a > 1 ? r - (a - 1) : r, Hb, R, Tw);
        if (n > 0) {
            p->outHeadCentre = n;
            Cb -= n;
            R -= n;
            Tw -= n;
        }
    } else if (a <= 0 && Tw > r) {
        p->outIdle = std::min(Tw - r, R);
        R -= p->outIdle;
        Tw -= p->outIdle;
    }
    if (R == 0) return;
    if (Tw > 0) {
        p->outMiddle = Min4(Tw, r, Cb, R);
        Cb -= p->outMiddle;
        R -= p->outMiddle;
        Tw -= p->outMiddle;
    }
    if (R == 0) return;
    if (Tw > 0) {
        p->outIdleLate = std::min(Tw, R);
        R -= p->outIdleLate;
    }
    if (R == 0) return;
    if (Cb > 0) {
        p->outCentreTail = Min3(Cb, CentreTailSteps(r, b), R);
        R -= p->outCentreTail;
    }
    if (R == 0) return;
    p->outTail = R;
}

}  // namespace

void MakePassPlan(int32_t sourceStart, int32_t sourceEnd, int32_t destinationStart, int32_t destinationEnd,
                  int32_t radius, Fixed16 scale, PassPlan* plan) {
    const int32_t L = destinationEnd - destinationStart;
    if (L <= 0) return;
    const int32_t N = sourceEnd - sourceStart;
    const int32_t a = destinationStart - sourceStart;
    const int32_t b = destinationEnd - sourceEnd;
    const int32_t r = radius;

    // The product wraps like the 32-bit multiply it stands for.
    const auto rSquared = static_cast<int32_t>(static_cast<uint32_t>(r) * static_cast<uint32_t>(r));
    const double gain =
        static_cast<double>(scale) * (1.0 / 65536.0) / static_cast<double>(rSquared) * 1048576.0;

    *plan = PassPlan{};
    plan->gainMultiplier = TruncateToInt32(gain + 0.5);
    plan->shortSpan = 2 * r >= N ? 1 : 0;
    if (plan->shortSpan) {
        ShortPlan(r, N, L, a, b, plan);
    } else {
        NormalPlan(r, L, a, b, plan);
    }
}

}  // namespace vmx
