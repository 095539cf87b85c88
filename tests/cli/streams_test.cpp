// Inputs that are streams, not files of a known size: FIFOs, process substitution, standard
// input as '-' or /dev/stdin, and files far larger than anything they say they hold.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "tests/cli/limited_run.h"
#include "tests/cli/tool_fixture.h"

namespace vmx::testing {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMiB = uint64_t{1} << 20;

class StreamsTest : public ToolTest {
  protected:
    StreamsTest() {
        WritePicture(Path("in.png"), SoftPicture(40, 30, 7));
        RunOk({Path("in.png"), Path("want.png")});
    }
    ChildEnd Render(const std::vector<std::string>& args, const ChildSetup& setup = {}) const {
        return RunRender(args, setup, Path("errors.txt"));
    }
};

// Every way of handing over the bytes gives the file a regular file gives.
TEST_F(StreamsTest, FifosPipesAndStandardInputReadLikeFiles) {
    const std::vector<uint8_t> want = FileBytes(Path("want.png"));
    {
        ASSERT_EQ(::mkfifo(Path("fifo.png").c_str(), 0600), 0);
        FifoWriter writer(Path("fifo.png"), FileBytes(Path("in.png")));
        const ChildEnd end = Render({Path("fifo.png"), Path("from-fifo.png")});
        EXPECT_TRUE(writer.Finish()) << "vmx-render did not read the whole FIFO";
        EXPECT_EQ(end.exitCode, 0) << end.err;
        EXPECT_EQ(FileBytes(Path("from-fifo.png")), want);
    }
    {
        ChildSetup fromFile;
        fromFile.standardInput = Path("in.png");
        for (const std::string input : {"-", "/dev/stdin"}) {
            SCOPED_TRACE(input);
            fs::remove(Path("from-stdin.png"));
            const ChildEnd end = Render({input, Path("from-stdin.png")}, fromFile);
            EXPECT_EQ(end.exitCode, 0) << end.err;
            EXPECT_EQ(FileBytes(Path("from-stdin.png")), want);
        }
    }
    // Process substitution and a pipe into '-', as a shell user writes them; the paths go in
    // as arguments, never into the command text.
    for (const std::string script : {R"(exec "$0" <(cat "$1") "$2")", R"(cat "$1" | "$0" - "$2")"}) {
        SCOPED_TRACE(script);
        fs::remove(Path("from-shell.png"));
        const ChildEnd shell =
            Child({"/bin/bash", "-c", script, VMX_RENDER_PROGRAM, Path("in.png"), Path("from-shell.png")}, {},
                  Path("errors.txt"))
                .Wait();
        EXPECT_EQ(shell.exitCode, 0) << shell.err;
        EXPECT_EQ(FileBytes(Path("from-shell.png")), want);
    }
}

// A run that fails before it opens the FIFO leaves its writer without a reader: the writer gives
// up when the run is over instead of holding the test in open() for ever.
TEST_F(StreamsTest, AFifoThatIsNeverReadDoesNotHoldTheTest) {
    ASSERT_EQ(::mkfifo(Path("fifo.png").c_str(), 0600), 0);
    FifoWriter writer(Path("fifo.png"), FileBytes(Path("in.png")));
    const ChildEnd end = Render({"--bluur", "3", Path("fifo.png"), Path("from-fifo.png")});
    EXPECT_EQ(end.exitCode, 2) << end.err;
    EXPECT_FALSE(writer.Finish());
    EXPECT_FALSE(fs::exists(Path("from-fifo.png")));
}

// '-' is one frame from standard input: a sequence or a folder output cannot use it.
TEST_F(StreamsTest, StandardInputIsOneFrame) {
    fs::create_directories(Path("out"));
    ChildSetup fromFile;
    fromFile.standardInput = Path("in.png");
    for (const auto& [args, says] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"--frames", "1-3", "-", Path("out/%d.png")}, "'-' reads one frame from standard input"},
             {{"-", Path("out")}, "'-' (standard input) has no file name"}}) {
        const ChildEnd end = Render(args, fromFile);
        EXPECT_EQ(end.exitCode, 2) << end.err;
        EXPECT_NE(end.err.find(says), std::string::npos) << end.err;
        EXPECT_EQ(std::count(end.err.begin(), end.err.end(), '\n'), 1) << end.err;
        EXPECT_TRUE(fs::is_empty(Path("out")));
    }
    // A keyframed single frame from standard input is fine, and its errors name it.
    const ChildEnd frame = Render({"--frames", "2", "--blur", "0@1,4@3", "-", Path("out/%d.png")}, fromFile);
    EXPECT_EQ(frame.exitCode, 0) << frame.err;
    EXPECT_TRUE(fs::exists(Path("out/2.png")));
    ChildSetup bad;
    bad.standardInput = "/dev/zero";
    const ChildEnd zero = Render({"-", Path("zero.png")}, bad);
    EXPECT_EQ(zero.exitCode, 1);
    EXPECT_EQ(zero.err, "vmx-render: standard input: not a PNG file\n");
    // A terminal is refused at once instead of waiting for someone to type a PNG.
    int terminal = -1, side = -1;
    ASSERT_EQ(::openpty(&terminal, &side, nullptr, nullptr, nullptr), 0);
    bad.standardInput = ::ttyname(side);
    const ChildEnd typed = Render({"-", Path("typed.png")}, bad);
    ::close(side);
    ::close(terminal);
    EXPECT_EQ(typed.exitCode, 1);
    EXPECT_EQ(typed.err, "vmx-render: standard input is a terminal; give a file or pipe a PNG into it\n");
    EXPECT_FALSE(fs::exists(Path("typed.png")));
}

