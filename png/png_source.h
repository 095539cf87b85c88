// What the PNG decoder's two paths share: the source the bytes come from (memory or a
// descriptor, read a chunk at a time), the chunk heads and their CRC as libpng checks them,
// and the few limits they both hold to. Internal to png/.
#pragma once

#include <isa-l/crc.h>
#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "platform/files.h"
#include "png/png_io.h"

namespace vmx::png {

// libpng reports errors through this and never returns to its caller: the message is kept
// and control goes back to the setjmp of the call that is running.
struct ErrorSink {
    char message[256] = {};
    char warning[256] = {};  // the last one: libpng often says what is wrong there, then gives up
};

inline uint32_t BigEndian32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline constexpr size_t kReadChunk = size_t{1} << 16;
inline constexpr size_t kMaxChunkBytes = size_t{8} << 20;
// Every byte handed out has at least this many readable bytes after it, so that an inflater
// that loads 8 bytes at a time near the end of its input stays inside memory that is ours.
inline constexpr size_t kInputSlack = 16;

inline std::string ReadErrorText(int error) {
    return std::string("cannot read: ") + std::strerror(error);
}

// Reads until count bytes or the end; what was read, or -1 with errno set.
inline ptrdiff_t ReadFully(int descriptor, uint8_t* out, size_t count) {
    size_t got = 0;
    while (got < count) {
        const ptrdiff_t n = platform::Read(descriptor, out + got, count - got);
        if (n == 0) break;
        if (n < 0) return -1;
        got += static_cast<size_t>(n);
    }
    return static_cast<ptrdiff_t>(got);
}

// Where libpng's bytes come from: a block of memory, or a descriptor read a chunk at a time
// as libpng asks, so that only the chunk in hand is held and reading stops at IEND.
struct PngDecoder::Io {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ErrorSink sink;
    const uint8_t* data = nullptr;  // memory, or the chunk buffer's start
    size_t size = 0, position = 0;
    int descriptor = -1;
    bool ownsDescriptor = false;
    std::vector<uint8_t> buffer;
    bool ended = false;  // the descriptor has no more bytes
    int readError = 0;
    bool truncated = false;
    // The last 8 bytes libpng asked for at once: after png_read_info, the first IDAT's header.
    uint8_t chunkHeader[8] = {};
    // Memory's last bytes, copied where the slack after them is readable.
    uint8_t tail[2 * kInputSlack] = {};

    ~Io() {
        if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
        if (ownsDescriptor) platform::Close(descriptor);
    }

    // Makes at least count unread bytes available if the source has them; how many there are.
    size_t Fill(size_t count) {
        if (descriptor < 0 || size - position >= count || ended || readError != 0) return size - position;
        const size_t kept = size - position;
        if (kept != 0) std::memmove(buffer.data(), buffer.data() + position, kept);
        size = kept;
        position = 0;
        const size_t room = std::max(count, kReadChunk);
        if (buffer.size() < room + kInputSlack) buffer.resize(room + kInputSlack);
        data = buffer.data();
        while (size < count && !ended) {
            const ptrdiff_t got =
                ReadFully(descriptor, buffer.data() + size, buffer.size() - kInputSlack - size);
            if (got < 0) {
                readError = errno;
                break;
            }
            if (got == 0) ended = true;
            size += static_cast<size_t>(got);
        }
        return size - position;
    }

    static void Read(png_structp png, png_bytep out, size_t count) {
        auto* io = static_cast<Io*>(png_get_io_ptr(png));
        io->Exact(out, count, png);
        if (count == sizeof io->chunkHeader) {
            std::memcpy(io->chunkHeader, out, count);
            IgnoreIfHuge(png, out);
        }
    }

    // libpng reads text and other ancillary chunks whole into memory it clears first, however
    // long they say they are (a 100-byte file can claim 2 GiB); one beyond kMaxChunkBytes is
    // read through instead, as a chunk libpng does not know. None of them holds pixels.
    static void IgnoreIfHuge(png_structp png, const uint8_t* header) {
        const bool ancillary = (header[4] & 0x20) != 0;
        if (BigEndian32(header) <= kMaxChunkBytes || !ancillary || std::memcmp(header + 4, "tRNS", 4) == 0)
            return;
        const png_byte name[5] = {header[4], header[5], header[6], header[7], 0};
        png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, name, 1);
    }

    // The fast path reads through the same buffer; the bytes handed out stay where they are
    // until the next call. A source that ends throws (or, under libpng, raises its error).
    std::pair<const uint8_t*, size_t> Next(size_t count, png_structp png = nullptr) {
        const size_t available = Fill(std::min(count, kReadChunk));
        if (available == 0) {
            if (png != nullptr) {
                if (readError == 0) truncated = true;
                png_error(png, readError != 0 ? "read error" : "the file ends early");
            }
            if (readError != 0) throw ImageError(ReadErrorText(readError));
            throw ImageError("truncated PNG: the file ends before the image does");
        }
        size_t step = std::min(available, count);
        const uint8_t* at = data + position;
        if (descriptor < 0 && available - step < kInputSlack) {
            if (available > kInputSlack) {
                step = available - kInputSlack;
            } else {
                std::memcpy(tail, at, available);
                at = tail;
            }
        }
        position += step;
        return {at, step};
    }

    void Exact(uint8_t* out, size_t count, png_structp png = nullptr) {
        while (count > 0) {
            const auto [at, step] = Next(count, png);
            std::memcpy(out, at, step);
            out += step;
            count -= step;
        }
    }

    [[noreturn]] void Fail() const {
        if (readError != 0) throw ImageError(ReadErrorText(readError));
        if (truncated) throw ImageError("truncated PNG: the file ends before the image does");
        std::string text = std::string("corrupt PNG: ") + sink.message;
        if (sink.warning[0] != '\0') text += std::string(" (") + sink.warning + ")";
        throw ImageError(text);
    }
};

// A chunk's type as libpng names it in its messages: letters as they are, any other byte in
// brackets.
inline std::string ChunkName(const uint8_t* type) {
    std::string name;
    for (int i = 0; i < 4; ++i) {
        const uint8_t c = type[i];
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
            name += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "[%02X]", c);
            name += hex;
        }
    }
    return name;
}

[[noreturn]] inline void Corrupt(const std::string& why) {
    throw ImageError("corrupt PNG: " + why);
}

struct ChunkHead {
    uint32_t length = 0;
    uint8_t type[4] = {};
    bool Is(const char* name) const { return std::memcmp(type, name, 4) == 0; }
    bool Critical() const { return (type[0] & 0x20) == 0; }
};

// The checks libpng makes on every chunk header: a 31-bit length and a type of four letters.
// Lengths are never allocated: the data is read through.
inline ChunkHead CheckedChunkHead(const uint8_t* bytes) {
    ChunkHead head;
    head.length = BigEndian32(bytes);
    std::memcpy(head.type, bytes + 4, 4);
    if (head.length > 0x7FFFFFFFu) Corrupt("PNG unsigned integer out of range");
    for (const uint8_t c : head.type)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
            Corrupt(ChunkName(head.type) + ": invalid chunk type");
    return head;
}

inline uint32_t Crc(uint32_t crc, const uint8_t* bytes, size_t count) {
    return crc32_gzip_refl(crc, bytes, count);
}

// The fast decoder's (png_read_fast.cpp), asked while the header is read.
int PeekWindowBits(PngDecoder::Io& io);
uint64_t FastPathBytes(uint32_t width, int bytesPerPixel);

}  // namespace vmx::png
