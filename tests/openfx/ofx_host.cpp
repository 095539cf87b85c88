#include "tests/openfx/ofx_host.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <thread>
#include <cstdio>
#include <cstring>

#include "platform/library.h"

namespace vmx::ofx_test {
namespace fs = std::filesystem;
namespace {

// The bundle's folder for this system's binaries, as the standard names it.
#ifdef _WIN32
constexpr const char* kArchitecture = "Win64";
#else
constexpr const char* kArchitecture = "Linux-x86-64";
#endif

PropertySet* Props(OfxPropertySetHandle h) {
    return reinterpret_cast<PropertySet*>(h);
}

Effect* EffectOf(OfxImageEffectHandle h) {
    return reinterpret_cast<Effect*>(h);
}

// Properties: a set makes the property (with the dimension the index needs); a get of one the
// set lacks is kOfxStatErrUnknown, past its dimension kOfxStatErrBadIndex.
template <typename T>
OfxStatus SetAt(std::vector<T>& values, int index, T v) {
    if (index < 0) return kOfxStatErrBadIndex;
    if (values.size() <= static_cast<size_t>(index)) values.resize(static_cast<size_t>(index) + 1);
    values[static_cast<size_t>(index)] = std::move(v);
    return kOfxStatOK;
}

template <typename T, typename Member>
OfxStatus GetAt(OfxPropertySetHandle h, const char* name, int index, T* out, Member member) {
    if (h == nullptr || name == nullptr || out == nullptr) return kOfxStatErrBadHandle;
    const auto found = Props(h)->values.find(name);
    if (found == Props(h)->values.end()) return kOfxStatErrUnknown;
    const auto& values = found->second.*member;
    if (index < 0 || static_cast<size_t>(index) >= values.size()) return kOfxStatErrBadIndex;
    *out = values[static_cast<size_t>(index)];
    return kOfxStatOK;
}

OfxStatus SetPointer(OfxPropertySetHandle h, const char* n, int i, void* v) {
    return SetAt(Props(h)->values[n].pointers, i, v);
}
OfxStatus SetString(OfxPropertySetHandle h, const char* n, int i, const char* v) {
    return SetAt(Props(h)->values[n].strings, i, std::string(v != nullptr ? v : ""));
}
OfxStatus SetDouble(OfxPropertySetHandle h, const char* n, int i, double v) {
    return SetAt(Props(h)->values[n].doubles, i, v);
}
OfxStatus SetInt(OfxPropertySetHandle h, const char* n, int i, int v) {
    return SetAt(Props(h)->values[n].ints, i, v);
}
OfxStatus SetPointerN(OfxPropertySetHandle h, const char* n, int count, void* const* v) {
    for (int i = 0; i < count; ++i) SetPointer(h, n, i, v[i]);
    return kOfxStatOK;
}
OfxStatus SetStringN(OfxPropertySetHandle h, const char* n, int count, const char* const* v) {
    for (int i = 0; i < count; ++i) SetString(h, n, i, v[i]);
    return kOfxStatOK;
}
OfxStatus SetDoubleN(OfxPropertySetHandle h, const char* n, int count, const double* v) {
    for (int i = 0; i < count; ++i) SetDouble(h, n, i, v[i]);
    return kOfxStatOK;
}
OfxStatus SetIntN(OfxPropertySetHandle h, const char* n, int count, const int* v) {
    for (int i = 0; i < count; ++i) SetInt(h, n, i, v[i]);
    return kOfxStatOK;
}
OfxStatus GetPointer(OfxPropertySetHandle h, const char* n, int i, void** v) {
    return GetAt(h, n, i, v, &PropertySet::Value::pointers);
}
OfxStatus GetString(OfxPropertySetHandle h, const char* n, int i, char** v) {
    if (h == nullptr || n == nullptr || v == nullptr) return kOfxStatErrBadHandle;
    const auto found = Props(h)->values.find(n);
    if (found == Props(h)->values.end()) return kOfxStatErrUnknown;
    auto& strings = found->second.strings;
    if (i < 0 || static_cast<size_t>(i) >= strings.size()) return kOfxStatErrBadIndex;
    *v = strings[static_cast<size_t>(i)].data();
    return kOfxStatOK;
}
OfxStatus GetDouble(OfxPropertySetHandle h, const char* n, int i, double* v) {
    return GetAt(h, n, i, v, &PropertySet::Value::doubles);
}
OfxStatus GetInt(OfxPropertySetHandle h, const char* n, int i, int* v) {
    return GetAt(h, n, i, v, &PropertySet::Value::ints);
}
OfxStatus GetPointerN(OfxPropertySetHandle h, const char* n, int count, void** v) {
    for (int i = 0; i < count; ++i)
        if (OfxStatus s = GetPointer(h, n, i, &v[i]); s != kOfxStatOK) return s;
    return kOfxStatOK;
}
OfxStatus GetStringN(OfxPropertySetHandle h, const char* n, int count, char** v) {
    for (int i = 0; i < count; ++i)
        if (OfxStatus s = GetString(h, n, i, &v[i]); s != kOfxStatOK) return s;
    return kOfxStatOK;
}
OfxStatus GetDoubleN(OfxPropertySetHandle h, const char* n, int count, double* v) {
    for (int i = 0; i < count; ++i)
        if (OfxStatus s = GetDouble(h, n, i, &v[i]); s != kOfxStatOK) return s;
    return kOfxStatOK;
}
OfxStatus GetIntN(OfxPropertySetHandle h, const char* n, int count, int* v) {
    for (int i = 0; i < count; ++i)
        if (OfxStatus s = GetInt(h, n, i, &v[i]); s != kOfxStatOK) return s;
    return kOfxStatOK;
}
OfxStatus Reset(OfxPropertySetHandle, const char*) {
    return kOfxStatOK;
}
OfxStatus Dimension(OfxPropertySetHandle h, const char* n, int* count) {
    const auto found = Props(h)->values.find(n);
    if (found == Props(h)->values.end()) return kOfxStatErrUnknown;
    const auto& v = found->second;
    *count =
        static_cast<int>(std::max({v.strings.size(), v.doubles.size(), v.ints.size(), v.pointers.size()}));
    return kOfxStatOK;
}

const OfxPropertySuiteV1 kPropertySuite{
    SetPointer, SetString, SetDouble, SetInt,      SetPointerN, SetStringN, SetDoubleN, SetIntN, GetPointer,
    GetString,  GetDouble, GetInt,    GetPointerN, GetStringN,  GetDoubleN, GetIntN,    Reset,   Dimension};

// The image effect suite.
OfxStatus EffectProps(OfxImageEffectHandle e, OfxPropertySetHandle* props) {
    if (e == nullptr) return kOfxStatErrBadHandle;
    *props = EffectOf(e)->props.Handle();
    return kOfxStatOK;
}
OfxStatus EffectParams(OfxImageEffectHandle e, OfxParamSetHandle* set) {
    if (e == nullptr) return kOfxStatErrBadHandle;
    *set = reinterpret_cast<OfxParamSetHandle>(&EffectOf(e)->params);
    return kOfxStatOK;
}
OfxStatus ClipDefine(OfxImageEffectHandle e, const char* name, OfxPropertySetHandle* props) {
    auto& clip = EffectOf(e)->clips[name];
    if (clip == nullptr) clip = std::make_unique<Clip>();
    clip->name = name;
    *props = clip->props.Handle();
    return kOfxStatOK;
}
OfxStatus ClipGetHandle(OfxImageEffectHandle e, const char* name, OfxImageClipHandle* clip,
                        OfxPropertySetHandle* props) {
    const auto found = EffectOf(e)->clips.find(name);
    if (found == EffectOf(e)->clips.end()) return kOfxStatErrBadIndex;
    *clip = reinterpret_cast<OfxImageClipHandle>(found->second.get());
    if (props != nullptr) *props = found->second->props.Handle();
    return kOfxStatOK;
}
OfxStatus ClipProps(OfxImageClipHandle clip, OfxPropertySetHandle* props) {
    *props = reinterpret_cast<Clip*>(clip)->props.Handle();
    return kOfxStatOK;
}
thread_local Host* tHost = nullptr;
thread_local Picture* tSourcePicture = nullptr;
thread_local Picture* tOutputPicture = nullptr;
OfxStatus ClipGetImage(OfxImageClipHandle handle, OfxTime time, const OfxRectD*,
                       OfxPropertySetHandle* image) {
    Clip& clip = *reinterpret_cast<Clip*>(handle);
    Picture* picture = clip.image ? clip.image(time) : nullptr;
    if (picture == nullptr) return kOfxStatFailed;
    auto p = new PropertySet;
    p->values["vmx.host"].pointers = {tHost};
    p->values[kOfxImagePropData].pointers = {picture->Data()};
    p->Set(kOfxImagePropRowBytes, static_cast<int>(picture->rowBytes));
    p->SetInts(kOfxImagePropBounds,
               {picture->bounds.x1, picture->bounds.y1, picture->bounds.x2, picture->bounds.y2});
    p->Set(kOfxImageEffectPropPixelDepth, picture->depth);
    p->Set(kOfxImageEffectPropComponents, std::string(kOfxImageComponentRGBA));
    p->Set(kOfxImageEffectPropPreMultiplication, picture->premultiplication);
    p->Set(kOfxImagePropPixelAspectRatio, 1.0);
    for (const std::string& name : picture->withheld) p->values.erase(name);
    if (tHost != nullptr) tHost->CountImage(1);
    *image = p->Handle();
    return kOfxStatOK;
}
OfxStatus ClipReleaseImage(OfxPropertySetHandle image) {
    PropertySet* p = Props(image);
    if (auto host = static_cast<Host*>(p->values["vmx.host"].pointers[0]); host != nullptr)
        host->CountImage(-1);
    delete p;
    return kOfxStatOK;
}
OfxStatus ClipRod(OfxImageClipHandle clip, OfxTime, OfxRectD* bounds) {
    *bounds = reinterpret_cast<Clip*>(clip)->rod;
    return kOfxStatOK;
}
int Abort(OfxImageEffectHandle e) {
    Effect& effect = *EffectOf(e);
    const int polls = effect.polls.fetch_add(1) + 1;
    const int after = effect.abortAfterPolls.load();
    return after >= 0 && polls > after ? 1 : 0;
}
OfxStatus MemoryAlloc(OfxImageEffectHandle, size_t, OfxImageMemoryHandle*) {
    return kOfxStatErrMemory;
}
OfxStatus MemoryOther(OfxImageMemoryHandle) {
    return kOfxStatErrBadHandle;
}
OfxStatus MemoryLock(OfxImageMemoryHandle, void**) {
    return kOfxStatErrBadHandle;
}

const OfxImageEffectSuiteV1 kEffectSuite{
    EffectProps, EffectParams, ClipDefine,  ClipGetHandle, ClipProps,  ClipGetImage, ClipReleaseImage,
    ClipRod,     Abort,        MemoryAlloc, MemoryOther,   MemoryLock, MemoryOther};

// Parameters.
ParamSet* SetOf(OfxParamSetHandle h) {
    return reinterpret_cast<ParamSet*>(h);
}
Param* ParamOf(OfxParamHandle h) {
    return reinterpret_cast<Param*>(h);
}
size_t Components(const std::string& type) {
    return type == kOfxParamTypeRGB ? 3 : 1;
}
OfxStatus ParamDefine(OfxParamSetHandle set, const char* type, const char* name,
                      OfxPropertySetHandle* props) {
    if (SetOf(set)->Find(name) != nullptr) return kOfxStatErrExists;
    auto param = std::make_unique<Param>();
    param->name = name;
    param->type = type;
    param->props.Set(kOfxPropName, std::string(name));
    if (props != nullptr) *props = param->props.Handle();
    SetOf(set)->params.push_back(std::move(param));
    return kOfxStatOK;
}
OfxStatus ParamGetHandle(OfxParamSetHandle set, const char* name, OfxParamHandle* handle,
                         OfxPropertySetHandle* props) {
    Param* param = SetOf(set)->Find(name);
    if (param == nullptr) return kOfxStatErrUnknown;
    *handle = reinterpret_cast<OfxParamHandle>(param);
    if (props != nullptr) *props = param->props.Handle();
    return kOfxStatOK;
}
OfxStatus ParamSetProps(OfxParamSetHandle set, OfxPropertySetHandle* props) {
    *props = SetOf(set)->props.Handle();
    return kOfxStatOK;
}
OfxStatus ParamProps(OfxParamHandle param, OfxPropertySetHandle* props) {
    *props = ParamOf(param)->props.Handle();
    return kOfxStatOK;
}
OfxStatus ValueInto(const Param& param, double time, va_list args) {
    const std::vector<double> v = param.At(time);
    if (param.type == kOfxParamTypeRGB) {
        for (int c = 0; c < 3; ++c) *va_arg(args, double*) = v[static_cast<size_t>(c)];
    } else if (param.type == kOfxParamTypeDouble) {
        *va_arg(args, double*) = v[0];
    } else {
        *va_arg(args, int*) = static_cast<int>(v[0]);
    }
    return kOfxStatOK;
}
OfxStatus ParamGetValue(OfxParamHandle param, ...) {
    va_list args;
    va_start(args, param);
    const OfxStatus s = ValueInto(*ParamOf(param), 0, args);
    va_end(args);
    return s;
}
OfxStatus ParamGetValueAtTime(OfxParamHandle param, OfxTime time, ...) {
    va_list args;
    va_start(args, time);
    const OfxStatus s = ValueInto(*ParamOf(param), time, args);
    va_end(args);
    return s;
}
OfxStatus ParamUnsupported(OfxParamHandle, ...) {
    return kOfxStatErrUnsupported;
}
OfxStatus ParamUnsupportedAt(OfxParamHandle, OfxTime, ...) {
    return kOfxStatErrUnsupported;
}
OfxStatus ParamUnsupportedBetween(OfxParamHandle, OfxTime, OfxTime, ...) {
    return kOfxStatErrUnsupported;
}
OfxStatus NumKeys(OfxParamHandle param, unsigned int* n) {
    *n = static_cast<unsigned>(ParamOf(param)->keys.size());
    return kOfxStatOK;
}
OfxStatus KeyTime(OfxParamHandle, unsigned int, OfxTime*) {
    return kOfxStatErrUnsupported;
}
OfxStatus KeyIndex(OfxParamHandle, OfxTime, int, int*) {
    return kOfxStatErrUnsupported;
}
OfxStatus DeleteKey(OfxParamHandle, OfxTime) {
    return kOfxStatErrUnsupported;
}
OfxStatus DeleteAllKeys(OfxParamHandle) {
    return kOfxStatErrUnsupported;
}
OfxStatus Copy(OfxParamHandle, OfxParamHandle, OfxTime, const OfxRangeD*) {
    return kOfxStatErrUnsupported;
}
OfxStatus EditBegin(OfxParamSetHandle, const char*) {
    return kOfxStatOK;
}
OfxStatus EditEnd(OfxParamSetHandle) {
    return kOfxStatOK;
}

const OfxParameterSuiteV1 kParameterSuite{ParamDefine,
                                          ParamGetHandle,
                                          ParamSetProps,
                                          ParamProps,
                                          ParamGetValue,
                                          ParamGetValueAtTime,
                                          ParamUnsupportedAt,
                                          ParamUnsupportedBetween,
                                          ParamUnsupported,
                                          ParamUnsupportedAt,
                                          NumKeys,
                                          KeyTime,
                                          KeyIndex,
                                          DeleteKey,
                                          DeleteAllKeys,
                                          Copy,
                                          EditBegin,
                                          EditEnd};

Host* HostOfEffect(void* e) {
    return e != nullptr ? EffectOf(static_cast<OfxImageEffectHandle>(e))->host : tHost;
}

OfxStatus Message(void* handle, const char* type, const char*, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (Host* host = HostOfEffect(handle); host != nullptr)
        host->PostMessage(std::string(type) + ": " + text);
    return kOfxStatOK;
}

const OfxMessageSuiteV1 kMessageSuite{Message};

OfxStatus ProgressStart(void* e, const char*) {
    HostOfEffect(e)->CountProgress(1, 0, 0);
    return kOfxStatOK;
}
OfxStatus ProgressUpdate(void* e, double progress) {
    Host* host = HostOfEffect(e);
    host->CountProgress(0, 1, 0);
    return host->GetOptions().cancelProgressAt && progress > 0.5 ? kOfxStatReplyNo : kOfxStatOK;
}
OfxStatus ProgressEnd(void* e) {
    HostOfEffect(e)->CountProgress(0, 0, 1);
    return kOfxStatOK;
}

const OfxProgressSuiteV1 kProgressSuite{ProgressStart, ProgressUpdate, ProgressEnd};

// The multithread suite carries no handle: it serves the host that handed it out last.
std::atomic<Host*> gThreadsHost{nullptr};
thread_local int tThreadIndex = -1;

OfxStatus MultiThread(OfxThreadFunctionV1* func, unsigned int nThreads, void* customArg) {
    Host* host = gThreadsHost.load();
    if (tThreadIndex >= 0) return kOfxStatErrExists;
    if (host == nullptr || func == nullptr || nThreads == 0) return kOfxStatFailed;
    std::atomic<int> running{0};
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < nThreads; ++i)
        threads.emplace_back([&, i] {
            tThreadIndex = static_cast<int>(i);
            host->CountThreads(nThreads, running.fetch_add(1) + 1);
            func(i, nThreads, customArg);
            running.fetch_sub(1);
        });
    for (std::thread& t : threads) t.join();
    return kOfxStatOK;
}
OfxStatus MultiThreadNumCpus(unsigned int* nCPUs) {
    Host* host = gThreadsHost.load();
    if (host == nullptr || nCPUs == nullptr) return kOfxStatFailed;
    *nCPUs = host->GetOptions().threadCpus;
    return kOfxStatOK;
}
OfxStatus MultiThreadIndex(unsigned int* threadIndex) {
    if (threadIndex == nullptr) return kOfxStatFailed;
    *threadIndex = tThreadIndex >= 0 ? static_cast<unsigned>(tThreadIndex) : 0;
    return kOfxStatOK;
}
int MultiThreadIsSpawnedThread() {
    return tThreadIndex >= 0 ? 1 : 0;
}
OfxStatus MutexCreate(OfxMutexHandle*, int) {
    return kOfxStatFailed;  // the bridge takes no host mutex
}
OfxStatus MutexOther(OfxMutexHandle) {
    return kOfxStatFailed;
}

const OfxMultiThreadSuiteV1 kMultiThreadSuite{MultiThread,      MultiThreadNumCpus, MultiThreadIndex,
                                              MultiThreadIsSpawnedThread, MutexCreate, MutexOther,
                                              MutexOther,       MutexOther,         MutexOther};

const void* FetchSuiteEntry(OfxPropertySetHandle host, const char* name, int version) {
    void* self = nullptr;
    if (GetPointer(host, "vmx.host", 0, &self) != kOfxStatOK || self == nullptr) return nullptr;
    return static_cast<Host*>(self)->FetchSuite(name, version);
}

// Binds the host to the calling thread for the calls that carry no effect handle.
struct Bound {
    Host* previous;
    explicit Bound(Host* host) : previous(tHost) { tHost = host; }
    ~Bound() { tHost = previous; }
};

}  // namespace

