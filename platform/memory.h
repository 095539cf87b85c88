// Large blocks of memory straight from the system, and the system's figures for how much
// there is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vmx::platform {

// length bytes of zeroed pages starting at a multiple of alignment (a power of two, at least
// the page size), asked to be backed by huge pages where the system can, or, with hugePages
// false, asked not to be; null on failure.
void* MapPages(uint64_t length, uint64_t alignment, bool hugePages = true);
void UnmapPages(void* address, uint64_t length);

// The size of a page, the unit of MapPages and MakeInaccessible.
uint64_t PageSize();
// Pages of a mapping that every access after faults at once (a guard after a buffer).
int MakeInaccessible(void* address, uint64_t length);

void* AllocateAligned(uint64_t size, uint64_t alignment);
void FreeAligned(void* address);

// Blocks from bytes up go to the system straight and back to it when freed (glibc's mmap
// threshold, which otherwise moves): a frame's buffers freed on one thread would stay in that
// thread's heap. Windows' heap gives large blocks back on its own.
void ReturnLargeBlocksToSystem(size_t bytes);

// What could still be taken without swapping: MemAvailable, or the physical memory Windows
// counts as available.
std::optional<uint64_t> AvailablePhysicalMemory();
// Room left under a container's limit: the memory cgroups of the process, or the job object's
// limit on Windows.
std::optional<uint64_t> ContainerRoom();
// Room left under the address-space limit (RLIMIT_AS, halved for what threads reserve and
// never touch), or the virtual address space Windows counts as free.
std::optional<uint64_t> AddressSpaceRoom();

}  // namespace vmx::platform
