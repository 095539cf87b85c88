// Where a finished frame goes, and how it gets there without ever leaving a half-written file:
// - a new file, or an existing regular file, is written to a temporary file beside it (a hidden
//   name that carries the host, the boot and the process), synced, and renamed over it; an
//   existing file keeps its permission bits (and, run as root, its owner); the folder is synced
//   after the rename, so the file survives a power cut once the run has said it is written;
// - an existing file that is not a regular file (a character or block device, a FIFO, a socket)
//   is written to directly, never replaced: /dev/null, /dev/full, a pipe's FIFO;
// - a symbolic link is written through when it leads to such a file or names one of the
//   process's open files (/dev/stdout, /dev/fd/N lead into /proc); otherwise the link itself is
//   replaced by the new file, and what it pointed to is left alone, so that a link cannot send
//   the output anywhere outside the folder the user named;
// - "-" is standard output.
// Temporaries left by a run that was killed are removed by the next run into the same folder,
// only when they are this machine's and their process is gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "png/png_io.h"
#include "cli/plate.h"

namespace vmx::renderer {

inline constexpr const char* kStandardStream = "-";

// Whether file is an existing file that is written to as it is, never replaced (above).
bool WrittenInPlace(const std::filesystem::path& file);

// Makes the folder that file goes into, with its parents, when it is missing (mkdir -p).
// Throws ImageError when it cannot be made (for "-": when standard output is a terminal).
void MakeOutputFolder(const std::filesystem::path& file);

// Whether file is a regular file, not a link, that reads as a width x height PNG to its end:
// an output a resumed run need not render again. A link never is: the writer replaces a link
// to a file by the new file, and writes through one to a device or into /proc. Devices, FIFOs,
// sockets and "-" never are; reading one would take what a writer meant for someone else.
bool IsCompletePng(const std::filesystem::path& file, int32_t width, int32_t height);

// The bytes as the file's whole content, as described above; sync: durable before returning.
// Throws ImageError, leaving any existing file untouched and no temporary file behind; also
// when a stop was requested before the file was in place.
void WriteOutputFile(const std::filesystem::path& file, const std::vector<uint8_t>& bytes, bool sync);

// Writes width x height pixels (alpha, red, green, blue; rowBytes apart) as an RGBA PNG.
void WritePngFile(const std::filesystem::path& file, const uint8_t* pixels, ptrdiff_t rowBytes, int32_t width,
                  int32_t height, const png::PngWriteSettings& settings);

// Writes the plate (16-bit samples, red, green and blue first, alpha when it has one) as a
// 16-bit RGBA PNG.
void WritePng16File(const std::filesystem::path& file, const Plate& plate, const png::PngWriteSettings& settings);

}  // namespace vmx::renderer
