// Bad files at the renderer: every broken PNG is refused with a reason by the renderer's PNG
// reader, and vmx-render, given one, says which file and why on standard error, exits with
// its frame-failure code and writes nothing. Valid files of every kind read the same whether
// interlaced or not.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/reliability/png_files.h"
#include "png/png_io.h"

namespace vmx::reliability {
namespace {

namespace fs = std::filesystem;

// Decoding is skipped above this many bytes of pixels; the test files stay far below it.
constexpr uint64_t kMaxDecodeBytes = uint64_t{1} << 26;

struct Decoded {
    bool ok = false;
    std::string error;
    int32_t width = 0, height = 0;
    std::vector<uint8_t> pixels;
};

Decoded Decode(const std::vector<uint8_t>& bytes) {
    Decoded d;
    try {
        png::PngDecoder decoder(bytes);
        d.width = decoder.Width();
        d.height = decoder.Height();
        const uint64_t size = uint64_t(d.width) * uint64_t(d.height) * 4;
        if (size > kMaxDecodeBytes) {
            d.error = "too large for the test to decode";
            return d;
        }
        d.pixels.assign(size, 0);
        decoder.Decode(d.pixels.data(), ptrdiff_t{d.width} * 4);
        d.ok = true;
    } catch (const png::ImageError& e) {
        d.error = e.what();
    }
    return d;
}

TEST(PngReader, EveryKindOfValidFileReadsAndInterlacingChangesNothing) {
    struct Kind {
        int colourType;
        std::vector<int> depths;
    };
    const Kind kinds[] = {{0, {1, 2, 4, 8, 16}}, {2, {8, 16}}, {3, {1, 2, 4, 8}}, {4, {8, 16}}, {6, {8, 16}}};
    int files = 0;
    for (const Kind& kind : kinds) {
        for (const int depth : kind.depths) {
            for (const bool transparency : {false, true}) {
                if (kind.colourType >= 4 && transparency) continue;  // alpha already
                SCOPED_TRACE(::testing::Message() << "colour type " << kind.colourType << " depth " << depth
                                                  << (transparency ? " with tRNS" : ""));
                PngLayout layout{13, 9, kind.colourType, depth, false, transparency, false};
                const Decoded plain = Decode(MakePng(layout));
                layout.interlaced = true;
                const Decoded interlaced = Decode(MakePng(layout));
                ASSERT_TRUE(plain.ok) << plain.error;
                ASSERT_TRUE(interlaced.ok) << interlaced.error;
                EXPECT_EQ(plain.width, 13);
                EXPECT_EQ(plain.height, 9);
                EXPECT_EQ(interlaced.pixels, plain.pixels);
                files += 2;
            }
        }
    }
    EXPECT_EQ(files, 52);
    // Grey at 8 bits: opaque, the sample in all three colours, in the host's order.
    const Decoded grey = Decode(MakePng(PngLayout{5, 3, 0, 8, true, false, false}));
    ASSERT_TRUE(grey.ok);
    const uint8_t sample = static_cast<uint8_t>(4 * 37 + 2 * 101 + 11);  // pixel (4, 2)
    const size_t at = (2 * 5 + 4) * 4;
    EXPECT_EQ(std::vector<uint8_t>(grey.pixels.begin() + at, grey.pixels.begin() + at + 4),
              (std::vector<uint8_t>{255, sample, sample, sample}));
}

TEST(PngReader, EveryBrokenFileIsRefusedWithAReason) {
    const std::vector<BrokenPng> broken = BrokenPngs();
    ASSERT_GT(broken.size(), 60u);
    for (const BrokenPng& file : broken) {
        SCOPED_TRACE(file.name);
        const Decoded d = Decode(file.bytes);
        EXPECT_FALSE(d.ok);
        EXPECT_GT(d.error.size(), 8u);
    }
}

TEST(PngReader, SizesBeyondTheHostsAreRefusedBeforeTheImageIsRead) {
    const std::vector<uint8_t> plain = MakePng(PngLayout{});
    for (const auto& [width, height] : {std::pair{30001u, 1u}, std::pair{1u, 30001u},
                                        std::pair{0xFFFFFFFFu, 7u}, std::pair{1000000u, 1000000u}}) {
        SCOPED_TRACE(::testing::Message() << width << " x " << height);
        const Decoded d = Decode(WithHeaderField(WithHeaderField(plain, 0, width), 4, height));
        EXPECT_FALSE(d.ok);
        EXPECT_NE(d.error.find("30000"), std::string::npos) << d.error;
        EXPECT_EQ(d.width, 0);  // refused by the constructor, before anything is sized
    }
}

// Damage in a chunk the picture does not need is no reason to refuse it.
// The writer's strips follow the image alone, so every machine and every --jobs writes the
// same file, and the file reads back as the pixels it was given.
TEST(PngWriter, TheFileIsTheSameWhateverTheThreadsAndReadsBack) {
    struct Size {
        int32_t width, height;
    };
    for (const Size size : {Size{700, 300}, Size{1, 1}, Size{5, 15}, Size{2000, 17}}) {
        std::vector<uint8_t> pixels(static_cast<size_t>(size.width) * static_cast<size_t>(size.height) * 4);
        uint32_t state = 12345;
        for (uint8_t& byte : pixels) {
            state = state * 1664525u + 1013904223u;
            byte = static_cast<uint8_t>(state >> 24);
        }
        std::vector<uint8_t> first;
        for (const int threads : {1, 3, 8, 15}) {
            png::PngWriteSettings settings;
            settings.threads = threads;
            const std::vector<uint8_t> file =
                png::EncodePng(pixels.data(), ptrdiff_t{size.width} * 4, size.width, size.height, settings);
            if (first.empty()) first = file;
            EXPECT_TRUE(file == first) << size.width << " x " << size.height << ", " << threads << " threads";
        }
        const Decoded back = Decode(first);
        ASSERT_TRUE(back.ok) << back.error;
        EXPECT_TRUE(back.pixels == pixels) << size.width << " x " << size.height;
    }
}

TEST(PngReader, ABadChecksumInATextChunkStillReads) {
    std::vector<uint8_t> file = MakePng(PngLayout{9, 4, 6, 8, false, false, true});
    const Decoded good = Decode(file);
    ASSERT_TRUE(good.ok);
    for (const PngChunk& chunk : Chunks(file))
        if (chunk.type == "tEXt") file[chunk.offset + 8 + chunk.length] ^= 0x01;
    const Decoded damaged = Decode(file);
    ASSERT_TRUE(damaged.ok) << damaged.error;
    EXPECT_EQ(damaged.pixels, good.pixels);
}

class RendererFilesTest : public ::testing::Test {
  protected:
    RendererFilesTest()
        : folder_(fs::temp_directory_path() / ("vmx-bad-files-" + std::to_string(::getpid()))) {
        fs::create_directories(folder_ / "in");
        fs::create_directories(folder_ / "out");
    }
    ~RendererFilesTest() override { fs::remove_all(folder_); }

