// The Windows loader's entry point. The library has no load-time or unload-time logic of its
// own: on process attach it only turns off the thread attach and detach notifications, which
// nothing here wants. Declared here rather than from the system header: the plug-in's folders
// include no operating-system header, and this is the one call the plug-in makes to Windows.
extern "C" __declspec(dllimport) int __stdcall DisableThreadLibraryCalls(void* module);

namespace {
constexpr unsigned long kDllProcessAttach = 1;
}

extern "C" int __stdcall DllMain(void* module, unsigned long reason, void*) {
    if (reason == kDllProcessAttach) DisableThreadLibraryCalls(module);
    return 1;
}
