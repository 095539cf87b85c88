#include "tests/openfx/openfx_fixture.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "host/session.h"
#include "tests/fixture/plugin_session.h"

namespace vmx::ofx_test {
namespace {

double Decimal(const char* text) {
    return std::strtod(text, nullptr);
}

}  // namespace

Bytes TestPicture(int32_t width, int32_t height, uint32_t seed) {
    // An off-centre square, so that a flipped or mirrored render shows.
    return testing::SoftSquare(width, height, seed, 0.45, 0.4, 0.33);
}

std::string Describe(const Settings& s) {
    return std::string("colour ") + std::to_string(s.colour[0]) + "," + std::to_string(s.colour[1]) + "," +
           std::to_string(s.colour[2]) + " angle " + s.angle + " distance " + s.distance + " blur " + s.blur +
           " intensity " + s.intensity + " opacity " + s.opacity + (s.multiply ? " multiply" : "") +
           (s.draft ? " draft" : "") + (s.layer ? " layer" : "");
}

void Apply(Effect& instance, const Settings& s) {
    SetParam(instance, "color", {s.colour[0] / 255.0, s.colour[1] / 255.0, s.colour[2] / 255.0});
    SetParam(instance, "angle", {Decimal(s.angle)});
    SetParam(instance, "distance", {Decimal(s.distance)});
    SetParam(instance, "blur", {Decimal(s.blur)});
    SetParam(instance, "intensity", {Decimal(s.intensity)});
    SetParam(instance, "opacity", {Decimal(s.opacity)});
    SetParam(instance, "blend", {s.multiply ? 1.0 : 0.0});
    SetParam(instance, "quality", {s.draft ? 1.0 : 0.0});
    SetParam(instance, "layer", {s.layer ? 1.0 : 0.0});
}

host::Session& ReferenceSession() {
    return testing::SharedSession("the OpenFX tests");
}

Bytes Reference(const Bytes& rgba, int32_t width, int32_t height, const Settings& s, Ratio downsampleX,
                Ratio downsampleY) {
    return testing::ReferenceRender(ReferenceSession(), rgba, width, height, s, downsampleX, downsampleY);
}

Picture ToPicture(const Bytes& rgba, int32_t width, int32_t height, const std::string& depth,
                  bool premultiply, int padding, bool downward, int x0, int y0) {
    Picture picture = Picture::Make(depth, OfxRectI{x0, y0, x0 + width, y0 + height}, padding, downward);
    picture.premultiplication = premultiply ? kOfxImagePreMultiplied : kOfxImageUnPreMultiplied;
    for (int32_t row = 0; row < height; ++row) {
        const int y = y0 + height - 1 - row;  // the top row is the highest y
        for (int32_t x = 0; x < width; ++x) {
            const uint8_t* p = &rgba[(static_cast<size_t>(row) * width + x) * 4];
            uint8_t* q = picture.At(x0 + x, y);
            for (int c = 0; c < 4; ++c) {
                const double cover = premultiply && c < 3 ? p[3] / 255.0 : 1.0;
                if (depth == kOfxBitDepthByte) {
                    q[c] = static_cast<uint8_t>(std::lround(p[c] * cover));
                } else if (depth == kOfxBitDepthShort) {
                    const auto v = static_cast<uint16_t>(std::lround(p[c] * 257 * cover));
                    std::memcpy(q + c * 2, &v, 2);
                } else {
                    const float v = static_cast<float>(p[c] / 255.0 * cover);
                    std::memcpy(q + c * 4, &v, 4);
                }
            }
        }
    }
    return picture;
}

std::vector<double> Levels(const Picture& picture, OfxRectI area) {
    std::vector<double> levels;
    for (int y = area.y2 - 1; y >= area.y1; --y) {
        for (int x = area.x1; x < area.x2; ++x) {
            const uint8_t* q = picture.At(x, y);
            for (int c = 0; c < 4; ++c) {
                if (picture.depth == kOfxBitDepthByte) {
                    levels.push_back(q[c]);
                } else if (picture.depth == kOfxBitDepthShort) {
                    uint16_t v;
                    std::memcpy(&v, q + c * 2, 2);
                    levels.push_back(v / 257.0);
                } else {
                    float v;
                    std::memcpy(&v, q + c * 4, 4);
                    levels.push_back(v * 255.0);
                }
            }
        }
    }
    return levels;
}

Bytes Bytes8(const Picture& picture, OfxRectI area) {
    const std::vector<double> levels = Levels(picture, area);
    Bytes bytes(levels.size());
    std::transform(levels.begin(), levels.end(), bytes.begin(),
                   [](double v) { return static_cast<uint8_t>(v); });
    return bytes;
}

std::vector<double> Premultiplied(const Bytes& rgba) {
    std::vector<double> levels(rgba.size());
    for (size_t i = 0; i < rgba.size(); i += 4) {
        for (size_t c = 0; c < 3; ++c) levels[i + c] = rgba[i + c] * (rgba[i + 3] / 255.0);
        levels[i + 3] = rgba[i + 3];
    }
    return levels;
}

std::string Worst(const std::vector<double>& got, const std::vector<double>& want, int32_t width,
                  double* worst) {
    *worst = got.size() == want.size() ? 0.0 : 1e9;
    if (got.size() != want.size())
        return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size());
    size_t at = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        const double d = std::abs(got[i] - want[i]);
        if (!(d <= *worst)) *worst = d, at = i;
    }
    return "worst at pixel (" + std::to_string(at / 4 % width) + ", " + std::to_string(at / 4 / width) +
           ") channel " + std::to_string(at % 4) + ": " + std::to_string(got[at]) + " instead of " +
           std::to_string(want[at]);
}

