// Text in the unit tests: a word shown with its control bytes written out,
// for a failing case's trace, and a string's bytes as the core takes them.
#pragma once

#include <cstdint>
#include <string>

inline std::string visible(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\t') out += "\\t";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\0') out += "\\0";
        else out += c;
    }
    return "\"" + out + "\"";
}

inline const uint8_t* bytes(const std::string& text) {
    return reinterpret_cast<const uint8_t*>(text.data());
}