std::string PropertySet::String(const std::string& name, size_t i) const {
    const auto f = values.find(name);
    return f != values.end() && i < f->second.strings.size() ? f->second.strings[i] : std::string();
}
double PropertySet::Double(const std::string& name, size_t i) const {
    const auto f = values.find(name);
    return f != values.end() && i < f->second.doubles.size() ? f->second.doubles[i] : 0.0;
}
int PropertySet::Int(const std::string& name, size_t i) const {
    const auto f = values.find(name);
    return f != values.end() && i < f->second.ints.size() ? f->second.ints[i] : 0;
}
size_t PropertySet::Dimension(const std::string& name) const {
    const auto f = values.find(name);
    if (f == values.end()) return 0;
    const auto& v = f->second;
    return std::max({v.strings.size(), v.doubles.size(), v.ints.size(), v.pointers.size()});
}

size_t Picture::PixelBytes() const {
    return depth == kOfxBitDepthByte ? 4 : depth == kOfxBitDepthShort ? 8 : 16;
}

Picture Picture::Make(const std::string& depth, OfxRectI bounds, int padding, bool downward) {
    Picture p;
    p.depth = depth;
    p.bounds = bounds;
    const ptrdiff_t row =
        static_cast<ptrdiff_t>(p.Width()) * static_cast<ptrdiff_t>(p.PixelBytes()) + padding;
    p.storage.assign(static_cast<size_t>(row * std::max(p.Height(), 1)) + 16, 0);
    p.origin = downward ? row * (std::max(p.Height(), 1) - 1) : 0;
    p.rowBytes = downward ? -row : row;
    return p;
}

