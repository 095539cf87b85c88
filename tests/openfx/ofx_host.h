// A small OpenFX host of our own, written from the programming reference, for the bridge's
// tests and benchmark: it scans a folder for bundles, loads a binary, describes its effect in
// the filter context, makes instances with parameters set by name, and renders windows of
// images it holds at any depth and row layout, from any number of threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/openfx/ofx_reference.h"

namespace vmx::ofx_test {

// One property set: named values of one type each, any dimension.
struct PropertySet {
    struct Value {
        std::vector<std::string> strings;
        std::vector<double> doubles;
        std::vector<int> ints;
        std::vector<void*> pointers;
    };
    std::map<std::string, Value> values;
    OfxPropertySetHandle Handle() { return reinterpret_cast<OfxPropertySetHandle>(this); }

    void Set(const std::string& name, const std::string& v) { values[name].strings = {v}; }
    void Set(const std::string& name, double v) { values[name].doubles = {v}; }
    void Set(const std::string& name, int v) { values[name].ints = {v}; }
    void SetDoubles(const std::string& name, std::vector<double> v) { values[name].doubles = std::move(v); }
    void SetInts(const std::string& name, std::vector<int> v) { values[name].ints = std::move(v); }
    std::string String(const std::string& name, size_t i = 0) const;
    double Double(const std::string& name, size_t i = 0) const;
    int Int(const std::string& name, size_t i = 0) const;
    size_t Dimension(const std::string& name) const;
};

// Pixels as a host holds them: RGBA at one depth, bounds in pixel coordinates, rows
// bottom-up from the pointer to (x1, y1), rowBytes apart (padded, or negative).
struct Picture {
    std::string depth = kOfxBitDepthByte;
    std::string premultiplication = kOfxImageUnPreMultiplied;
    OfxRectI bounds{0, 0, 0, 0};
    std::vector<uint8_t> storage;
    ptrdiff_t origin = 0;  // where pixel (x1, y1) starts in storage
    ptrdiff_t rowBytes = 0;
    std::vector<std::string> withheld;  // properties the image handed over lacks

    // An empty picture; padding bytes at the end of every row; rows stored top row first
    // in memory (negative rowBytes) when downward.
    static Picture Make(const std::string& depth, OfxRectI bounds, int padding = 0, bool downward = false);
    size_t PixelBytes() const;
    uint8_t* Data() const { return const_cast<uint8_t*>(storage.data()) + origin; }
    uint8_t* At(int x, int y) const {
        return Data() + (y - bounds.y1) * rowBytes + (x - bounds.x1) * static_cast<ptrdiff_t>(PixelBytes());
    }
    int Width() const { return bounds.x2 - bounds.x1; }
    int Height() const { return bounds.y2 - bounds.y1; }
};

class Host;

struct Param {
    std::string name, type;
    PropertySet props;
    std::vector<double> value;                   // RGB: 3; double, choice, boolean: 1
    std::map<double, std::vector<double>> keys;  // animated: linear between keys
    std::vector<double> At(double time) const;
};

struct ParamSet {
    std::vector<std::unique_ptr<Param>> params;
    PropertySet props;
    Param* Find(const std::string& name) const;
};

struct Clip {
    std::string name;
    PropertySet props;
    OfxRectD rod{0, 0, 0, 0};                    // canonical
    std::function<Picture*(double time)> image;  // the picture a fetch hands over
};

// A descriptor or an instance: what an OfxImageEffectHandle points at.
struct Effect {
    Host* host = nullptr;
    PropertySet props;
    ParamSet params;
    std::map<std::string, std::unique_ptr<Clip>> clips;
    std::atomic<int> abortAfterPolls{-1};  // abort answers 1 from this many polls on
    std::atomic<int> polls{0};
    OfxImageEffectHandle Handle() { return reinterpret_cast<OfxImageEffectHandle>(this); }
};

// A loaded binary and its first plug-in.
struct Binary {
    void* library = nullptr;
    OfxPlugin* plugin = nullptr;
    std::filesystem::path file;
    ~Binary();
};

// The bundles' binaries under a folder (NAME.ofx.bundle/Contents/Linux-x86-64/NAME.ofx, or Win64), as
// hosts scan OFX_PLUGIN_PATH.
std::vector<std::filesystem::path> ScanForBinaries(const std::filesystem::path& folder);

class Host {
  public:
    struct Options {
        bool propertySuite = true, effectSuite = true, parameterSuite = true;
        bool messageSuite = true;
        bool progressSuite = true;
        bool cancelProgressAt = false;  // progressUpdate answers kOfxStatReplyNo past half way
        unsigned threadCpus = 0;        // > 0: the multithread suite, with this many CPUs
    };
    Host();
    explicit Host(Options options);
    ~Host();

