#include "tests/bridges/reference_render.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "host/composite.h"
#include "host/controls.h"
#include "host/frame.h"
#include "host/param_values.h"
#include "tests/fixture/plugin_session.h"

namespace vmx::testing {
namespace {

Fixed16 Fixed(const char* decimal) {
    return host::ParseFixed(decimal).value();
}

}  // namespace

std::vector<uint8_t> SoftSquare(int32_t width, int32_t height, uint32_t seed, double centreX, double centreY,
                                double halfSide) {
    std::vector<uint8_t> bytes(static_cast<size_t>(width) * height * 4);
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            uint8_t* p = &bytes[(static_cast<size_t>(y) * width + x) * 4];
            const double dx = (x + 0.5) / width - centreX, dy = (y + 0.5) / height - centreY;
            const double edge = (halfSide - std::max(std::abs(dx), std::abs(dy))) * std::min(width, height);
            p[0] = static_cast<uint8_t>(40 + (x * 7 + seed * 13) % 200);
            p[1] = static_cast<uint8_t>(30 + (y * 5 + seed * 29) % 210);
            p[2] = static_cast<uint8_t>((x * y + seed) % 256);
            p[3] = static_cast<uint8_t>(std::lround(std::clamp(edge / 2.5 + 0.5, 0.0, 1.0) * 255));
        }
    }
    return bytes;
}

std::vector<Settings> BandSettings() {
    std::vector<Settings> table;
    for (const char* distance : {"0", "12", "300"})
        for (const char* blur : {"0", "5", "50"})
            for (const bool draft : {false, true})
                for (const bool layer : {false, true}) {
                    Settings s;
                    s.distance = distance, s.blur = blur, s.draft = draft, s.layer = layer;
                    s.angle = table.size() % 4 < 2 ? "37" : "225";
                    s.intensity = table.size() % 3 == 0 ? "600" : "0";
                    table.push_back(s);
                }
    return table;
}

void OpaqueBorder(std::vector<uint8_t>& rgba, int32_t width, int32_t height) {
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            if (x < 3 || y < 3 || x >= width - 3 || y >= height - 3)
                rgba[(static_cast<size_t>(y) * width + x) * 4 + 3] = 230;
}

std::vector<uint8_t> ReferenceRender(host::Session& session, const std::vector<uint8_t>& rgba, int32_t width,
                                     int32_t height, const Settings& s, Ratio downsampleX, Ratio downsampleY) {
    host::OwnedWorld layer = session.GetHost().MakeWorld(width, height);
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const uint8_t* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
            layer.At8(x, y) = Pixel8{p[3], p[0], p[1], p[2]};
        }
    }
    host::FrameRequest request;
    request.input = layer.get();
    request.params = ControlValues(session.Declared(), Pixel8{255, s.colour[0], s.colour[1], s.colour[2]},
                                   Fixed(s.angle), Fixed(s.distance), Fixed(s.blur), Fixed(s.intensity));
    request.quality = s.draft ? 0 : 1;
    request.downsampleX = downsampleX;
    request.downsampleY = downsampleY;
    host::Frame frame = host::RenderFrame(session.GetEffect(), request);
    EXPECT_EQ(frame.code, ErrNone) << frame.message;
    if (frame.code != ErrNone) return {};
    std::vector<uint8_t> out(rgba.size());
    if (!s.layer)
        host::Composite(*layer, *frame.output, frame.originX, frame.originY, Fixed(s.opacity),
                        s.multiply ? host::Blend::Multiply : host::Blend::Normal);
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            Pixel8 p = layer.At8(x, y);
            if (s.layer) {
                const int32_t sx = x + frame.originX, sy = y + frame.originY;
                const bool inside =
                    sx >= 0 && sy >= 0 && sx < frame.output->width && sy < frame.output->height;
                p = inside ? frame.output.At8(sx, sy) : Pixel8{0, 0, 0, 0};
            }
            uint8_t* q = &out[(static_cast<size_t>(y) * width + x) * 4];
            q[0] = p.red, q[1] = p.green, q[2] = p.blue, q[3] = p.alpha;
        }
    }
    return out;
}

}  // namespace vmx::testing