std::vector<double> Param::At(double time) const {
    if (keys.empty()) return value;
    if (time <= keys.begin()->first) return keys.begin()->second;
    if (time >= keys.rbegin()->first) return keys.rbegin()->second;
    const auto after = keys.upper_bound(time);
    const auto before = std::prev(after);
    const double t = (time - before->first) / (after->first - before->first);
    std::vector<double> v(before->second.size());
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = before->second[i] + t * (after->second[i] - before->second[i]);
    return v;
}

Param* ParamSet::Find(const std::string& name) const {
    for (const auto& p : params)
        if (p->name == name) return p.get();
    return nullptr;
}

Binary::~Binary() {
    if (library != nullptr) vmx::platform::CloseLibrary(library);
}

std::vector<fs::path> ScanForBinaries(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        const std::string suffix = ".ofx.bundle";
        if (name.size() <= suffix.size() ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const std::string stem = name.substr(0, name.size() - suffix.size());
        const fs::path binary = entry.path() / "Contents" / kArchitecture / (stem + ".ofx");
        if (fs::is_regular_file(binary, error)) found.push_back(binary);
    }
    std::sort(found.begin(), found.end());
    return found;
}

Host::Host() : Host(Options{}) {}

Host::Host(Options options) : options_(options) {
    hostProps_.Set(kOfxPropName, std::string("net.vellumark.testhost"));
    hostProps_.values["vmx.host"].pointers = {this};
    ofxHost_.host = hostProps_.Handle();
    ofxHost_.fetchSuite = FetchSuiteEntry;
}

