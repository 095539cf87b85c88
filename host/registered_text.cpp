#include "host/registered_text.h"

#include <utility>

namespace vmx::host {
namespace {

bool IsRegistered(const std::string& text, size_t equals) {
    return text.rfind("$$$/", 0) == 0 && equals != std::string::npos;
}

}  // namespace

std::string RegisteredDefault(const std::string& text) {
    const size_t equals = text.find('=');
    return IsRegistered(text, equals) ? text.substr(equals + 1) : text;
}

std::string RegisteredWithKey(const std::string& text) {
    const size_t equals = text.find('=');
    if (!IsRegistered(text, equals)) return text;
    return text.substr(equals + 1) + "  (" + text.substr(0, equals) + ")";
}

std::string ExpandHostMarkup(std::string_view text) {
    static constexpr std::pair<std::string_view, std::string_view> kMarkup[] = {{"#{cr}", "\n"},
                                                                                {"#{rsquo}", "\u2019"}};
    std::string out;
    for (size_t i = 0; i < text.size();) {
        bool replaced = false;
        for (const auto& [markup, meaning] : kMarkup) {
            if (text.substr(i, markup.size()) == markup) {
                out += meaning;
                i += markup.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) out += text[i++];
    }
    return out;
}

}  // namespace vmx::host
