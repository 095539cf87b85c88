#include "png/png_rows.h"

#include <cstdlib>

#include "simd/vector_switch.h"

namespace vmx::png {
namespace {

uint8_t Paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
    return static_cast<uint8_t>(pb <= pc ? b : c);
}

void UnfilterPlain(int filter, const uint8_t* raw, const uint8_t* prior, uint8_t* out, size_t rowLength,
                   int bytesPerPixel) {
    const auto bpp = static_cast<size_t>(bytesPerPixel);
    for (size_t i = 0; i < rowLength; ++i) {
        const int left = i >= bpp ? out[i - bpp] : 0, up = prior[i], upLeft = i >= bpp ? prior[i - bpp] : 0;
        int predicted = 0;
        switch (filter) {
            case 1:
                predicted = left;
                break;
            case 2:
                predicted = up;
                break;
            case 3:
                predicted = (left + up) >> 1;
                break;
            case 4:
                predicted = Paeth(left, up, upLeft);
                break;
            default:
                break;
        }
        out[i] = static_cast<uint8_t>(raw[i] + predicted);
    }
}

void ToHostPlain(const uint8_t* row, uint8_t* host, size_t width, int bytesPerPixel) {
    const auto bpp = static_cast<size_t>(bytesPerPixel);
    for (size_t x = 0; x < width; ++x, row += bpp, host += 4) {
        host[0] = bpp == 4 ? row[3] : 0xFF;
        host[1] = row[0];
        host[2] = row[1];
        host[3] = row[2];
    }
}

}  // namespace

PngRowPaths PlainPngRowPaths() {
    return PngRowPaths{UnfilterPlain, ToHostPlain};
}

PngRowPaths ChoosePngRowPaths() {
    return UseAvx2() ? Avx2PngRowPaths() : PlainPngRowPaths();
}

}  // namespace vmx::png
