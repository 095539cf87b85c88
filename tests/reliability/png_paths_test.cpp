// The two ways a PNG is read: the fast path (ISA-L and our row unfiltering) for 8-bit RGB and
// RGBA, and libpng for everything. Both must give the same pixels for every valid file the
// fast path takes, and refuse the same broken files for the same kind of reason; the plain and
// the vector row paths must give the same bytes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>

#include "fuzz/page_end.h"
#include "png/png_io.h"
#include "png/png_rows.h"
#include "simd/switch_scope.h"
#include "simd/vector_switch.h"
#include "tests/reliability/png_files.h"

namespace vmx::reliability {
namespace {

struct Read {
    bool ok = false;
    bool fast = false;
    std::string error;
    std::vector<uint8_t> pixels;
};

// Decodes what open gives (a decoder on a source that outlives it).
template <typename Open>
Read ReadFrom(const Open& open) {
    Read r;
    try {
        png::PngDecoder decoder = open();
        r.fast = decoder.Fast();
        const size_t size = size_t(decoder.Width()) * size_t(decoder.Height()) * 4;
        if (size > (size_t{1} << 26)) {
            r.error = "too large for the test to decode";
            return r;
        }
        r.pixels.assign(size, 0);
        decoder.Decode(r.pixels.data(), ptrdiff_t{decoder.Width()} * 4);
        r.ok = true;
    } catch (const png::ImageError& e) {
        r.error = e.what();
    }
    return r;
}

Read ReadWith(const std::vector<uint8_t>& bytes, png::PngReader reader) {
    return ReadFrom([&] { return png::PngDecoder(bytes, reader); });
}

// The kind of a refusal: "corrupt PNG", "truncated PNG", "not a PNG file" ...
std::string Kind(const std::string& error) {
    return error.substr(0, error.find(':'));
}

std::vector<uint8_t> Samples(uint32_t width, uint32_t height, int channels, uint32_t seed, bool smooth) {
    std::mt19937 random(seed);
    std::vector<uint8_t> samples(size_t{width} * height * static_cast<size_t>(channels));
    for (size_t i = 0; i < samples.size(); ++i) {
        const size_t x = i % (size_t{width} * channels), y = i / (size_t{width} * channels);
        samples[i] =
            smooth ? static_cast<uint8_t>(x / 3 + y * 2 + random() % 5) : static_cast<uint8_t>(random());
    }
    return samples;
}

// The rows the reader takes on this machine (the vector path wherever the processor has AVX2)
// against the plain path.
TEST(PngRows, TheChosenPathGivesThePlainPathsBytes) {
    const png::PngRowPaths plain = png::PlainPngRowPaths(), vector = png::ChoosePngRowPaths();
    if (UseAvx2()) {
        ASSERT_EQ(vector.unfilter, png::Avx2PngRowPaths().unfilter);
        ASSERT_EQ(vector.toHost, png::Avx2PngRowPaths().toHost);
    }
    std::mt19937 random(91);
    for (const int bpp : {3, 4}) {
        for (size_t width = 1; width <= 67; ++width) {
            const size_t length = width * static_cast<size_t>(bpp), padded = length + png::kPngRowSlack;
            std::vector<uint8_t> raw(padded), prior(padded);
            for (uint8_t& b : raw) b = static_cast<uint8_t>(random());
            for (uint8_t& b : prior) b = static_cast<uint8_t>(random());
            for (int filter = 0; filter <= 4; ++filter) {
                SCOPED_TRACE(::testing::Message()
                             << bpp << " bytes a pixel, width " << width << ", filter " << filter);
                std::vector<uint8_t> a(padded, 0x11), b(padded, 0x22);
                plain.unfilter(filter, raw.data(), prior.data(), a.data(), length, bpp);
                vector.unfilter(filter, raw.data(), prior.data(), b.data(), length, bpp);
                ASSERT_TRUE(std::equal(a.begin(), a.begin() + static_cast<ptrdiff_t>(length), b.begin()));
                // The host's rows get exactly width pixels, nothing after them.
                std::vector<uint8_t> hostA(width * 4 + 32, 0xA5), hostB(width * 4 + 32, 0xA5);
                plain.toHost(a.data(), hostA.data(), width, bpp);
                vector.toHost(a.data(), hostB.data(), width, bpp);
                ASSERT_EQ(hostA, hostB);
                for (size_t i = width * 4; i < hostB.size(); ++i)
                    ASSERT_EQ(hostB[i], 0xA5) << "written past the row";
            }
        }
    }
}

// Every filter on random and smooth rows, odd widths, RGB and RGBA, IDATs cut anywhere (a
// byte at a time too, and empty ones), every zlib level and small windows.
TEST(PngPaths, TheFastPathReadsWhatLibpngReads) {
    const std::vector<std::vector<int>> filterPlans = {
        {0}, {1}, {2}, {3}, {4}, {0, 1, 2, 3, 4}, {4, 3, 2, 1, 0, 3}};
    const std::vector<std::vector<size_t>> splits = {{}, {1}, {2, 0, 5}, {7, 1, 3}, {1000}};
    int files = 0;
    for (const int channels : {3, 4}) {
        for (uint32_t width = 1; width <= 67; ++width) {
            const uint32_t height = 1 + (width * 7) % 13;
            // A window below 2^15 leaves the image to libpng; every fifth file has one.
            const int level = static_cast<int>(width % 10), windowBits = width % 5 == 0 ? 9 + width % 6 : 15;
            const std::vector<int>& filters = filterPlans[width % filterPlans.size()];
            const std::vector<size_t>& split = splits[(width / 2) % splits.size()];
            SCOPED_TRACE(::testing::Message() << width << " x " << height << ", " << channels
                                              << " channels, level " << level << ", window 2^" << windowBits);
            const std::vector<uint8_t> samples = Samples(width, height, channels, width, width % 3 == 0);
            const std::vector<uint8_t> file = AssemblePng(
                width, height, channels == 4 ? 6 : 2,
                ZlibStream(FilterRows(samples, width, height, channels, filters), level, windowBits), split);
            const Read fast = ReadWith(file, png::PngReader::Fastest);
            const Read libpng = ReadWith(file, png::PngReader::Libpng);
            ASSERT_TRUE(libpng.ok) << libpng.error;
            ASSERT_TRUE(fast.ok) << fast.error;
            EXPECT_EQ(fast.fast, windowBits == 15);
            EXPECT_FALSE(libpng.fast);
            ASSERT_EQ(fast.pixels, libpng.pixels);
            // And the samples themselves, in the host's order.
            const size_t last = size_t{width} * height - 1;
            const uint8_t* want = samples.data() + last * static_cast<size_t>(channels);
            EXPECT_EQ(fast.pixels[last * 4], channels == 4 ? want[3] : 255);
            EXPECT_EQ(fast.pixels[last * 4 + 1], want[0]);
            ++files;
        }
    }
    EXPECT_EQ(files, 134);
}

// Large enough that the rows come in many inflate batches, with matches reaching back into the
// batch before; every filter, both layouts, on the vector row path and on the plain one
// (VMX_NO_SIMD).
TEST(PngPaths, LargeImagesAcrossManyBatchesReadAlike) {
    for (const bool plain : {false, true}) {
        const VectorSwitchScope path(plain);
        for (const int channels : {3, 4}) {
            for (const bool smooth : {true, false}) {
                SCOPED_TRACE(::testing::Message()
                             << channels << " channels, " << (smooth ? "smooth" : "random")
                             << (plain ? ", plain rows" : ""));
                const uint32_t width = 701, height = 640;
                const std::vector<uint8_t> samples = Samples(width, height, channels, 5, smooth);
                const std::vector<uint8_t> file = AssemblePng(
                    width, height, channels == 4 ? 6 : 2,
                    ZlibStream(FilterRows(samples, width, height, channels, {0, 1, 2, 3, 4, 4, 3, 1}), 6),
                    {65536});
                const Read fast = ReadWith(file, png::PngReader::Fastest);
                const Read libpng = ReadWith(file, png::PngReader::Libpng);
                ASSERT_TRUE(fast.ok && fast.fast) << fast.error;
                ASSERT_TRUE(libpng.ok) << libpng.error;
                EXPECT_TRUE(fast.pixels == libpng.pixels);
            }
        }
    }
}

// Files the renderer's own writer makes (one IDAT a strip, Sub or no filter) read back alike.
TEST(PngPaths, TheRenderersOwnFilesReadAlike) {
    const uint32_t width = 1283, height = 301;
    const std::vector<uint8_t> pixels = Samples(width, height, 4, 17, true);
    for (const png::PngFilter filter : {png::PngFilter::None, png::PngFilter::Sub}) {
        for (const int level : {0, 1, 2, 6, 9}) {
            png::PngWriteSettings settings;
            settings.filter = filter;
            settings.level = level;
            const std::vector<uint8_t> file = png::EncodePng(pixels.data(), ptrdiff_t{width} * 4,
                                                             int32_t{width}, int32_t{height}, settings);
            const Read fast = ReadWith(file, png::PngReader::Fastest);
            ASSERT_TRUE(fast.ok && fast.fast) << fast.error;
            EXPECT_TRUE(fast.pixels == pixels) << "level " << level;
        }
    }
}

// Every broken file is refused on both paths, for the same kind of reason.
TEST(PngPaths, BrokenFilesAreRefusedAlike) {
    int onTheFastPath = 0;
    for (const BrokenPng& file : BrokenPngs()) {
        SCOPED_TRACE(file.name);
        const Read fast = ReadWith(file.bytes, png::PngReader::Fastest);
        const Read libpng = ReadWith(file.bytes, png::PngReader::Libpng);
        EXPECT_FALSE(fast.ok);
        EXPECT_FALSE(libpng.ok);
        EXPECT_EQ(Kind(fast.error), Kind(libpng.error)) << fast.error << " | " << libpng.error;
        onTheFastPath += fast.fast ? 1 : 0;
    }
    // The cuts inside and after the image data and its damage, where the fast path decides.
    EXPECT_GE(onTheFastPath, 12);
}

// Damage past the chunks libpng reads for the fast path, where the fast path's own checks
// decide: each case is read or refused as libpng reads or refuses it.
TEST(PngPaths, DamageInAndAfterTheImageDataIsJudgedAsLibpngJudgesIt) {
    const uint32_t width = 29, height = 11;
    const std::vector<uint8_t> samples = Samples(width, height, 4, 3, false);
    const std::vector<uint8_t> rows = FilterRows(samples, width, height, 4, {0, 1, 2, 3, 4});
    const std::vector<uint8_t> stream = ZlibStream(rows, 6);
    const auto withStream = [&](std::vector<uint8_t> z, std::vector<size_t> split = {}) {
        return AssemblePng(width, height, 6, z, split);
    };
    const auto after = [&](std::vector<ExtraChunk> chunks) {
        return AssemblePng(width, height, 6, stream, {}, chunks);
    };
    const auto patched = [&](size_t at, uint8_t xorWith) {
        std::vector<uint8_t> z = stream;
        z[at] ^= xorWith;
        return z;
    };
    std::vector<uint8_t> moreRows = rows;  // a row more than the image has
    moreRows.insert(moreRows.end(), rows.begin(), rows.begin() + 1 + width * 4);
    std::vector<uint8_t> badFilter = rows;
    badFilter[(1 + width * 4) * 5] = 5;
    std::vector<uint8_t> withDictionary = stream;  // FDICT set, header check kept right
    withDictionary[1] = static_cast<uint8_t>(0x20 | (31 - (withDictionary[0] * 256 + 0x20) % 31));
    std::vector<uint8_t> wideWindow = stream;  // a window of 2^16: no deflate stream has one
    wideWindow[0] = 0x88;
    wideWindow[1] = static_cast<uint8_t>(31 - (0x88 * 256) % 31);
    // Rows of 117 bytes repeated three apart: every match reaches back 354 bytes.
    std::vector<uint8_t> repeated = samples;
    for (size_t i = 3 * width * 4; i < repeated.size(); ++i) repeated[i] = repeated[i - 3 * width * 4];
    std::vector<uint8_t> narrowWindow = ZlibStream(FilterRows(repeated, width, height, 4, {0}), 9);
    narrowWindow[0] = 0x08;  // says 256 bytes
    narrowWindow[1] = static_cast<uint8_t>(31 - (0x08 * 256) % 31);
    std::vector<uint8_t> trailer = stream;
    trailer.insert(trailer.end(), {1, 2, 3, 4});  // bytes after the zlib stream's end
    const std::vector<uint8_t> huge(9 << 20, 0);

    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        bool reads;
        bool fastPath = true;  // whether the fast path takes the image data
    };
    const std::vector<Case> cases = {
        {"plain", withStream(stream), true},
        {"checksum wrong", withStream(patched(stream.size() - 1, 0x40)), false},
        {"checksum missing", withStream(std::vector<uint8_t>(stream.begin(), stream.end() - 4)), false},
        {"data damaged", withStream(patched(stream.size() / 2, 0x81)), false},
        {"the stream cut in half",
         withStream(std::vector<uint8_t>(stream.begin(), stream.begin() + stream.size() / 2)), false},
        {"a row too many", withStream(ZlibStream(moreRows, 6)), true},
        {"filter 5", withStream(ZlibStream(badFilter, 6)), false},
        {"a preset dictionary", withStream(withDictionary), false},
        // zlib holds a stream to the window it states; the fast path leaves such streams to it.
        {"a 256-byte window reached past", withStream(narrowWindow), false, false},
        {"a window of 2^16", withStream(wideWindow), false, false},
        {"bytes after the stream's end", withStream(trailer), true},
        {"bytes after the stream's end, IDAT by IDAT", withStream(trailer, {3}), true},
        {"text after the image", after({{"tEXt", {'a', 0, 'b'}}}), true},
        {"text with a bad CRC after the image", after({{"tEXt", {'a', 0, 'b'}, true}}), true},
        {"APNG frames after the image",
         after({{"fcTL", std::vector<uint8_t>(26, 0)}, {"fdAT", {0, 0, 0, 1, 5}}}), true},
        {"an unknown ancillary chunk with a bad CRC", after({{"zzZz", {1, 2}, true}}), true},
        {"an empty IDAT after the image", after({{"IDAT", {}}}), true},
        {"an IDAT after text after the image", after({{"tEXt", {'a', 0}}, {"IDAT", {1, 2, 3}}}), true},
        {"an IDAT with a bad CRC after the image", after({{"IDAT", {1, 2, 3}, true}}), false},
        {"a PLTE after the image", after({{"PLTE", {1, 2, 3}}}), true},
        {"a PLTE with a bad CRC after the image", after({{"PLTE", {1, 2, 3}, true}}), false},
        // After the image libpng only checks a chunk's CRC, critical or not.
        {"an unknown critical chunk", after({{"ZZZZ", {}}}), true},
        {"an unknown critical chunk with a bad CRC", after({{"ZZZZ", {}, true}}), false},
        {"a second IHDR", after({{"IHDR", std::vector<uint8_t>(13, 1)}}), false},
        {"a chunk type with a digit", after({{"ab1d", {}}}), false},
        {"an ancillary chunk of 9 MiB", after({{"zzZz", huge}}), true},
        {"an IDAT of 9 MiB after the image", after({{"IDAT", huge}}), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Read fast = ReadWith(c.file, png::PngReader::Fastest);
        const Read libpng = ReadWith(c.file, png::PngReader::Libpng);
        EXPECT_EQ(libpng.ok, c.reads) << libpng.error << " | fast: " << fast.error;
        EXPECT_EQ(fast.ok, c.reads) << fast.error;
        EXPECT_EQ(fast.fast, c.fastPath);
        if (fast.ok && libpng.ok) {
            EXPECT_TRUE(fast.pixels == libpng.pixels);
        }
        if (!fast.ok) {
            EXPECT_EQ(Kind(fast.error), Kind(libpng.error)) << fast.error << " | " << libpng.error;
        }
    }
}

// libpng refuses a wrong Adler-32 when it reads it together with the image's last bytes, and
// only warns when it comes in an IDAT of its own; the fast path refuses it wherever it lies.
TEST(PngPaths, AWrongChecksumIsRefusedWhereverItLies) {
    const uint32_t width = 31, height = 9;
    const std::vector<uint8_t> rows =
        FilterRows(Samples(width, height, 3, 8, false), width, height, 3, {1, 4});
    std::vector<uint8_t> stream = ZlibStream(rows, 6);
    stream.back() ^= 0x40;
    for (const std::vector<size_t>& split : {std::vector<size_t>{}, {stream.size() - 4, 4}, {1}}) {
        SCOPED_TRACE(::testing::Message() << split.size() << " sizes");
        const Read fast = ReadWith(AssemblePng(width, height, 2, stream, split), png::PngReader::Fastest);
        EXPECT_FALSE(fast.ok);
        EXPECT_NE(fast.error.find("incorrect data check"), std::string::npos) << fast.error;
    }
    EXPECT_TRUE(
        ReadWith(AssemblePng(width, height, 2, stream, {stream.size() - 4, 4}), png::PngReader::Libpng).ok);
}

// The fast path inflates the rows a batch at a time: a fault in the filter bytes or in the
// stream is found wherever its batch lies, and when there are two, the one reported is the
// first in the image.
TEST(PngPaths, FaultsInAnyBatchAreReportedInTheImagesOrder) {
    // Rows of 1201 bytes: 109 to a 128 KiB batch, so rows 5, 700 and 1399 lie in the first, a
    // middle and the last of thirteen batches.
    const uint32_t width = 300, height = 1400;
    const std::vector<uint8_t> samples = Samples(width, height, 4, 23, true);
    const std::vector<uint8_t> rows = FilterRows(samples, width, height, 4, {0, 1, 2, 3, 4, 3});
    const size_t line = 1 + size_t{width} * 4;
    const auto badFilterAt = [&](std::vector<uint32_t> bad) {
        std::vector<uint8_t> r = rows;
        for (const uint32_t y : bad) r[y * line] = static_cast<uint8_t>(5 + y % 200);
        return r;
    };
    const auto cut = [](std::vector<uint8_t> z, double keep) {
        z.resize(static_cast<size_t>(static_cast<double>(z.size()) * keep));
        return z;
    };
    // Stored blocks put a known stretch of rows behind each block header: the one holding
    // the byte at fraction at of the rows gets a length its complement does not match.
    const auto brokenBlockAt = [&](const std::vector<uint8_t>& raw, double at) {
        std::vector<uint8_t> z = ZlibStream(raw, 0);
        size_t pos = 2, out = 0;
        const auto target = static_cast<size_t>(static_cast<double>(raw.size()) * at);
        while (pos + 5 <= z.size()) {
            const size_t length = z[pos + 1] | size_t{z[pos + 2]} << 8;
            if (out + length > target) {
                z[pos + 3] ^= 0x01;
                return z;
            }
            out += length;
            pos += 5 + length;
        }
        ADD_FAILURE() << "no stored block holds the byte";
        return z;
    };
    const std::string badFilter = "corrupt PNG: bad adaptive filter value";
    const std::string tooShort = "corrupt PNG: Not enough image data";
    const std::string badBlock = "corrupt PNG: IDAT: invalid stored block lengths";
    struct Case {
        const char* name;
        std::vector<uint8_t> stream;
        std::string error;  // what the fast path says; none: the image reads
    };
    const std::vector<Case> cases = {
        {"whole", ZlibStream(rows, 6), ""},
        {"whole, stored", ZlibStream(rows, 0), ""},
        {"bad filter in the first batch", ZlibStream(badFilterAt({5}), 6), badFilter},
        {"bad filter in a middle batch", ZlibStream(badFilterAt({700}), 6), badFilter},
        {"bad filter in the last row", ZlibStream(badFilterAt({1399}), 6), badFilter},
        {"cut in the second batch", cut(ZlibStream(rows, 6), 0.4), tooShort},
        {"cut in the last batch", cut(ZlibStream(rows, 6), 0.97), tooShort},
        {"a broken block in the second batch", brokenBlockAt(rows, 0.4), badBlock},
        {"a broken block in the last batch", brokenBlockAt(rows, 0.97), badBlock},
        // Both faults at once: the one earlier in the image wins, on whichever side it is.
        {"bad filter, then the stream cut a batch later", cut(ZlibStream(badFilterAt({120}), 6), 0.75),
         badFilter},
        {"bad filter, then a broken block in the batch after", brokenBlockAt(badFilterAt({150}), 0.6),
         badFilter},
        {"bad filter in the first row, then a broken block in the last batch",
         brokenBlockAt(badFilterAt({0}), 0.97), badFilter},
        {"the stream cut, then a bad filter in the last row", cut(ZlibStream(badFilterAt({1399}), 6), 0.5),
         tooShort},
        {"a broken block, then a bad filter in the batch after", brokenBlockAt(badFilterAt({1000}), 0.3),
         badBlock},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> file = AssemblePng(width, height, 6, c.stream, {8192});
        const Read fast = ReadWith(file, png::PngReader::Fastest);
        const Read libpng = ReadWith(file, png::PngReader::Libpng);
        EXPECT_TRUE(fast.fast);
        if (c.error.empty()) {
            ASSERT_TRUE(fast.ok) << fast.error;
            ASSERT_TRUE(libpng.ok) << libpng.error;
            EXPECT_TRUE(fast.pixels == libpng.pixels);
            EXPECT_TRUE(fast.pixels.size() == samples.size());
        } else {
            EXPECT_FALSE(libpng.ok);
            EXPECT_EQ(fast.error, c.error);
            EXPECT_EQ(Kind(fast.error), Kind(libpng.error)) << fast.error << " | " << libpng.error;
        }
    }
}


// Narrow images whose last 128 KiB batch holds only a few rows, on patterns that compress
// well: the inflater has taken all the input and still holds the last rows when the data ends.
TEST(PngPaths, NarrowImagesWithAShortLastBatchRead) {
    struct Case {
        uint32_t width, height;
        int channels, level;
    };
    std::vector<Case> cases = {{64, 680, 3, 6}, {7, 11915, 3, 1}, {7, 11915, 3, 5}, {7, 11915, 3, 9},
                               {64, 680, 4, 6}, {7, 11915, 4, 9}};
    for (const uint32_t width : {5u, 8u, 13u, 31u, 33u, 48u, 63u})
        for (const int channels : {3, 4}) {
            const uint32_t batchRows = (128u << 10) / (1 + width * static_cast<uint32_t>(channels));
            cases.push_back({width, batchRows + 1 + width % 3, channels, 1 + static_cast<int>(width % 9)});
        }
    for (const Case& c : cases) {
        for (const int filter : {2, 4}) {
            SCOPED_TRACE(::testing::Message() << c.width << " x " << c.height << ", " << c.channels
                                              << " channels, level " << c.level << ", filter " << filter);
            const size_t rowLength = size_t{c.width} * static_cast<size_t>(c.channels);
            std::vector<uint8_t> samples(rowLength * c.height);
            for (size_t i = 0; i < samples.size(); ++i)
                samples[i] = static_cast<uint8_t>(i % rowLength * 3 + i / rowLength / 7);
            for (const std::vector<size_t>& split : {std::vector<size_t>{}, {8192}}) {
                const std::vector<uint8_t> file = AssemblePng(
                    c.width, c.height, c.channels == 4 ? 6 : 2,
                    ZlibStream(FilterRows(samples, c.width, c.height, c.channels, {filter}), c.level), split);
                const Read fast = ReadWith(file, png::PngReader::Fastest);
                const Read libpng = ReadWith(file, png::PngReader::Libpng);
                ASSERT_TRUE(libpng.ok) << libpng.error;
                ASSERT_TRUE(fast.ok && fast.fast) << fast.error;
                EXPECT_TRUE(fast.pixels == libpng.pixels);
            }
        }
    }
}

// Handmade deflate data for a small RGBA image: codes complete, incomplete in the ways zlib
// takes and in the ways it refuses, and damage of every kind zlib names. The fast path reads
// what libpng reads and refuses the rest with libpng's words.
TEST(PngPaths, DeflateFaultsAreJudgedAndNamedAsZlibJudgesAndNamesThem) {
    const uint32_t width = 9, height = 5;
    const std::vector<uint8_t> rows = FilterRows(Samples(width, height, 4, 41, false), width, height, 4, {0});
    const std::vector<uint8_t> complete = [] {
        std::vector<uint8_t> lengths(257, 8);
        lengths[255] = 9;
        lengths[256] = 9;
        return lengths;
    }();
    std::vector<uint8_t> allNine(257, 9);  // 257 codes of 9 bits: half the code space unused
    std::vector<uint8_t> noEnd(257, 8);
    noEnd[256] = 0;
    std::vector<uint8_t> onlyEnd(257, 0);
    onlyEnd[256] = 1;
    const std::vector<uint8_t> twoDistances = {1, 1};
    std::vector<uint8_t> lengthCode(19, 0);  // 0 to 15 in four bits each: complete
    for (int i = 0; i < 16; ++i) lengthCode[static_cast<size_t>(i)] = 4;
    std::vector<uint8_t> lengthCodeShort = lengthCode;
    lengthCodeShort[15] = 0;
    std::vector<uint8_t> lengthCodeOver = lengthCode;
    lengthCodeOver[16] = 4;

    const auto literals = [&](DeflateWriter& w, size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) w.Literal(rows[i]);
    };
    const auto dynamic = [&](const std::vector<uint8_t>& lit, const std::vector<uint8_t>& dist,
                             const std::vector<uint8_t>& code) {
        DeflateWriter w;
        w.DynamicHeader(true, lit, dist, code);
        literals(w, 0, rows.size());
        w.End();
        return ZlibAround(w.Bytes(), rows);
    };
    // A fixed block: the first rows, then what fault adds.
    const auto fixed = [&](size_t before, const std::function<void(DeflateWriter&)>& fault) {
        DeflateWriter w;
        w.FixedHeader(true);
        literals(w, 0, before);
        fault(w);
        literals(w, before, rows.size());
        w.End();
        return ZlibAround(w.Bytes(), rows);
    };
    const std::string ok;
    struct Case {
        const char* name;
        std::vector<uint8_t> stream;
        std::string error;  // libpng's; none: the file reads
    };
    const std::vector<Case> cases = {
        {"complete codes", dynamic(complete, twoDistances, lengthCode), ok},
        {"an incomplete literal/length code", dynamic(allNine, twoDistances, lengthCode),
         "corrupt PNG: IDAT: invalid literal/lengths set"},
        {"an incomplete distance code", dynamic(complete, {2, 2, 2}, lengthCode),
         "corrupt PNG: IDAT: invalid distances set"},
        {"an over-subscribed distance code", dynamic(complete, {1, 1, 1}, lengthCode),
         "corrupt PNG: IDAT: invalid distances set"},
        {"one distance code of one bit", dynamic(complete, {1}, lengthCode), ok},
        {"no distance code", dynamic(complete, {0}, lengthCode), ok},
        {"an incomplete code-length code", dynamic(complete, twoDistances, lengthCodeShort),
         "corrupt PNG: IDAT: invalid code lengths set"},
        {"an over-subscribed code-length code", dynamic(complete, twoDistances, lengthCodeOver),
         "corrupt PNG: IDAT: invalid code lengths set"},
        {"no end-of-block code", dynamic(noEnd, twoDistances, lengthCode),
         "corrupt PNG: IDAT: invalid code -- missing end-of-block"},
        {"an empty block whose one code has one bit, then the image",
         [&] {
             DeflateWriter w;
             w.DynamicHeader(false, onlyEnd, {0}, lengthCode);
             w.End();
             w.DynamicHeader(true, complete, twoDistances, lengthCode);
             literals(w, 0, rows.size());
             w.End();
             return ZlibAround(w.Bytes(), rows);
         }(),
         ok},
        // A code of one one-bit code leaves the other bit unused: zlib refuses it where it comes.
        {"the unused half of a one-bit literal/length code",
         [&] {
             DeflateWriter w;
             w.DynamicHeader(false, onlyEnd, {0}, lengthCode);
             w.Bits(1, 1);
             w.DynamicHeader(true, complete, twoDistances, lengthCode);
             literals(w, 0, rows.size());
             w.End();
             return ZlibAround(w.Bytes(), rows);
         }(),
         "corrupt PNG: IDAT: invalid literal/length code"},
        {"the unused half of a one-bit distance code",
         [&] {
             std::vector<uint8_t> withLengths(258, 8);
             for (size_t i = 254; i < 258; ++i) withLengths[i] = 9;
             DeflateWriter w;
             w.DynamicHeader(true, withLengths, {1}, lengthCode);
             literals(w, 0, 8);
             w.Literal(257);
             w.Bits(1, 1);
             literals(w, 8, rows.size());
             w.End();
             return ZlibAround(w.Bytes(), rows);
         }(),
         "corrupt PNG: IDAT: invalid distance code"},
        {"an incomplete literal/length code in the second block",
         [&] {
             DeflateWriter w;
             w.DynamicHeader(false, complete, twoDistances, lengthCode);
             literals(w, 0, 80);
             w.End();
             w.DynamicHeader(true, allNine, twoDistances, lengthCode);
             literals(w, 80, rows.size());
             w.End();
             return ZlibAround(w.Bytes(), rows);
         }(),
         "corrupt PNG: IDAT: invalid literal/lengths set"},
        {"stored lengths that do not match",
         [&] {
             DeflateWriter w;
             w.Bits(1, 1);
             w.Bits(0, 2);
             w.Align();
             w.Bits(static_cast<uint32_t>(rows.size()), 16);
             w.Bits(static_cast<uint32_t>(rows.size()), 16);
             std::vector<uint8_t> z = ZlibAround(w.Bytes(), rows);
             z.insert(z.end() - 4, rows.begin(), rows.end());
             return z;
         }(),
         "corrupt PNG: IDAT: invalid stored block lengths"},
        {"block type 3",
         [&] {
             DeflateWriter w;
             w.Bits(7, 3);
             w.Bits(0, 32);
             return ZlibAround(w.Bytes(), rows);
         }(),
         "corrupt PNG: IDAT: invalid block type"},
        {"a distance too far back", fixed(3, [](DeflateWriter& w) {
             w.Literal(257);  // 3 bytes
             w.Distance(4);   // 5 or 6 back
             w.Bits(1, 1);
         }),
         "corrupt PNG: IDAT: invalid distance too far back"},
        {"distance code 30", fixed(50, [](DeflateWriter& w) {
             w.Literal(257);
             w.Distance(30);
         }),
         "corrupt PNG: IDAT: invalid distance code"},
        {"literal/length code 286", fixed(50, [](DeflateWriter& w) { w.Literal(286); }),
         "corrupt PNG: IDAT: invalid literal/length code"},
        {"287 literal/length codes",
         [&] {
             DeflateWriter w;
             w.Bits(1, 1);
             w.Bits(2, 2);
             w.Bits(30, 5);
             w.Bits(0, 5);
             w.Bits(0, 4);
             w.Bits(0, 32);
             return ZlibAround(w.Bytes(), rows);
         }(),
         "corrupt PNG: IDAT: too many length or distance symbols"},
        {"a repeat of no length",
         [&] {
             std::vector<uint8_t> code(19, 5);  // 0 to 15 in five bits, 16 in two, 17 and 18 in three
             code[16] = 2;
             code[17] = 3;
             code[18] = 3;
             DeflateWriter w;
             w.DynamicHeader(true, complete, twoDistances, code);
             std::vector<uint8_t> z = w.Bytes();
             // Rewrite the first length as a repeat: the header up to the lengths is 3 + 14 + 57 bits.
             DeflateWriter r;
             for (int bit = 0; bit < 74; ++bit) r.Bits(z[static_cast<size_t>(bit / 8)] >> (bit % 8), 1);
             r.Code(CanonicalCodes(code)[16], 2);
             r.Bits(0, 2);
             r.Bits(0, 32);
             return ZlibAround(r.Bytes(), rows);
         }(),
         "corrupt PNG: IDAT: invalid bit length repeat"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> file = AssemblePng(width, height, 6, c.stream);
        const Read fast = ReadWith(file, png::PngReader::Fastest);
        const Read libpng = ReadWith(file, png::PngReader::Libpng);
        EXPECT_TRUE(fast.fast);
        EXPECT_EQ(libpng.ok, c.error.empty()) << libpng.error;
        EXPECT_EQ(fast.ok, c.error.empty()) << fast.error;
        if (!c.error.empty()) {
            EXPECT_EQ(libpng.error, c.error);
            EXPECT_EQ(fast.error, c.error);
        } else if (fast.ok && libpng.ok) {
            EXPECT_TRUE(fast.pixels == libpng.pixels);
        }
    }
}

// Damage after the image's last byte: libpng reads on from there only until a step needs room
// for output, within its 8 KiB read, and refuses what it meets there and data that ends there;
// the fast path does the same.
TEST(PngPaths, DamageAfterTheLastImageByteIsJudgedAsLibpngMeetsIt) {
    const uint32_t width = 9, height = 5;
    const std::vector<uint8_t> rows = FilterRows(Samples(width, height, 4, 43, false), width, height, 4, {1});
    // The image in a stored block that is not the last, then what after adds.
    const auto deflate = [&](const std::function<void(DeflateWriter&)>& after) {
        DeflateWriter w;
        w.Stored(rows.data(), rows.size(), false);
        after(w);
        std::vector<uint8_t> z = {0x78, 0x01};
        const std::vector<uint8_t> bytes = w.Bytes();
        z.insert(z.end(), bytes.begin(), bytes.end());
        return z;
    };
    const auto nothing = [](DeflateWriter&) {};
    const auto emptyBlock = [](DeflateWriter& w) { w.Stored(nullptr, 0, false); };
    const auto badDistance = [](DeflateWriter& w) {
        w.FixedHeader(true);
        w.Literal(257);
        w.Distance(30);
        w.Bits(0, 40);
    };
    const auto literalThenBadDistance = [](DeflateWriter& w) {
        w.FixedHeader(true);
        w.Literal(65);
        w.Literal(257);
        w.Distance(30);
        w.Bits(0, 40);
    };
    const auto tooFarBack = [](DeflateWriter& w) {
        w.FixedHeader(true);
        w.Literal(257);
        w.Distance(16);  // 257 or more back, with 185 bytes made
        w.Bits(0, 7);
        w.End();
        w.Bits(0, 40);
    };
    const size_t image = 2 + 5 + rows.size();  // the zlib header, the stored block's header, the rows
    struct Case {
        const char* name;
        std::vector<uint8_t> stream;
        std::vector<size_t> idats;
        bool reads;
    };
    const std::vector<Case> cases = {
        {"the data ends with the image", deflate(nothing), {}, false},
        {"the data ends with the image, IDAT by small IDAT", deflate(nothing), {7}, false},
        {"the data ends after an empty block in the image's IDAT", deflate(emptyBlock), {}, false},
        {"the data ends after an empty block in the next IDAT", deflate(emptyBlock), {image, 5}, true},
        {"the data ends after an empty block, many IDATs on", deflate(emptyBlock), {7, 7, 7, 7, 1}, true},
        {"a bad distance code right after the image", deflate(badDistance), {}, false},
        {"a bad distance code in the IDAT after the image's", deflate(badDistance), {image, 100}, true},
        {"a bad distance code after a byte more than the image", deflate(literalThenBadDistance), {}, true},
        {"a distance too far back after the image", deflate(tooFarBack), {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> file = AssemblePng(width, height, 6, c.stream, c.idats);
        const Read fast = ReadWith(file, png::PngReader::Fastest);
        const Read libpng = ReadWith(file, png::PngReader::Libpng);
        EXPECT_TRUE(fast.fast);
        EXPECT_EQ(libpng.ok, c.reads) << libpng.error;
        EXPECT_EQ(fast.ok, c.reads) << fast.error;
        EXPECT_EQ(fast.error, libpng.error);
        if (fast.ok && libpng.ok) {
            EXPECT_TRUE(fast.pixels == libpng.pixels);
        }
    }
}

// The inputs on which the fuzz target found ISA-L reading far past its input (it was called
// again after a fault) and every cut of a small file inside its image data, damaged and
// whole, end where an inaccessible page begins: no read goes past them, and memory, a file
// and a pipe give the same verdict.
TEST(PngPaths, NothingIsReadPastTheInput) {
    struct Input {
        std::string name;
        std::vector<uint8_t> bytes;
    };
    std::vector<Input> inputs;
    for (const auto& entry : std::filesystem::directory_iterator(VMX_PNG_CORPUS)) {
        if (entry.path().filename().string().find("inflated-past-a-fault") == std::string::npos) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        inputs.push_back({entry.path().filename().string(),
                          {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()}});
    }
    ASSERT_EQ(inputs.size(), 6u);
    const uint32_t width = 23, height = 9;
    const std::vector<uint8_t> rows =
        FilterRows(Samples(width, height, 4, 7, false), width, height, 4, {0, 1, 4});
    std::vector<uint8_t> damaged = ZlibStream(rows, 6);
    damaged[damaged.size() / 3] ^= 0x24;
    for (const std::vector<uint8_t>& stream : {ZlibStream(rows, 6), damaged, ZlibStream(rows, 0)}) {
        const std::vector<uint8_t> file = AssemblePng(width, height, 6, stream, {97});
        const size_t dataStart = Chunks(file)[1].offset;
        for (size_t cut = dataStart; cut < file.size(); ++cut)
            inputs.push_back(
                {"cut at " + std::to_string(cut) + " of " + std::to_string(file.size()),
                 std::vector<uint8_t>(file.begin(), file.begin() + static_cast<ptrdiff_t>(cut))});
    }
    const std::filesystem::path scratch =
        std::filesystem::temp_directory_path() / ("vmx-page-end-" + std::to_string(::getpid()) + ".png");
    fuzz::PageEndBuffer room;
    for (const Input& input : inputs) {
        SCOPED_TRACE(input.name);
        for (const png::PngReader reader : {png::PngReader::Fastest, png::PngReader::Libpng}) {
            const std::span<const uint8_t> atPageEnd = room.Place(input.bytes.data(), input.bytes.size());
            const Read memory = ReadFrom([&] { return png::PngDecoder(atPageEnd, reader); });
            EXPECT_FALSE(memory.ok);
            EXPECT_EQ(memory.error, ReadWith(input.bytes, reader).error);
            if (reader == png::PngReader::Libpng) continue;
            {
                std::ofstream out(scratch, std::ios::binary | std::ios::trunc);
                out.write(reinterpret_cast<const char*>(input.bytes.data()),
                          static_cast<std::streamsize>(input.bytes.size()));
            }
            EXPECT_EQ(ReadFrom([&] { return png::PngDecoder(scratch, reader); }).error, memory.error);
            int ends[2];
            ASSERT_EQ(::pipe(ends), 0);
            ASSERT_LT(input.bytes.size(), size_t{4096});  // what a pipe holds without a reader
            ASSERT_EQ(::write(ends[1], input.bytes.data(), input.bytes.size()),
                      static_cast<ssize_t>(input.bytes.size()));
            ::close(ends[1]);
            EXPECT_EQ(ReadFrom([&] { return png::PngDecoder(ends[0], reader); }).error, memory.error);
            ::close(ends[0]);
        }
    }
    std::filesystem::remove(scratch);
}

}  // namespace
}  // namespace vmx::reliability
