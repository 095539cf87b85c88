// The writer: our own encoder on zlib, 8-bit or 16-bit RGBA, the rows in strips filtered and
// deflated on every core at once into one zlib stream, the same file whatever the threads.
#include "png/png_io.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace vmx::png {
namespace {

void PutBigEndian32(std::vector<uint8_t>& out, uint32_t v) {
    out.insert(out.end(), {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                           static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
}

void PutChunk(std::vector<uint8_t>& out, const char* type, const uint8_t* data, size_t size) {
    PutBigEndian32(out, static_cast<uint32_t>(size));
    const size_t typeAt = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data, data + size);
    const uLong crc = crc32(0, out.data() + typeAt, static_cast<uInt>(size + 4));
    PutBigEndian32(out, static_cast<uint32_t>(crc));
}

// One horizontal strip of the image, filtered and deflated on its own: a raw deflate stream
// that ends on a byte boundary without a final block (sync flush), unless it is the last, so
// that the strips in order form one valid zlib stream, as parallel gzip does. Each strip
// starts with an empty window, which costs a little compression at its first rows.
struct Strip {
    int32_t firstRow = 0, rows = 0;
    std::vector<uint8_t> deflated;
    uLong adler = 1;
    size_t rawBytes = 0;
    bool failed = false;
};

// What one thread keeps from strip to strip: the filtered rows, the deflate buffer and zlib's
// state are made once, so that a frame's memory is a few buffers per thread and the strips'
// exact compressed bytes, whatever the number of strips.
struct StripScratch {
    std::vector<uint8_t> raw, out;
    z_stream z{};
    bool ready = false;
    StripScratch() = default;
    StripScratch(const StripScratch&) = delete;
    StripScratch& operator=(const StripScratch&) = delete;
    ~StripScratch() {
        if (ready) deflateEnd(&z);
    }
};

// 16-bit RGBA samples in the machine's order to PNG's big-endian bytes, Sub taken bytewise
// against the pixel to the left (8 bytes back).
void FormRow16(const uint8_t* row, int32_t width, int filter, uint8_t* out) {
    const auto* in = reinterpret_cast<const uint16_t*>(row);
    uint8_t previous[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (int32_t x = 0; x < width; ++x, in += 4, out += 8) {
        for (int c = 0; c < 4; ++c) {
            const uint8_t bytes[2] = {static_cast<uint8_t>(in[c] >> 8), static_cast<uint8_t>(in[c])};
            for (int b = 0; b < 2; ++b) {
                const int at = c * 2 + b;
                out[at] = filter == 1 ? static_cast<uint8_t>(bytes[b] - previous[at]) : bytes[b];
                previous[at] = bytes[b];
            }
        }
    }
}

void EncodeStrip(Strip& strip, bool last, const uint8_t* pixels, ptrdiff_t rowBytes, int32_t width, int level,
                 int filter, int bits, StripScratch& scratch) {
    const size_t lineBytes = size_t{1} + static_cast<size_t>(width) * (bits == 16 ? 8 : 4);
    std::vector<uint8_t>& raw = scratch.raw;
    raw.resize(lineBytes * static_cast<size_t>(strip.rows));
    for (int32_t r = 0; r < strip.rows; ++r) {
        const uint8_t* in = pixels + (strip.firstRow + r) * rowBytes;
        uint8_t* line = raw.data() + lineBytes * static_cast<size_t>(r);
        line[0] = static_cast<uint8_t>(filter);
        uint8_t* out = line + 1;
        if (bits == 16) {
            FormRow16(in, width, filter, out);
            continue;
        }
        // The host's alpha, red, green, blue to RGBA; Sub takes each byte less the same
        // channel of the pixel to its left.
        uint8_t previous[4] = {0, 0, 0, 0};
        for (int32_t x = 0; x < width; ++x, in += 4, out += 4) {
            const uint8_t rgba[4] = {in[1], in[2], in[3], in[0]};
            for (int c = 0; c < 4; ++c) {
                out[c] = filter == 1 ? static_cast<uint8_t>(rgba[c] - previous[c]) : rgba[c];
                previous[c] = rgba[c];
            }
        }
    }
    strip.rawBytes = raw.size();
    strip.adler = adler32(1, raw.data(), static_cast<uInt>(raw.size()));
    z_stream& z = scratch.z;
    const int started =
        scratch.ready ? deflateReset(&z) : deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    if (started != Z_OK) {
        strip.failed = true;
        return;
    }
    scratch.ready = true;
    scratch.out.resize(
        std::max<size_t>(scratch.out.size(), deflateBound(&z, static_cast<uLong>(raw.size())) + 16));
    z.next_in = raw.data();
    z.avail_in = static_cast<uInt>(raw.size());
    z.next_out = scratch.out.data();
    z.avail_out = static_cast<uInt>(scratch.out.size());
    const int result = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    strip.failed = last ? result != Z_STREAM_END : (result != Z_OK || z.avail_in != 0);
    strip.deflated.assign(scratch.out.data(), scratch.out.data() + (scratch.out.size() - z.avail_out));
}

// The zlib header's check bits make the 16-bit value a multiple of 31; the level field is
// only informative.
uint8_t ZlibFlags(int level) {
    const int field = level <= 1 ? 0 : level <= 5 ? 1 : level == 6 ? 2 : 3;
    const int flags = field << 6;
    return static_cast<uint8_t>(flags + (31 - (0x78 * 256 + flags) % 31));
}

}  // namespace

int32_t PngRowsPerStrip(int32_t width, int32_t height) {
    // About 256 KiB raw a strip (at least 16 rows, at most 16 MiB so that every count fits
    // zlib's 32-bit fields) gives a 1080p frame 32 strips, enough for the cores, and costs
    // about 0.2 % of the file against one stream.
    const size_t lineBytes = size_t{1} + static_cast<size_t>(std::max(width, 0)) * 4;
    const int32_t maxRows = static_cast<int32_t>(std::max<size_t>(1, (size_t{16} << 20) / lineBytes));
    const int32_t targetRows = static_cast<int32_t>(std::max<size_t>(16, (size_t{256} << 10) / lineBytes));
    return std::max<int32_t>(1, std::min({maxRows, targetRows, height}));
}

namespace {

std::vector<uint8_t> EncodeRows(const uint8_t* pixels, ptrdiff_t rowBytes, int32_t width, int32_t height,
                                const PngWriteSettings& settings, int bits) {
    const int filter = settings.filter == PngFilter::Sub ? 1 : 0;
    const int32_t rowsPerStrip = PngRowsPerStrip(width, height);
    const int threads = std::max(
        1, settings.threads > 0 ? settings.threads : static_cast<int>(std::thread::hardware_concurrency()));
    std::vector<Strip> strips;
    for (int32_t row = 0; row < height; row += rowsPerStrip)
        strips.push_back(Strip{row, std::min(rowsPerStrip, height - row), {}, 1, 0, false});
    if (strips.empty()) strips.push_back(Strip{});

    std::atomic<size_t> next{0};
    const auto work = [&] {
        StripScratch scratch;
        for (size_t i = next.fetch_add(1); i < strips.size(); i = next.fetch_add(1))
            EncodeStrip(strips[i], i + 1 == strips.size(), pixels, rowBytes, width, settings.level, filter, bits,
                        scratch);
    };
    std::vector<std::thread> workers;
    for (int t = 1; t < std::min<int>(threads, static_cast<int>(strips.size())); ++t)
        workers.emplace_back(work);
    work();
    for (std::thread& worker : workers) worker.join();

    // Reserved whole, so that the file never holds two copies of itself while it grows.
    size_t fileBytes = 8 + 25 + 21 + 12 + 6;
    for (const Strip& strip : strips) fileBytes += strip.deflated.size() + 12;
    std::vector<uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    file.reserve(fileBytes);
    std::vector<uint8_t> header;
    PutBigEndian32(header, static_cast<uint32_t>(width));
    PutBigEndian32(header, static_cast<uint32_t>(height));
    // RGBA, deflate, adaptive filters, no interlace
    header.insert(header.end(), {static_cast<uint8_t>(bits), 6, 0, 0, 0});
    PutChunk(file, "IHDR", header.data(), header.size());
    if (settings.offset) {
        std::vector<uint8_t> offset;
        PutBigEndian32(offset, static_cast<uint32_t>(settings.offset->first));
        PutBigEndian32(offset, static_cast<uint32_t>(settings.offset->second));
        offset.push_back(0);  // unit: pixels
        PutChunk(file, "oFFs", offset.data(), offset.size());
    }
    uLong adler = 1;
    for (size_t i = 0; i < strips.size(); ++i) {
        Strip& strip = strips[i];
        if (strip.failed) throw ImageError("cannot compress the image");
        adler =
            i == 0 ? strip.adler : adler32_combine(adler, strip.adler, static_cast<z_off_t>(strip.rawBytes));
        if (i == 0) strip.deflated.insert(strip.deflated.begin(), {0x78, ZlibFlags(settings.level)});
        if (i + 1 == strips.size()) PutBigEndian32(strip.deflated, static_cast<uint32_t>(adler));
        PutChunk(file, "IDAT", strip.deflated.data(), strip.deflated.size());
        std::vector<uint8_t>().swap(strip.deflated);
    }
    PutChunk(file, "IEND", nullptr, 0);
    return file;
}

}  // namespace

std::vector<uint8_t> EncodePng(const uint8_t* pixels, ptrdiff_t rowBytes, int32_t width, int32_t height,
                               const PngWriteSettings& settings) {
    return EncodeRows(pixels, rowBytes, width, height, settings, 8);
}

std::vector<uint8_t> EncodePng16(const uint16_t* rgba, ptrdiff_t rowBytes, int32_t width, int32_t height,
                                 const PngWriteSettings& settings) {
    return EncodeRows(reinterpret_cast<const uint8_t*>(rgba), rowBytes, width, height, settings, 16);
}

}  // namespace vmx::png
