// Texts: the message formatter, Strcpy, string tables and translations.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "host/ascii.h"
#include "host/boundary_text.h"
#include "host/host_state.h"
#include "platform/files.h"

namespace vmx::host {
namespace {

// What this host accepts of a plug-in's string table; beyond these it is not a table.
constexpr uint64_t kMaxTableEntries = 4096;
constexpr size_t kMaxEntryText = 4096;
constexpr uint64_t kTableMagic = 0x564D58535452544Bull;

// Tables taken back are kept (texts freed) for a while so that a second release is seen.
constexpr size_t kRetiredLimit = 4096;

constexpr int kMaxFieldWidth = 64;

// What a translation file may hold: it replaces the texts of one plug-in's string table,
// whose texts the host takes up to kMaxEntryText bytes.
constexpr uint64_t kMaxTranslationFile = uint64_t{1} << 20;
constexpr size_t kMaxTranslationLine = kMaxEntryText;

// A format is read no further than this: the longest text a string table may hold.
constexpr size_t kMaxFormatBytes = kMaxEntryText;

class Output {
public:
    Output(char* destination, size_t size) : destination_(destination), limit_(size - 1) {}
    void Put(char c) {
        if (used_ < limit_) destination_[used_++] = c;
    }
    void Put(const char* begin, const char* end) {
        for (const char* p = begin; p != end; ++p) Put(*p);
    }
    void Finish() { destination_[used_] = '\0'; }

private:
    char* destination_;
    size_t limit_;
    size_t used_ = 0;
};

// Digits of value in base 10 or 16, with an optional sign, padded to width.
void PutNumber(Output& output, uint32_t magnitude, bool negative, unsigned base, bool leftAlign, bool zeroPad,
               char signChar, int width) {
    char digits[16];
    int count = 0;
    do {
        digits[count++] = "0123456789abcdef"[magnitude % base];
        magnitude /= base;
    } while (magnitude != 0);
    const char sign = negative ? '-' : signChar;
    const int length = count + (sign != '\0' ? 1 : 0);
    const int fill = width > length ? width - length : 0;
    if (!leftAlign && !zeroPad)
        for (int i = 0; i < fill; ++i) output.Put(' ');
    if (sign != '\0') output.Put(sign);
    if (!leftAlign && zeroPad)
        for (int i = 0; i < fill; ++i) output.Put('0');
    while (count > 0) output.Put(digits[--count]);
    if (leftAlign)
        for (int i = 0; i < fill; ++i) output.Put(' ');
}

bool IsWellFormed(const StringTableDescriptor& descriptor) {
    if (descriptor.name == nullptr || std::strncmp(descriptor.name, "FX", 3) != 0) return false;
    if (descriptor.count < 1 || descriptor.count > kMaxTableEntries || descriptor.entries == nullptr)
        return false;
    const uint64_t texts = descriptor.count - 1;
    for (uint64_t i = 0; i < texts; ++i) {
        const char* text = descriptor.entries[i].text;
        if (text == nullptr) return false;
        const size_t length = strnlen(text, kMaxEntryText + 1);
        if (length > kMaxEntryText) return false;
        const void* equals = std::memchr(text, '=', length);
        if (equals == nullptr || equals == text) return false;  // a key, then "="
    }
    const StringTableEntry& closing = descriptor.entries[texts];
    if (closing.text != nullptr) return false;
    for (int i = 0; i < 16; ++i)
        if (closing.reserved[i] != 0xFF) return false;
    return true;
}

}  // namespace

void FormatMessage(char* destination, size_t destinationSize, const char* format, va_list args) {
    if (destination == nullptr || destinationSize == 0) return;
    // The plug-in's format need not end: the formatter walks a bounded copy of it.
    const std::string bounded = BoundedText(format, kMaxFormatBytes);
    Output output(destination, destinationSize);
    for (const char* p = bounded.c_str(); *p != '\0';) {
        if (*p != '%') {
            output.Put(*p++);
            continue;
        }
        const char* start = p++;
        if (*p == '%') {
            output.Put('%');
            ++p;
            continue;
        }
        bool leftAlign = false;
        bool zeroPad = false;
        char signChar = '\0';
        for (;; ++p) {
            if (*p == '-') {
                leftAlign = true;
            } else if (*p == '0') {
                zeroPad = true;
            } else if (*p == '+') {
                signChar = '+';
            } else if (*p == ' ') {
                if (signChar == '\0') signChar = ' ';
            } else {
                break;
            }
        }
        int width = 0;
        while (IsDigit(*p)) {
            width = std::min(width * 10 + (*p - '0'), kMaxFieldWidth);
            ++p;
        }
        if (*p == 'l') ++p;
        const char conversion = *p;
        switch (conversion) {
            case 'd':
            case 'i': {
                const auto value = static_cast<int32_t>(va_arg(args, int));
                const uint32_t magnitude =
                    value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
                PutNumber(output, magnitude, value < 0, 10, leftAlign, zeroPad, signChar, width);
                ++p;
                break;
            }
            case 'u':
            case 'x': {
                const auto value = static_cast<uint32_t>(va_arg(args, int));
                PutNumber(output, value, false, conversion == 'u' ? 10 : 16, leftAlign, zeroPad, '\0', width);
                ++p;
                break;
            }
            case 'n':
                // Writes nothing, to memory or to the text, and takes no argument.
                ++p;
                break;
            default:
                // Not understood (%s among them): printed as it stands, no argument taken.
                if (conversion != '\0') ++p;
                output.Put(start, p);
                break;
        }
    }
    output.Finish();
}

void HostSprintf(char* destination, const char* format, ...) {
    BoundState("Sprintf").Enter(Op::Sprintf);
    va_list args;
    va_start(args, format);
    FormatMessage(destination, HostMessageSize, format, args);
    va_end(args);
}

void HostStrcpy(char* destination, const char* source) {
    BoundState("Strcpy").Enter(Op::Strcpy);
    if (destination == nullptr) return;
    // The host cannot see how large the destination is; no field of the interface holds more
    // than a message, so neither is more read or written.
    const std::string_view text = BoundedView(source, HostMessageSize - 1);
    if (!text.empty()) std::memcpy(destination, text.data(), text.size());
    destination[text.size()] = '\0';
}

ErrorCode HostAcquireStringTable(void** table, int32_t formatTag, HostOutput* /*out*/,
                                 ParamRecord* const* /*params*/) {
    Host::State& state = BoundState("AcquireStringTable");
    if (table != nullptr && *table != nullptr) {
        // Whatever happens next, the plug-in may hand this address back to ReleaseStringTable.
        std::lock_guard lock(state.mutex);
        state.descriptors.insert(*table);
    }
    if (const auto fault = state.Enter(Op::AcquireStringTable)) return *fault;
    if (table == nullptr || *table == nullptr || formatTag != StringTableFormatTag) return ErrBadArgument;
    const auto& descriptor = *static_cast<const StringTableDescriptor*>(*table);
    if (!IsWellFormed(descriptor)) return ErrBadArgument;

    auto made = std::make_unique<StringTable>();
    made->magic = kTableMagic;
    const auto texts = static_cast<size_t>(descriptor.count - 1);
    made->texts.reserve(texts);
    std::lock_guard lock(state.mutex);
    for (size_t i = 0; i < texts; ++i) {
        const std::string entry = BoundedText(descriptor.entries[i].text, kMaxEntryText);
        const size_t equals = entry.find('=');
        const auto translated = state.translations.find(entry.substr(0, equals));
        made->texts.push_back(translated != state.translations.end() ? translated->second
                                                                     : entry.substr(equals + 1));
    }
    StringTable* handle = made.release();
    state.tables.insert(handle);
    *table = handle;
    return ErrNone;
}

const char* HostLookupString(void* table, int32_t index, int32_t /*reserved1*/, int32_t /*reserved2*/) {
    Host::State& state = BoundState("LookupString");
    state.Enter(Op::LookupString);
    if (table == nullptr) return "";
    std::lock_guard lock(state.mutex);
    auto* known = static_cast<StringTable*>(table);
    if (state.tables.count(known) == 0) {
        state.Misuse("LookupString with a table handle the host does not know");
        return "";
    }
    if (index < 0 || static_cast<size_t>(index) >= known->texts.size()) return "";
    return known->texts[static_cast<size_t>(index)].c_str();
}

void HostReleaseStringTable(void** table) {
    Host::State& state = BoundState("ReleaseStringTable");
    state.Enter(Op::ReleaseStringTable);
    if (table == nullptr || *table == nullptr) return;
    StringTable* evicted = nullptr;
    {
        std::lock_guard lock(state.mutex);
        auto* handle = static_cast<StringTable*>(*table);
        if (state.tables.erase(handle) != 0) {
            handle->texts = {};
            state.retiredTables.push_back(handle);
            if (state.retiredTables.size() > kRetiredLimit) {
                evicted = state.retiredTables.front();
                state.retiredTables.pop_front();
            }
            *table = nullptr;
        } else if (state.descriptors.count(*table) == 0) {
            bool retired = false;
            for (StringTable* old : state.retiredTables) retired = retired || old == handle;
            state.Misuse(retired ? "ReleaseStringTable of a table that was already released"
                                 : "ReleaseStringTable with a table handle the host does not know");
        }
        // Otherwise it is the descriptor a failed acquisition left behind: nothing to free.
    }
    delete evicted;
}

namespace {

// The length of the valid UTF-8 sequence at text[at], or 0: no overlong forms, no surrogates,
// nothing past U+10FFFF.
size_t Utf8SequenceAt(std::string_view text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (size_t i = 2; i < length; ++i)
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
    return length;
}

// Why a line (without its line end) is no translation line, or empty.
std::string LineProblem(std::string_view line) {
    for (size_t at = 0; at < line.size();) {
        if (line[at] == '\0') return "holds a NUL byte (byte " + std::to_string(at + 1) + ")";
        const size_t length = Utf8SequenceAt(line, at);
        if (length == 0) return "is not valid UTF-8 (byte " + std::to_string(at + 1) + ")";
        at += length;
    }
    if (line.empty() || line[0] == '#') return "";
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) return "has no '=' (expected key=text)";
    if (equals == 0) return "has no key before '='";
    return "";
}

}  // namespace

