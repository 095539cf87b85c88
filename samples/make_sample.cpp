// Draws the bundled sample: a rounded badge with the letters VMX cut out of it, every edge
// anti-aliased, so the inner shadow shows along the badge's rim and inside the letters.
//
//   vmx-make-sample OUTPUT.png [WIDTH HEIGHT]
#include <png.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace {

struct Point {
    double x, y;
};

double SegmentDistance(Point p, Point a, Point b) {
    const double abx = b.x - a.x, aby = b.y - a.y;
    const double t = std::clamp(((p.x - a.x) * abx + (p.y - a.y) * aby) / (abx * abx + aby * aby), 0.0, 1.0);
    return std::hypot(p.x - (a.x + t * abx), p.y - (a.y + t * aby));
}

double RoundedBoxDistance(Point p, Point centre, double halfWidth, double halfHeight, double radius) {
    const double qx = std::abs(p.x - centre.x) - halfWidth + radius;
    const double qy = std::abs(p.y - centre.y) - halfHeight + radius;
    return std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) - radius;
}

// Letter strokes on a unit cell, x to the right and y down.
const std::vector<std::pair<Point, Point>>& Strokes() {
    static const std::vector<std::pair<Point, Point>> strokes = {
        // V
        {{0.00, 0.0}, {0.35, 1.0}},
        {{0.35, 1.0}, {0.70, 0.0}},
        // M
        {{1.00, 1.0}, {1.00, 0.0}},
        {{1.00, 0.0}, {1.35, 0.6}},
        {{1.35, 0.6}, {1.70, 0.0}},
        {{1.70, 0.0}, {1.70, 1.0}},
        // X
        {{2.00, 0.0}, {2.70, 1.0}},
        {{2.70, 0.0}, {2.00, 1.0}},
    };
    return strokes;
}

constexpr const char* kHelp =
    "vmx-make-sample: draws the sample badge (the letters VMX cut out of a rounded badge, every\n"
    "edge anti-aliased) as an RGBA PNG.\n"
    "\n"
    "Usage:\n"
    "  vmx-make-sample OUTPUT.png [WIDTH HEIGHT]\n"
    "\n"
    "  WIDTH HEIGHT   the image's size, 16 to 8192 each; default 640 360\n"
    "  -h, --help     this text\n";

// A whole decimal number from 16 to 8192, or 0.
int Side(std::string_view text) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end == text.data() + text.size() && value >= 16 && value <= 8192 ? value
                                                                                                    : 0;
}

}  // namespace

int main(int argc, char** argv) {
    vmx::platform::UseBinaryStandardStreams();
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kHelp, stdout);
            return std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? 0 : 1;
        }
        // An option is never taken for a file name.
        if (arg.size() > 1 && arg[0] == '-') {
            std::fprintf(stderr, "vmx-make-sample: unknown option '%s'; vmx-make-sample --help explains\n",
                         argv[i]);
            return 2;
        }
    }
    if (argc != 2 && argc != 4) {
        std::fprintf(
            stderr, "vmx-make-sample: expected OUTPUT.png [WIDTH HEIGHT]; vmx-make-sample --help explains\n");
        return 2;
    }
    const int width = argc == 4 ? Side(argv[2]) : 640;
    const int height = argc == 4 ? Side(argv[3]) : 360;
    if (width == 0 || height == 0) {
        std::fprintf(
            stderr,
            "vmx-make-sample: WIDTH and HEIGHT must be whole numbers from 16 to 8192, not '%s' '%s'\n",
            argv[2], argv[3]);
        return 2;
    }
    const double scale = std::min(width / 640.0, height / 360.0);
    const Point centre{width / 2.0, height / 2.0};
    const double letterHeight = 170 * scale;
    const Point letterOrigin{centre.x - 1.35 * letterHeight, centre.y - letterHeight / 2};
    const double strokeRadius = 17 * scale;

    std::vector<png_byte> rgba(static_cast<size_t>(width) * height * 4);
    constexpr int kSamples = 4;  // per axis, for the anti-aliasing
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            int covered = 0;
            for (int sy = 0; sy < kSamples; ++sy) {
                for (int sx = 0; sx < kSamples; ++sx) {
                    const Point p{x + (sx + 0.5) / kSamples, y + (sy + 0.5) / kSamples};
                    if (RoundedBoxDistance(p, centre, 290 * scale, 150 * scale, 48 * scale) > 0) continue;
                    bool inLetter = false;
                    for (const auto& [a, b] : Strokes()) {
                        const Point pa{letterOrigin.x + a.x * letterHeight,
                                       letterOrigin.y + a.y * letterHeight};
                        const Point pb{letterOrigin.x + b.x * letterHeight,
                                       letterOrigin.y + b.y * letterHeight};
                        if (SegmentDistance(p, pa, pb) < strokeRadius) {
                            inLetter = true;
                            break;
                        }
                    }
                    covered += inLetter ? 0 : 1;
                }
            }
            png_byte* pixel = &rgba[(static_cast<size_t>(y) * width + x) * 4];
            const double t = static_cast<double>(y) / height;  // a warm vertical gradient
            pixel[0] = static_cast<png_byte>(240 - 30 * t);
            pixel[1] = static_cast<png_byte>(170 - 60 * t);
            pixel[2] = static_cast<png_byte>(60 + 20 * t);
            pixel[3] =
                static_cast<png_byte>((covered * 255 + kSamples * kSamples / 2) / (kSamples * kSamples));
        }
    }

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_RGBA;
    if (!png_image_write_to_file(&image, argv[1], 0, rgba.data(), width * 4, nullptr)) {
        std::fprintf(stderr, "vmx-make-sample: cannot write %s: %s\n", argv[1], image.message);
        return 1;
    }
    return 0;
}
