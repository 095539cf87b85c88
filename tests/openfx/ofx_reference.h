// The names, values and structs of the OpenFX image effect API that the test host uses,
// declared here from the programming reference and checked against it one by one, apart from
// the bridge's own declarations: a host that shared them would agree with any mistake in them.
// Suites list their members in the documented order, since a plug-in calls through them by
// position; members the test host does not serve are kept with their documented types.
#pragma once

#ifdef VMX_BRIDGES_OPENFX_OFX_API_H
#error "the test host declares the reference's names itself and never includes the bridge's"
#endif

#include <cstddef>

namespace vmx::ofx_test {

using OfxStatus = int;
using OfxTime = double;

// These types have no body here, so code can pass a handle around but not look inside it. The host
// casts its own objects to them, as PropertySet::Handle() and Effect::Handle() do, and a separate
// type per kind lets the compiler reject a clip passed where an effect is expected.
struct OfxPropertySetStruct;
struct OfxImageEffectStruct;
struct OfxImageClipStruct;
struct OfxParamSetStruct;
struct OfxParamStruct;
struct OfxImageMemoryStruct;
using OfxPropertySetHandle = OfxPropertySetStruct*;
using OfxImageEffectHandle = OfxImageEffectStruct*;
using OfxImageClipHandle = OfxImageClipStruct*;
using OfxParamSetHandle = OfxParamSetStruct*;
using OfxParamHandle = OfxParamStruct*;
using OfxImageMemoryHandle = OfxImageMemoryStruct*;

// Half-open pixel rectangle with y growing upward: x2 and y2 lie just outside. {0, 0, 4, 3} is 4
// wide and 3 high, its top row is y = 2, and x1 == x2 means empty. Plug-ins read the four ints by
// position, so their order is fixed.
struct OfxRectI {
    int x1, y1, x2, y2;
};
// The same corners in doubles, used for canonical coordinates, which do not change with the render
// scale. A pixel edge at 960 rendered at scale 0.5 is canonical 960 / 0.5 = 1920.
struct OfxRectD {
    double x1, y1, x2, y2;
};
struct OfxRangeD {
    double min, max;
};

// Status codes (ofxCore.h; the image effect API's own start at 1000).
inline constexpr OfxStatus kOfxStatOK = 0;
// RenderResult starts out with this status, so a render that never reaches the effect cannot pass
// for a success.
inline constexpr OfxStatus kOfxStatFailed = 1;
inline constexpr OfxStatus kOfxStatErrFatal = 2;
inline constexpr OfxStatus kOfxStatErrUnknown = 3;
inline constexpr OfxStatus kOfxStatErrMissingHostFeature = 4;
inline constexpr OfxStatus kOfxStatErrUnsupported = 5;
inline constexpr OfxStatus kOfxStatErrExists = 6;
inline constexpr OfxStatus kOfxStatErrFormat = 7;
inline constexpr OfxStatus kOfxStatErrMemory = 8;
inline constexpr OfxStatus kOfxStatErrBadHandle = 9;
inline constexpr OfxStatus kOfxStatErrBadIndex = 10;
inline constexpr OfxStatus kOfxStatErrValue = 11;
// The replies are answers rather than errors, yet they are not zero, so a test against kOfxStatOK
// alone takes them for failures.
inline constexpr OfxStatus kOfxStatReplyYes = 12;
inline constexpr OfxStatus kOfxStatReplyNo = 13;
// What a plug-in returns for an action it leaves to the host's default behaviour; the host must
// then act as if the action had not been sent.
inline constexpr OfxStatus kOfxStatReplyDefault = 14;

// The plug-in keeps the pointer it gets through setHost and calls fetchSuite through it later, so
// the object must stay at one address for as long as the binary is loaded.
struct OfxHost {
    OfxPropertySetHandle host;
    // The first argument is the host member above, handed back by the plug-in. A null result means
    // that the suite or that version of it is not offered, which is how a host can withhold one.
    const void* (*fetchSuite)(OfxPropertySetHandle host, const char* suiteName, int suiteVersion);
};

using OfxPluginEntryPoint = OfxStatus(const char* action, const void* handle, OfxPropertySetHandle inArgs,
                                      OfxPropertySetHandle outArgs);

// This struct lives in the loaded binary, so a pointer to it, and the strings it points at, are
// valid only until the library is closed.
struct OfxPlugin {
    const char* pluginApi;
    int apiVersion;
    const char* pluginIdentifier;
    unsigned int pluginVersionMajor;
    unsigned int pluginVersionMinor;
    // Must be called before the first action goes to mainEntry, since the plug-in has no other way
    // to reach the suites.
    void (*setHost)(OfxHost* host);
    // One entry point for every action. The action name decides what the untyped handle is:
    // nothing for load and unload, an effect's descriptor or instance for the others named below.
    OfxPluginEntryPoint* mainEntry;
};

using OfxGetNumberOfPluginsFunction = int (*)();
using OfxGetPluginFunction = OfxPlugin* (*)(int nth);

// In the single-value members the int is the index of the value within the property; in the N
// members it is the number of values, starting from index 0.
struct OfxPropertySuiteV1 {
    OfxStatus (*propSetPointer)(OfxPropertySetHandle, const char*, int, void*);
    OfxStatus (*propSetString)(OfxPropertySetHandle, const char*, int, const char*);
    OfxStatus (*propSetDouble)(OfxPropertySetHandle, const char*, int, double);
    OfxStatus (*propSetInt)(OfxPropertySetHandle, const char*, int, int);
    OfxStatus (*propSetPointerN)(OfxPropertySetHandle, const char*, int, void* const*);
    OfxStatus (*propSetStringN)(OfxPropertySetHandle, const char*, int, const char* const*);
    OfxStatus (*propSetDoubleN)(OfxPropertySetHandle, const char*, int, const double*);
    OfxStatus (*propSetIntN)(OfxPropertySetHandle, const char*, int, const int*);
    OfxStatus (*propGetPointer)(OfxPropertySetHandle, const char*, int, void**);
    // Hands out a pointer to characters that the host keeps, so the plug-in must not free them,
    // and the host must not move or change them while the plug-in may still be reading.
    OfxStatus (*propGetString)(OfxPropertySetHandle, const char*, int, char**);
    OfxStatus (*propGetDouble)(OfxPropertySetHandle, const char*, int, double*);
    OfxStatus (*propGetInt)(OfxPropertySetHandle, const char*, int, int*);
    OfxStatus (*propGetPointerN)(OfxPropertySetHandle, const char*, int, void**);
    OfxStatus (*propGetStringN)(OfxPropertySetHandle, const char*, int, char**);
    OfxStatus (*propGetDoubleN)(OfxPropertySetHandle, const char*, int, double*);
    OfxStatus (*propGetIntN)(OfxPropertySetHandle, const char*, int, int*);
    OfxStatus (*propReset)(OfxPropertySetHandle, const char*);
    // Gives the number of values a property holds now, which a plug-in needs before it can size
    // the array for an N getter.
    OfxStatus (*propGetDimension)(OfxPropertySetHandle, const char*, int*);
};

// A clip is defined on a descriptor while the effect is being described; its handle and images are
// then fetched from an instance.
struct OfxImageEffectSuiteV1 {
    OfxStatus (*getPropertySet)(OfxImageEffectHandle, OfxPropertySetHandle*);
    OfxStatus (*getParamSet)(OfxImageEffectHandle, OfxParamSetHandle*);
    OfxStatus (*clipDefine)(OfxImageEffectHandle, const char* name, OfxPropertySetHandle*);
    OfxStatus (*clipGetHandle)(OfxImageEffectHandle, const char* name, OfxImageClipHandle*,
                               OfxPropertySetHandle*);
    OfxStatus (*clipGetPropertySet)(OfxImageClipHandle, OfxPropertySetHandle*);
    // The image comes back as a property set, which carries the pixel pointer, bounds and row
    // stride. Each successful fetch must be paired with one clipReleaseImage, and the pixels may
    // not be touched after that; Host::LiveImages() counts what is still out.
    OfxStatus (*clipGetImage)(OfxImageClipHandle, OfxTime, const OfxRectD* region, OfxPropertySetHandle*);
    OfxStatus (*clipReleaseImage)(OfxPropertySetHandle);
    OfxStatus (*clipGetRegionOfDefinition)(OfxImageClipHandle, OfxTime, OfxRectD*);
    // Returns a plain int and not a status: 1 asks the render to stop, 0 lets it go on. Reading it
    // as an OfxStatus would take 0 for an OK of another kind.
    int (*abort)(OfxImageEffectHandle);
    OfxStatus (*imageMemoryAlloc)(OfxImageEffectHandle, size_t, OfxImageMemoryHandle*);
    OfxStatus (*imageMemoryFree)(OfxImageMemoryHandle);
    // Allocation gives only a handle; the address comes from locking it and holds until the
    // matching unlock.
    OfxStatus (*imageMemoryLock)(OfxImageMemoryHandle, void**);
    OfxStatus (*imageMemoryUnlock)(OfxImageMemoryHandle);
};

// Parameters are defined on a descriptor's set and looked up by the same name on an instance's
// set.
struct OfxParameterSuiteV1 {
    OfxStatus (*paramDefine)(OfxParamSetHandle, const char* type, const char* name, OfxPropertySetHandle*);
    OfxStatus (*paramGetHandle)(OfxParamSetHandle, const char* name, OfxParamHandle*, OfxPropertySetHandle*);
    OfxStatus (*paramSetGetPropertySet)(OfxParamSetHandle, OfxPropertySetHandle*);
    OfxStatus (*paramGetPropertySet)(OfxParamHandle, OfxPropertySetHandle*);
    // The variable arguments are pointers to write through, and their number and type follow from
    // the parameter's type: one double* for a double, three for RGB, one int* for a choice or
    // boolean. Nothing checks this, so a mismatch corrupts the caller's memory.
    OfxStatus (*paramGetValue)(OfxParamHandle, ...);
    OfxStatus (*paramGetValueAtTime)(OfxParamHandle, OfxTime, ...);
    OfxStatus (*paramGetDerivative)(OfxParamHandle, OfxTime, ...);
    OfxStatus (*paramGetIntegral)(OfxParamHandle, OfxTime, OfxTime, ...);
    // Here the variable arguments are the values themselves, not pointers, with the same number
    // and types as for paramGetValue.
    OfxStatus (*paramSetValue)(OfxParamHandle, ...);
    OfxStatus (*paramSetValueAtTime)(OfxParamHandle, OfxTime, ...);
    OfxStatus (*paramGetNumKeys)(OfxParamHandle, unsigned int*);
    OfxStatus (*paramGetKeyTime)(OfxParamHandle, unsigned int, OfxTime*);
    OfxStatus (*paramGetKeyIndex)(OfxParamHandle, OfxTime, int direction, int*);
    OfxStatus (*paramDeleteKey)(OfxParamHandle, OfxTime);
    OfxStatus (*paramDeleteAllKeys)(OfxParamHandle);
    // The destination comes first. A null range copies all keys, and offset shifts them in time.
    OfxStatus (*paramCopy)(OfxParamHandle to, OfxParamHandle from, OfxTime offset, const OfxRangeD* range);
    OfxStatus (*paramEditBegin)(OfxParamSetHandle, const char* name);
    OfxStatus (*paramEditEnd)(OfxParamSetHandle);
};

struct OfxMessageSuiteV1 {
    // The format is printf style, so the host has to expand the variable arguments before the call
    // returns.
    OfxStatus (*message)(void* handle, const char* type, const char* id, const char* format, ...);
};

struct OfxProgressSuiteV1 {
    OfxStatus (*progressStart)(void* instance, const char* label);
    // Progress runs from 0 to 1, and the reply matters: kOfxStatReplyNo asks the plug-in to
    // cancel, which Host::Options::cancelProgressAt uses past half way.
    OfxStatus (*progressUpdate)(void* instance, double progress);
    OfxStatus (*progressEnd)(void* instance);
};

// Threads: multiThread runs func(threadIndex, threadMax, customArg) on nThreads threads and
// returns when all have returned; the mutex members follow.
struct OfxMutex;
using OfxMutexHandle = OfxMutex*;
using OfxThreadFunctionV1 = void(unsigned int threadIndex, unsigned int threadMax, void* customArg);
struct OfxMultiThreadSuiteV1 {
    // customArg is shared by all the threads, so func has to split the work by threadIndex, which
    // runs from 0 to threadMax - 1.
    OfxStatus (*multiThread)(OfxThreadFunctionV1* func, unsigned int nThreads, void* customArg);
    OfxStatus (*multiThreadNumCPUs)(unsigned int* nCPUs);
    OfxStatus (*multiThreadIndex)(unsigned int* threadIndex);
    int (*multiThreadIsSpawnedThread)();
    OfxStatus (*mutexCreate)(OfxMutexHandle* mutex, int lockCount);
    OfxStatus (*mutexDestroy)(OfxMutexHandle mutex);
    OfxStatus (*mutexLock)(OfxMutexHandle mutex);
    OfxStatus (*mutexUnLock)(OfxMutexHandle mutex);
    OfxStatus (*mutexTryLock)(OfxMutexHandle mutex);
};

// Names cross the binary boundary as text. The plug-in has its own copies of these strings, so
// they must be compared by content; comparing addresses would never match.
inline constexpr char kOfxPropertySuite[] = "OfxPropertySuite";
inline constexpr char kOfxImageEffectSuite[] = "OfxImageEffectSuite";
inline constexpr char kOfxParameterSuite[] = "OfxParameterSuite";
inline constexpr char kOfxMessageSuite[] = "OfxMessageSuite";
inline constexpr char kOfxProgressSuite[] = "OfxProgressSuite";
inline constexpr char kOfxMultiThreadSuite[] = "OfxMultiThreadSuite";
inline constexpr char kOfxMessageError[] = "OfxMessageError";

// A binary sees these in a fixed order: load, describe, describe in a context, then create
// instance, with each instance destroyed before unload.
inline constexpr char kOfxActionLoad[] = "OfxActionLoad";
inline constexpr char kOfxActionDescribe[] = "OfxActionDescribe";
inline constexpr char kOfxActionUnload[] = "OfxActionUnload";
inline constexpr char kOfxActionCreateInstance[] = "OfxActionCreateInstance";
inline constexpr char kOfxActionDestroyInstance[] = "OfxActionDestroyInstance";
inline constexpr char kOfxImageEffectActionDescribeInContext[] = "OfxImageEffectActionDescribeInContext";
inline constexpr char kOfxImageEffectActionGetRegionOfDefinition[] =
    "OfxImageEffectActionGetRegionOfDefinition";
// Sent before a render, so that the host knows how much of each input to have ready for the
// window.
inline constexpr char kOfxImageEffectActionGetRegionsOfInterest[] =
    "OfxImageEffectActionGetRegionsOfInterest";
inline constexpr char kOfxImageEffectActionGetClipPreferences[] = "OfxImageEffectActionGetClipPreferences";
inline constexpr char kOfxImageEffectActionIsIdentity[] = "OfxImageEffectActionIsIdentity";
inline constexpr char kOfxImageEffectActionRender[] = "OfxImageEffectActionRender";

inline constexpr char kOfxPropName[] = "OfxPropName";
inline constexpr char kOfxPropLabel[] = "OfxPropLabel";
inline constexpr char kOfxPropTime[] = "OfxPropTime";

inline constexpr char kOfxImageEffectPluginPropGrouping[] = "OfxImageEffectPluginPropGrouping";
inline constexpr char kOfxImageEffectPropSupportedContexts[] = "OfxImageEffectPropSupportedContexts";
inline constexpr char kOfxImageEffectPropSupportedPixelDepths[] = "OfxImageEffectPropSupportedPixelDepths";
inline constexpr char kOfxImageEffectPropSupportsTiles[] = "OfxImageEffectPropSupportsTiles";
inline constexpr char kOfxImageEffectPropSupportsMultiResolution[] =
    "OfxImageEffectPropSupportsMultiResolution";
inline constexpr char kOfxImageEffectPluginRenderThreadSafety[] = "OfxImageEffectPluginRenderThreadSafety";
inline constexpr char kOfxImageEffectRenderFullySafe[] = "OfxImageEffectRenderFullySafe";
inline constexpr char kOfxImageEffectPropContext[] = "OfxImageEffectPropContext";
inline constexpr char kOfxImageEffectContextFilter[] = "OfxImageEffectContextFilter";
inline constexpr char kOfxImageEffectContextGeneral[] = "OfxImageEffectContextGeneral";

inline constexpr char kOfxImageEffectSimpleSourceClipName[] = "Source";
inline constexpr char kOfxImageEffectOutputClipName[] = "Output";
inline constexpr char kOfxImageEffectPropSupportedComponents[] = "OfxImageEffectPropSupportedComponents";
inline constexpr char kOfxImageEffectPropComponents[] = "OfxImageEffectPropComponents";
inline constexpr char kOfxImageComponentRGBA[] = "OfxImageComponentRGBA";
inline constexpr char kOfxImageEffectPropPixelDepth[] = "OfxImageEffectPropPixelDepth";
// Four channels per pixel make 4 bytes here, 8 for shorts and 16 for floats. Full scale is 255,
// 65535 and 1.0.
inline constexpr char kOfxBitDepthByte[] = "OfxBitDepthByte";
inline constexpr char kOfxBitDepthShort[] = "OfxBitDepthShort";
inline constexpr char kOfxBitDepthFloat[] = "OfxBitDepthFloat";
inline constexpr char kOfxImageEffectPropPreMultiplication[] = "OfxImageEffectPropPreMultiplication";
// The reference's values for these two are irregular, and it warns about it.
inline constexpr char kOfxImageOpaque[] = "OfxImageOpaque";
// The text is not the same as the constant's name, for this one and the next, so never build the
// value from the name.
inline constexpr char kOfxImagePreMultiplied[] = "OfxImageAlphaPremultiplied";
inline constexpr char kOfxImageUnPreMultiplied[] = "OfxImageAlphaUnPremultiplied";
inline constexpr char kOfxImagePropPixelAspectRatio[] = "OfxImagePropPixelAspectRatio";
// Points at pixel (x1, y1) of the bounds, the bottom left one, and not necessarily at the lowest
// address of the buffer.
inline constexpr char kOfxImagePropData[] = "OfxImagePropData";
inline constexpr char kOfxImagePropBounds[] = "OfxImagePropBounds";
// Bytes from one row to the row above it. It can exceed width times pixel size when rows are
// padded, and it is negative when the top row comes first in memory.
inline constexpr char kOfxImagePropRowBytes[] = "OfxImagePropRowBytes";
inline constexpr char kOfxImageClipPropConnected[] = "OfxImageClipPropConnected";

inline constexpr char kOfxImageEffectPropRenderWindow[] = "OfxImageEffectPropRenderWindow";
inline constexpr char kOfxImageEffectPropRenderScale[] = "OfxImageEffectPropRenderScale";
// RenderRequest::draft leaves this property out at -1, so a plug-in has to cope with its absence.
inline constexpr char kOfxImageEffectPropRenderQualityDraft[] = "OfxImageEffectPropRenderQualityDraft";
inline constexpr char kOfxImageEffectPropRegionOfDefinition[] = "OfxImageEffectPropRegionOfDefinition";
inline constexpr char kOfxImageEffectPropRegionOfInterest[] = "OfxImageEffectPropRegionOfInterest";
// The regions of interest come back as one property per input clip: this, then the clip's name.
inline constexpr char kOfxImageClipPropRoIPrefix[] = "OfxImageClipPropRoI_";

inline constexpr char kOfxParamTypeDouble[] = "OfxParamTypeDouble";
inline constexpr char kOfxParamTypeRGB[] = "OfxParamTypeRGB";
// The value is the index of an option, counted from 0, in the order of kOfxParamPropChoiceOption.
inline constexpr char kOfxParamTypeChoice[] = "OfxParamTypeChoice";
inline constexpr char kOfxParamTypeBoolean[] = "OfxParamTypeBoolean";
inline constexpr char kOfxParamPropHint[] = "OfxParamPropHint";
inline constexpr char kOfxParamPropDefault[] = "OfxParamPropDefault";
inline constexpr char kOfxParamPropMin[] = "OfxParamPropMin";
inline constexpr char kOfxParamPropMax[] = "OfxParamPropMax";
inline constexpr char kOfxParamPropDisplayMax[] = "OfxParamPropDisplayMax";
inline constexpr char kOfxParamPropAnimates[] = "OfxParamPropAnimates";
inline constexpr char kOfxParamPropDoubleType[] = "OfxParamPropDoubleType";
inline constexpr char kOfxParamDoubleTypeAngle[] = "OfxParamDoubleTypeAngle";
inline constexpr char kOfxParamPropChoiceOption[] = "OfxParamPropChoiceOption";

}  // namespace vmx::ofx_test