bool Host::LoadTranslations(const std::filesystem::path& file, std::string* error) {
    const auto fail = [&](const std::string& reason) {
        if (error != nullptr) *error = "cannot use translations from " + platform::Utf8(file) + ": " + reason;
        return false;
    };
    if (platform::NamesDeviceOrPipe(file)) return fail("it names a Windows device or pipe, not a file");
    // Opened without O_NONBLOCK: a FIFO is read as its writer writes.
    const int fd = platform::Open(file, platform::kOpenRead);
    if (fd < 0) {
        if (error != nullptr)
            *error = "cannot read translations from " + platform::Utf8(file) + ": " + std::strerror(errno);
        return false;
    }
    platform::FileStatus status;
    if (platform::StatusOfDescriptor(fd, &status) && status.kind == platform::FileKind::Directory) {
        platform::Close(fd);
        return fail("it is a folder");
    }
    std::map<std::string, std::string> loaded;
    std::string line;
    uint64_t lineNumber = 1;
    uint64_t total = 0;
    std::string problem;
    const auto finishLine = [&]() {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (lineNumber == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
        if (line.size() > kMaxTranslationLine) {
            problem = "line " + std::to_string(lineNumber) + " is longer than " +
                      std::to_string(kMaxTranslationLine) + " bytes";
            return;
        }
        const std::string why = LineProblem(line);
        if (!why.empty()) {
            problem = "line " + std::to_string(lineNumber) + " " + why;
            return;
        }
        if (!line.empty() && line[0] != '#') {
            const size_t equals = line.find('=');
            loaded[line.substr(0, equals)] = line.substr(equals + 1);
        }
        line.clear();
        ++lineNumber;
    };
    char buffer[65536];
    bool readError = false;
    int readErrno = 0;
    while (problem.empty()) {
        const ptrdiff_t got = platform::Read(fd, buffer, sizeof buffer);
        if (got < 0) {
            readError = true;
            readErrno = errno;
            break;
        }
        if (got == 0) {
            if (!line.empty()) finishLine();
            break;
        }
        total += static_cast<uint64_t>(got);
        for (ptrdiff_t i = 0; i < got && problem.empty(); ++i) {
            if (buffer[i] == '\n') {
                finishLine();
            } else if (line.size() >= kMaxTranslationLine + 1) {  // room for a CR before the LF
                problem = "line " + std::to_string(lineNumber) + " is longer than " +
                          std::to_string(kMaxTranslationLine) + " bytes";
            } else {
                line.push_back(buffer[i]);
            }
        }
        if (problem.empty() && total > kMaxTranslationFile)
            problem = "the file is larger than " + std::to_string(kMaxTranslationFile) + " bytes";
    }
    platform::Close(fd);
    if (readError) return fail(std::string("error while reading: ") + std::strerror(readErrno));
    if (!problem.empty()) return fail(problem);
    std::lock_guard lock(state_->mutex);
    for (auto& [key, text] : loaded) state_->translations[key] = std::move(text);
    return true;
}

}  // namespace vmx::host
