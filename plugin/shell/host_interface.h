/*
 * The effect boundary between the compositing host and this plug-in.
 *
 * Everything that crosses the boundary is declared here and nowhere else: the
 * records the host passes with every command, the two callback tables, the
 * command numbers, error codes and flag values, the string-table layout the
 * host reads in place, and the two exported entry points. The header is plain
 * C so that either side can be written in any language with a C ABI; the
 * plug-in and our own host (host/) both compile against it.
 *
 * Conventions
 *  - Integers are 32-bit unless a field says otherwise; values are Fixed16.
 *  - Rectangles are (left, top, right, bottom); right and bottom are exclusive.
 *  - A handle is the address of a pointer to the handle's memory block.
 *  - Every operation that can fail returns an ErrorCode, 0 for success. The
 *    plug-in ends a command at the first non-zero code it receives and returns
 *    it unchanged.
 *  - Callbacks are called synchronously on the thread of the command that the
 *    host is running. Operations that receive no EffectRef (the handle and text
 *    operations) belong to the command running on the calling thread.
 *
 * Ownership
 *  - The host owns every record, table and world it passes; they are valid for
 *    the duration of the command only, except the global data handle, which
 *    the plug-in creates at CmdGlobalSetup, the host hands back with every
 *    later command, and the plug-in frees at CmdGlobalSetdown.
 *  - Handles from NewHandle and worlds from NewWorld belong to the plug-in
 *    until it returns them with DisposeHandle or DisposeWorld; no such buffer
 *    outlives the command that made it, except the global data handle.
 *  - Texts passed to the registration callback are valid only during the
 *    call of PluginDataEntryFunction; a host that keeps them copies them.
 */
#ifndef VMX_SHELL_HOST_INTERFACE_H
#define VMX_SHELL_HOST_INTERFACE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 16.16 signed fixed point: 65536 is 1.0. */
typedef int32_t Fixed16;
enum { Fixed16One = 65536 };

typedef int32_t ErrorCode;
enum {
    ErrNone = 0,
    ErrGeneric = 1,        /* an operation failed for a reason it does not name */
    ErrBadArgument = 2,    /* a record, world or value the receiver cannot work with */
    ErrInterrupted = 3,    /* the user asked to stop (our host's Progress answer) */
    ErrOutOfMemory = 4
};

/* Command numbers of FilterMain. Numbers not listed here are answered with 0. */
enum {
    CmdAbout = 0,
    CmdGlobalSetup = 1,
    CmdGlobalSetdown = 3,
    CmdParamsSetup = 4,
    CmdFrameSetup = 10,
    CmdRender = 11
};

/* HostOutput.outFlags bits. */
enum {
    OutFlagShowMessage = 0x100,            /* the message field holds an error for the user */
    OutFlagsEffectCapabilities = 0x200200  /* what this effect can do; OR-ed in at global set-up */
};

/* HostOutput.version at global set-up: version 1.2, stage 3, build 1, packed. */
enum { EffectVersionWord = 591361 };

/* Second argument of AcquireStringTable: the table format this plug-in hands over. */
enum { StringTableFormatTag = 4129 };

enum { HostMessageSize = 256, ParamNameSize = 32, ParamTextSize = 32 };

/* Bytes in memory order: alpha, red, green, blue. */
typedef struct Pixel8 {
    uint8_t alpha, red, green, blue;
} Pixel8;

typedef struct Pixel16 {
    uint16_t alpha, red, green, blue;
} Pixel16;

typedef struct HostRect {
    int32_t left, top, right, bottom;
} HostRect;

/* PixelWorld.flags bits. */
enum { WorldFlagDeep = 1 }; /* Pixel16 pixels instead of Pixel8 */

/*
 * An image owned by the host. Row y starts y * rowBytes bytes after pixels;
 * rowBytes is at least width times the pixel size and may be larger. extent
 * is the part of the world that holds the layer, normally (0, 0, width, height).
 */
typedef struct PixelWorld {
    int32_t flags;
    uint8_t* pixels;
    int32_t rowBytes;
    int32_t width;
    int32_t height;
    HostRect extent;
} PixelWorld;

/* A downsample factor: numerator over denominator, 1/2 for half resolution. */
typedef struct Ratio {
    int32_t num;
    uint32_t den;
} Ratio;