std::filesystem::path BuiltBinary() {
    const std::vector<std::filesystem::path> found = ScanForBinaries(VMX_OFX_PLUGIN_PATH);
    return found.empty() ? std::filesystem::path() : found.front();
}

Loaded::Loaded(Host::Options options, const std::filesystem::path& binary)
    : host(std::make_unique<Host>(options)) {
    if (host->Load(binary) != kOfxStatOK) {
        ADD_FAILURE() << "the bundle did not load: " << binary;
        return;
    }
    if (host->Describe() != kOfxStatOK) {
        ADD_FAILURE() << "the effect did not describe itself";
        return;
    }
    instance = host->CreateInstance();
    if (instance == nullptr) ADD_FAILURE() << "no instance";
}

Loaded::~Loaded() {
    if (instance != nullptr) host->DestroyInstance(instance);
    host->Unload();
}

Rendered RenderWhole(Loaded& loaded, const Picture& source, int32_t width, int32_t height, double scale,
                     int draft, const Picture* mask) {
    Rendered r{kOfxStatFailed, Picture::Make(source.depth, source.bounds)};
    const OfxRectI& b = source.bounds;
    SetSource(*loaded.instance, OfxRectD{b.x1 / scale, b.y1 / scale, b.x2 / scale, b.y2 / scale},
              source.premultiplication);
    RenderRequest request;
    request.window = OfxRectI{b.x1, b.y1, b.x1 + width, b.y1 + height};
    request.scaleX = request.scaleY = scale;
    request.draft = draft;
    Picture src = source;
    std::optional<Picture> matte;
    if (mask != nullptr) matte = *mask;
    r.status =
        Render(*loaded.host, *loaded.instance, request, &src, &r.output, matte ? &*matte : nullptr).status;
    return r;
}

namespace {

// The part of a picture inside a canonical region (at scale 1), in a picture of its own with
// padded rows.
Picture Crop(const Picture& picture, const OfxRectD& region) {
    const OfxRectI& b = picture.bounds;
    OfxRectI part{std::max(b.x1, static_cast<int>(std::floor(region.x1))),
                  std::max(b.y1, static_cast<int>(std::floor(region.y1))),
                  std::min(b.x2, static_cast<int>(std::ceil(region.x2))),
                  std::min(b.y2, static_cast<int>(std::ceil(region.y2)))};
    part.x2 = std::max(part.x1, part.x2), part.y2 = std::max(part.y1, part.y2);
    Picture crop = Picture::Make(picture.depth, part, 8, false, picture.components);
    crop.premultiplication = picture.premultiplication;
    for (int y = part.y1; y < part.y2; ++y)
        std::memcpy(crop.At(part.x1, y), picture.At(part.x1, y),
                    static_cast<size_t>(part.x2 - part.x1) * picture.PixelBytes());
    return crop;
}

}  // namespace

int RenderTiles(Loaded& loaded, const Picture& source, const Picture* mask, Picture* tiled) {
    const OfxRectI& b = source.bounds;
    SetSource(*loaded.instance, OfxRectD{double(b.x1), double(b.y1), double(b.x2), double(b.y2)},
              source.premultiplication);
    const int w = b.x2 - b.x1, h = b.y2 - b.y1;
    std::vector<OfxRectI> tiles;
    for (int ty = 0; ty < 3; ++ty)
        for (int tx = 0; tx < 4; ++tx)
            tiles.push_back(
                {b.x1 + tx * w / 4, b.y1 + ty * h / 3, b.x1 + (tx + 1) * w / 4, b.y1 + (ty + 1) * h / 3});
    std::atomic<size_t> next{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (size_t i = next++; i < tiles.size(); i = next++) {
                RenderRequest request;
                request.window = tiles[i];
                const Regions asked = RegionsOfInterest(*loaded.host, *loaded.instance, request);
                Picture crop = Crop(source, asked.source);
                std::optional<Picture> matte;
                if (mask != nullptr) matte = Crop(*mask, asked.mask);
                Picture out = Picture::Make(source.depth, tiles[i]);
                if (Render(*loaded.host, *loaded.instance, request, &crop, &out, matte ? &*matte : nullptr)
                        .status != kOfxStatOK)
                    ++failures;
                for (int y = tiles[i].y1; y < tiles[i].y2; ++y)
                    std::memcpy(tiled->At(tiles[i].x1, y), out.At(tiles[i].x1, y),
                                static_cast<size_t>(tiles[i].x2 - tiles[i].x1) * source.PixelBytes());
            }
        });
    }
    for (std::thread& t : threads) t.join();
    return failures.load();
}

}  // namespace vmx::ofx_test
