// The fuzz input read as a stream of choices. Past its end every read gives zero, so any
// prefix of an input is an input too, and the fuzzer's mutations stay meaningful.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vmx::fuzz {

class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool Empty() const { return size_ == 0; }

    uint8_t Byte() {
        if (size_ == 0) return 0;
        --size_;
        return *data_++;
    }

    uint16_t U16() {
        const uint16_t low = Byte();
        return static_cast<uint16_t>(low | Byte() << 8);
    }

    uint32_t U32() {
        const uint32_t low = U16();
        return low | uint32_t{U16()} << 16;
    }

    int32_t I32() { return static_cast<int32_t>(U32()); }

    bool Bool() { return (Byte() & 1) != 0; }

    // A value from lo to hi, both included.
    int64_t Range(int64_t lo, int64_t hi) {
        const auto span = static_cast<uint64_t>(hi - lo);
        if (span == 0) return lo;
        const uint64_t raw = span < 0x100 ? Byte() : span < 0x10000 ? U16() : U32();
        return lo + static_cast<int64_t>(raw % (span + 1));
    }

    template <typename T, size_t N>
    const T& Pick(const T (&choices)[N]) {
        return choices[static_cast<size_t>(Range(0, N - 1))];
    }

    // Up to maxLength bytes, as they are: NULs, invalid UTF-8 and all.
    std::string Text(size_t maxLength) {
        const auto length = static_cast<size_t>(Range(0, static_cast<int64_t>(maxLength)));
        std::string text;
        for (size_t i = 0; i < length && size_ > 0; ++i) text.push_back(static_cast<char>(Byte()));
        return text;
    }

private:
    const uint8_t* data_;
    size_t size_;
};

}  // namespace vmx::fuzz
