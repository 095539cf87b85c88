#include "png/png_io.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "png/png_rows.h"
#include "platform/files.h"

namespace vmx::png {
namespace {

std::string SizeText(uint64_t width, uint64_t height) {
    return std::to_string(width) + " x " + std::to_string(height);
}

// libpng reports errors through this and never returns to its caller: the message is kept
// and control goes back to the setjmp of the call that is running.
struct ErrorSink {
    char message[256] = {};
    char warning[256] = {};  // the last one: libpng often says what is wrong there, then gives up
};

[[noreturn]] void OnPngError(png_structp png, png_const_charp message) {
    auto* sink = static_cast<ErrorSink*>(png_get_error_ptr(png));
    std::snprintf(sink->message, sizeof sink->message, "%s", message != nullptr ? message : "unknown error");
    png_longjmp(png, 1);
}

// Ancillary-chunk complaints (a bad CRC in a text chunk, an odd colour profile) do not stop
// a picture from being read; the pixels are what counts here. The last one is kept to explain
// an error that follows it.
void OnPngWarning(png_structp png, png_const_charp message) {
    auto* sink = static_cast<ErrorSink*>(png_get_error_ptr(png));
    std::snprintf(sink->warning, sizeof sink->warning, "%s", message != nullptr ? message : "");
}

uint32_t BigEndian32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

namespace {

constexpr size_t kReadChunk = size_t{1} << 16;
constexpr size_t kMaxChunkBytes = size_t{8} << 20;
// Every byte handed out has at least this many readable bytes after it, so that an inflater
// that loads 8 bytes at a time near the end of its input stays inside memory that is ours.
constexpr size_t kInputSlack = 16;

std::string ReadErrorText(int error) {
    return std::string("cannot read: ") + std::strerror(error);
}

// Reads until count bytes or the end; what was read, or -1 with errno set.
ptrdiff_t ReadFully(int descriptor, uint8_t* out, size_t count) {
    size_t got = 0;
    while (got < count) {
        const ptrdiff_t n = platform::Read(descriptor, out + got, count - got);
        if (n == 0) break;
        if (n < 0) return -1;
        got += static_cast<size_t>(n);
    }
    return static_cast<ptrdiff_t>(got);
}

int OpenForReading(const std::filesystem::path& file) {
    std::error_code error;
    if (std::filesystem::is_directory(file, error)) throw ImageError("is a folder, not a PNG file");
    if (platform::NamesDeviceOrPipe(file)) throw ImageError("names a Windows device or pipe, not a PNG file");
    const int descriptor = platform::Open(file, platform::kOpenRead);
    if (descriptor < 0) throw ImageError(std::string("cannot open: ") + std::strerror(errno));
    return descriptor;
}

}  // namespace

std::vector<uint8_t> ReadWholeFile(const std::filesystem::path& file, size_t limit,
                                   const std::function<void(const std::vector<uint8_t>&)>& checkStart) {
    const int descriptor = OpenForReading(file);
    // The size is never asked for: pipes, FIFOs and devices have none, and a file's may lie.
    std::vector<uint8_t> bytes;
    int readError = 0;
    while (true) {
        const size_t at = bytes.size();
        if (at > limit) break;
        bytes.resize(at + kReadChunk);
        const ptrdiff_t got = ReadFully(descriptor, bytes.data() + at, kReadChunk);
        if (got < 0) readError = errno;
        bytes.resize(at + static_cast<size_t>(std::max<ptrdiff_t>(got, 0)));
        if (at == 0 && readError == 0 && checkStart) {
            try {
                checkStart(bytes);
            } catch (...) {
                platform::Close(descriptor);
                throw;
            }
        }
        if (got < static_cast<ptrdiff_t>(kReadChunk)) break;
    }
    platform::Close(descriptor);
    if (readError != 0) throw ImageError(ReadErrorText(readError));
    if (bytes.size() > limit) throw ImageError("the file is larger than " + std::to_string(limit) + " bytes");
    return bytes;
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

namespace {

// The filtered rows are inflated this many bytes at a time into one buffer that stays in the
// cache while its rows are unfiltered.
constexpr size_t kInflateBatch = size_t{128} << 10;

// The stream the check thread has not yet taken; the decoder waits beyond it.
constexpr size_t kCheckBacklog = size_t{1} << 20;

// The IDAT chunks kept in view for the judgement past the image's last byte; beyond them the
// decoder lets the check catch up and forgets those that cannot hold that byte, so that a
// file of a million tiny IDATs costs no more than one of a few large ones.
constexpr size_t kChunksInView = 4096;

size_t FilteredRowBytes(uint32_t width, int bytesPerPixel) {
    return size_t{1} + size_t{width} * static_cast<size_t>(bytesPerPixel);
}

size_t BatchRows(uint32_t width, uint32_t height, int bytesPerPixel) {
    return std::clamp<size_t>(kInflateBatch / FilteredRowBytes(width, bytesPerPixel), 1,
                              std::max(height, 1u));
}

uint64_t FastPathBytes(uint32_t width, int bytesPerPixel) {
    const uint64_t line = FilteredRowBytes(width, bytesPerPixel);
    // The check: its backlog and the part it walks, at most one read more each, its window
    // of the stream and its code tables.
    const uint64_t check = 2 * (kCheckBacklog + kReadChunk) + (uint64_t{128} << 10);
    const uint64_t chunks = 2 * kChunksInView * sizeof(std::pair<uint64_t, uint64_t>);
    return sizeof(inflate_state) + std::max<uint64_t>(kInflateBatch, line) + line + 3 * kPngRowSlack +
           2 * (line + kPngRowSlack) + check + chunks;
}

// A chunk's type as libpng names it in its messages: letters as they are, any other byte in
// brackets.
std::string ChunkName(const uint8_t* type) {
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

[[noreturn]] void Corrupt(const std::string& why) {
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
ChunkHead CheckedChunkHead(const uint8_t* bytes) {
    ChunkHead head;
    head.length = BigEndian32(bytes);
    std::memcpy(head.type, bytes + 4, 4);
    if (head.length > 0x7FFFFFFFu) Corrupt("PNG unsigned integer out of range");
    for (const uint8_t c : head.type)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
            Corrupt(ChunkName(head.type) + ": invalid chunk type");
    return head;
}

uint32_t Crc(uint32_t crc, const uint8_t* bytes, size_t count) {
    return crc32_gzip_refl(crc, bytes, count);
}

// The image data: the IDAT chunks' contents in order, each chunk's CRC checked at its end,
// read straight from the source's buffer. The first chunk's header is the one libpng read.
class ImageData {
  public:
    ImageData(PngDecoder::Io& io, const uint8_t* firstHeader)
        : io_(io), left_(BigEndian32(firstHeader)), crc_(Crc(0, firstHeader + 4, 4)) {
        Started(left_);
    }

    // The next bytes of image data, at most count; none once a chunk other than IDAT has come
    // (its header is then Following()).
    std::pair<const uint8_t*, size_t> Next(size_t count) {
        while (left_ == 0) {
            if (over_) return {nullptr, 0};
            EndChunk();
            uint8_t bytes[8];
            io_.Exact(bytes, 8);
            following_ = CheckedChunkHead(bytes);
            if (!following_.Is("IDAT")) {
                over_ = true;
                return {nullptr, 0};
            }
            left_ = following_.length;
            crc_ = Crc(0, bytes + 4, 4);
            Started(left_);
        }
        const auto [at, step] = io_.Next(std::min<size_t>(count, left_));
        crc_ = Crc(crc_, at, step);
        left_ -= static_cast<uint32_t>(step);
        return {at, step};
    }

    // What is left of the IDAT chunks after the image, read and checked but not used.
    void SkipRest() {
        while (Next(kReadChunk).second != 0) {
        }
    }

    const ChunkHead& Following() const { return following_; }

    // The chunks in view: those that may hold a byte from first to last (of the stream).
    size_t InView() const { return chunks_.size(); }
    void View(uint64_t first, uint64_t last) {
        while (!chunks_.empty() && chunks_.front().first + chunks_.front().second <= first)
            chunks_.pop_front();
        while (!chunks_.empty() && chunks_.back().first > last) chunks_.pop_back();
        viewEnd_ = last;
    }

    // libpng reads each IDAT in 8 KiB pieces from its start: where the piece holding byte at
    // of the stream ends (of the chunks in view), and where the chunks seen end.
    uint64_t PieceEnd(uint64_t at) const {
        auto chunk = std::upper_bound(chunks_.begin(), chunks_.end(), at,
                                      [](uint64_t v, const std::pair<uint64_t, uint64_t>& c) { return v < c.first; });
        if (chunk == chunks_.begin()) return 0;
        --chunk;
        constexpr uint64_t kPiece = 8192;
        return chunk->first + std::min(chunk->second, ((at - chunk->first) / kPiece + 1) * kPiece);
    }
    uint64_t SeenEnd() const { return seen_; }

  private:
    void Started(uint32_t length) {
        if (length > 0 && seen_ <= viewEnd_) chunks_.emplace_back(seen_, length);
        seen_ += length;
    }

    void EndChunk() {
        uint8_t stored[4];
        io_.Exact(stored, 4);
        if (BigEndian32(stored) != crc_) Corrupt("IDAT: CRC error");
    }

    PngDecoder::Io& io_;
    uint32_t left_, crc_;
    bool over_ = false;
    ChunkHead following_;
    std::deque<std::pair<uint64_t, uint64_t>> chunks_;  // the IDATs' data in view: start and length
    uint64_t seen_ = 0, viewEnd_ = UINT64_MAX;
};

// zlib's verdict on a deflate stream with a 2^15 window, reached without its bytes: ISA-L's
// inflater makes the bytes but takes a dynamic block whose codes are incomplete and names its
// faults in its own terms. The stream is fed as it comes; a step cut off by the end of what
// was fed waits for the rest. Positions are in bytes of the zlib stream (its header included).
    constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    constexpr uint16_t kDistanceBase[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                                   33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                                   1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
    constexpr uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                   6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

class DeflateCheck {
  public:
    struct Fault {
        const char* message = nullptr;  // zlib's; none: the data ends first
        uint64_t out = 0;               // bytes of output before it
        uint64_t needed = 0;            // stream bytes zlib has read when it sees it
        bool afterStop = false;         // met after the image, past a step that needs room
    };

    DeflateCheck(uint64_t imageBytes, uint64_t streamStart) : image_(imageBytes), base_(streamStart) {}

    void Feed(const uint8_t* bytes, size_t count) {
        if (Decided()) return;
        const size_t used = static_cast<size_t>(pos_ >> 3);
        if (used >= (size_t{64} << 10) || used == buf_.size()) {
            buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(used));
            base_ += used;
            pos_ -= uint64_t{used} * 8;
        }
        buf_.insert(buf_.end(), bytes, bytes + count);
        Walk();
    }
    void Finish() {
        finished_ = true;
        Walk();
    }
    bool Decided() const { return fault_.has_value() || complete_; }
    bool Complete() const { return complete_; }
    uint64_t Out() const { return out_; }
    const std::optional<Fault>& GetFault() const { return fault_; }
    // Output that is good: up to the first fault.
    uint64_t Limit() const { return fault_ ? fault_->out : UINT64_MAX; }
    // The stream bytes zlib has read when the image's last byte comes out.
    uint64_t ImageEnd() const { return imageEnd_; }
    // Where in the stream the byte zlib reads last for the image may lie, from what was walked.
    std::pair<uint64_t, uint64_t> ImageEndRange() const {
        if (imageReached_) return {imageEnd_ - 1, imageEnd_ - 1};
        if (Decided()) return {UINT64_MAX, 0};  // the image is short of data: nothing past it is judged
        const uint64_t walked = base_ + (pos_ >> 3);
        return {walked == 0 ? 0 : walked - 1, UINT64_MAX};
    }

  private:
    struct Huffman {
        static constexpr int kRoot = 10;
        uint16_t count[16] = {};
        uint16_t symbol[320] = {};
        uint16_t table[1 << kRoot] = {};  // length << 9 | symbol; 0: longer than the root, or none
        // For the quick loop: the code's length, its extra bits and value << 16 (kind 2 << 8)
        // or a literal (kind 1 << 8); 0 where the careful loop is to look.
        uint32_t quick[1 << kRoot] = {};
        int max = 0;

        // The quick entry of a code, for a code of literals and lengths or one of distances.
        static uint32_t QuickEntry(uint32_t length, uint32_t symbol, bool distances) {
            if (distances)
                return symbol <= 29 ? length | uint32_t{kDistanceExtra[symbol]} << 4 | 2u << 8 |
                                          uint32_t{kDistanceBase[symbol]} << 16
                                    : 0;
            if (symbol < 256) return length | 1u << 8;
            if (symbol >= 257 && symbol <= 285)
                return length | uint32_t{kLengthExtra[symbol - 257]} << 4 | 2u << 8 |
                       uint32_t{kLengthBase[symbol - 257]} << 16;
            return 0;
        }

        // -1 over-subscribed, 1 incomplete, 0 complete.
        int Build(const uint8_t* lengths, int n, bool distances = false) {
            std::fill(std::begin(count), std::end(count), uint16_t{0});
            for (int i = 0; i < n; ++i) ++count[lengths[i]];
            count[0] = 0;
            for (max = 15; max > 0 && count[max] == 0; --max) {
            }
            int left = 1;
            for (int len = 1; len <= 15; ++len) {
                left = (left << 1) - count[len];
                if (left < 0) return -1;
            }
            uint16_t offsets[16] = {};
            for (int len = 1; len < 15; ++len) offsets[len + 1] = static_cast<uint16_t>(offsets[len] + count[len]);
            for (int i = 0; i < n; ++i)
                if (lengths[i] != 0) symbol[offsets[lengths[i]]++] = static_cast<uint16_t>(i);
            std::memset(table, 0, sizeof table);
            std::memset(quick, 0, sizeof quick);
            uint32_t code = 0;
            int k = 0;
            for (int len = 1; len <= std::min(max, kRoot); ++len) {
                for (int j = 0; j < count[len]; ++j, ++code, ++k) {
                    uint32_t reversed = 0;
                    for (int b = 0; b < len; ++b) reversed |= ((code >> b) & 1u) << (len - 1 - b);
                    const auto entry = static_cast<uint16_t>(len << 9 | symbol[k]);
                    const uint32_t fast = QuickEntry(static_cast<uint32_t>(len), symbol[k], distances);
                    for (uint32_t at = reversed; at < (1u << kRoot); at += 1u << len) {
                        table[at] = entry;
                        quick[at] = fast;
                    }
                }
                code <<= 1;
            }
            return left > 0 ? 1 : 0;
        }

        // The code at the front of 15 bits: length << 9 | symbol, or 0 where no code is.
        uint32_t Decode(uint32_t bits) const {
            const uint32_t entry = table[bits & ((1u << kRoot) - 1)];
            if (entry != 0) return entry;
            int code = 0, first = 0, index = 0;
            for (int len = 1; len <= max; ++len) {
                code |= static_cast<int>((bits >> (len - 1)) & 1u);
                if (code - count[len] < first) return static_cast<uint32_t>(len << 9 | symbol[index + code - first]);
                index += count[len];
                first = (first + count[len]) << 1;
                code <<= 1;
            }
            return 0;
        }
    };

    enum class Mode { Header, Stored, Codes, Check };
    enum class Step { Done, Wait, Stop };

    static const Huffman& FixedLiterals() {
        static const Huffman code = [] {
            Huffman h;
            uint8_t lengths[288];
            for (int i = 0; i < 288; ++i) lengths[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
            h.Build(lengths, 288);
            return h;
        }();
        return code;
    }
    static const Huffman& FixedDistances() {
        static const Huffman code = [] {
            Huffman h;
            uint8_t lengths[32];
            std::fill(std::begin(lengths), std::end(lengths), uint8_t{5});
            h.Build(lengths, 32, true);
            return h;
        }();
        return code;
    }

    uint64_t Bits() const { return uint64_t{buf_.size()} * 8; }

    // n (at most 32) bits from bit at, zeros past the end.
    uint32_t Peek(uint64_t at, int n) const {
        const size_t byte = static_cast<size_t>(at >> 3);
        uint64_t word = 0;
        if (byte + 8 <= buf_.size()) {
            std::memcpy(&word, buf_.data() + byte, 8);
        } else if (byte < buf_.size()) {
            std::memcpy(&word, buf_.data() + byte, buf_.size() - byte);
        }
        return static_cast<uint32_t>((word >> (at & 7)) & ((uint64_t{1} << n) - 1));
    }

    Step Fail(const char* message, uint64_t neededBits) {
        fault_ = Fault{message, out_, base_ + (neededBits + 7) / 8, stopped_};
        return Step::Stop;
    }
    // The bits run out inside a step: wait for more, or the data ends here.
    Step Short() { return finished_ ? Fail(nullptr, Bits()) : Step::Wait; }

    void Reached(uint64_t bitsAfter) {
        if (imageReached_ || out_ < image_) return;
        imageReached_ = true;
        imageEnd_ = base_ + (bitsAfter + 7) / 8;
        if (out_ > image_) stopped_ = true;
    }

    void Walk() {
        while (!Decided()) {
            Step step = Step::Done;
            switch (mode_) {
                case Mode::Header:
                    step = Header();
                    break;
                case Mode::Stored:
                    step = Stored();
                    break;
                case Mode::Codes:
                    step = Codes();
                    break;
                case Mode::Check:
                    step = Check();
                    break;
            }
            if (step != Step::Done) return;
        }
    }

    Step Header() {
        uint64_t p = pos_;
        if (p + 3 > Bits()) return Short();
        last_ = Peek(p, 1) != 0;
        const uint32_t type = Peek(p + 1, 2);
        p += 3;
        if (type == 0) {
            p = (p + 7) & ~uint64_t{7};
            if (p + 32 > Bits()) return Short();
            const uint32_t length = Peek(p, 16), complement = Peek(p + 16, 16);
            if (length != (~complement & 0xFFFFu)) return Fail("invalid stored block lengths", p + 32);
            pos_ = p + 32;
            stored_ = length;
            mode_ = Mode::Stored;
            return Step::Done;
        }
        if (type == 3) return Fail("invalid block type", p);
        if (type == 1) {
            literals_ = &FixedLiterals();
            distances_ = &FixedDistances();
            pos_ = p;
            mode_ = Mode::Codes;
            return Step::Done;
        }
        if (p + 14 > Bits()) return Short();
        const int lengths = 257 + static_cast<int>(Peek(p, 5)), distances = 1 + static_cast<int>(Peek(p + 5, 5)),
                  codes = 4 + static_cast<int>(Peek(p + 10, 4));
        p += 14;
        if (lengths > 286 || distances > 30) return Fail("too many length or distance symbols", p);
        static constexpr uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
        uint8_t codeLengths[19] = {};
        for (int i = 0; i < codes; ++i, p += 3) {
            if (p + 3 > Bits()) return Short();
            codeLengths[kOrder[i]] = static_cast<uint8_t>(Peek(p, 3));
        }
        const int codesBuilt = lengthCode_.Build(codeLengths, 19);
        if (codesBuilt < 0 || (codesBuilt > 0 && lengthCode_.max != 0)) return Fail("invalid code lengths set", p);
        uint8_t all[316] = {};
        for (int have = 0; have < lengths + distances;) {
            // With no code at all zlib reads every length as 0, a bit each.
            const uint32_t entry = lengthCode_.max == 0 ? 1u << 9 : lengthCode_.Decode(Peek(p, 15));
            const int bits = static_cast<int>(entry >> 9), symbol = static_cast<int>(entry & 0x1FF);
            if (p + static_cast<uint64_t>(bits) > Bits()) return Short();
            if (symbol < 16) {
                p += static_cast<uint64_t>(bits);
                all[have++] = static_cast<uint8_t>(symbol);
                continue;
            }
            const int extra = symbol == 16 ? 2 : symbol == 17 ? 3 : 7;
            if (p + static_cast<uint64_t>(bits + extra) > Bits()) return Short();
            if (symbol == 16 && have == 0) return Fail("invalid bit length repeat", p + bits + extra);
            const int copy = (symbol == 18 ? 11 : 3) + static_cast<int>(Peek(p + static_cast<uint64_t>(bits), extra));
            p += static_cast<uint64_t>(bits + extra);
            if (have + copy > lengths + distances) return Fail("invalid bit length repeat", p);
            const uint8_t value = symbol == 16 ? all[have - 1] : 0;
            for (int i = 0; i < copy; ++i) all[have++] = value;
        }
        if (all[256] == 0) return Fail("invalid code -- missing end-of-block", p);
        // zlib takes an incomplete literal/length or distance code only as one code of one bit,
        // and a distance code with none at all.
        const int literalsBuilt = literalCode_.Build(all, lengths);
        if (literalsBuilt < 0 || (literalsBuilt > 0 && literalCode_.max != 1))
            return Fail("invalid literal/lengths set", p);
        const int distancesBuilt = distanceCode_.Build(all + lengths, distances, true);
        if (distancesBuilt < 0 || (distancesBuilt > 0 && distanceCode_.max > 1))
            return Fail("invalid distances set", p);
        literals_ = &literalCode_;
        distances_ = &distanceCode_;
        pos_ = p;
        mode_ = Mode::Codes;
        return Step::Done;
    }

    Step Stored() {
        if (imageReached_ && stored_ > 0) stopped_ = true;
        const size_t byte = static_cast<size_t>(pos_ >> 3);
        const auto take = static_cast<uint32_t>(std::min<size_t>(stored_, buf_.size() - byte));
        if (!imageReached_ && out_ + take >= image_) {
            const uint64_t rest = image_ - out_;
            imageReached_ = true;
            imageEnd_ = base_ + byte + rest;
            if (stored_ > rest) stopped_ = true;
        }
        out_ += take;
        pos_ += uint64_t{take} * 8;
        stored_ -= take;
        if (stored_ > 0) return Short();
        mode_ = last_ ? Mode::Check : Mode::Header;
        return Step::Done;
    }

    Step Codes() {
        const Huffman& literals = *literals_;
        const Huffman& distances = *distances_;
        const uint64_t end = Bits();
        const uint8_t* const bytes = buf_.data();
        uint64_t p = pos_;
        while (true) {
            // Until the image's last bytes, where 16 bytes are left: the bits in a register, a
            // symbol's (40 at most with codes of the quick tables) there after each refill;
            // anything out of the way is left to the careful steps below.
            if (!imageReached_ && p + 256 < end) {
                const uint8_t* next = bytes + (p >> 3);
                const uint8_t* const last = bytes + (end >> 3) - 16;
                uint64_t hold;
                std::memcpy(&hold, next, 8);
                next += 7;
                hold >>= p & 7;
                int bits = 56 - static_cast<int>(p & 7);
                constexpr uint64_t kMask = (1u << Huffman::kRoot) - 1;
                uint64_t out = out_;
                const uint64_t stop = image_ - 1;
                while (next < last) {
                    uint64_t word;
                    std::memcpy(&word, next, 8);
                    hold |= word << bits;
                    next += (63 - bits) >> 3;
                    bits |= 56;
                    const uint32_t entry = literals.quick[hold & kMask];
                    if ((entry & 0x300) == 0x100) {
                        if (out >= stop) break;
                        const int length = static_cast<int>(entry & 15);
                        hold >>= length;
                        bits -= length;
                        ++out;
                        continue;
                    }
                    if ((entry & 0x300) != 0x200) break;
                    const int code = static_cast<int>(entry & 15), extra = static_cast<int>((entry >> 4) & 15);
                    const uint64_t length = (entry >> 16) + ((hold >> code) & ((1u << extra) - 1));
                    const int used = code + extra;
                    const uint32_t far = distances.quick[(hold >> used) & kMask];
                    if ((far & 0x300) != 0x200) break;
                    const int farCode = static_cast<int>(far & 15), farExtra = static_cast<int>((far >> 4) & 15);
                    const uint64_t distance = (far >> 16) + ((hold >> (used + farCode)) & ((1u << farExtra) - 1));
                    if (distance > out || out + length > stop) break;
                    const int all = used + farCode + farExtra;
                    hold >>= all;
                    bits -= all;
                    out += length;
                }
                out_ = out;
                p = static_cast<uint64_t>(next - bytes) * 8 - static_cast<uint64_t>(bits);
            }
            pos_ = p;
            const uint32_t entry = literals.Decode(Peek(p, 15));
            if (entry == 0) return p + 1 > end ? Short() : Fail("invalid literal/length code", p + 1);
            const uint64_t after = p + (entry >> 9);
            const uint32_t symbol = entry & 0x1FF;
            if (after > end) return Short();
            if (symbol < 256) {
                if (imageReached_) stopped_ = true;
                p = after;
                ++out_;
                Reached(p);
                continue;
            }
            if (symbol == 256) {
                pos_ = after;
                mode_ = last_ ? Mode::Check : Mode::Header;
                return Step::Done;
            }
            if (symbol > 285) return Fail("invalid literal/length code", after);
            uint64_t q = after;
            const int lengthExtra = kLengthExtra[symbol - 257];
            if (q + static_cast<uint64_t>(lengthExtra) > end) return Short();
            const uint32_t length = kLengthBase[symbol - 257] + Peek(q, lengthExtra);
            q += static_cast<uint64_t>(lengthExtra);
            const uint32_t code = distances.Decode(Peek(q, 15));
            if (code == 0) return q + 1 > end ? Short() : Fail("invalid distance code", q + 1);
            q += code >> 9;
            if (q > end) return Short();
            const uint32_t distanceSymbol = code & 0x1FF;
            if (distanceSymbol > 29) return Fail("invalid distance code", q);
            const int distanceExtra = kDistanceExtra[distanceSymbol];
            if (q + static_cast<uint64_t>(distanceExtra) > end) return Short();
            const uint32_t distance = kDistanceBase[distanceSymbol] + Peek(q, distanceExtra);
            q += static_cast<uint64_t>(distanceExtra);
            // zlib looks at the distance only with room for the bytes.
            if (imageReached_) stopped_ = true;
            if (distance > out_) return Fail("invalid distance too far back", q);
            p = q;
            out_ += length;
            Reached(p);
        }
    }

    Step Check() {
        const uint64_t p = (pos_ + 7) & ~uint64_t{7};
        if (p + 32 > Bits()) return Short();
        pos_ = p + 32;
        complete_ = true;
        return Step::Done;
    }

    const uint64_t image_;
    uint64_t base_;      // the stream byte buf_ starts with
    uint64_t pos_ = 0;   // bits of buf_ walked
    std::vector<uint8_t> buf_;
    bool finished_ = false, complete_ = false, last_ = false;
    Mode mode_ = Mode::Header;
    uint32_t stored_ = 0;
    uint64_t out_ = 0;
    bool imageReached_ = false, stopped_ = false;
    uint64_t imageEnd_ = 0;
    const Huffman* literals_ = nullptr;
    const Huffman* distances_ = nullptr;
    Huffman lengthCode_, literalCode_, distanceCode_;
    std::optional<Fault> fault_;
};

// The check on a thread of its own, so that its walk costs no time beside the inflater's: it
// is handed the stream as the inflater takes it, and looked at only once it has walked
// everything handed over. Where no thread can be started it walks on the caller's.
class CheckThread {
  public:
    explicit CheckThread(DeflateCheck& check) : check_(check) {
        try {
            thread_ = std::thread([this] { Run(); });
        } catch (const std::system_error&) {
            inline_ = true;
        }
    }
    ~CheckThread() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    CheckThread(const CheckThread&) = delete;
    CheckThread& operator=(const CheckThread&) = delete;

    void Feed(const uint8_t* bytes, size_t count) {
        if (inline_) return check_.Feed(bytes, count);
        {
            // A check that falls behind holds up the decoder rather than a copy of the stream.
            std::unique_lock<std::mutex> lock(mutex_);
            idle_.wait(lock, [this] { return incoming_.size() < kCheckBacklog; });
            incoming_.insert(incoming_.end(), bytes, bytes + count);
            busy_ = true;
        }
        wake_.notify_all();
    }
    void Finish() {
        if (inline_) return check_.Finish();
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            finish_ = true;
            busy_ = true;
        }
        wake_.notify_all();
    }
    // Output up to the first fault, once the check has walked past out bytes of output (or
    // all it was handed).
    uint64_t LimitPast(uint64_t out) {
        if (inline_) return check_.Limit();
        std::unique_lock<std::mutex> lock(mutex_);
        idle_.wait(lock, [&] { return !busy_ || walked_ >= out || limit_ != UINT64_MAX; });
        return limit_;
    }
    // The check, once it has walked all it was handed.
    const DeflateCheck& Settled() {
        if (!inline_) {
            std::unique_lock<std::mutex> lock(mutex_);
            idle_.wait(lock, [this] { return !busy_; });
        }
        return check_;
    }

  private:
    void Run() {
        std::vector<uint8_t> taken;
        std::unique_lock<std::mutex> lock(mutex_);
        while (true) {
            wake_.wait(lock, [this] { return stop_ || busy_; });
            if (stop_) return;
            taken.swap(incoming_);
            const bool finish = finish_;
            lock.unlock();
            // In slices, so that the caller hears of the check's progress as it goes.
            constexpr size_t kSlice = size_t{8} << 10;
            for (size_t at = 0; at < taken.size(); at += kSlice) {
                check_.Feed(taken.data() + at, std::min(kSlice, taken.size() - at));
                const std::lock_guard<std::mutex> progress(mutex_);
                walked_ = check_.Out();
                limit_ = check_.Limit();
                idle_.notify_all();
            }
            taken.clear();
            if (finish) check_.Finish();
            lock.lock();
            walked_ = check_.Out();
            limit_ = check_.Limit();
            if (incoming_.empty() && finish_ == finish) {
                busy_ = false;
                idle_.notify_all();
            }
        }
    }

    DeflateCheck& check_;
    std::thread thread_;
    bool inline_ = false;
    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    std::vector<uint8_t> incoming_;
    bool busy_ = false, finish_ = false, stop_ = false;
    uint64_t walked_ = 0, limit_ = UINT64_MAX;  // the check's output walked, and its Limit
};

const char* InflateErrorText(int code) {
    switch (code) {
        case ISAL_INVALID_BLOCK:
            return "IDAT: invalid block type";
        case ISAL_INVALID_SYMBOL:
            return "IDAT: invalid literal/length code";
        case ISAL_INVALID_LOOKBACK:
            return "IDAT: invalid distance too far back";
        case ISAL_INCORRECT_CHECKSUM:
            return "IDAT: incorrect data check";
        default:
            return "IDAT: damaged deflate data";
    }
}

// The chunks from the end of the image data to IEND, as libpng's png_read_end without an info
// structure takes them: IHDR is refused, every other chunk is read through with its CRC
// checked, a wrong one refused in a critical chunk and ignored in an ancillary one (text,
// APNG frames, anything); nothing after IEND is read.
void CheckChunksToEnd(PngDecoder::Io& io, ChunkHead head) {
    while (true) {
        if (head.Is("IHDR")) Corrupt("IHDR: out of place");
        uint32_t crc = Crc(0, head.type, 4);
        for (uint32_t left = head.length; left > 0;) {
            const auto [at, step] = io.Next(left);
            crc = Crc(crc, at, step);
            left -= static_cast<uint32_t>(step);
        }
        uint8_t stored[4];
        io.Exact(stored, 4);
        if (BigEndian32(stored) != crc && head.Critical()) Corrupt(ChunkName(head.type) + ": CRC error");
        if (head.Is("IEND")) return;
        uint8_t bytes[8];
        io.Exact(bytes, 8);
        head = CheckedChunkHead(bytes);
    }
}

// The window the zlib header states (its first byte), looked up through the first IDAT chunks
// in the next few bytes without reading them; 0 when they do not show it.
int PeekWindowBits(PngDecoder::Io& io) {
    constexpr size_t kLook = 64;
    const size_t available = io.Fill(kLook);
    const uint8_t* bytes = io.data + io.position;
    size_t at = 0;  // where the IDAT's data starts
    uint32_t length = BigEndian32(io.chunkHeader);
    while (length == 0) {
        at += 4;  // the empty IDAT's CRC
        if (at + 8 > available || std::memcmp(bytes + at + 4, "IDAT", 4) != 0) return 0;
        length = BigEndian32(bytes + at);
        at += 8;
    }
    return at < available ? (bytes[at] >> 4) + 8 : 0;
}

}  // namespace

PngDecoder::PngDecoder(std::vector<uint8_t> bytes, PngReader reader, PngSamples samples)
    : bytes_(std::move(bytes)), io_(std::make_unique<Io>()) {
    io_->data = bytes_.data();
    io_->size = bytes_.size();
    ReadHeader(reader, samples);
}

PngDecoder::PngDecoder(std::span<const uint8_t> bytes, PngReader reader, PngSamples samples)
    : io_(std::make_unique<Io>()) {
    io_->data = bytes.data();
    io_->size = bytes.size();
    ReadHeader(reader, samples);
}

PngDecoder::PngDecoder(const std::filesystem::path& file, PngReader reader, PngSamples samples)
    : io_(std::make_unique<Io>()) {
    io_->descriptor = OpenForReading(file);
    io_->ownsDescriptor = true;
    ReadHeader(reader, samples);
}

PngDecoder::PngDecoder(int descriptor, PngReader reader, PngSamples samples) : io_(std::make_unique<Io>()) {
    io_->descriptor = descriptor;
    ReadHeader(reader, samples);
}

void PngDecoder::ReadHeader(PngReader reader, PngSamples samples) {
    Io& io = *io_;
    // The signature and the header's size are checked from the first 24 bytes, before
    // libpng or anyone else reads on or allocates for the image.
    const size_t head = io.Fill(24);
    if (io.readError != 0) throw ImageError(ReadErrorText(io.readError));
    const uint8_t* const bytes = io.data + io.position;
    if (head == 0) throw ImageError("empty file, not a PNG");
    const size_t signature = std::min<size_t>(head, 8);
    if (png_sig_cmp(bytes, 0, signature) != 0) throw ImageError("not a PNG file");
    if (head < 8) throw ImageError("truncated PNG: the file ends inside the signature");
    if (head >= 24 && std::memcmp(bytes + 12, "IHDR", 4) == 0) {
        const uint32_t width = BigEndian32(bytes + 16), height = BigEndian32(bytes + 20);
        if (width > kMaxImageSide || height > kMaxImageSide)
            throw ImageError("the image is " + SizeText(width, height) +
                             " pixels; the host accepts at most " + std::to_string(kMaxImageSide) +
                             " pixels on each axis");
    }

    io.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &io.sink, OnPngError, OnPngWarning);
    if (io.png == nullptr) throw ImageError("not enough memory to read a PNG");
    io.info = png_create_info_struct(io.png);
    if (io.info == nullptr) throw ImageError("not enough memory to read a PNG");
    if (setjmp(png_jmpbuf(io.png))) io.Fail();

    png_set_read_fn(io.png, &io, Io::Read);
    png_set_user_limits(io.png, kMaxImageSide, kMaxImageSide);
    // Whatever libpng was built with: an ancillary chunk (or its decompressed text or profile)
    // beyond this is skipped with a warning, so no chunk makes the reader hold more.
    png_set_chunk_malloc_max(io.png, kMaxChunkBytes);
    png_set_chunk_cache_max(io.png, 1000);
    png_read_info(io.png, io.info);
    const png_uint_32 width = png_get_image_width(io.png, io.info);
    const png_uint_32 height = png_get_image_height(io.png, io.info);
    const int colourType = png_get_color_type(io.png, io.info);
    const bool hasAlpha =
        (colourType & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(io.png, io.info, PNG_INFO_tRNS) != 0;
    // libpng's own buffers hold rows as stored, up to 8 bytes a pixel at 16-bit RGBA.
    workingBytes_ = (uint64_t{256} << 10) + kMaxChunkBytes;
    workingBytes_ += 3 * (uint64_t{png_get_rowbytes(io.png, io.info)} + uint64_t{width} * 8 + 64);
    workingBytes_ += uint64_t{height} * sizeof(png_bytep);
    // png_read_info stops right after the first IDAT's header; the fast path goes on from there,
    // for streams with deflate's full window: zlib refuses a distance past a smaller one,
    // which ISA-L does not check.
    fast_ = reader == PngReader::Fastest && png_get_bit_depth(io.png, io.info) == 8 &&
            (colourType == PNG_COLOR_TYPE_RGB || colourType == PNG_COLOR_TYPE_RGBA) &&
            png_get_interlace_type(io.png, io.info) == PNG_INTERLACE_NONE &&
            png_get_valid(io.png, io.info, PNG_INFO_tRNS) == 0 &&
            std::memcmp(io.chunkHeader + 4, "IDAT", 4) == 0 && PeekWindowBits(io) == 15;
    bytesPerPixel_ = colourType == PNG_COLOR_TYPE_RGBA ? 4 : 3;
    if (fast_) workingBytes_ += FastPathBytes(width, bytesPerPixel_);

    bits_ = samples == PngSamples::AsStored && png_get_bit_depth(io.png, io.info) == 16 ? 16 : 8;
    png_set_expand(io.png);  // palette to RGB, grey below 8 bits to 8, tRNS to alpha
    if (bits_ == 8) png_set_scale_16(io.png);  // 16 to 8 bits, rounded
    if ((colourType & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(io.png);
    if (bits_ == 16) {
        png_set_swap(io.png);  // the machine's byte order
        if (!hasAlpha) png_set_filler(io.png, 0xFFFF, PNG_FILLER_AFTER);
    } else if (hasAlpha) {
        png_set_swap_alpha(io.png);  // RGBA to the host's ARGB
    } else {
        png_set_filler(io.png, 0xFF, PNG_FILLER_BEFORE);
    }
    png_set_interlace_handling(io.png);
    png_read_update_info(io.png, io.info);
    if (png_get_rowbytes(io.png, io.info) != size_t{width} * (bits_ == 16 ? 8 : 4) ||
        png_get_bit_depth(io.png, io.info) != bits_)
        png_error(io.png, "unexpected pixel layout after conversion");
    width_ = static_cast<int32_t>(width);
    height_ = static_cast<int32_t>(height);
}

PngDecoder::~PngDecoder() = default;

void PngDecoder::Decode(uint8_t* pixels, ptrdiff_t rowBytes) {
    if (fast_) {
        DecodeFast(pixels, rowBytes);
        return;
    }
    Io& io = *io_;
    std::vector<png_bytep> rows(static_cast<size_t>(height_));
    for (int32_t y = 0; y < height_; ++y) rows[static_cast<size_t>(y)] = pixels + y * rowBytes;
    if (setjmp(png_jmpbuf(io.png))) io.Fail();
    png_read_image(io.png, rows.data());
    // Reading stops at IEND: whatever follows it is never read.
    png_read_end(io.png, nullptr);
}

void PngDecoder::DecodeFast(uint8_t* pixels, ptrdiff_t rowBytes) {
    Io& io = *io_;
    const auto width = static_cast<uint32_t>(width_), height = static_cast<uint32_t>(height_);
    ImageData data(io, io.chunkHeader);
    const auto nextByte = [&data] {
        const auto [at, step] = data.Next(1);
        if (step == 0) Corrupt("Not enough image data");
        return *at;
    };
    // The zlib header as zlib checks it (its window, 2^15, was looked at before); ISA-L takes
    // the deflate data after it.
    const uint8_t method = nextByte(), flags = nextByte();
    if ((method * 256 + flags) % 31 != 0) Corrupt("IDAT: incorrect header check");
    if ((method & 0x0F) != 8) Corrupt("IDAT: unknown compression method");
    if ((flags & 0x20) != 0) Corrupt("IDAT: missing LZ dictionary");

    const size_t line = FilteredRowBytes(width, bytesPerPixel_), rowLength = line - 1;
    const uint64_t imageBytes = uint64_t{height} * line;
    DeflateCheck check(imageBytes, 2);
    CheckThread checker(check);
    auto inflater = std::make_unique<inflate_state>();
    isal_inflate_init(inflater.get());
    inflater->crc_flag = ISAL_ZLIB_NO_HDR_VER;  // the Adler-32 after the deflate data is checked
    uint64_t delivered = 0, limit = UINT64_MAX;  // limit: output up to the first fault the check has told
    bool exhausted = false, checksumWrong = false;
    int isalError = 0;
    // The next piece of the image data, handed to the check too; none once the data ends.
    const auto nextPiece = [&] {
        const std::pair<const uint8_t*, size_t> piece = data.Next(kReadChunk);
        if (piece.second == 0) {
            exhausted = true;
            checker.Finish();
            return piece;
        }
        checker.Feed(piece.first, piece.second);
        if (data.InView() > kChunksInView) {
            const auto [first, last] = checker.Settled().ImageEndRange();
            data.View(first, last);
        }
        return piece;
    };
    // Output up to count bytes, fewer where the stream ends or ISA-L finds a fault; bytes past
    // a fault the check finds meanwhile are dropped by the caller. With its input done ISA-L
    // may still hold output: it is called until it makes no progress.
    const auto inflate = [&](uint8_t* out, size_t count) {
        size_t made = 0;
        while (made < count && inflater->block_state != ISAL_BLOCK_FINISH && isalError == 0 && !checksumWrong) {
            if (delivered >= limit) break;
            if (inflater->avail_in == 0 && !exhausted) {
                const auto [at, step] = nextPiece();
                if (step != 0) {
                    inflater->next_in = const_cast<uint8_t*>(at);
                    inflater->avail_in = static_cast<uint32_t>(step);
                }
                continue;
            }
            const auto room = static_cast<uint32_t>(
                std::min<uint64_t>({count - made, limit - delivered, uint64_t{UINT32_MAX}}));
            inflater->next_out = out + made;
            inflater->avail_out = room;
            const uint32_t had = inflater->avail_in;
            const int result = isal_inflate(inflater.get());
            const uint32_t produced = room - inflater->avail_out;
            made += produced;
            delivered += produced;
            if (result == ISAL_INCORRECT_CHECKSUM) checksumWrong = true;
            // What ISA-L made before a fault counts; its state after one does not (called again,
            // it reads on past its input).
            if (result < 0 && result != ISAL_INCORRECT_CHECKSUM) isalError = result;
            if (result >= 0 && produced == 0 && inflater->avail_in == had) {
                if (had > 0) isalError = ISAL_INVALID_BLOCK;  // never waits forever
                if (exhausted) break;
            }
        }
        return made;
    };
    // Why the image data stops short at end: the first fault in the stream, as libpng names it.
    const auto shortImage = [&](uint64_t end) {
        const std::optional<DeflateCheck::Fault>& fault = checker.Settled().GetFault();
        if (fault && fault->out <= end && fault->message != nullptr) Corrupt(std::string("IDAT: ") + fault->message);
        if (fault && fault->out <= end) Corrupt("Not enough image data");
        if (checksumWrong) Corrupt("IDAT: incorrect data check");
        if (isalError != 0) Corrupt(InflateErrorText(isalError));
        Corrupt("Not enough image data");
    };

    const size_t batchRows = BatchRows(width, height, bytesPerPixel_);
    std::vector<uint8_t> batch(batchRows * line + kPngRowSlack);
    std::vector<uint8_t> rows(2 * (rowLength + kPngRowSlack), 0);
    uint8_t *prior = rows.data(), *current = rows.data() + rowLength + kPngRowSlack;
    const PngRowPaths paths = ChoosePngRowPaths();
    // The rows are used as they come, the check's verdict on them taken at the end (or at a
    // bad filter, which is reported only when no fault in the stream comes before its row).
    for (uint32_t y = 0; y < height;) {
        const auto count = static_cast<uint32_t>(std::min<size_t>(batchRows, height - y));
        const size_t got = inflate(batch.data(), count * line);
        const uint64_t start = delivered - got;
        const auto whole = static_cast<uint32_t>(got / line);
        for (uint32_t r = 0; r < whole; ++r, ++y) {
            const uint8_t* filtered = batch.data() + r * line;
            if (filtered[0] > 4) {
                const uint64_t rowEnd = start + (r + 1) * line;
                if (checker.LimitPast(rowEnd) < rowEnd) shortImage(rowEnd);
                Corrupt("bad adaptive filter value");
            }
            paths.unfilter(filtered[0], filtered + 1, prior, current, rowLength, bytesPerPixel_);
            paths.toHost(current, pixels + ptrdiff_t{y} * rowBytes, width, bytesPerPixel_);
            std::swap(prior, current);
        }
        if (whole < count) shortImage(start + got);
    }
    limit = checker.LimitPast(imageBytes);
    if (limit < imageBytes) shortImage(limit);
    // The rest of the stream: its end and checksum, and any extra data, which libpng only
    // warns about. A fault past the image's last byte is judged as libpng's reads meet it.
    while (inflater->block_state != ISAL_BLOCK_FINISH && !checksumWrong && isalError == 0) {
        if (inflate(batch.data(), batch.size()) < batch.size()) break;
    }
    // Where ISA-L stopped early the check has the last word: it walks on to its verdict.
    while (!checker.Settled().Decided() && !exhausted) nextPiece();
    if (const std::optional<DeflateCheck::Fault>& fault = checker.Settled().GetFault()) {
        // libpng reads on from the image's last byte only until a step needs room for output,
        // within the 8 KiB read it is in; what it meets there stops it, as does data that
        // ends with that read.
        const uint64_t piece = data.PieceEnd(check.ImageEnd() - 1);
        if (fault->message == nullptr) {
            if (fault->afterStop || piece >= data.SeenEnd()) Corrupt("Not enough image data");
        } else if (!fault->afterStop && fault->needed <= piece) {
            Corrupt(std::string("IDAT: ") + fault->message);
        }
    } else if (checksumWrong) {
        Corrupt("IDAT: incorrect data check");
    }
    data.View(UINT64_MAX, 0);
    data.SkipRest();
    CheckChunksToEnd(io, data.Following());
}

namespace {

void PutBigEndian32(std::vector<uint8_t>& out, uint32_t v) {
    out.insert(out.end(), {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                           static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
}

void PutChunk(std::vector<uint8_t>& out, const char* type, const uint8_t* data, size_t size) {
    PutBigEndian32(out, static_cast<uint32_t>(size));
    const size_t typeAt = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data, data + size);
    const uLong crc = crc32(0, out.data() + typeAt, static_cast<uInt>(size + 4));
    PutBigEndian32(out, static_cast<uint32_t>(crc));
}

// One horizontal strip of the image, filtered and deflated on its own: a raw deflate stream
// that ends on a byte boundary without a final block (sync flush), unless it is the last, so
// that the strips in order form one valid zlib stream, as parallel gzip does. Each strip
// starts with an empty window, which costs a little compression at its first rows.
struct Strip {
    int32_t firstRow = 0, rows = 0;
    std::vector<uint8_t> deflated;
    uLong adler = 1;
    size_t rawBytes = 0;
    bool failed = false;
};

// What one thread keeps from strip to strip: the filtered rows, the deflate buffer and zlib's
// state are made once, so that a frame's memory is a few buffers per thread and the strips'
// exact compressed bytes, whatever the number of strips.
struct StripScratch {
    std::vector<uint8_t> raw, out;
    z_stream z{};
    bool ready = false;
    StripScratch() = default;
    StripScratch(const StripScratch&) = delete;
    StripScratch& operator=(const StripScratch&) = delete;
    ~StripScratch() {
        if (ready) deflateEnd(&z);
    }
};

// 16-bit RGBA samples in the machine's order to PNG's big-endian bytes, Sub taken bytewise
// against the pixel to the left (8 bytes back).
void FormRow16(const uint8_t* row, int32_t width, int filter, uint8_t* out) {
    const auto* in = reinterpret_cast<const uint16_t*>(row);
    uint8_t previous[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (int32_t x = 0; x < width; ++x, in += 4, out += 8) {
        for (int c = 0; c < 4; ++c) {
            const uint8_t bytes[2] = {static_cast<uint8_t>(in[c] >> 8), static_cast<uint8_t>(in[c])};
            for (int b = 0; b < 2; ++b) {
                const int at = c * 2 + b;
                out[at] = filter == 1 ? static_cast<uint8_t>(bytes[b] - previous[at]) : bytes[b];
                previous[at] = bytes[b];
            }
        }
    }
}

void EncodeStrip(Strip& strip, bool last, const uint8_t* pixels, ptrdiff_t rowBytes, int32_t width, int level,
                 int filter, int bits, StripScratch& scratch) {
    const size_t lineBytes = size_t{1} + static_cast<size_t>(width) * (bits == 16 ? 8 : 4);
    std::vector<uint8_t>& raw = scratch.raw;
    raw.resize(lineBytes * static_cast<size_t>(strip.rows));
    for (int32_t r = 0; r < strip.rows; ++r) {
        const uint8_t* in = pixels + (strip.firstRow + r) * rowBytes;
        uint8_t* line = raw.data() + lineBytes * static_cast<size_t>(r);
        line[0] = static_cast<uint8_t>(filter);
        uint8_t* out = line + 1;
        if (bits == 16) {
            FormRow16(in, width, filter, out);
            continue;
        }
        // The host's alpha, red, green, blue to RGBA; Sub takes each byte less the same
        // channel of the pixel to its left.
        uint8_t previous[4] = {0, 0, 0, 0};
        for (int32_t x = 0; x < width; ++x, in += 4, out += 4) {
            const uint8_t rgba[4] = {in[1], in[2], in[3], in[0]};
            for (int c = 0; c < 4; ++c) {
                out[c] = filter == 1 ? static_cast<uint8_t>(rgba[c] - previous[c]) : rgba[c];
                previous[c] = rgba[c];
            }
        }
    }
    strip.rawBytes = raw.size();
    strip.adler = adler32(1, raw.data(), static_cast<uInt>(raw.size()));
    z_stream& z = scratch.z;
    const int started =
        scratch.ready ? deflateReset(&z) : deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    if (started != Z_OK) {
        strip.failed = true;
        return;
    }
    scratch.ready = true;
    scratch.out.resize(
        std::max<size_t>(scratch.out.size(), deflateBound(&z, static_cast<uLong>(raw.size())) + 16));
    z.next_in = raw.data();
    z.avail_in = static_cast<uInt>(raw.size());
    z.next_out = scratch.out.data();
    z.avail_out = static_cast<uInt>(scratch.out.size());
    const int result = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    strip.failed = last ? result != Z_STREAM_END : (result != Z_OK || z.avail_in != 0);
    strip.deflated.assign(scratch.out.data(), scratch.out.data() + (scratch.out.size() - z.avail_out));
}

// The zlib header's check bits make the 16-bit value a multiple of 31; the level field is
// only informative.
uint8_t ZlibFlags(int level) {
    const int field = level <= 1 ? 0 : level <= 5 ? 1 : level == 6 ? 2 : 3;
    const int flags = field << 6;
    return static_cast<uint8_t>(flags + (31 - (0x78 * 256 + flags) % 31));
}

}  // namespace

int32_t PngRowsPerStrip(int32_t width, int32_t height) {
    // About 256 KiB raw a strip (at least 16 rows, at most 16 MiB so that every count fits
    // zlib's 32-bit fields) gives a 1080p frame 32 strips, enough for the cores, and costs
    // about 0.2 % of the file against one stream.
    const size_t lineBytes = size_t{1} + static_cast<size_t>(std::max(width, 0)) * 4;
    const int32_t maxRows = static_cast<int32_t>(std::max<size_t>(1, (size_t{16} << 20) / lineBytes));
    const int32_t targetRows = static_cast<int32_t>(std::max<size_t>(16, (size_t{256} << 10) / lineBytes));
    return std::max<int32_t>(1, std::min({maxRows, targetRows, height}));
}

namespace {

std::vector<uint8_t> EncodeRows(const uint8_t* pixels, ptrdiff_t rowBytes, int32_t width, int32_t height,
                                const PngWriteSettings& settings, int bits) {
    const int filter = settings.filter == PngFilter::Sub ? 1 : 0;
    const int32_t rowsPerStrip = PngRowsPerStrip(width, height);
    const int threads = std::max(
        1, settings.threads > 0 ? settings.threads : static_cast<int>(std::thread::hardware_concurrency()));
    std::vector<Strip> strips;
    for (int32_t row = 0; row < height; row += rowsPerStrip)
        strips.push_back(Strip{row, std::min(rowsPerStrip, height - row), {}, 1, 0, false});
    if (strips.empty()) strips.push_back(Strip{});

    std::atomic<size_t> next{0};
    const auto work = [&] {
        StripScratch scratch;
        for (size_t i = next.fetch_add(1); i < strips.size(); i = next.fetch_add(1))
            EncodeStrip(strips[i], i + 1 == strips.size(), pixels, rowBytes, width, settings.level, filter, bits,
                        scratch);
    };
    std::vector<std::thread> workers;
    for (int t = 1; t < std::min<int>(threads, static_cast<int>(strips.size())); ++t)
        workers.emplace_back(work);
    work();
    for (std::thread& worker : workers) worker.join();

    // Reserved whole, so that the file never holds two copies of itself while it grows.
    size_t fileBytes = 8 + 25 + 21 + 12 + 6;
    for (const Strip& strip : strips) fileBytes += strip.deflated.size() + 12;
    std::vector<uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    file.reserve(fileBytes);
    std::vector<uint8_t> header;
    PutBigEndian32(header, static_cast<uint32_t>(width));
    PutBigEndian32(header, static_cast<uint32_t>(height));
    // RGBA, deflate, adaptive filters, no interlace
    header.insert(header.end(), {static_cast<uint8_t>(bits), 6, 0, 0, 0});
    PutChunk(file, "IHDR", header.data(), header.size());
    if (settings.offset) {
        std::vector<uint8_t> offset;
        PutBigEndian32(offset, static_cast<uint32_t>(settings.offset->first));
        PutBigEndian32(offset, static_cast<uint32_t>(settings.offset->second));
        offset.push_back(0);  // unit: pixels
        PutChunk(file, "oFFs", offset.data(), offset.size());
    }
    uLong adler = 1;
    for (size_t i = 0; i < strips.size(); ++i) {
        Strip& strip = strips[i];
        if (strip.failed) throw ImageError("cannot compress the image");
        adler =
            i == 0 ? strip.adler : adler32_combine(adler, strip.adler, static_cast<z_off_t>(strip.rawBytes));
        if (i == 0) strip.deflated.insert(strip.deflated.begin(), {0x78, ZlibFlags(settings.level)});
        if (i + 1 == strips.size()) PutBigEndian32(strip.deflated, static_cast<uint32_t>(adler));
        PutChunk(file, "IDAT", strip.deflated.data(), strip.deflated.size());
        std::vector<uint8_t>().swap(strip.deflated);
    }
    PutChunk(file, "IEND", nullptr, 0);
    return file;
}

}  // namespace

std::vector<uint8_t> EncodePng(const uint8_t* pixels, ptrdiff_t rowBytes, int32_t width, int32_t height,
                               const PngWriteSettings& settings) {
    return EncodeRows(pixels, rowBytes, width, height, settings, 8);
}

std::vector<uint8_t> EncodePng16(const uint16_t* rgba, ptrdiff_t rowBytes, int32_t width, int32_t height,
                                 const PngWriteSettings& settings) {
    return EncodeRows(reinterpret_cast<const uint8_t*>(rgba), rowBytes, width, height, settings, 16);
}

}  // namespace vmx::png
