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

// 8-bit RGB (3) or RGBA (4) rows of width x channels samples, each row filtered with the
// filter of its index in filters (cycled), a filter byte in front: the data a PNG deflates.
std::vector<uint8_t> FilterRows(const std::vector<uint8_t>& samples, uint32_t width, uint32_t height,
                                int channels, const std::vector<int>& filters);

// A zlib stream of bytes at a level with a window of 2^windowBits bytes (8 to 15).
std::vector<uint8_t> ZlibStream(const std::vector<uint8_t>& bytes, int level, int windowBits = 15);

// Deflate data written bit by bit, for the streams no compressor makes: codes that are
// incomplete or over-subscribed, damage at a chosen place.
class DeflateWriter {
  public:
    void Bits(uint32_t value, int count);  // least significant bit first
    void Align();                          // zeros to the next byte
    void Stored(const uint8_t* data, size_t size, bool final);
    // A dynamic block's header: the codes' lengths (literal/length codes 257 to 286 of them,
    // distance codes 1 to 30) sent one by one in the code-length code of codeLengthLengths
    // (19, in symbol order); the codes then write Literal and End.
    void DynamicHeader(bool final, const std::vector<uint8_t>& literalLengths,
                       const std::vector<uint8_t>& distanceLengths, const std::vector<uint8_t>& codeLengthLengths);
    void FixedHeader(bool final);
    void Literal(int symbol);  // a literal/length symbol in the block's code
    void Distance(int symbol);
    void End() { Literal(256); }
    void Code(uint32_t code, int length);  // most significant bit first
    std::vector<uint8_t> Bytes() const;    // with the last byte's spare bits zero

  private:
    std::vector<uint8_t> bytes_;
    int used_ = 8;  // bits of the last byte in use
    std::vector<uint32_t> literalCodes_, distanceCodes_;
    std::vector<uint8_t> literalLengths_, distanceLengths_;
};

// The canonical codes deflate gives the lengths (0: none).
std::vector<uint32_t> CanonicalCodes(const std::vector<uint8_t>& lengths);

// The zlib stream around deflate data of data: its header and data's Adler-32.
std::vector<uint8_t> ZlibAround(const std::vector<uint8_t>& deflate, const std::vector<uint8_t>& data);

struct ExtraChunk {
    std::string type;
    std::vector<uint8_t> data;
    bool badCrc = false;
};

// A PNG put together from its parts: the header, the stream cut into IDAT chunks of the sizes
// in turn (the last size repeated, and not 0; a 0 is an empty IDAT; none: one IDAT), chunks
// between the image data and IEND, and IEND.
std::vector<uint8_t> AssemblePng(uint32_t width, uint32_t height, int colourType,
                                 const std::vector<uint8_t>& stream,
                                 const std::vector<size_t>& idatSizes = {},
                                 const std::vector<ExtraChunk>& afterData = {});

// Every way of breaking a file the tests know: an empty file, cuts at every chunk boundary
// and inside every chunk (plain and interlaced), bad CRCs on critical chunks, absurd sizes,
// depths and colour types that do not go together, damaged and short image data.
std::vector<BrokenPng> BrokenPngs();

}  // namespace vmx::reliability
