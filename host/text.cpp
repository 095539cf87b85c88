// Texts: the message formatter, Strcpy, string tables and translations.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "host/host_state.h"

namespace vmx::host {
namespace {

// What this host accepts of a plug-in's string table; beyond these it is not a table.
constexpr uint64_t kMaxTableEntries = 4096;
constexpr size_t kMaxEntryText = 4096;
constexpr uint64_t kTableMagic = 0x564D58535452544Bull;

// Tables taken back are kept (texts freed) for a while so that a second release is seen.
constexpr size_t kRetiredLimit = 4096;

constexpr int kMaxFieldWidth = 64;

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
    Output output(destination, destinationSize);
    for (const char* p = format != nullptr ? format : ""; *p != '\0';) {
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
        while (*p >= '0' && *p <= '9') {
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
    if (source == nullptr) {
        destination[0] = '\0';
        return;
    }
    std::strcpy(destination, source);
}

// ---- String tables ----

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
        const std::string entry = descriptor.entries[i].text;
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

// ---- Translations ----

bool Host::LoadTranslations(const std::filesystem::path& file, std::string* error) {
    std::ifstream stream(file, std::ios::binary);
    if (!stream) {
        if (error != nullptr)
            *error = "cannot read translations from " + file.string() + ": " + std::strerror(errno);
        return false;
    }
    std::map<std::string, std::string> loaded;
    std::string line;
    bool first = true;
    while (std::getline(stream, line)) {
        if (first && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
        first = false;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        loaded[line.substr(0, equals)] = line.substr(equals + 1);
    }
    if (stream.bad()) {
        if (error != nullptr) *error = "error while reading translations from " + file.string();
        return false;
    }
    std::lock_guard lock(state_->mutex);
    for (auto& [key, text] : loaded) state_->translations[key] = std::move(text);
    return true;
}

}  // namespace vmx::host