typedef void** HostHandle;

/* The host's identity of one effect instance; opaque to the plug-in. */
typedef struct EffectInstance* EffectRef;

/* Parameter type codes. The input layer (index 0) is supplied by the host. */
enum {
    ParamTypeLayer = 0,
    ParamTypeSlider = 2,
    ParamTypeAngle = 3,
    ParamTypeColor = 5
};

typedef struct ColorParam {
    Pixel8 value;
    Pixel8 defaultValue;
} ColorParam;

typedef struct AngleParam {
    Fixed16 value;        /* degrees */
    Fixed16 defaultValue;
} AngleParam;

typedef struct SliderParam {
    Fixed16 value;
    char valueText[ParamTextSize];
    char description[ParamTextSize];
    Fixed16 validMin, validMax;    /* the host keeps the value within these */
    Fixed16 sliderMin, sliderMax;  /* what the control shows */
    Fixed16 defaultValue;
    int16_t precision;             /* decimal places shown */
    int16_t displayFlags;
} SliderParam;

typedef struct ParamRecord {
    int32_t type;
    char name[ParamNameSize];      /* NUL-terminated, at most 31 bytes */
    int32_t flags;
    union {
        PixelWorld layer;
        ColorParam color;
        AngleParam angle;
        SliderParam slider;
    } u;
} ParamRecord;

typedef struct HostInteract HostInteract;
typedef struct HostUtilities HostUtilities;

/* What the host passes with every command; the plug-in only reads it, except globalData. */
typedef struct HostInput {
    const HostInteract* interact;
    const HostUtilities* utils;
    EffectRef effectRef;
    int32_t quality;              /* 1: high quality; anything else: draft */
    int32_t originX, originY;     /* at CmdRender: the origin that CmdFrameSetup asked for */
    Ratio downsampleX, downsampleY;
    HostHandle globalData;        /* the plug-in's GlobalState, or NULL before global set-up */
} HostInput;

/* What the plug-in reports back; the host clears it before each command. */
typedef struct HostOutput {
    int32_t version;
    HostHandle globalData;
    int32_t paramCount;
    int32_t width, height;        /* CmdFrameSetup: the output world the render needs */
    int32_t originX, originY;     /* CmdFrameSetup: where input pixel (0, 0) lies in it */
    uint32_t outFlags;            /* OR-ed by the plug-in; see OutFlag* */
    char message[HostMessageSize];
} HostOutput;

/*
 * Called by Iterate8 once per pixel. in is the source world's pixel at (x, y),
 * or NULL without a source world; out holds the destination pixel's current
 * value and receives the new one. A non-zero result stops the iteration and
 * becomes Iterate8's result.
 */
typedef ErrorCode (*PixelFunction8)(void* user, int32_t x, int32_t y, const Pixel8* in, Pixel8* out);

struct HostInteract {
    /*
     * Declares the next parameter. index must be -1 (append); any other index is
     * refused with ErrBadArgument and declares nothing. The host copies the record.
     */
    ErrorCode (*AddParam)(EffectRef effect, int32_t index, const ParamRecord* param);

    /* Reports count of total steps done. Non-zero: stop the work and return the code. */
    ErrorCode (*Progress)(EffectRef effect, int32_t count, int32_t total);

    /*
     * On entry *table holds the address of the plug-in's StringTableDescriptor,
     * which the host reads in place and which must outlive the table handle.
     * On success *table holds the table handle. On failure *table is left as it
     * was or cleared; ReleaseStringTable accepts either.
     */
    ErrorCode (*AcquireStringTable)(void** table, int32_t formatTag, HostOutput* out, ParamRecord* const* params);

    /*
     * The display text of entry index: its translation, else the default text
     * after "=", never the key. Valid until ReleaseStringTable; never NULL (an
     * unknown index gives the empty text).
     */
    const char* (*LookupString)(void* table, int32_t index, int32_t reserved1, int32_t reserved2);

    /* *table holds a table handle, or what a failed acquisition left there. */
    void (*ReleaseStringTable)(void** table);
};

struct HostUtilities {
    /* Fills rect (NULL: the whole world) with colour (NULL: the zero pixel). */
    ErrorCode (*FillWorld)(EffectRef effect, const Pixel8* colour, const HostRect* rect, PixelWorld* world);

