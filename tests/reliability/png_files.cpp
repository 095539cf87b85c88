#include "tests/reliability/png_files.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <stdexcept>

namespace vmx::reliability {
namespace {

int Channels(int colourType) {
    switch (colourType) {
        case 0:
        case 3:
            return 1;
        case 2:
            return 3;
        case 4:
            return 2;
        default:
            return 4;
    }
}

void Append(png_structp png, png_bytep data, size_t length) {
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

void Flush(png_structp) {}

[[noreturn]] void OnError(png_structp, png_const_charp message) {
    throw std::runtime_error(message);
}

void OnWarning(png_structp, png_const_charp) {}

uint32_t BigEndian(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void PutBigEndian(uint8_t* p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
}

const PngChunk& Find(const std::vector<PngChunk>& chunks, const std::string& type) {
    for (const PngChunk& chunk : chunks)
        if (chunk.type == type) return chunk;
    throw std::logic_error("no " + type + " chunk");
}

}  // namespace

std::vector<uint8_t> MakePng(const PngLayout& layout) {
    std::vector<uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, OnError, OnWarning);
    png_infop info = png_create_info_struct(png);
    const size_t rowBytes = (size_t{layout.width} * Channels(layout.colourType) * layout.bitDepth + 7) / 8;
    std::vector<uint8_t> pixels(rowBytes * layout.height);
    for (uint32_t y = 0; y < layout.height; ++y)
        for (size_t i = 0; i < rowBytes; ++i)
            pixels[y * rowBytes + i] = static_cast<uint8_t>(i * 37 + y * 101 + 11);
    std::vector<png_bytep> rows(layout.height);
    for (uint32_t y = 0; y < layout.height; ++y) rows[y] = pixels.data() + y * rowBytes;
    try {
        png_set_write_fn(png, &out, Append, Flush);
        png_set_IHDR(png, info, layout.width, layout.height, layout.bitDepth, layout.colourType,
                     layout.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_color palette[256];
        png_byte alphas[256];
        for (int i = 0; i < 256; ++i) {
            palette[i] = png_color{static_cast<png_byte>(i), static_cast<png_byte>(255 - i),
                                   static_cast<png_byte>(i * 7)};
            alphas[i] = static_cast<png_byte>(i * 13);
        }
        if (layout.colourType == 3) png_set_PLTE(png, info, palette, 1 << layout.bitDepth);
        if (layout.transparency) {
            png_color_16 key{};
            key.gray = 1;  // within reach of every depth
            key.red = 1;
            png_set_tRNS(png, info, alphas, layout.colourType == 3 ? 1 << layout.bitDepth : 0, &key);
        }
        if (layout.text) {
            png_text text{};
            text.compression = PNG_TEXT_COMPRESSION_NONE;
            text.key = const_cast<char*>("Comment");
            text.text = const_cast<char*>("made for the reliability tests");
            png_set_text(png, info, &text, 1);
        }
        png_write_info(png, info);
        png_set_interlace_handling(png);
        png_write_image(png, rows.data());
        png_write_end(png, info);
    } catch (...) {
        png_destroy_write_struct(&png, &info);
        throw;
    }
    png_destroy_write_struct(&png, &info);
    return out;
}

std::vector<PngChunk> Chunks(const std::vector<uint8_t>& file) {
    std::vector<PngChunk> chunks;
    for (size_t at = 8; at + 8 <= file.size();) {
        const uint32_t length = BigEndian(file.data() + at);
        chunks.push_back(PngChunk{at, length,
                                  std::string(file.begin() + static_cast<ptrdiff_t>(at) + 4,
                                              file.begin() + static_cast<ptrdiff_t>(at) + 8)});
        at += 12 + size_t{length};
    }
    return chunks;
}

void FixCrc(std::vector<uint8_t>& file, const PngChunk& chunk) {
    const uint8_t* typeAndData = file.data() + chunk.offset + 4;
    const auto crc = static_cast<uint32_t>(crc32(0, typeAndData, 4 + chunk.length));
    PutBigEndian(file.data() + chunk.offset + 8 + chunk.length, crc);
}

std::vector<uint8_t> WithHeaderField(std::vector<uint8_t> file, size_t offset, uint32_t value) {
    const PngChunk header = Find(Chunks(file), "IHDR");
    uint8_t* field = file.data() + header.offset + 8 + offset;
    if (offset < 8) {
        PutBigEndian(field, value);
    } else {
        *field = static_cast<uint8_t>(value);
    }
    FixCrc(file, header);
    return file;
}

std::vector<uint8_t> FilterRows(const std::vector<uint8_t>& samples, uint32_t width, uint32_t height,
                                int channels, const std::vector<int>& filters) {
    const size_t rowLength = size_t{width} * static_cast<size_t>(channels);
    const auto bpp = static_cast<size_t>(channels);
    std::vector<uint8_t> out;
    out.reserve((rowLength + 1) * height);
    for (uint32_t y = 0; y < height; ++y) {
        const int filter = filters.empty() ? 0 : filters[y % filters.size()];
        out.push_back(static_cast<uint8_t>(filter));
        const uint8_t* row = samples.data() + y * rowLength;
        const uint8_t* above = y > 0 ? row - rowLength : nullptr;
        for (size_t i = 0; i < rowLength; ++i) {
            const int a = i >= bpp ? row[i - bpp] : 0, b = above != nullptr ? above[i] : 0,
                      c = i >= bpp && above != nullptr ? above[i - bpp] : 0;
            int predicted = 0;
            if (filter == 1) predicted = a;
            if (filter == 2) predicted = b;
            if (filter == 3) predicted = (a + b) / 2;
            if (filter == 4) {
                const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
                predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            }
            out.push_back(static_cast<uint8_t>(row[i] - predicted));
        }
    }
    return out;
}

std::vector<uint8_t> ZlibStream(const std::vector<uint8_t>& bytes, int level, int windowBits) {
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    std::vector<uint8_t> out(deflateBound(&z, static_cast<uLong>(bytes.size())) + 16);
    z.next_in = const_cast<uint8_t*>(bytes.data());
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&z, Z_FINISH);
    out.erase(out.begin() + static_cast<ptrdiff_t>(z.total_out), out.end());
    deflateEnd(&z);
    if (result != Z_STREAM_END) throw std::runtime_error("deflate");
    return out;
}

void DeflateWriter::Bits(uint32_t value, int count) {
    for (int i = 0; i < count; ++i) {
        if (used_ == 8) {
            bytes_.push_back(0);
            used_ = 0;
        }
        bytes_.back() = static_cast<uint8_t>(bytes_.back() | (i < 32 ? (value >> i) & 1u : 0u) << used_);
        ++used_;
    }
}

void DeflateWriter::Align() {
    used_ = 8;
}

void DeflateWriter::Code(uint32_t code, int length) {
    for (int i = length - 1; i >= 0; --i) Bits(code >> i, 1);
}

void DeflateWriter::Stored(const uint8_t* data, size_t size, bool final) {
    Bits(final ? 1 : 0, 1);
    Bits(0, 2);
    Align();
    Bits(static_cast<uint32_t>(size), 16);
    Bits(static_cast<uint32_t>(~size), 16);
    bytes_.insert(bytes_.end(), data, data + size);
}

void DeflateWriter::FixedHeader(bool final) {
    Bits(final ? 1 : 0, 1);
    Bits(1, 2);
    literalLengths_.assign(288, 8);
    for (int i = 144; i < 256; ++i) literalLengths_[static_cast<size_t>(i)] = 9;
    for (int i = 256; i < 280; ++i) literalLengths_[static_cast<size_t>(i)] = 7;
    distanceLengths_.assign(32, 5);
    literalCodes_ = CanonicalCodes(literalLengths_);
    distanceCodes_ = CanonicalCodes(distanceLengths_);
}

void DeflateWriter::DynamicHeader(bool final, const std::vector<uint8_t>& literalLengths,
                                  const std::vector<uint8_t>& distanceLengths,
                                  const std::vector<uint8_t>& codeLengthLengths) {
    static constexpr int kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    Bits(final ? 1 : 0, 1);
    Bits(2, 2);
    Bits(static_cast<uint32_t>(literalLengths.size() - 257), 5);
    Bits(static_cast<uint32_t>(distanceLengths.size() - 1), 5);
    Bits(15, 4);  // all 19 code-length code lengths
    for (const int symbol : kOrder) Bits(codeLengthLengths[static_cast<size_t>(symbol)], 3);
    const std::vector<uint32_t> codes = CanonicalCodes(codeLengthLengths);
    for (const std::vector<uint8_t>* lengths : {&literalLengths, &distanceLengths})
        for (const uint8_t length : *lengths) Code(codes[length], codeLengthLengths[length]);
    literalLengths_ = literalLengths;
    distanceLengths_ = distanceLengths;
    literalCodes_ = CanonicalCodes(literalLengths_);
    distanceCodes_ = CanonicalCodes(distanceLengths_);
}

void DeflateWriter::Literal(int symbol) {
    Code(literalCodes_.at(static_cast<size_t>(symbol)), literalLengths_.at(static_cast<size_t>(symbol)));
}

void DeflateWriter::Distance(int symbol) {
    Code(distanceCodes_.at(static_cast<size_t>(symbol)), distanceLengths_.at(static_cast<size_t>(symbol)));
}

std::vector<uint8_t> DeflateWriter::Bytes() const {
    return bytes_;
}

std::vector<uint32_t> CanonicalCodes(const std::vector<uint8_t>& lengths) {
    uint32_t count[16] = {}, next[16] = {};
    for (const uint8_t length : lengths) ++count[length];
    count[0] = 0;
    for (int length = 1; length < 16; ++length) next[length] = (next[length - 1] + count[length - 1]) << 1;
    std::vector<uint32_t> codes(lengths.size(), 0);
    for (size_t i = 0; i < lengths.size(); ++i)
        if (lengths[i] != 0) codes[i] = next[lengths[i]]++;
    return codes;
}

std::vector<uint8_t> ZlibAround(const std::vector<uint8_t>& deflate, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out(deflate.size() + 6);
    out[0] = 0x78;
    out[1] = 0x01;
    std::copy(deflate.begin(), deflate.end(), out.begin() + 2);
    const auto adler = static_cast<uint32_t>(adler32(1, data.data(), static_cast<uInt>(data.size())));
    PutBigEndian(out.data() + 2 + deflate.size(), adler);
    return out;
}

namespace {

void AppendChunk(std::vector<uint8_t>& file, const std::string& type, const uint8_t* data, size_t size,
                 bool badCrc = false) {
    const size_t at = file.size();
    file.resize(at + 12 + size);
    PutBigEndian(file.data() + at, static_cast<uint32_t>(size));
    std::copy(type.begin(), type.begin() + 4, file.begin() + static_cast<ptrdiff_t>(at) + 4);
    if (size > 0) std::copy(data, data + size, file.begin() + static_cast<ptrdiff_t>(at) + 8);
    const auto crc = static_cast<uint32_t>(crc32(0, file.data() + at + 4, static_cast<uInt>(4 + size)));
    PutBigEndian(file.data() + at + 8 + size, badCrc ? crc ^ 0x10000 : crc);
}

}  // namespace

std::vector<uint8_t> AssemblePng(uint32_t width, uint32_t height, int colourType,
                                 const std::vector<uint8_t>& stream, const std::vector<size_t>& idatSizes,
                                 const std::vector<ExtraChunk>& afterData) {
    std::vector<uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    uint8_t header[13] = {};
    PutBigEndian(header, width);
    PutBigEndian(header + 4, height);
    header[8] = 8;
    header[9] = static_cast<uint8_t>(colourType);
    AppendChunk(file, "IHDR", header, sizeof header);
    size_t at = 0, turn = 0;
    do {
        const size_t size =
            idatSizes.empty() ? stream.size() : idatSizes[std::min(turn++, idatSizes.size() - 1)];
        const size_t step = std::min(size, stream.size() - at);
        AppendChunk(file, "IDAT", stream.data() + at, step);
        at += step;
    } while (at < stream.size());
    for (const ExtraChunk& chunk : afterData)
        AppendChunk(file, chunk.type, chunk.data.data(), chunk.data.size(), chunk.badCrc);
    AppendChunk(file, "IEND", nullptr, 0);
    return file;
}

std::vector<BrokenPng> BrokenPngs() {
    std::vector<BrokenPng> broken;
    broken.push_back({"empty", {}});
    const std::vector<uint8_t> plain = MakePng(PngLayout{40, 30, 6, 8, false, false, true});
    // libpng gives small images a small deflate window, which leaves them to libpng's own
    // reading; this one has the full window, so the reader's fast path takes its image data,
    // in several IDATs with text after them.
    const std::vector<uint8_t> fast = [] {
        std::vector<uint8_t> samples(40 * 30 * 4);
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<uint8_t>(i * 37 + i / 160 * 101 + 11);
        return AssemblePng(40, 30, 6, ZlibStream(FilterRows(samples, 40, 30, 4, {0, 1, 2, 3, 4}), 6), {150},
                           {{"tEXt", {'C', 0, 'x'}}});
    }();
    const std::vector<uint8_t> interlaced = MakePng(PngLayout{40, 30, 3, 4, true, true, false});
    broken.push_back({"signature only", std::vector<uint8_t>(plain.begin(), plain.begin() + 8)});
    broken.push_back({"half a signature", std::vector<uint8_t>(plain.begin(), plain.begin() + 4)});

    for (const auto& [kind, file] :
         {std::pair{"plain", &plain}, std::pair{"interlaced", &interlaced}, std::pair{"fast", &fast}}) {
        for (const PngChunk& chunk : Chunks(*file)) {
            // Before the chunk, inside its header, inside its data, inside its CRC.
            for (const size_t cut : {chunk.offset, chunk.offset + 6, chunk.offset + 8 + chunk.length / 2,
                                     chunk.offset + 10 + chunk.length}) {
                if (cut >= file->size() ||
                    (chunk.type == "IEND" && cut == chunk.offset + 8 + chunk.length / 2))
                    continue;
                broken.push_back(
                    {std::string(kind) + " cut at " + std::to_string(cut) + " in " + chunk.type,
                     std::vector<uint8_t>(file->begin(), file->begin() + static_cast<ptrdiff_t>(cut))});
            }
            if (chunk.type == "IHDR" || chunk.type == "IDAT" || chunk.type == "PLTE" ||
                chunk.type == "IEND") {
                std::vector<uint8_t> bad = *file;
                bad[chunk.offset + 8 + chunk.length] ^= 0x5A;
                broken.push_back({std::string(kind) + " bad CRC in " + chunk.type, std::move(bad)});
            }
        }
    }

    const auto header = [&](const char* name, size_t offset, uint32_t value) {
        broken.push_back({name, WithHeaderField(plain, offset, value)});
    };
    header("width 0", 0, 0);
    header("height 0", 4, 0);
    header("width 30001", 0, 30001);
    header("height 30001", 4, 30001);
    header("width 2^31 - 1", 0, 0x7FFFFFFF);
    header("width 2^32 - 1", 0, 0xFFFFFFFF);
    broken.push_back(
        {"a million pixels square", WithHeaderField(WithHeaderField(plain, 0, 1000000), 4, 1000000)});
    // Within the limits, with data for 40 x 30 only: it ends long before the image does.
    broken.push_back({"3000 square, little data", WithHeaderField(WithHeaderField(plain, 0, 3000), 4, 3000)});
    header("depth 3", 8, 3);
    header("depth 0", 8, 0);
    header("depth 32", 8, 32);
    header("RGBA at depth 4", 8, 4);
    broken.push_back({"palette at depth 16", WithHeaderField(interlaced, 8, 16)});
    header("colour type 1", 9, 1);
    header("colour type 5", 9, 5);
    header("colour type 7", 9, 7);
    header("compression method 1", 10, 1);
    header("filter method 1", 11, 1);
    header("interlace method 2", 12, 2);

    const std::vector<PngChunk> chunks = Chunks(plain);
    const PngChunk& data = Find(chunks, "IDAT");
    {
        std::vector<uint8_t> bad = plain;  // the deflate stream's header damaged, CRC made good
        bad[data.offset + 8] ^= 0xFF;
        bad[data.offset + 9] ^= 0xFF;
        FixCrc(bad, data);
        broken.push_back({"damaged deflate stream", std::move(bad)});
    }
    {
        std::vector<uint8_t> bad = plain;  // the rows' filter bytes and samples scrambled
        for (uint32_t i = 2; i < data.length; i += 3)
            bad[data.offset + 8 + i] ^= static_cast<uint8_t>(i * 29 + 1);
        FixCrc(bad, data);
        broken.push_back({"scrambled image data", std::move(bad)});
    }
    {
        // Image data for 40 x 30 under a header that says 40 x 300.
        broken.push_back({"too little image data", WithHeaderField(plain, 4, 300)});
    }
    {
        std::vector<uint8_t> bad = plain;  // the IDAT's length field claims almost 4 GiB
        PutBigEndian(bad.data() + data.offset, 0xFFFFFFF0);
        broken.push_back({"image data 4 GiB long", std::move(bad)});
    }
    {
        std::vector<uint8_t> bad(plain.begin(), plain.begin() + 8);  // no header before the data
        bad.insert(bad.end(), plain.begin() + static_cast<ptrdiff_t>(data.offset), plain.end());
        broken.push_back({"no IHDR", std::move(bad)});
    }
    {
        std::vector<uint8_t> bad(plain.begin(), plain.begin() + static_cast<ptrdiff_t>(data.offset));
        const PngChunk& end = Find(chunks, "IEND");
        bad.insert(bad.end(), plain.begin() + static_cast<ptrdiff_t>(end.offset), plain.end());
        broken.push_back({"no IDAT", std::move(bad)});
    }
    {
        std::vector<uint8_t> bad = plain;  // not a PNG: the signature's second byte
        bad[1] = 'Q';
        broken.push_back({"wrong signature", std::move(bad)});
    }

    // The image data's damage again, where the fast path reads it.
    const std::vector<PngChunk> fastChunks = Chunks(fast);
    std::vector<PngChunk> fastData;
    for (const PngChunk& chunk : fastChunks)
        if (chunk.type == "IDAT") fastData.push_back(chunk);
    if (fastData.size() < 3) throw std::logic_error("the fast file has fewer than three IDAT chunks");
    {
        std::vector<uint8_t> bad = fast;
        bad[fastData[0].offset + 8] ^= 0xFF;
        bad[fastData[0].offset + 9] ^= 0xFF;
        FixCrc(bad, fastData[0]);
        broken.push_back({"fast damaged deflate stream", std::move(bad)});
    }
    for (const size_t which : {size_t{0}, fastData.size() - 1}) {
        std::vector<uint8_t> bad = fast;
        for (uint32_t i = 2; i < fastData[which].length; i += 3)
            bad[fastData[which].offset + 8 + i] ^= static_cast<uint8_t>(i * 29 + 1);
        FixCrc(bad, fastData[which]);
        broken.push_back({"fast scrambled image data in IDAT " + std::to_string(which), std::move(bad)});
    }
    broken.push_back({"fast too little image data", WithHeaderField(fast, 4, 300)});
    {
        std::vector<uint8_t> bad = fast;  // the second IDAT's length field claims almost 4 GiB
        PutBigEndian(bad.data() + fastData[1].offset, 0xFFFFFFF0);
        broken.push_back({"fast second IDAT 4 GiB long", std::move(bad)});
    }
    {
        std::vector<uint8_t> bad = fast;  // the last IDAT 2 GiB long, within 31 bits: the file ends first
        PutBigEndian(bad.data() + fastData.back().offset, 0x7FFFFFFF);
        broken.push_back({"fast last IDAT 2 GiB long", std::move(bad)});
    }
    {
        std::vector<uint8_t> bad = fast;  // a chunk between the IDATs
        const PngChunk& text = Find(fastChunks, "tEXt");
        std::vector<uint8_t> moved(bad.begin() + static_cast<ptrdiff_t>(text.offset),
                                   bad.begin() + static_cast<ptrdiff_t>(text.offset + 12 + text.length));
        bad.erase(bad.begin() + static_cast<ptrdiff_t>(text.offset),
                  bad.begin() + static_cast<ptrdiff_t>(text.offset + 12 + text.length));
        bad.insert(bad.begin() + static_cast<ptrdiff_t>(fastData[1].offset), moved.begin(), moved.end());
        broken.push_back({"fast text between the IDATs", std::move(bad)});
    }
    return broken;
}

}  // namespace vmx::reliability
