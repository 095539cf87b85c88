// The Mask and Mix in the bundle: masks of every depth and layout, inverted, at three mixes,
// rendered in tiles on eight threads, against vmx-render's composite blended with the Source
// directly; a mask smaller than the frame, one the host cannot hand over, one switched off,
// and the switch a connected mask turns on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "tests/openfx/openfx_fixture.h"

namespace vmx::ofx_test {
namespace {

constexpr int32_t kW = 96, kH = 72;

// Mask levels, top row first: a diagonal ramp with a clear and a solid band.
std::vector<uint8_t> Levels8(int32_t w, int32_t h) {
    std::vector<uint8_t> levels(static_cast<size_t>(w) * h);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            levels[static_cast<size_t>(y) * w + x] = x < 8 ? 0
                                                     : x >= w - 8
                                                         ? 255
                                                         : static_cast<uint8_t>((x * 3 + y * 5) % 256);
    return levels;
}

// A mask picture at a depth, alpha alone or the alpha of RGBA (with colours that must not
// count), covering inner (a part of the frame, pixel coordinates) with levels read from the
// whole-frame levels.
Picture MaskPicture(const std::vector<uint8_t>& levels, const std::string& depth,
                    const std::string& components, OfxRectI inner) {
    Picture p = Picture::Make(depth, inner, 4, false, components);
    const int channels = components == kOfxImageComponentAlpha ? 1 : 4;
    for (int y = inner.y1; y < inner.y2; ++y) {
        for (int x = inner.x1; x < inner.x2; ++x) {
            uint8_t* q = p.At(x, y);
            const uint8_t level = levels[static_cast<size_t>(kH - 1 - y) * kW + x];
            for (int c = 0; c < channels; ++c) {
                const uint8_t v = c == channels - 1 ? level : static_cast<uint8_t>(90 + c * 50);
                if (depth == kOfxBitDepthByte) {
                    q[c] = v;
                } else if (depth == kOfxBitDepthShort) {
                    const auto s = static_cast<uint16_t>(v * 257);
                    std::memcpy(q + c * 2, &s, 2);
                } else {
                    const float f = static_cast<float>(v / 255.0);
                    std::memcpy(q + c * 4, &f, 4);
                }
            }
        }
    }
    return p;
}

// source + (effect - source) x mask / 255 x mix / 65536, rounded half up, in signed arithmetic.
uint8_t Blend8(int64_t s, int64_t e, int64_t weight) {
    const int64_t full = 255 * 65536;
    return static_cast<uint8_t>((2 * (s * full + (e - s) * weight) + full) / (2 * full));
}

struct Expected {
    Bytes bytes;                 // 8 bits, exact
    std::vector<double> levels;  // the exact blend of the 8-bit composite, for the deeper depths
};

// What a masked, mixed render gives: the Source blended with vmx-render's composite, the
// mask 0 outside inner (top-down rows as the levels), inverted when asked.
Expected Expect(const Bytes& source, const Bytes& composite, const std::vector<uint8_t>& levels,
                OfxRectI inner, bool invert, Fixed16 mix) {
    Expected e;
    for (int32_t row = 0; row < kH; ++row) {
        const int y = kH - 1 - row;
        for (int32_t x = 0; x < kW; ++x) {
            const size_t i = static_cast<size_t>(row) * kW + x;
            const bool inside = x >= inner.x1 && x < inner.x2 && y >= inner.y1 && y < inner.y2;
            int64_t m = inside ? levels[i] : 0;
            if (invert) m = 255 - m;
            for (int c = 0; c < 4; ++c) {
                const int64_t s = source[i * 4 + c], fx = composite[i * 4 + c];
                e.bytes.push_back(Blend8(s, fx, m * mix));
                e.levels.push_back(s + (fx - s) * (m / 255.0) * (mix / 65536.0));
            }
        }
    }
    return e;
}

Settings Look() {
    Settings s;
    s.angle = "250";
    s.distance = "9.5";
    s.blur = "6";
    s.colour[0] = 30, s.colour[1] = 160, s.colour[2] = 220;
    return s;
}

struct MixCase {
    const char* mix;
    Fixed16 mix16;
};
constexpr MixCase kMixes[] = {{"0", 0}, {"0.5", 32768}, {"1", Fixed16One}};

void SetMask(Effect& instance, bool invert, double mix) {
    SetParam(instance, "maskInvert", {invert ? 1.0 : 0.0});
    SetParam(instance, "mix", {mix});
}

// An instance with the look set and, when asked, a mask connected; the picture it renders,
// vmx-render's composite of it and the mask's levels.
struct Masked {
    explicit Masked(uint32_t seed, bool connected = true) : picture(TestPicture(kW, kH, seed)) {
        if (!loaded.Ok()) return;
        if (connected) ConnectMask(*loaded.host, *loaded.instance, true);
        Apply(*loaded.instance, look);
        composite = Reference(picture, kW, kH, look);
    }
    Loaded loaded;
    const Settings look = Look();
    const Bytes picture;
    Bytes composite;
    const std::vector<uint8_t> levels = Levels8(kW, kH);
};

TEST(OfxMask, EveryDepthAndLayoutInTilesOnEightThreadsIsTheSourceBlendedWithTheComposite) {
    Masked m(41);
    ASSERT_TRUE(m.loaded.Ok());
    Loaded& loaded = m.loaded;
    const Bytes& picture = m.picture;
    const std::vector<uint8_t>& levels = m.levels;
    const OfxRectI frame{0, 0, kW, kH};
    for (const char* depth : {kOfxBitDepthByte, kOfxBitDepthShort, kOfxBitDepthFloat}) {
        const Picture source = ToPicture(picture, kW, kH, depth);
        for (const char* components : {kOfxImageComponentAlpha, kOfxImageComponentRGBA}) {
            const Picture mask = MaskPicture(levels, depth, components, frame);
            for (bool invert : {false, true}) {
                for (const MixCase& mix : kMixes) {
                    SCOPED_TRACE(std::string(depth) + " " + components + (invert ? " inverted" : "") +
                                 " mix " + mix.mix);
                    SetMask(*loaded.instance, invert, std::strtod(mix.mix, nullptr));
                    Picture tiled = Picture::Make(depth, source.bounds);
                    ASSERT_EQ(RenderTiles(loaded, source, &mask, &tiled), 0);
                    const Expected want = Expect(picture, m.composite, levels, frame, invert, mix.mix16);
                    if (std::string(depth) == kOfxBitDepthByte) {
                        EXPECT_SAME_FRAME(Bytes8(tiled, frame), want.bytes, kW);
                    } else if (mix.mix16 == 0) {
                        EXPECT_TRUE(Levels(tiled, frame) == Levels(source, frame)) << "mix 0 is the Source";
                    } else {
                        double worst = 0;
                        const std::string where = Worst(Levels(tiled, frame), want.levels, kW, &worst);
                        EXPECT_LE(worst, 1.0) << where;
                    }
                }
            }
        }
    }
    EXPECT_EQ(loaded.host->LiveImages(), 0) << "every image fetched was released";
    EXPECT_TRUE(loaded.host->Messages().empty());
}

TEST(OfxMask, OutsideASmallerMaskOrWithoutAMaskImageTheMaskIsClear) {
    Masked m(43);
    ASSERT_TRUE(m.loaded.Ok());
    Loaded& loaded = m.loaded;
    const Bytes& picture = m.picture;
    const Bytes& composite = m.composite;
    const std::vector<uint8_t>& levels = m.levels;
    const Picture source = ToPicture(picture, kW, kH, kOfxBitDepthByte);
    const OfxRectI inner{13, 9, kW - 20, kH - 11};
    const Picture mask = MaskPicture(levels, kOfxBitDepthByte, kOfxImageComponentAlpha, inner);
    for (bool invert : {false, true}) {
        SCOPED_TRACE(invert ? "inverted" : "plain");
        SetMask(*loaded.instance, invert, 0.5);
        const Expected want = Expect(picture, composite, levels, inner, invert, 32768);
        Rendered whole = RenderWhole(loaded, source, kW, kH, 1.0, -1, &mask);
        ASSERT_EQ(whole.status, kOfxStatOK);
        EXPECT_SAME_FRAME(Bytes8(whole.output, source.bounds), want.bytes, kW);
        Picture tiled = Picture::Make(kOfxBitDepthByte, source.bounds);
        ASSERT_EQ(RenderTiles(loaded, source, &mask, &tiled), 0);
        EXPECT_SAME_FRAME(Bytes8(tiled, source.bounds), want.bytes, kW);

        // Connected, but the host hands over no image: clear everywhere.
        Rendered none = RenderWhole(loaded, source, kW, kH);
        ASSERT_EQ(none.status, kOfxStatOK);
        EXPECT_SAME_FRAME(Bytes8(none.output, source.bounds),
                          Expect(picture, composite, levels, OfxRectI{0, 0, 0, 0}, invert, 32768).bytes, kW);
    }
}

TEST(OfxMask, AMaskSwitchedOffOrNotConnectedLeavesTheCompositeAsItIs) {
    Masked m(45, false);
    ASSERT_TRUE(m.loaded.Ok());
    Loaded& loaded = m.loaded;
    const Bytes& picture = m.picture;
    const Bytes& composite = m.composite;
    const Picture source = ToPicture(picture, kW, kH, kOfxBitDepthByte);
    const Picture mask = MaskPicture(std::vector<uint8_t>(size_t{kW} * kH, 0), kOfxBitDepthByte,
                                     kOfxImageComponentAlpha, OfxRectI{0, 0, kW, kH});
    EXPECT_EQ(loaded.instance->params.Find("maskApply")->value, std::vector<double>{1}) << "on by default";
    Rendered unconnected = RenderWhole(loaded, source, kW, kH, 1.0, -1, &mask);
    ASSERT_EQ(unconnected.status, kOfxStatOK);
    EXPECT_SAME_FRAME(Bytes8(unconnected.output, source.bounds), composite, kW);

    ConnectMask(*loaded.host, *loaded.instance, true);
    Rendered cleared = RenderWhole(loaded, source, kW, kH, 1.0, -1, &mask);
    ASSERT_EQ(cleared.status, kOfxStatOK);
    EXPECT_SAME_FRAME(Bytes8(cleared.output, source.bounds), picture, kW) << "a clear mask is the Source";

    SetParam(*loaded.instance, "maskApply", {0});
    Rendered off = RenderWhole(loaded, source, kW, kH, 1.0, -1, &mask);
    ASSERT_EQ(off.status, kOfxStatOK);
    EXPECT_SAME_FRAME(Bytes8(off.output, source.bounds), composite, kW);

    // Connecting a mask again turns the switch on; disconnecting leaves it.
    ConnectMask(*loaded.host, *loaded.instance, false);
    EXPECT_EQ(loaded.instance->params.Find("maskApply")->value, std::vector<double>{0});
    ConnectMask(*loaded.host, *loaded.instance, true);
    EXPECT_EQ(loaded.instance->params.Find("maskApply")->value, std::vector<double>{1});
    EXPECT_EQ(loaded.instance->params.Find("maskApply")->setByEffect, 1);
}

// Premultiplied Sources: the masked render is the Source blended with the effect's own render
// without a mask, level by level (exactly at 8 bits, within float's rounding at 32).
TEST(OfxMask, PremultipliedSourcesBlendWithTheirOwnComposite) {
    Masked m(49);
    ASSERT_TRUE(m.loaded.Ok());
    const OfxRectI frame{0, 0, kW, kH};
    for (const char* depth : {kOfxBitDepthByte, kOfxBitDepthFloat}) {
        for (bool layer : {false, true}) {
            SCOPED_TRACE(std::string(depth) + (layer ? " layer" : " composite"));
            SetParam(*m.loaded.instance, "layer", {layer ? 1.0 : 0.0});
            const Picture source = ToPicture(m.picture, kW, kH, depth, true);
            const Picture mask = MaskPicture(m.levels, depth, kOfxImageComponentAlpha, frame);
            SetMask(*m.loaded.instance, false, 1);
            SetParam(*m.loaded.instance, "maskApply", {0});
            Rendered plain = RenderWhole(m.loaded, source, kW, kH, 1.0, -1, &mask);
            SetMask(*m.loaded.instance, true, 0.5);
            SetParam(*m.loaded.instance, "maskApply", {1});
            Rendered masked = RenderWhole(m.loaded, source, kW, kH, 1.0, -1, &mask);
            ASSERT_EQ(plain.status, kOfxStatOK);
            ASSERT_EQ(masked.status, kOfxStatOK);
            const std::vector<double> s = Levels(source, frame), e = Levels(plain.output, frame),
                                      got = Levels(masked.output, frame);
            double worst = 0;
            for (size_t i = 0; i < got.size(); ++i) {
                const int64_t level = 255 - m.levels[i / 4];
                const double want = std::string(depth) == kOfxBitDepthByte
                                        ? Blend8(int64_t(s[i]), int64_t(e[i]), level * 32768)
                                        : s[i] + (e[i] - s[i]) * level / 255.0 * 0.5;
                worst = std::max(worst, std::abs(got[i] - want));
            }
            EXPECT_LE(worst, std::string(depth) == kOfxBitDepthByte ? 0.0 : 1e-4);
        }
    }
}

TEST(OfxMask, MixZeroIsAnIdentityAndTheMaskIsAskedForAtTheWindow) {
    Loaded loaded;
    ASSERT_TRUE(loaded.Ok());
    ConnectMask(*loaded.host, *loaded.instance, true);
    SetSource(*loaded.instance, OfxRectD{0, 0, kW, kH}, kOfxImageUnPreMultiplied);
    RenderRequest request;
    request.window = OfxRectI{10, 20, 40, 50};
    const Regions asked = RegionsOfInterest(*loaded.host, *loaded.instance, request);
    EXPECT_EQ(asked.mask.x1, 10);
    EXPECT_EQ(asked.mask.y1, 20);
    EXPECT_EQ(asked.mask.x2, 40);
    EXPECT_EQ(asked.mask.y2, 50);
    EXPECT_LT(asked.source.x1, 10) << "the Source is asked for with the shadow's reach";

    SetParam(*loaded.instance, "mix", {0});
    PropertySet in, out;
    in.Set(kOfxPropTime, 2.0);
    ASSERT_EQ(loaded.host->Call(kOfxImageEffectActionIsIdentity, loaded.instance, &in, &out), kOfxStatOK);
    EXPECT_EQ(out.String(kOfxPropName), "Source");
}

// A Mask image of other components, or with rows closer than a row of alpha, fails the render
// with the reason; an alpha Mask's rows may be as close as one level a pixel.
TEST(OfxMask, AMaskImageTheBridgeCannotReadFailsTheRender) {
    Loaded loaded;
    ASSERT_TRUE(loaded.Ok());
    ConnectMask(*loaded.host, *loaded.instance, true);
    const Picture source = ToPicture(TestPicture(kW, kH, 47), kW, kH, kOfxBitDepthByte);
    Picture rgb = Picture::Make(kOfxBitDepthByte, source.bounds);
    rgb.components = kOfxImageComponentRGB;
    Picture close = Picture::Make(kOfxBitDepthByte, source.bounds, 0, false, kOfxImageComponentAlpha);
    close.rowBytes = kW - 1;
    struct Case {
        const Picture* mask;
        const char* reason;
    };
    for (const Case& c : {Case{&rgb, "the Mask image is neither alpha nor RGBA"},
                          Case{&close, "the Mask image's row pitch of 95 bytes is less than a row"}}) {
        SCOPED_TRACE(c.reason);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(RenderWhole(loaded, source, kW, kH, 1.0, -1, c.mask).status, kOfxStatFailed);
        const std::string errors = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(errors.find(c.reason), std::string::npos) << errors;
        Rendered fine = RenderWhole(loaded, source, kW, kH);  // a success between: stderr speaks again
        EXPECT_EQ(fine.status, kOfxStatOK);
    }
    const Picture tight = Picture::Make(kOfxBitDepthByte, source.bounds, 0, false, kOfxImageComponentAlpha);
    EXPECT_EQ(tight.rowBytes, kW);
    EXPECT_EQ(RenderWhole(loaded, source, kW, kH, 1.0, -1, &tight).status, kOfxStatOK);
    EXPECT_EQ(loaded.host->LiveImages(), 0);
}

}  // namespace
}  // namespace vmx::ofx_test
