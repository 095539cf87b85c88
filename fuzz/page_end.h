// Room for some bytes that end where an inaccessible page begins: a read past the last byte
// faults at once, inside uninstrumented code (ISA-L's assembly) as well as ours. The mapping
// is kept from one input to the next (a fresh one each time grows the sanitizer's shadow of
// the address space without bound) and grows when an input needs more.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>
#include <span>

#include "platform/memory.h"

namespace vmx::fuzz {

class PageEndBuffer {
  public:
    PageEndBuffer() = default;
    ~PageEndBuffer() { Unmap(); }
    PageEndBuffer(const PageEndBuffer&) = delete;
    PageEndBuffer& operator=(const PageEndBuffer&) = delete;

    // A copy of the bytes, valid until the next call.
    std::span<const uint8_t> Place(const uint8_t* data, size_t size) {
        const auto page = static_cast<size_t>(platform::PageSize());
        if (base_ == nullptr || size > mapped_ - page) {
            Unmap();
            const size_t mapped = (size + page - 1) / page * page + page;
            void* map = platform::MapPages(mapped, page, false);
            if (map == nullptr) throw std::bad_alloc();
            if (platform::MakeInaccessible(static_cast<uint8_t*>(map) + mapped - page, page) != 0) {
                platform::UnmapPages(map, mapped);
                throw std::bad_alloc();
            }
            base_ = static_cast<uint8_t*>(map);
            mapped_ = mapped;
        }
        uint8_t* const start = base_ + mapped_ - page - size;
        if (size != 0) std::memcpy(start, data, size);
        return {start, size};
    }

  private:
    void Unmap() {
        if (base_ != nullptr) platform::UnmapPages(base_, mapped_);
        base_ = nullptr;
    }

    uint8_t* base_ = nullptr;
    size_t mapped_ = 0;
};

}  // namespace vmx::fuzz
