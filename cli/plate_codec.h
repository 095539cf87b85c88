// Between vmx-render and vmx-plate-io, the module that holds OpenImageIO. It is loaded only
// when a frame names one of the library's formats, so that a PNG run never maps the library
// and the few hundred shared objects it needs. Both sides are built together with one C++
// runtime; failures cross as text, never as exceptions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/plate.h"

namespace vmx::renderer {

class PlateSource {
  public:
    virtual ~PlateSource() = default;
    virtual int32_t Width() const = 0;
    virtual int32_t Height() const = 0;
    virtual Depth FileDepth() const = 0;
    // The plate at depth (its own when empty), read to the file's end; empty, or why not.
    virtual std::string Read(std::optional<Depth> depth, int threads, Plate* plate) = 0;
};

class PlateCodec {
  public:
    // The header of file, read from bytes when given (a FIFO's or a device's contents), else
    // from the file by name; empty, or why not.
    virtual std::string Open(const std::filesystem::path& file, const std::vector<uint8_t>* bytes,
                             std::unique_ptr<PlateSource>* source) = 0;
    // The file that name's format makes of the plate, in memory; empty, or why not.
    virtual std::string Encode(const std::filesystem::path& name, const Plate& plate,
                               const std::string& compression, int threads, std::vector<uint8_t>* bytes) = 0;

  protected:
    ~PlateCodec() = default;
};

inline constexpr int kPlateCodecVersion = 1;
inline constexpr const char* kPlateCodecEntry = "vmx_plate_codec";
// The module's one export: its codec, or null when it was built for another version.
using PlateCodecEntry = PlateCodec* (*)(int version);

}  // namespace vmx::renderer