Host::~Host() {
    instances_.clear();
    binary_.reset();
}

const void* Host::FetchSuite(const char* name, int version) {
    const std::string n = name;
    if (n == kOfxPropertySuite && version == 1 && options_.propertySuite) return &kPropertySuite;
    if (n == kOfxImageEffectSuite && version == 1 && options_.effectSuite) return &kEffectSuite;
    if (n == kOfxParameterSuite && version == 1 && options_.parameterSuite) return &kParameterSuite;
    if (n == kOfxMessageSuite && version == 1 && options_.messageSuite) return &kMessageSuite;
    if (n == kOfxProgressSuite && version == 1 && options_.progressSuite) return &kProgressSuite;
    if (n == kOfxMultiThreadSuite && version == 1 && options_.threadCpus > 0) {
        gThreadsHost.store(this);
        return &kMultiThreadSuite;
    }
    return nullptr;
}

void Host::PostMessage(const std::string& text) {
    std::lock_guard lock(mutex_);
    messages_.push_back(text);
}

std::vector<std::string> Host::Messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

OfxStatus Host::Call(const char* action, Effect* effect, PropertySet* in, PropertySet* out) {
    Bound bound(this);
    return binary_->plugin->mainEntry(action, effect != nullptr ? effect->Handle() : nullptr,
                                      in != nullptr ? in->Handle() : nullptr,
                                      out != nullptr ? out->Handle() : nullptr);
}

