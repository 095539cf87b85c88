// The one place that chooses the path BlurInvertedAlpha runs.
#include "plugin/blur/blur_world.h"
#include "simd/vector_switch.h"

namespace vmx {

BlurWorldPath ChooseBlurWorldPath() {
    return UseAvx2() ? BlurWorldAvx2 : BlurWorldPlain;
}

}  // namespace vmx
