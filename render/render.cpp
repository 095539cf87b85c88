#include "render/render.h"

namespace vmx {

// The pipeline arrives with the shift and blur engines; until then a render leaves the
// output as the host made it.
ErrorCode Render(HostInput* /*in*/, HostOutput* /*out*/, ParamRecord* /*params*/[], PixelWorld* /*output*/) {
    return ErrNone;
}

}  // namespace vmx