OfxStatus Host::Load(const fs::path& file) {
    auto binary = std::make_unique<Binary>();
    binary->file = file;
    binary->library = vmx::platform::OpenLibrary(fs::absolute(file), nullptr);
    if (binary->library == nullptr) return kOfxStatErrUnknown;
    auto count =
        reinterpret_cast<OfxGetNumberOfPluginsFunction>(vmx::platform::FindSymbol(binary->library, "OfxGetNumberOfPlugins"));
    auto get = reinterpret_cast<OfxGetPluginFunction>(vmx::platform::FindSymbol(binary->library, "OfxGetPlugin"));
    if (count == nullptr || get == nullptr || count() < 1) return kOfxStatErrUnknown;
    binary->plugin = get(0);
    binary_ = std::move(binary);
    binary_->plugin->setHost(&ofxHost_);
    return Call(kOfxActionLoad, nullptr, nullptr, nullptr);
}

OfxStatus Host::Describe() {
    descriptor_ = std::make_unique<Effect>();
    descriptor_->host = this;
    if (OfxStatus s = Call(kOfxActionDescribe, descriptor_.get(), nullptr, nullptr); s != kOfxStatOK)
        return s;
    PropertySet in;
    in.Set(kOfxImageEffectPropContext, std::string(kOfxImageEffectContextFilter));
    return Call(kOfxImageEffectActionDescribeInContext, descriptor_.get(), &in, nullptr);
}

