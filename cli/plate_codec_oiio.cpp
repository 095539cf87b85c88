// vmx-plate-io: the plates of the library's formats (EXR, TIFF, DPX) read and written through
// OpenImageIO, behind plate_codec.h.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <iterator>
#include <string>
#include <vector>

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>

#include "host/boundary_text.h"
#include "platform/process.h"
#include "cli/plate_codec.h"

namespace vmx::renderer {

// Read hangs one of these on the plate it returns, and LayoutOf starts from its layout when that
// plate is written. That is how the input's attributes reach the output.
struct PlateMeta {
    OIIO::ImageSpec layout;
    std::string format;  // the library's name of the file's format: openexr, tiff, dpx, ...
};

namespace {

namespace fs = std::filesystem;

std::string Lower(std::string_view text) {
    std::string lower(text);
    // std::tolower is undefined for a negative char, so each byte goes through unsigned char
    // first.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

// The library's messages may run over several lines and name the file; the first line is the
// reason, the caller names the file.
std::string Reason(std::string text, std::string_view fallback) {
    // "bad header\r\nin a.exr" is cut to "bad header\r", and the loop below then drops the
    // carriage return.
    if (const size_t end = text.find('\n'); end != std::string::npos) text.resize(end);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0) text.pop_back();
    // Callers take an empty string for success, so a failure without a message must still return
    // the fallback.
    return text.empty() ? std::string(fallback) : host::OneLine(text);
}

// Types other than these three become Float: a file of 32-bit integers or doubles is read as float
// samples.
Depth DepthOf(OIIO::TypeDesc type) {
    if (type == OIIO::TypeDesc::UINT8) return Depth::U8;
    if (type == OIIO::TypeDesc::UINT16) return Depth::U16;
    if (type == OIIO::TypeDesc::HALF) return Depth::Half;
    return Depth::Float;
}

// The inverse of DepthOf: the type a sample has in the file. LayoutOf puts it in the description
// of the output.
OIIO::TypeDesc StoredType(Depth depth) {
    switch (depth) {
        case Depth::U8:
            return OIIO::TypeDesc::UINT8;
        case Depth::U16:
            return OIIO::TypeDesc::UINT16;
        case Depth::Half:
            return OIIO::TypeDesc::HALF;
        default:
            return OIIO::TypeDesc::FLOAT;
    }
}

// The type a sample has in the plate's buffer. Half is held as float and the library converts on
// the way in and out, so read_image and write_image must both be given this type and not
// StoredType.
OIIO::TypeDesc MemoryType(Depth depth) {
    return depth == Depth::Half ? OIIO::TypeDesc::FLOAT : StoredType(depth);
}

// Red, green and blue, bare or as a layer's ("beauty.R").
bool IsChannel(const std::string& name, char letter) {
    // The last dot counts: "beauty.left.R" is compared as "r", and a name without a dot is
    // compared whole.
    const size_t dot = name.rfind('.');
    const std::string tail = Lower(dot == std::string::npos ? name : name.substr(dot + 1));
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
    return tail == std::string(1, lower) || (lower == 'r' && tail == "red") ||
           (lower == 'g' && tail == "green") || (lower == 'b' && tail == "blue");
}

// For the refusal of a file without red, green and blue: a luminance file might be named as "Y,
// A".
std::string ChannelList(const OIIO::ImageSpec& layout) {
    std::string list;
    for (const std::string& name : layout.channelnames) list += (list.empty() ? "" : ", ") + name;
    return list;
}

// One file from header to pixels. Open must succeed before any other method is called, and Read
// closes the input, so a source gives its pixels once.
class OiioSource final : public PlateSource {
  public:
    // Why the file cannot be read, or empty.
    std::string Open(const fs::path& file, const std::vector<uint8_t>* bytes) {
        OIIO::ImageSpec config;
        // The samples as the file holds them: a straight TIFF is not premultiplied on the way in.
        config.attribute("oiio:UnassociatedAlpha", 1);
        // The proxy reads straight from the caller's bytes without a copy, so the vector must stay
        // alive and unchanged until Read is done. PlateReader keeps it beside the source for this.
        if (bytes != nullptr)
            proxy_ = std::make_unique<OIIO::Filesystem::IOMemReader>(bytes->data(), bytes->size());
        // From memory, the name only chooses the reader: opened by name, the library's EXR check
        // would open a drained FIFO again and wait.
        std::string format = file.extension().string();
        // extension() keeps the dot, ".exr", while the library looks a format up as "exr".
        if (proxy_ != nullptr && !format.empty()) format.erase(0, 1);
        // The false asks only for a reader, not for an open file; the open below also fills
        // layout_.
        input_ = OIIO::ImageInput::create(proxy_ != nullptr ? format : file.string(), false, &config,
                                          proxy_.get());
        // With no reader object to ask, the reason comes from the library's global error; once
        // input_ exists, its own error is used.
        if (!input_) return Reason(OIIO::geterror(), "not a file the library can read");
        // The proxy has to be set before open, and a reader that refuses it ends here rather than
        // opening the file by name.
        if ((proxy_ != nullptr && !input_->set_ioproxy(proxy_.get())) ||
            !input_->open(file.string(), layout_, config))
            return Reason(input_->geterror(), "not a file the library can read");
        if (layout_.deep) return "holds deep samples, which vmx-render does not take";
        if (layout_.depth > 1) return "is a volume, not a picture";
        if (layout_.width <= 0 || layout_.height <= 0 || layout_.width > kMaxSide ||
            layout_.height > kMaxSide)
            return "the image is " + std::to_string(layout_.width) + " x " + std::to_string(layout_.height) +
                   " pixels; the host accepts at most " + std::to_string(kMaxSide) + " pixels on each axis";
        // The count is tested first because the three names are indexed right after it.
        if (layout_.nchannels < 3 || !IsChannel(layout_.channelnames[0], 'R') ||
            !IsChannel(layout_.channelnames[1], 'G') || !IsChannel(layout_.channelnames[2], 'B'))
            return "its channels are " + ChannelList(layout_) +
                   "; vmx-render needs red, green and blue as the first three";
        // A negative index means no alpha, which is accepted; FillAlpha then treats the plate as
        // opaque.
        if (layout_.alpha_channel >= 0 && layout_.alpha_channel < 3)
            return "its alpha is among red, green and blue";
        return {};
    }

