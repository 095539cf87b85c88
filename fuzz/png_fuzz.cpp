// Fuzz target: the renderer's PNG reader on any bytes. It must refuse what it cannot read
// with an ImageError and nothing else, never read or write outside its buffers, and what it
// accepts must fit the host: 1 to 30000 pixels on each axis. The input ends where an
// inaccessible page begins, so that a read past it faults even inside ISA-L. The reader's
// fast path is held against libpng on the same bytes, both ways: what either reads, the
// other reads to the same pixels, but for the two differences png_io.h states (past the
// image's last byte, a wrong Adler-32 and a stream that ends after more data than the image
// holds are always refused), which zlib's own verdict on the joined image data must confirm.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/page_end.h"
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
    bool read = false, fast = false, decoded = false;
    std::string error;
    std::vector<uint8_t> pixels;
};

Outcome Decode(const uint8_t* data, size_t size, vmx::png::PngReader reader) {
    Outcome outcome;
    try {
        static vmx::fuzz::PageEndBuffer room;
        vmx::png::PngDecoder decoder(room.Place(data, size), reader);
        outcome.fast = decoder.Fast();
        const int32_t width = decoder.Width(), height = decoder.Height();
        if (width < 1 || height < 1 || width > 30000 || height > 30000)
            Fail("a size beyond the host's was accepted");
        const uint64_t bytes = uint64_t(width) * uint64_t(height) * 4;
        if (bytes > kMaxDecodeBytes) return outcome;
        outcome.decoded = true;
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
    } catch (const vmx::png::ImageError& e) {
        // Refused with a reason: what the reader is for.
        outcome.error = e.what();
    }
    return outcome;
}

uint32_t BigEndian(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// zlib on the IDAT chunks' data joined: the output it makes before it stops, and why.
struct ZlibVerdict {
    uint64_t out = 0, image = 0;  // image: the filtered rows' bytes
    bool checksumWrong = false, ended = false;
};

ZlibVerdict JudgeWithZlib(const uint8_t* data, size_t size) {
    ZlibVerdict verdict;
    std::vector<uint8_t> joined;
    // As libpng reads: the image size from the first IHDR, the image data from the first run of
    // IDATs, nothing after IEND.
    bool header = false, inData = false, dataOver = false;
    for (size_t at = 8; at + 12 <= size;) {
        const uint32_t length = BigEndian(data + at);
        if (length > size - at - 12) break;
        const uint8_t* type = data + at + 4;
        if (std::memcmp(type, "IEND", 4) == 0) break;
        if (std::memcmp(type, "IHDR", 4) == 0 && length >= 13 && !header) {
            header = true;
            const uint64_t channels = data[at + 8 + 9] == 6 ? 4 : 3;
            verdict.image = uint64_t{BigEndian(data + at + 12)} * (1 + uint64_t{BigEndian(data + at + 8)} * channels);
        }
        if (std::memcmp(type, "IDAT", 4) == 0) {
            inData = !dataOver;
            if (inData) joined.insert(joined.end(), data + at + 8, data + at + 8 + length);
        } else if (inData) {
            dataOver = true;
        }
        at += 12 + size_t{length};
    }
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return verdict;
    z.next_in = joined.data();
    z.avail_in = static_cast<uInt>(joined.size());
    std::vector<uint8_t> out(1 << 16);
    int result = Z_OK;
    while (result == Z_OK) {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        result = inflate(&z, Z_NO_FLUSH);
        verdict.out += out.size() - z.avail_out;
        if (verdict.out > verdict.image + (uint64_t{1} << 26)) break;
    }
    verdict.checksumWrong = result == Z_DATA_ERROR && z.msg != nullptr && std::strcmp(z.msg, "incorrect data check") == 0;
    verdict.ended = result == Z_BUF_ERROR;
    inflateEnd(&z);
    return verdict;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Outcome fastest = Decode(data, size, vmx::png::PngReader::Fastest);
    if (!fastest.fast || (!fastest.decoded && fastest.error.empty())) return 0;
    const Outcome libpng = Decode(data, size, vmx::png::PngReader::Libpng);
    if (fastest.read && !libpng.read) Fail("the fast path read a file libpng refuses");
    if (fastest.read && fastest.pixels != libpng.pixels) Fail("the fast path read other pixels than libpng");
    if (libpng.read && !fastest.read) {
        const ZlibVerdict zlib = JudgeWithZlib(data, size);
        const bool wrongChecksum =
            zlib.checksumWrong && zlib.out >= zlib.image && fastest.error.find("incorrect data check") != std::string::npos;
        const bool endsAfterMore =
            zlib.ended && zlib.out > zlib.image && fastest.error.find("Not enough image data") != std::string::npos;
        if (!wrongChecksum && !endsAfterMore) Fail("libpng read a file the fast path refuses");
    }
    return 0;
}
