/*
 * Works out in plain arithmetic the picture a vmx-render run should give for a set of shadow
 * settings, so that a test can compare the two. One Look feeds both sides: Arguments turns it into
 * options for the program, ExpectLayer into geometry and a reference rendering. For a preview the
 * input goes through Reduce first, because ExpectLayer scales distance and blur by the downsample
 * factor but takes the picture's size as it is. ExpectComposite then lays the layer over that same
 * picture, using the origin ExpectLayer stored.
 */
#include "tests/cli/expected_frame.h"

#include <cmath>
#include <cstdio>

namespace vmx::testing {
namespace {

// Ties move away from zero: 2.5 gives 3 and -2.5 gives -3.
int32_t RoundHalfAway(double value) {
    return static_cast<int32_t>(std::trunc(value + (value < 0 ? -0.5 : 0.5)));
}
int32_t Fixed(double value) {
    return RoundHalfAway(value * 65536.0);
}

std::string Decimal(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

}  // namespace

std::vector<std::string> Look::Arguments() const {
    char colourText[8];
    std::snprintf(colourText, sizeof colourText, "%02x%02x%02x", colour.r, colour.g, colour.b);
    return {"--angle",      Decimal(angle),
            "--distance",   Decimal(distance),
            "--blur",       Decimal(blur),
            "--intensity",  Decimal(intensity),
            "--color",      colourText,
            "--quality",    draft ? "draft" : "high",
            "--downsample", std::to_string(downsample)};
}

Picture Reduce(const Picture& picture, int factor) {
    Picture reduced;
    // Rounds up, so a partial block at the edge still gets a pixel: 7 wide at factor 3 gives 3
    // columns, the last averaged from one source column.
    reduced.width = (picture.width + factor - 1) / factor;
    reduced.height = (picture.height + factor - 1) / factor;
    for (int32_t ry = 0; ry < reduced.height; ++ry) {
        for (int32_t rx = 0; rx < reduced.width; ++rx) {
            uint64_t count = 0, alpha = 0, r = 0, g = 0, b = 0, plainR = 0, plainG = 0, plainB = 0;
            for (int32_t y = ry * factor; y < std::min(picture.height, (ry + 1) * factor); ++y) {
                for (int32_t x = rx * factor; x < std::min(picture.width, (rx + 1) * factor); ++x) {
                    const Rgba p = picture.At(x, y);
                    ++count;
                    alpha += p.a;
                    r += uint64_t{p.r} * p.a;
                    g += uint64_t{p.g} * p.a;
                    b += uint64_t{p.b} * p.a;
                    plainR += p.r;
                    plainG += p.g;
                    plainB += p.b;
                }
            }
            const auto mean = [](uint64_t sum, uint64_t n) {
                return static_cast<uint8_t>((sum + n / 2) / n);
            };
            // With no alpha in the block the weighted mean would divide by zero, hence the plain
            // one. The sum is tested, not the rounded mean: a total alpha of 1 over four pixels
            // rounds to 0 yet keeps the weighted colour.
            if (alpha == 0) {
                reduced.pixels.push_back(
                    Rgba{mean(plainR, count), mean(plainG, count), mean(plainB, count), 0});
            } else {
                reduced.pixels.push_back(
                    Rgba{mean(r, alpha), mean(g, alpha), mean(b, alpha), mean(alpha, count)});
            }
        }
    }
    return reduced;
}

ExpectedLayer ExpectLayer(const Picture& input, const Look& look) {
    const double n = look.downsample;
    const double meanDownsample = (1 / n + 1 / n) * 0.5;
    const double a = (90 - look.angle) * 0.017453292519943295;
    const double vx = (1 * (std::cos(a) * look.distance)) / n;
    const double vy = (1 * (std::sin(a) * look.distance)) / n;
    const int32_t offsetX = RoundHalfAway(vx * 65536);
    const int32_t offsetY = -RoundHalfAway(vy * 65536);
    // Nearest whole pixel, ties going up: 2.5 gives 3, -2.5 gives -2. Angle 120 and distance 5
    // give an offset of about (4.33, 2.5), so jx is 4 and jy is 3.
    const int32_t jx = (offsetX + 32768) >> 16, jy = (offsetY + 32768) >> 16;
    const int32_t blur = Fixed(look.blur);
    const double growth = meanDownsample * (blur / 65536.0 + blur / 65536.0);

    ExpectedLayer layer;
    // Truncated once, after the growth is added: width 100, jx 4 and blur 5 at full size give 100
    // + 4 + 1 + 10 = 115.
    layer.width =
        static_cast<int32_t>(std::trunc(static_cast<double>(input.width + std::abs(jx) + 1) + growth));
    layer.height =
        static_cast<int32_t>(std::trunc(static_cast<double>(input.height + std::abs(jy) + 1) + growth));
    // Half the growth lies before the input; a negative offset needs its own length there too.
    layer.originX = static_cast<int32_t>(std::trunc(growth * 0.5 + (jx > 0 ? 0 : -jx)));
    layer.originY = static_cast<int32_t>(std::trunc(growth * 0.5 + (jy > 0 ? 0 : -jy)));

    ReferenceInput reference;
    reference.width = input.width;
    reference.height = input.height;
    for (const Rgba& p : input.pixels) reference.alpha.push_back(p.a);
    ReferenceSettings s;
    s.outputWidth = layer.width;
    s.outputHeight = layer.height;
    // Division and remainder both truncate toward zero, so the whole part and the fraction below
    // add up to the offset: -98304 gives -1 and -32768. The rounded jx would not pair with that
    // remainder.
    s.placeX = layer.originX + offsetX / 65536;
    s.placeY = layer.originY + offsetY / 65536;
    if (!look.draft) {
        s.fractionX = offsetX % 65536;
        s.fractionY = offsetY % 65536;
    }
    // The gain is set only here, so without blur the intensity has no effect.
    if (blur != 0) {
        s.radius = ReferenceRadius(RoundHalfAway(meanDownsample * (blur / 65536.0) * 65536));
        s.gain = ReferenceGain(Fixed(look.intensity));
    }
    s.red = look.colour.r;
    s.green = look.colour.g;
    s.blue = look.colour.b;
    layer.pixels = RenderReference(reference, s);
    return layer;
}

Picture ExpectComposite(const Picture& input, const ExpectedLayer& layer, double opacity, TestBlend blend) {
    Picture out = input;
    for (int32_t y = 0; y < input.height; ++y) {
        for (int32_t x = 0; x < input.width; ++x) {
            // At checks no bounds: the layer must cover the whole input from its origin.
            const ReferencePixel shadow = layer.At(x + layer.originX, y + layer.originY);
            const double s = std::floor(shadow.alpha * opacity / 100.0 + 0.5);
            Rgba& p = out.At(x, y);
            if (p.a == 0) continue;  // fully transparent pixels keep their colour
            const auto mix = [&](uint8_t shadowChannel, uint8_t channel) {
                // Multiply first fades the shadow colour towards white by s, then scales the
                // channel by it, so a white shadow changes nothing. Rounding happens once, at the
                // end.
                const double exact =
                    blend == TestBlend::Normal
                        ? (shadowChannel * s + channel * (255 - s)) / 255.0
                        : channel * (shadowChannel * s + 255.0 * (255 - s)) / (255.0 * 255.0);
                return static_cast<uint8_t>(std::lround(exact));
            };
            p.r = mix(shadow.red, p.r);
            p.g = mix(shadow.green, p.g);
            p.b = mix(shadow.blue, p.b);
        }
    }
    return out;
}

}  // namespace vmx::testing