    // dlopen, OfxGetPlugin(0), setHost, Load; the status of Load.
    OfxStatus Load(const std::filesystem::path& binary);
    OfxStatus Describe();  // Describe and DescribeInContext(filter)
    OfxStatus Unload();    // Unload and dlclose
    const OfxPlugin* Plugin() const { return binary_ ? binary_->plugin : nullptr; }
    Effect& Descriptor() { return *descriptor_; }

    // An instance with the Source and Output clips and the descriptor's parameters at their
    // defaults; nullptr when CreateInstance failed.
    Effect* CreateInstance();
    void DestroyInstance(Effect* instance);

    OfxStatus Call(const char* action, Effect* effect, PropertySet* in, PropertySet* out);

    // Posted messages and progress, in order.
    std::vector<std::string> Messages() const;
    int ProgressStarts() const { return progressStarts_; }
    int ProgressEnds() const { return progressEnds_; }
    int ProgressUpdates() const { return progressUpdates_; }
    int LiveImages() const { return liveImages_; }
    // The multithread suite's use: multiThread calls, the most threads one asked for, and the
    // most of its threads that ran at once.
    int ThreadCalls() const { return threadCalls_; }
    unsigned MostThreadsAsked() const { return mostAsked_; }
    int MostThreadsAtOnce() const { return mostAtOnce_; }
    void CountThreads(unsigned asked, int running) {
        ++threadCalls_;
        for (unsigned seen = mostAsked_; asked > seen && !mostAsked_.compare_exchange_weak(seen, asked);) {
        }
        for (int seen = mostAtOnce_; running > seen && !mostAtOnce_.compare_exchange_weak(seen, running);) {
        }
    }

    // The suites, as the C tables hand them to the binary.
    const void* FetchSuite(const char* name, int version);
    void PostMessage(const std::string& text);
    void CountImage(int delta) { liveImages_ += delta; }
    const Options& GetOptions() const { return options_; }
    void CountProgress(int starts, int updates, int ends) {
        progressStarts_ += starts, progressUpdates_ += updates, progressEnds_ += ends;
    }

  private:
    Options options_;
    PropertySet hostProps_;
    OfxHost ofxHost_{};
    std::unique_ptr<Binary> binary_;
    std::unique_ptr<Effect> descriptor_;
    std::vector<std::unique_ptr<Effect>> instances_;
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
    std::atomic<int> liveImages_{0}, progressStarts_{0}, progressUpdates_{0}, progressEnds_{0};
    std::atomic<int> threadCalls_{0}, mostAtOnce_{0};
    std::atomic<unsigned> mostAsked_{0};
};

// One render of a window as a host asks it: region of definition, regions of interest,
// then render at the given time and scale, with the Source image handed over.
struct RenderRequest {
    OfxRectI window{0, 0, 0, 0};
    double time = 0;
    double scaleX = 1, scaleY = 1;
    int draft = -1;  // -1: the property is not set
    std::vector<std::string> withheld;  // properties the render's arguments lack
};

struct RenderResult {
    OfxStatus status = kOfxStatFailed;
    OfxRectD roi{0, 0, 0, 0};  // what the effect asked of the Source, canonical
};

// The Source clip's region of definition (canonical), premultiplication and pixel aspect ratio;
// set before renders start, as a host does when a clip is connected.
void SetSource(Effect& instance, OfxRectD rod, const std::string& premultiplication, double aspect = 1.0);

// What the effect asks of the Source for the request's window (canonical).
OfxRectD RegionOfInterest(Host& host, Effect& instance, const RenderRequest& request);

// The regions of interest, then the render as the request says, the Source clip serving
// source and the Output clip output (on this thread; other threads may render at once).
RenderResult Render(Host& host, Effect& instance, const RenderRequest& request, Picture* source,
                    Picture* output);

// Parameters set by name on an instance (animated with keys when given).
void SetParam(Effect& instance, const std::string& name, std::vector<double> value);
void SetKey(Effect& instance, const std::string& name, double time, std::vector<double> value);

}  // namespace vmx::ofx_test