    int32_t Width() const override { return layout_.width; }
    int32_t Height() const override { return layout_.height; }
    // The first channel speaks for the whole plate: half colour with a float Z channel counts as
    // Half.
    Depth FileDepth() const override { return DepthOf(layout_.channelformat(0)); }

    std::string Read(std::optional<Depth> depth, int threads, Plate* out) override {
        // Filled locally and moved to out only at the end, so a failed read leaves the caller's
        // plate as it was.
        Plate plate;
        plate.depth = depth.value_or(FileDepth());
        plate.width = layout_.width;
        plate.height = layout_.height;
        plate.channels = layout_.nchannels;
        plate.alpha = layout_.alpha_channel;
        plate.x = layout_.x;
        plate.y = layout_.y;
        auto meta = std::make_shared<PlateMeta>();
        meta->layout = layout_;
        meta->format = input_->format_name();
        // EXR's colour is premultiplied by definition; a TIFF says which it holds.
        plate.premultiplied =
            meta->format == "openexr" ||
            (meta->format == "tiff" && layout_.get_int_attribute("oiio:UnassociatedAlpha", 0) == 0);
        // The buffer depends on the depth, size and channel count set above, so this comes after
        // them and before read_image, which writes into it.
        plate.Allocate();
        input_->threads(threads);
        // Reads the first subimage at its full resolution, all channels interleaved. An error left
        // on the reader fails the read even when the call itself returned true.
        if (!input_->read_image(0, 0, 0, layout_.nchannels, MemoryType(plate.depth), plate.samples.data()) ||
            input_->has_error())
            return Reason(input_->geterror(), "the pixels cannot be read");
        input_->close();
        // Held by shared pointer, so a shadow layer made from this plate can carry the same
        // description.
        plate.meta = std::move(meta);
        *out = std::move(plate);
        return {};
    }

