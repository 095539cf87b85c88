// The deflate stream check: zlib's verdict on the image data, walked beside ISA-L's inflater
// by the fast decoder (png_read_fast.cpp), with the faults named as zlib names them and
// placed where zlib would meet them. Internal to png/.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <vector>

namespace vmx::png {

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

}  // namespace vmx::png
