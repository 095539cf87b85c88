// PNG files made for the tests: valid ones of every colour type, bit depth and interlace,
// written with libpng, and broken ones cut and patched from them chunk by chunk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vmx::reliability {

struct PngLayout {
    uint32_t width = 7, height = 5;
    int colourType = 6;  // PNG colour type: 0 grey, 2 RGB, 3 palette, 4 grey and alpha, 6 RGBA
    int bitDepth = 8;
    bool interlaced = false;
    bool transparency = false;  // a tRNS chunk
    bool text = false;          // a tEXt chunk before the image data
};

// A valid file; its samples follow a pattern of x and y that every depth can hold.
std::vector<uint8_t> MakePng(const PngLayout& layout);

struct PngChunk {
    size_t offset;  // of its length field
    uint32_t length;
    std::string type;
};

// The chunks after the signature, as far as their length fields say.
std::vector<PngChunk> Chunks(const std::vector<uint8_t>& file);

// The file with the chunk's CRC recomputed, after a change to its type or data.
void FixCrc(std::vector<uint8_t>& file, const PngChunk& chunk);

// The file with IHDR's field at offset (0 width, 4 height, 8 depth, 9 colour type,
// 12 interlace) set to value (4 bytes for width and height, 1 for the others), CRC fixed.
std::vector<uint8_t> WithHeaderField(std::vector<uint8_t> file, size_t offset, uint32_t value);

struct BrokenPng {
    std::string name;
    std::vector<uint8_t> bytes;
};

// Every way of breaking a file the tests know: an empty file, cuts at every chunk boundary
// and inside every chunk (plain and interlaced), bad CRCs on critical chunks, absurd sizes,
// depths and colour types that do not go together, damaged and short image data.
std::vector<BrokenPng> BrokenPngs();

}  // namespace vmx::reliability
