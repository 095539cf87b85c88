// The per-row work of reading an 8-bit RGB or RGBA PNG: undoing a row's filter and turning the
// row into the host's alpha, red, green, blue order. A plain path and an AVX2 path give the
// same bytes; one function chooses between them by UseAvx2 (simd/vector_switch.h), the switch
// the plug-in's engines read too.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vmx::png {

// Every buffer handed to Unfilter may be read and written this far past rowLength: the
// vector path works in whole 32-byte blocks. The host rows given to ToHost are never written
// past their width.
inline constexpr size_t kPngRowSlack = 64;

struct PngRowPaths {
    // The row's bytes (after its filter byte) into out, given the row above already
    // unfiltered (zeros above the first row). filter is 0 to 4; bytesPerPixel 3 or 4.
    void (*unfilter)(int filter, const uint8_t* raw, const uint8_t* prior, uint8_t* out, size_t rowLength,
                     int bytesPerPixel);
    // An unfiltered row of width pixels into the host's order, opaque where there is no alpha.
    void (*toHost)(const uint8_t* row, uint8_t* host, size_t width, int bytesPerPixel);
};

PngRowPaths PlainPngRowPaths();
PngRowPaths Avx2PngRowPaths();  // only where the processor has AVX2
PngRowPaths ChoosePngRowPaths();

}  // namespace vmx::png
