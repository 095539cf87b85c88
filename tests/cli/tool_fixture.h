// Running the built vmx-render on PNG files a test writes itself, and reading what it wrote.
// The PNG code here is the test's own (libpng, full interface), not the renderer's.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vmx::testing {

struct Rgba {
    uint8_t r, g, b, a;
    bool operator==(const Rgba&) const = default;
};

struct Picture {
    int32_t width = 0, height = 0;
    std::vector<Rgba> pixels;                           // row-major
    std::optional<std::pair<int32_t, int32_t>> offset;  // oFFs in pixels
    Rgba& At(int32_t x, int32_t y) { return pixels[static_cast<size_t>(y) * width + x]; }
    const Rgba& At(int32_t x, int32_t y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

// Any PNG layout: samples row-major, as many per pixel as the colour type has (one palette
// index for a palette image), each at the given bit depth.
struct PngLayout {
    int32_t width = 0, height = 0;
    int colourType = 6;  // PNG_COLOR_TYPE_RGB_ALPHA
    int bitDepth = 8;
    bool interlaced = false;
    std::vector<uint16_t> samples;
    std::vector<Rgba> palette;                 // palette images: colours, and alpha as tRNS
    std::optional<std::vector<uint16_t>> key;  // grey or RGB: the tRNS colour key
};

void WritePng(const std::filesystem::path& file, const PngLayout& layout);
void WritePicture(const std::filesystem::path& file, const Picture& picture);
// A large flat picture, row by row so that the test holds one row.
void WriteFlatPng(const std::filesystem::path& file, int32_t width, int32_t height);
Picture ReadPicture(const std::filesystem::path& file);  // an 8-bit RGBA file, as vmx-render writes
std::vector<uint8_t> FileBytes(const std::filesystem::path& file);
void WriteBytes(const std::filesystem::path& file, const std::vector<uint8_t>& bytes);

struct RunResult {
    int exitCode = -1;
    std::string out, err;
};

// The first executable file named program in PATH's folders (an empty entry is the current
// folder; /usr/bin:/bin when PATH is unset), or nothing.
std::optional<std::filesystem::path> FindOnPath(const std::string& program);

// A program (a path) with these arguments, no standard input, standard output and error
// captured through files in dir; environment: "NAME=value" entries ending in a null pointer,
// or this process's own when null.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::filesystem::path& dir, char* const* environment = nullptr);

// A soft-edged, noisy shape in random colours, so that every alpha value occurs.
Picture SoftPicture(int32_t width, int32_t height, uint32_t seed);

// How many lines a program's message is, to hold it to one.
int LineCount(const std::string& text);

// Feeds bytes into a FIFO from a thread of its own, as a producer does once a reader opens it.
// It never blocks the test for ever: it gives up when no reader has come or the reader stops
// taking bytes within `patience`, when the reader goes away, and when Finish says the run is over.
class FifoWriter {
  public:
    FifoWriter(std::filesystem::path fifo, std::vector<uint8_t> bytes,
               std::chrono::seconds patience = std::chrono::seconds(120));
    ~FifoWriter() { Finish(); }
    FifoWriter(const FifoWriter&) = delete;
    FifoWriter& operator=(const FifoWriter&) = delete;
    // The reader's run is over: stops waiting for one, joins; whether every byte was taken.
    bool Finish();

  private:
    void Feed(const std::filesystem::path& fifo, const std::vector<uint8_t>& bytes,
              std::chrono::seconds patience);
    std::atomic<bool> over_{false};
    bool delivered_ = false;
    std::thread thread_;
};

// A file of a test's folder: a path, and, as an argument of a command line, its UTF-8 name.
struct TestFile : std::filesystem::path {
    TestFile(std::filesystem::path file) : std::filesystem::path(std::move(file)) {}
    operator std::string() const;
};

class ToolTest : public ::testing::Test {
  protected:
    ToolTest();
    ~ToolTest() override;

    TestFile Path(const std::string& name) const;
    // The program with these arguments, standard output and error captured.
    RunResult Run(const std::vector<std::string>& args) const;
    // Runs and expects exit 0 with nothing on standard error.
    void RunOk(const std::vector<std::string>& args) const;

    std::filesystem::path dir_;
};

}  // namespace vmx::testing
