// A copy of some bytes that ends where an inaccessible page begins: a read past the last byte
// faults at once, inside uninstrumented code (ISA-L's assembly) as well as ours.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <span>

namespace vmx::fuzz {

class BytesAtPageEnd {
  public:
    BytesAtPageEnd(const uint8_t* data, size_t size) {
        const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        mapped_ = (size + page - 1) / page * page + page;
        void* map = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) throw std::bad_alloc();
        base_ = static_cast<uint8_t*>(map);
        uint8_t* const guard = base_ + mapped_ - page;
        ::mprotect(guard, page, PROT_NONE);
        bytes_ = {guard - size, size};
        if (size != 0) std::memcpy(guard - size, data, size);
    }
    ~BytesAtPageEnd() { ::munmap(base_, mapped_); }
    BytesAtPageEnd(const BytesAtPageEnd&) = delete;
    BytesAtPageEnd& operator=(const BytesAtPageEnd&) = delete;

    std::span<const uint8_t> Bytes() const { return bytes_; }

  private:
    uint8_t* base_ = nullptr;
    size_t mapped_ = 0;
    std::span<const uint8_t> bytes_;
};

}  // namespace vmx::fuzz
