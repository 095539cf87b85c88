#include "plugin/shell/messages.h"

#include <cstring>

#include "plugin/shell/global_state.h"

namespace vmx {
namespace {

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

void* StringTableOf(const HostInput* in) {
    const GlobalState* state = GlobalStateOf(in->globalData);
    return state != nullptr ? state->stringTable : nullptr;
}

const char* LookupText(const HostInput* in, int32_t index) {
    void* table = StringTableOf(in);
    if (table == nullptr) return "";
    const char* text = in->interact->LookupString(table, index, 0, 0);
    return text != nullptr ? text : "";
}

size_t CopyTextToField(const char* text, char* field, size_t fieldSize) {
    if (fieldSize == 0) return 0;
    size_t length = std::strlen(text);
    if (length >= fieldSize) {
        length = fieldSize - 1;
        // Back up to the start of the character that would be cut.
        while (length > 0 && IsContinuationByte(text[length])) --length;
    }
    std::memcpy(field, text, length);
    field[length] = '\0';
    return length;
}

void MakeSafeFormat(const char* text, int keptConversions, char* format, size_t formatSize) {
    if (formatSize == 0) return;
    // Each "%ld" prints one of the plug-in's small version numbers, which is no longer than
    // the conversion, and "%%" prints one byte, so a format of at most HostMessageSize - 1
    // bytes never makes Sprintf write more than the message field holds.
    const size_t limit = formatSize < HostMessageSize ? formatSize - 1 : HostMessageSize - 1;
    size_t used = 0;
    for (const char* p = text; *p != '\0';) {
        const char* piece = p;
        size_t pieceLength = 1;
        const char* escaped = nullptr;
        if (*p == '%') {
            if (p[1] == '%') {
                // A translator's own escape: it prints one '%' and takes no argument.
                pieceLength = 2;
            } else if (keptConversions > 0 && std::strncmp(p, "%ld", 3) == 0) {
                pieceLength = 3;
                --keptConversions;
            } else {
                escaped = "%%";
                pieceLength = 1;
            }
        } else {
            while (IsContinuationByte(p[pieceLength])) ++pieceLength;
        }
        const size_t outLength = escaped != nullptr ? 2 : pieceLength;
        if (used + outLength > limit) break;
        std::memcpy(format + used, escaped != nullptr ? escaped : piece, outLength);
        used += outLength;
        p += pieceLength;
    }
    format[used] = '\0';
}

void ReportFailure(const HostInput* in, HostOutput* out, int32_t index) {
    char format[HostMessageSize];
    MakeSafeFormat(LookupText(in, index), 0, format, sizeof format);
    out->outFlags |= OutFlagShowMessage;
    in->utils->Sprintf(out->message, format);
}

}  // namespace vmx