OfxStatus Host::Unload() {
    OfxStatus s = kOfxStatOK;
    if (binary_ != nullptr && binary_->plugin != nullptr)
        s = Call(kOfxActionUnload, nullptr, nullptr, nullptr);
    descriptor_.reset();
    binary_.reset();
    return s;
}

Effect* Host::CreateInstance() {
    auto instance = std::make_unique<Effect>();
    instance->host = this;
    instance->props.Set(kOfxImageEffectPropContext, std::string(kOfxImageEffectContextFilter));
    for (const auto& [name, clip] : descriptor_->clips) {
        auto copy = std::make_unique<Clip>();
        copy->name = name;
        copy->props = clip->props;
        copy->props.Set(kOfxImageClipPropConnected, 1);
        copy->props.Set(kOfxImagePropPixelAspectRatio, 1.0);
        copy->props.Set(kOfxImageEffectPropPreMultiplication, std::string(kOfxImageUnPreMultiplied));
        if (name == kOfxImageEffectSimpleSourceClipName) copy->image = [](double) { return tSourcePicture; };
        if (name == kOfxImageEffectOutputClipName) copy->image = [](double) { return tOutputPicture; };
        instance->clips[name] = std::move(copy);
    }
    for (const auto& param : descriptor_->params.params) {
        auto copy = std::make_unique<Param>();
        copy->name = param->name;
        copy->type = param->type;
        copy->props = param->props;
        const size_t n = Components(param->type);
        if (param->type == kOfxParamTypeDouble || param->type == kOfxParamTypeRGB) {
            copy->value.assign(n, 0.0);
            for (size_t i = 0; i < n; ++i) copy->value[i] = param->props.Double(kOfxParamPropDefault, i);
        } else {
            copy->value = {static_cast<double>(param->props.Int(kOfxParamPropDefault))};
        }
        instance->params.params.push_back(std::move(copy));
    }
    if (Call(kOfxActionCreateInstance, instance.get(), nullptr, nullptr) != kOfxStatOK) return nullptr;
    instances_.push_back(std::move(instance));
    return instances_.back().get();
}