    struct Run {
        int exitCode = -1;  // -1: ended by a signal
        std::string errors;
    };

    // vmx-render on one file; a sanitizer's report would show in the errors and the code.
    Run Render(const fs::path& input, const fs::path& output) {
        const fs::path errors = folder_ / "errors.txt";
        const std::string command = std::string("'") + VMX_RENDER_FILE + "' --quiet '" + input.string() +
                                    "' '" + output.string() + "' 2> '" + errors.string() + "'";
        const int status = std::system(command.c_str());
        Run run;
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::ifstream stream(errors);
        run.errors.assign(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
        return run;
    }

    fs::path folder_;
};

TEST_F(RendererFilesTest, ABrokenFileGivesItsNameAndReasonAndNoOutput) {
    const fs::path good = folder_ / "in" / "good.png";
    {
        const std::vector<uint8_t> bytes = MakePng(PngLayout{12, 8, 6, 8, true, false, false});
        std::ofstream(good, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    const Run fine = Render(good, folder_ / "out" / "good.png");
    ASSERT_EQ(fine.exitCode, 0) << fine.errors;
    EXPECT_TRUE(fs::exists(folder_ / "out" / "good.png"));
    fs::remove(folder_ / "out" / "good.png");

    int index = 0;
    for (const BrokenPng& file : BrokenPngs()) {
        SCOPED_TRACE(file.name);
        const fs::path input = folder_ / "in" / ("broken-" + std::to_string(index++) + ".png");
        std::ofstream(input, std::ios::binary)
            .write(reinterpret_cast<const char*>(file.bytes.data()),
                   static_cast<std::streamsize>(file.bytes.size()));
        const Run run = Render(input, folder_ / "out" / "result.png");
        EXPECT_EQ(run.exitCode, 1) << run.errors;
        EXPECT_NE(run.errors.find("vmx-render: " + input.string() + ": "), std::string::npos) << run.errors;
        EXPECT_EQ(run.errors.find("Sanitizer"), std::string::npos) << run.errors;
        EXPECT_EQ(run.errors.find("runtime error"), std::string::npos) << run.errors;
        // Nothing written, not even a temporary file.
        EXPECT_TRUE(fs::is_empty(folder_ / "out"));
        fs::remove(input);
    }
}

}  // namespace
}  // namespace vmx::reliability
