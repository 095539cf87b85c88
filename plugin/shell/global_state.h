// The plug-in's only state that outlives a command.
#pragma once

#include "plugin/shell/host_interface.h"

namespace vmx {

// Lives in an 8-byte host handle stored in the global data fields of both records; read
// and written through the handle directly.
struct GlobalState {
    void* stringTable;
};
static_assert(sizeof(GlobalState) == 8);

inline GlobalState* GlobalStateOf(HostHandle handle) {
    return handle != nullptr && *handle != nullptr ? static_cast<GlobalState*>(*handle) : nullptr;
}

}  // namespace vmx
