// Texts that cross the effect boundary. The plug-in owns what it writes into a record's text
// field and what its text pointers point at; a field filled to its end without a NUL, or a
// text that never ends, must not make the host read past what the plug-in owns. Every text
// the host takes from the plug-in goes through these, with the field's size as the bound.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace vmx::host {

// The bytes before the first NUL, at most limit of them; a NULL text is the empty text.
inline std::string_view BoundedView(const char* text, size_t limit) {
    return text == nullptr ? std::string_view{} : std::string_view(text, strnlen(text, limit));
}

inline std::string BoundedText(const char* text, size_t limit) {
    return std::string(BoundedView(text, limit));
}

// A fixed text field of a record (HostOutput::message, ParamRecord::name, ...): its text
// ends at the first NUL or at the field's end.
template <size_t N>
std::string FieldText(const char (&field)[N]) {
    return BoundedText(field, N);
}

// A text from the plug-in as part of one line of a message: control characters (line breaks
// among them) become spaces.
inline std::string OneLine(std::string_view text) {
    std::string line(text);
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return line;
}

}  // namespace vmx::host
