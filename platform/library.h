// Loading a library at run time and finding its symbols, on every system alike.
#pragma once

#include <filesystem>
#include <string>

namespace vmx::platform {

// The library at file (an absolute path), resolved at once and kept to itself (dlopen with
// RTLD_NOW | RTLD_LOCAL; LoadLibraryExW with the library's own folder searched first for what
// it needs). Null on failure, with the loader's reason in error.
void* OpenLibrary(const std::filesystem::path& file, std::string* error);
void CloseLibrary(void* library);
void* FindSymbol(void* library, const char* name);

// Whether symbol, found in library, is code: a data symbol with a function's name would be
// called as if it were code. The ELF symbol's type, or whether the PE section holding it is
// executable; true when nothing tells.
bool IsCodeSymbol(void* library, void* symbol);

// The file of the library or program holding address; empty when the system does not say.
std::filesystem::path ModuleFileOf(const void* address);

// Whether the library at file is loaded in the process now (dlopen with RTLD_NOLOAD).
bool IsLibraryLoaded(const std::filesystem::path& file);

// Whether any library or program loaded in the process defines name (dlsym on RTLD_DEFAULT).
bool ProcessDefines(const char* name);

}  // namespace vmx::platform