  private:
    static constexpr int kMaxSide = 30000;
    // Declared before input_, which holds a pointer to it: members are destroyed in reverse order,
    // so the reader goes first.
    std::unique_ptr<OIIO::Filesystem::IOMemReader> proxy_;
    std::unique_ptr<OIIO::ImageInput> input_;
    OIIO::ImageSpec layout_;
};

// The library's description of the plate to write: the input's, with the plate's size,
// position, channels and depth, and the alpha's convention of the plate.
OIIO::ImageSpec LayoutOf(const Plate& plate, const std::string& format, const std::string& compression) {
    const OIIO::TypeDesc type = StoredType(plate.depth);
    OIIO::ImageSpec layout;
    if (plate.meta) {
        // A copy, since other plates may share this meta; the edits below must not reach them.
        layout = plate.meta->layout;
    } else {
        // A plate without meta, such as one decoded from a 16-bit PNG, starts from a plain
        // description.
        layout = OIIO::ImageSpec(plate.width, plate.height, plate.channels, type);
    }
    const bool sameFormat = plate.meta && plate.meta->format == format;
    const bool sameDepth = plate.meta && DepthOf(plate.meta->layout.channelformat(0)) == plate.depth;
    // The channels are no longer the input's, for instance when a layer is written from a plate
    // with extra channels. Names, alpha index and per-channel types describe the old set and are
    // replaced together; a Z index left behind would point at the wrong channel. This branch names
    // three or four channels.
    if (!plate.meta || layout.nchannels != plate.channels || layout.alpha_channel != plate.alpha) {
        layout.nchannels = plate.channels;
        layout.channelnames = {"R", "G", "B"};
        if (plate.channels == 4) layout.channelnames.emplace_back("A");
        layout.alpha_channel = plate.alpha;
        layout.z_channel = -1;
        layout.channelformats.clear();
        layout.format = type;
    } else if (!sameDepth) {
        // One type now holds for all channels. When the depth is unchanged, the per-channel list
        // stays, so half colour beside a float Z keeps its mixed description.
        layout.set_format(type);
        layout.channelformats.clear();
    }
    // The attribute can ask for fewer bits than the type has. A 10-bit DPX is read as U16: written
    // as a U16 DPX it keeps its 10 bits, but as a TIFF or at another depth the old number would no
    // longer fit.
    if (!sameDepth || !sameFormat) layout.erase_attribute("oiio:BitsPerSample");
    // Set even when the layout came from the input, because a shadow layer carries the input's
    // meta with a size and position of its own.
    layout.width = plate.width;
    layout.height = plate.height;
    layout.x = plate.x;
    layout.y = plate.y;
    if (!plate.meta) {
        // The display window, which the library calls the full image. A display of (0, 0) to
        // (1920, 1080) gives 1920 x 1080 at 0, 0 even if the pixels begin at -20; an empty
        // rectangle falls back to the plate's own. With meta, the input's window stays.
        const host::PixelRect& d = plate.display;
        const bool given = d.x2 > d.x1 && d.y2 > d.y1;
        layout.full_x = given ? static_cast<int>(d.x1) : plate.x;
        layout.full_y = given ? static_cast<int>(d.y1) : plate.y;
        layout.full_width = given ? static_cast<int>(d.x2 - d.x1) : plate.width;
        layout.full_height = given ? static_cast<int>(d.y2 - d.y1) : plate.height;
    }
    // Zero tile sizes mean scanlines, whatever the input used.
    layout.tile_width = layout.tile_height = layout.tile_depth = 0;
    // Compression names belong to a format, so the input's goes when the format changes. The
    // caller's choice is set afterwards and wins in either case.
    if (!sameFormat) layout.erase_attribute("compression");
    if (!compression.empty()) layout.attribute("compression", compression);
    layout.attribute("oiio:UnassociatedAlpha", plate.premultiplied ? 0 : 1);
    return layout;
}

// Removes the whole folder that holds file, so file must lie in a scratch folder made for it
// alone, as EncodePlate arranges.
std::string ReadBack(const fs::path& file, std::vector<uint8_t>* bytes) {
    std::ifstream in(file, std::ios::binary);
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    const bool read = !in.bad();
    in.close();
    std::error_code ignored;
    fs::remove_all(file.parent_path(), ignored);
    return read ? std::string() : "cannot read back the scratch file " + file.string();
}

// Encodes into bytes; file chooses the format by its extension, and putting the result in place is
// left to WritePlateFile.
std::string EncodePlate(const fs::path& file, const Plate& plate, const std::string& compression, int threads,
                        std::vector<uint8_t>* bytes) {
    std::unique_ptr<OIIO::ImageOutput> out = OIIO::ImageOutput::create(file.string());
    if (!out) return Reason(OIIO::geterror(), "the library writes no file of this name");
    OIIO::ImageSpec layout = LayoutOf(plate, out->format_name(), compression);
    // The proxy writes into the caller's vector itself, so old contents are dropped first.
    bytes->clear();
    OIIO::Filesystem::IOVecOutput proxy(*bytes);
    // A writer that cannot write into memory writes a private file, read back and removed.
    // The TIFF writer claims it can, but its files in memory lack their directory's fields.
    fs::path scratch;
    std::string target = file.string();
    if (out->supports("ioproxy") != 0 && out->format_name() != std::string("tiff")) {
        out->set_ioproxy(&proxy);
    } else {
        // A folder of its own (private, made exclusively), so that no other process can put a
        // file where the scratch file goes.
        const fs::path folder = platform::MakeTemporaryFolder(".vmx-plate-");
        if (folder.empty()) return "cannot make a scratch folder in " + fs::temp_directory_path().string();
        scratch = folder / ("plate" + file.extension().string());
        target = scratch.string();
    }
    out->threads(threads);
    // The steps stop at the first failure. close belongs to them: a writer may still have data to
    // put out, so the file is complete only once it succeeds.
    const bool written = out->open(target, layout) &&
                         out->write_image(MemoryType(plate.depth), plate.samples.data()) && out->close();
    if (!written) {
        const std::string reason = Reason(out->geterror(), "the library could not write it");
        std::error_code ignored;
        // scratch is empty when writing into memory, and then there is no folder to remove.
        if (!scratch.empty()) fs::remove_all(scratch.parent_path(), ignored);
        return reason;
    }
    // The writer is destroyed before its scratch file is read and removed.
    out.reset();
    return scratch.empty() ? std::string() : ReadBack(scratch, bytes);
}

// Holds no fields: what a call needs lives in its source or on its stack, so jobs share nothing
// through the one instance.
class OiioCodec final : public PlateCodec {
  public:
    std::string Open(const fs::path& file, const std::vector<uint8_t>* bytes,
                     std::unique_ptr<PlateSource>* source) override {
        auto opened = std::make_unique<OiioSource>();
        // source is set only on success; after a failure it keeps what it held.
        if (std::string problem = opened->Open(file, bytes); !problem.empty()) return problem;
        *source = std::move(opened);
        return {};
    }
    std::string Encode(const fs::path& name, const Plate& plate, const std::string& compression, int threads,
                       std::vector<uint8_t>* bytes) override {
        return EncodePlate(name, plate, compression, threads, bytes);
    }
};

}  // namespace

}  // namespace vmx::renderer

// C linkage keeps the name unmangled, as it is looked up by the text in kPlateCodecEntry; the two
// must match.
extern "C" __attribute__((visibility("default"))) vmx::renderer::PlateCodec* vmx_plate_codec(int version) {
    static vmx::renderer::OiioCodec codec;
    // The caller must not delete this pointer, and PlateCodec's protected destructor keeps it from
    // doing so.
    return version == vmx::renderer::kPlateCodecVersion ? &codec : nullptr;
}