// The size a file claims is never taken: a 13 GiB file that is not a PNG is refused from its
// first bytes, and a PNG followed by gigabytes of anything is read up to its IEND, within a
// memory limit far below the file's size.
TEST_F(StreamsTest, HugeFilesAreReadOnlyAsFarAsThePngGoes) {
    constexpr uint64_t kHuge = uint64_t{13} << 30;
    ChildSetup limited;
    limited.addressSpace = 1024 * kMiB;
    {
        std::ofstream(Path("sparse.png")) << "not a picture";
        fs::resize_file(Path("sparse.png"), kHuge);
        const ChildEnd end = Render({Path("sparse.png"), Path("out.png")}, limited);
        EXPECT_EQ(end.exitCode, 1);
        EXPECT_EQ(end.err, "vmx-render: " + Path("sparse.png").string() + ": not a PNG file\n");
        EXPECT_LT(end.peakResidentBytes, (kPlainMemory ? 64 : 512) * kMiB);
        EXPECT_FALSE(fs::exists(Path("out.png")));
        fs::remove(Path("sparse.png"));
    }
    {
        fs::copy_file(Path("in.png"), Path("tail.png"));
        fs::resize_file(Path("tail.png"), kHuge);
        const ChildEnd end = Render({Path("tail.png"), Path("tail-out.png")}, limited);
        EXPECT_EQ(end.exitCode, 0) << end.err;
        EXPECT_LT(end.peakResidentBytes, (kPlainMemory ? 64 : 512) * kMiB);
        EXPECT_EQ(FileBytes(Path("tail-out.png")), FileBytes(Path("want.png")));
        fs::remove(Path("tail.png"));
    }
}

void PutBigEndian(std::vector<uint8_t>& out, uint32_t value) {
    out.insert(out.end(), {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                           static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)});
}

// A chunk of data whose length field says claimed bytes.
std::vector<uint8_t> Chunk(const char* type, const std::vector<uint8_t>& data, uint32_t claimed) {
    std::vector<uint8_t> chunk;
    PutBigEndian(chunk, claimed);
    chunk.insert(chunk.end(), type, type + 4);
    chunk.insert(chunk.end(), data.begin(), data.end());
    PutBigEndian(chunk, static_cast<uint32_t>(crc32(0, chunk.data() + 4, static_cast<uInt>(chunk.size() - 4))));
    return chunk;
}

