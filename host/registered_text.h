// Texts as the plug-in hands them to a host for showing: registered texts ("$$$/key=default",
// the registration's name and category) and the host's markup in messages.
#pragma once

#include <string>
#include <string_view>

namespace vmx::host {

// The default of a registered "$$$/key=default" text; any other text as it is.
std::string RegisteredDefault(const std::string& text);

// A registered text as a host lists it: the default, and the key beside it
// ("default  ($$$/key)"); any other text as it is.
std::string RegisteredWithKey(const std::string& text);

// "#{cr}" to a line break and "#{rsquo}" to a right single quotation mark.
std::string ExpandHostMarkup(std::string_view text);

}  // namespace vmx::host
