// A shared library that is not a plug-in: it exports neither entry point.
#include "plugin/shell/host_interface.h"

extern "C" VMX_EXPORT int32_t SomethingElse(void) {
    return 1;
}