// The file with its image data in IDATs of one byte each.
std::vector<uint8_t> WithOneByteIdats(const std::vector<uint8_t>& file) {
    std::vector<uint8_t> out(file.begin(), file.begin() + 8), data;
    size_t dataAt = 0;
    for (size_t at = 8; at + 12 <= file.size();) {
        const size_t length = size_t{file[at]} << 24 | size_t{file[at + 1]} << 16 | size_t{file[at + 2]} << 8 |
                              file[at + 3];
        const auto from = file.begin() + static_cast<ptrdiff_t>(at);
        if (std::memcmp(&file[at + 4], "IDAT", 4) == 0) {
            if (dataAt == 0) dataAt = out.size();
            data.insert(data.end(), from + 8, from + 8 + static_cast<ptrdiff_t>(length));
        } else {
            out.insert(out.end(), from, from + 12 + static_cast<ptrdiff_t>(length));
        }
        at += 12 + length;
    }
    std::vector<uint8_t> idats;
    idats.reserve(data.size() * 13);
    for (const uint8_t byte : data) {
        const std::vector<uint8_t> chunk = Chunk("IDAT", {byte}, 1);
        idats.insert(idats.end(), chunk.begin(), chunk.end());
    }
    out.insert(out.begin() + static_cast<ptrdiff_t>(dataAt), idats.begin(), idats.end());
    return out;
}

// The reader keeps nothing per IDAT chunk: a picture whose image data comes a byte a chunk
// (1.7 million chunks) is read in the memory of the same picture in one chunk, to the same
// output.
TEST_F(StreamsTest, AMillionTinyImageDataChunksCostNoMoreThanOne) {
    Picture noise{700, 600, {}, {}};
    std::mt19937 random(5);
    for (int i = 0; i < 700 * 600; ++i)
        noise.pixels.push_back(Rgba{static_cast<uint8_t>(random()), static_cast<uint8_t>(random()),
                                    static_cast<uint8_t>(random()), static_cast<uint8_t>(random() | 1)});
    WritePicture(Path("noise.png"), noise);
    WriteBytes(Path("tiny-idats.png"), WithOneByteIdats(FileBytes(Path("noise.png"))));
    ASSERT_GT(fs::file_size(Path("tiny-idats.png")), 12 * fs::file_size(Path("noise.png")));
    const ChildEnd one = Render({Path("noise.png"), Path("from-one.png")});
    const ChildEnd tiny = Render({Path("tiny-idats.png"), Path("from-tiny.png")});
    ASSERT_EQ(one.exitCode, 0) << one.err;
    ASSERT_EQ(tiny.exitCode, 0) << tiny.err;
    EXPECT_EQ(FileBytes(Path("from-tiny.png")), FileBytes(Path("from-one.png")));
    if (kPlainMemory) {
        EXPECT_LT(tiny.peakResidentBytes, one.peakResidentBytes + 8 * kMiB);
    }
}

// A text chunk before the image that claims 1.5 GiB, in a file that ends after a few of its
// bytes, is refused without the memory it claims; a whole one of 12 MiB is read through.
TEST_F(StreamsTest, AHugeTextChunkIsReadThroughNotHeld) {
    const std::vector<uint8_t> small = FileBytes(Path("in.png"));
    const auto withText = [&](uint32_t claimed, const std::vector<uint8_t>& text, bool ends) {
        const std::vector<uint8_t> chunk = Chunk("tEXt", text, claimed);
        std::vector<uint8_t> file = small;
        if (ends) file.resize(33);
        file.insert(file.begin() + 33, chunk.begin(), chunk.end());  // after the signature and IHDR
        return file;
    };
    const std::vector<uint8_t> comment = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 'h', 'i'};
    WriteBytes(Path("claims.png"), withText(0x5F000026u, comment, true));
    std::vector<uint8_t> large = comment;
    large.resize(12 << 20, 'x');
    WriteBytes(Path("large-text.png"), withText(static_cast<uint32_t>(large.size()), large, false));
    const ChildEnd plain = Render({Path("in.png"), Path("plain.png")});
    const ChildEnd claims = Render({Path("claims.png"), Path("claims-out.png")});
    const ChildEnd text = Render({Path("large-text.png"), Path("text-out.png")});
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    EXPECT_EQ(claims.exitCode, 1);
    EXPECT_EQ(claims.err.rfind("vmx-render: " + Path("claims.png").string() + ": truncated PNG", 0), 0u)
        << claims.err;
    EXPECT_FALSE(fs::exists(Path("claims-out.png")));
    ASSERT_EQ(text.exitCode, 0) << text.err;
    EXPECT_EQ(FileBytes(Path("text-out.png")), FileBytes(Path("want.png")));
    if (kPlainMemory) {
        EXPECT_LT(claims.peakResidentBytes, plain.peakResidentBytes + 4 * kMiB);
        EXPECT_LT(text.peakResidentBytes, plain.peakResidentBytes + 4 * kMiB);
    }
}

}  // namespace
}  // namespace vmx::testing