void Host::DestroyInstance(Effect* instance) {
    Call(kOfxActionDestroyInstance, instance, nullptr, nullptr);
    std::erase_if(instances_, [&](const auto& i) { return i.get() == instance; });
}

void SetSource(Effect& instance, OfxRectD rod, const std::string& premultiplication, double aspect) {
    Clip& src = *instance.clips.at(kOfxImageEffectSimpleSourceClipName);
    src.rod = rod;
    src.props.Set(kOfxImageEffectPropPreMultiplication, premultiplication);
    src.props.Set(kOfxImagePropPixelAspectRatio, aspect);
}

OfxRectD RegionOfInterest(Host& host, Effect& instance, const RenderRequest& request) {
    const Clip& src = *instance.clips.at(kOfxImageEffectSimpleSourceClipName);
    PropertySet in, out;
    in.Set(kOfxPropTime, request.time);
    in.SetDoubles(kOfxImageEffectPropRenderScale, {request.scaleX, request.scaleY});
    const double par = src.props.Double(kOfxImagePropPixelAspectRatio);
    const OfxRectI& w = request.window;
    const std::vector<double> canonical{w.x1 * par / request.scaleX, w.y1 / request.scaleY,
                                        w.x2 * par / request.scaleX, w.y2 / request.scaleY};
    in.SetDoubles(kOfxImageEffectPropRegionOfInterest, canonical);
    const std::string name = std::string(kOfxImageClipPropRoIPrefix) + kOfxImageEffectSimpleSourceClipName;
    out.SetDoubles(name, canonical);  // the default, as the reference asks
    host.Call(kOfxImageEffectActionGetRegionsOfInterest, &instance, &in, &out);
    return {out.Double(name, 0), out.Double(name, 1), out.Double(name, 2), out.Double(name, 3)};
}

