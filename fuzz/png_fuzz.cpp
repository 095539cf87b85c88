// Fuzz target: the renderer's PNG reader on any bytes. It must refuse what it cannot read
// with an ImageError and nothing else, never read or write outside its buffers, and what it
// accepts must fit the host: 1 to 30000 pixels on each axis. The reader's fast path is held
// against libpng on the same bytes: what it reads, libpng reads to the same pixels (the one
// thing it refuses that libpng may read is a wrong Adler-32 after the image's last byte).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "png/png_io.h"

namespace {

// Larger images are accepted by the reader but not decoded here: the time would go to
// filling pixels, not to finding faults.
constexpr uint64_t kMaxDecodeBytes = uint64_t{1} << 24;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "png fuzz: %s\n", what);
    std::abort();
}

struct Outcome {
    bool read = false, fast = false;
    std::vector<uint8_t> pixels;
};

Outcome Decode(const uint8_t* data, size_t size, vmx::png::PngReader reader) {
    Outcome outcome;
    try {
        vmx::png::PngDecoder decoder(std::vector<uint8_t>(data, data + size), reader);
        outcome.fast = decoder.Fast();
        const int32_t width = decoder.Width(), height = decoder.Height();
        if (width < 1 || height < 1 || width > 30000 || height > 30000)
            Fail("a size beyond the host's was accepted");
        const uint64_t bytes = uint64_t(width) * uint64_t(height) * 4;
        if (bytes > kMaxDecodeBytes) return outcome;
        // Rows with room between them, so that a row written too long shows as a change there.
        const ptrdiff_t rowBytes = ptrdiff_t{width} * 4 + 16;
        std::vector<uint8_t> pixels(static_cast<size_t>(rowBytes) * static_cast<size_t>(height), 0xA5);
        decoder.Decode(pixels.data(), rowBytes);
        for (int32_t y = 0; y < height; ++y)
            for (ptrdiff_t i = ptrdiff_t{width} * 4; i < rowBytes; ++i)
                if (pixels[static_cast<size_t>(y * rowBytes + i)] != 0xA5)
                    Fail("a row was written past its end");
        outcome.read = true;
        outcome.pixels = std::move(pixels);
    } catch (const vmx::png::ImageError&) {
        // Refused with a reason: what the reader is for.
    }
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Outcome fastest = Decode(data, size, vmx::png::PngReader::Fastest);
    if (!fastest.fast) return 0;
    const Outcome libpng = Decode(data, size, vmx::png::PngReader::Libpng);
    if (fastest.read && !libpng.read) Fail("the fast path read a file libpng refuses");
    if (fastest.read && fastest.pixels != libpng.pixels) Fail("the fast path read other pixels than libpng");
    return 0;
}