    /*
     * Copies srcRect of source to dstRect of destination (same size). Only the
     * part that lies inside both rectangles' worlds is copied; an empty or
     * inverted rectangle copies nothing and is not an error.
     */
    ErrorCode (*CopyWorld)(EffectRef effect, const PixelWorld* source, PixelWorld* destination,
                           const HostRect* srcRect, const HostRect* dstRect);

    /*
     * Calls fn once for every pixel of area (NULL: the whole destination).
     * Reports progress from progressBase towards total as rows are done. The
     * host may run fn on several threads at once; fn must only touch its pixel.
     */
    ErrorCode (*Iterate8)(HostInput* in, int32_t progressBase, int32_t total, const PixelWorld* source,
                          const HostRect* area, void* user, PixelFunction8 fn, PixelWorld* destination);

    /* Makes a zero-filled width x height world (flags: WorldFlagDeep for Pixel16). */
    ErrorCode (*NewWorld)(EffectRef effect, int32_t width, int32_t height, int32_t flags, PixelWorld* world);

    /* Returns a world made by NewWorld and clears the record. */
    ErrorCode (*DisposeWorld)(EffectRef effect, PixelWorld* world);

    /* A block of size bytes; NULL when out of memory. */
    HostHandle (*NewHandle)(uint64_t size);

    /* The block's address; stays valid until DisposeHandle. */
    void* (*LockHandle)(HostHandle handle);

    /* Frees the block; NULL is ignored. */
    void (*DisposeHandle)(HostHandle handle);

    double (*Cos)(double radians);
    double (*Sin)(double radians);

    /*
     * Formats into destination, which holds HostMessageSize bytes; never writes
     * more, NUL included. Takes int32_t arguments only: the conversions %d,
     * %ld, %i, %u, %x and %% are understood; %n writes nothing, neither to
     * memory nor to the text; any other conversion (%s among them) is printed
     * as it stands. Neither takes an argument. A callee cannot count the
     * arguments passed, so the caller passes only formats whose conversions
     * match its arguments.
     */
    void (*Sprintf)(char* destination, const char* format, ...);

    /* Copies source, NUL included, into destination, which the caller sized. */
    void (*Strcpy)(char* destination, const char* source);
};

/*
 * The localized string table, read in place by the host. Addresses and the
 * count are 8 bytes each (this boundary is 64-bit only).
 */
typedef struct StringTableEntry {
    const char* text;      /* "key=default text"; NULL in the closing entry */
    uint8_t reserved[24];  /* zero; the closing entry has 16 bytes of 0xFF then 8 of 0 */
} StringTableEntry;

typedef struct StringTableDescriptor {
    const char* name;                /* "FX" */
    uint64_t count;                  /* entries, the closing one included */
    const StringTableEntry* entries;
    uint64_t follows;                /* zero */
} StringTableDescriptor;

/*
 * The host's registration callback: one call per effect in the library.
 * kind is the effect kind code; a13 and b21 are fixed numbers of the format.
 * A non-zero result ends the registration.
 */
typedef int32_t (*RegistrationCallback)(void* hostContext, const char* name, const char* matchName,
                                        const char* category, const char* entryPoint, int32_t kind,
                                        int32_t a13, int32_t b21, int32_t registrationInfo);

enum { EffectKindCode = 0x65464B54 };

typedef ErrorCode (*FilterMainFunction)(int32_t command, HostInput* in, HostOutput* out,
                                        ParamRecord* params[], PixelWorld* output);
typedef int32_t (*PluginDataEntryFunctionType)(void* hostContext, RegistrationCallback callback);

#if defined(_WIN32)
#define VMX_EXPORT __declspec(dllexport)
#else
#define VMX_EXPORT __attribute__((visibility("default")))
#endif

/* The library's two exports. */
VMX_EXPORT ErrorCode FilterMain(int32_t command, HostInput* in, HostOutput* out, ParamRecord* params[],
                                PixelWorld* output);
VMX_EXPORT int32_t PluginDataEntryFunction(void* hostContext, RegistrationCallback callback);

#ifdef __cplusplus
}
#endif

#endif
