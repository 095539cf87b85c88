// The fast decoder: for the common layouts the image data goes to ISA-L's inflater and our
// row unfiltering (png_rows.h) a few rows at a time, the deflate check (deflate_check.h) on
// a thread beside it, and the chunks from there to IEND are checked as libpng checks them.
#include "png/png_io.h"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "png/deflate_check.h"
#include "png/png_rows.h"
#include "png/png_source.h"

namespace vmx::png {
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

}  // namespace

uint64_t FastPathBytes(uint32_t width, int bytesPerPixel) {
    const uint64_t line = FilteredRowBytes(width, bytesPerPixel);
    // The check: its backlog and the part it walks, at most one read more each, its window
    // of the stream and its code tables.
    const uint64_t check = 2 * (kCheckBacklog + kReadChunk) + (uint64_t{128} << 10);
    const uint64_t chunks = 2 * kChunksInView * sizeof(std::pair<uint64_t, uint64_t>);
    return sizeof(inflate_state) + std::max<uint64_t>(kInflateBatch, line) + line + 3 * kPngRowSlack +
           2 * (line + kPngRowSlack) + check + chunks;
}

namespace {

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

}  // namespace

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

}  // namespace vmx::png