RenderResult Render(Host& host, Effect& instance, const RenderRequest& request, Picture* source,
                    Picture* output) {
    RenderResult result;
    result.roi = RegionOfInterest(host, instance, request);
    // Each thread's render is handed its own pictures.
    tSourcePicture = source;
    tOutputPicture = output;
    const OfxRectI& w = request.window;
    PropertySet in;
    in.Set(kOfxPropTime, request.time);
    in.SetDoubles(kOfxImageEffectPropRenderScale, {request.scaleX, request.scaleY});
    in.SetInts(kOfxImageEffectPropRenderWindow, {w.x1, w.y1, w.x2, w.y2});
    if (request.draft >= 0) in.Set(kOfxImageEffectPropRenderQualityDraft, request.draft);
    for (const std::string& name : request.withheld) in.values.erase(name);
    result.status = host.Call(kOfxImageEffectActionRender, &instance, &in, nullptr);
    tSourcePicture = tOutputPicture = nullptr;
    return result;
}

void SetParam(Effect& instance, const std::string& name, std::vector<double> value) {
    Param* param = instance.params.Find(name);
    if (param != nullptr) param->value = std::move(value);
}

void SetKey(Effect& instance, const std::string& name, double time, std::vector<double> value) {
    Param* param = instance.params.Find(name);
    if (param != nullptr) param->keys[time] = std::move(value);
}

}  // namespace vmx::ofx_test
