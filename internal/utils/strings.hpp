#pragma once

#include <string>
#include <string_view>

namespace vesk::utils {

// ASCII white space, the set C's isspace knows in the "C" locale.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// The text without ASCII white space at either end.
constexpr std::string_view TrimSpace(std::string_view text) {
    auto begin = text.find_first_not_of(kAsciiSpace);
    if (begin == std::string_view::npos) {
        return {};
    }
    return text.substr(begin, text.find_last_not_of(kAsciiSpace) - begin + 1);
}

// The text with its first letter in lower case: the system's messages come capitalised
// ("Connection refused"), ours are lower case throughout.
inline std::string LowerFirst(std::string text) {
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    }
    return text;
}

}  // namespace vesk::utils
