/*
 * Converts names between the core's WTF-8 bytes and Windows' UTF-16, and turns a DOS name into an
 * absolute Windows path. map_dos_name cuts the name at its NUL, decodes it with from_wtf8, has
 * Windows resolve the result, and only then picks the prefix. to_wtf8 goes the other way, through
 * put_utf8. The functions share no state; a refusal comes back as false or as a DOS error in the
 * result.
 */
#include "platform/win32/dos_names.h"

#include <windows.h>

#include "base/dos_services.h"
#include "platform/win32/win32_calls.h"

namespace dos::win32 {
namespace {

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Surrogate values are not refused, so an unpaired 0xD800 becomes the three bytes ED A0 80. The
// caller keeps code at or below 0x10FFFF, the limit of what to_wtf8 can combine.
void put_utf8(uint32_t code, std::string* out) {
    if (code < 0x80) {
        out->push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (code >> 6)));
        out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (code >> 12)));
        out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (code >> 18)));
        out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

}  // namespace

std::string to_wtf8(const wchar_t* text, std::size_t length) {
    std::string out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        uint32_t code = static_cast<uint16_t>(text[i]);
        if (code >= 0xD800 && code < 0xDC00 && i + 1 < length) {
            const uint32_t low = static_cast<uint16_t>(text[i + 1]);
            if (low >= 0xDC00 && low < 0xE000) {
                // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A surrogate without
                // its partner skips this step and is encoded by itself.
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        put_utf8(code, &out);
    }
    return out;
}

// On false, text keeps the units decoded before the bad byte, so a caller must not use it as a
// name.
bool from_wtf8(const char* bytes, std::size_t length, std::wstring* text) {
    text->clear();
    std::size_t i = 0;
    while (i < length) {
        const uint8_t lead = static_cast<uint8_t>(bytes[i]);
        uint32_t code;
        std::size_t extra;
        if (lead < 0x80) {
            code = lead;
            extra = 0;
        } else if (lead >= 0xC2 && lead < 0xE0) {
            code = lead & 0x1Fu;
            extra = 1;
        } else if (lead >= 0xE0 && lead < 0xF0) {
            code = lead & 0x0Fu;
            extra = 2;
        } else if (lead >= 0xF0 && lead < 0xF5) {
            code = lead & 0x07u;
            extra = 3;
        } else {
            // 80 to BF only continue a form, C0 and C1 could only begin overlong ones, and F5
            // upward would exceed 0x10FFFF.
            return false;
        }
        // Checked before the continuation bytes are read: lead E2 at index 0 needs index 2, so a
        // length of 2 is refused.
        if (i + extra >= length && extra > 0) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const uint8_t next = static_cast<uint8_t>(bytes[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3Fu);
        }
        // Overlong forms and values beyond Unicode are no WTF-8; a paired
        // surrogate written as two three-byte forms is not either.
        if ((extra == 2 && code < 0x800) || (extra == 3 && (code < 0x10000 || code > 0x10FFFF))) return false;
        // A pair has just one spelling, the four-byte form. After such a form the last unit is a
        // low surrogate, so this test does not trip on it.
        if (code >= 0xDC00 && code < 0xE000 && !text->empty()) {
            const uint32_t before = static_cast<uint16_t>(text->back());
            if (before >= 0xD800 && before < 0xDC00) return false;
        }
        if (code >= 0x10000) {
            code -= 0x10000;
            text->push_back(static_cast<wchar_t>(0xD800 + (code >> 10)));
            text->push_back(static_cast<wchar_t>(0xDC00 + (code & 0x3FF)));
        } else {
            text->push_back(static_cast<wchar_t>(code));
        }
        i += extra + 1;
    }
    return true;
}

host_name map_dos_name(const char* name, uint16_t length) {
    uint16_t n = 0;
    while (n < length && name[n] != '\0') ++n;
    if (n == 0) return {error_file_not_found, false, {}};
    std::wstring text;
    if (!from_wtf8(name, n, &text)) return {error_path_not_found, false, {}};

    // Windows resolves the name as any program of its own would: "C:x"
    // against drive C's current directory, "\x" against the current drive,
    // "." and "..", and runs of separators.
    std::wstring full(MAX_PATH, L'\0');
    // On success the call returns the length without the NUL, which is below the buffer's size;
    // when the buffer is too small it returns the size needed, NUL included. The buffer then grows
    // to that and the call is repeated.
    for (;;) {
        const DWORD got = w32::GetFullPathNameW(text.c_str(), static_cast<DWORD>(full.size()), full.data());
        if (got == 0) return {error_path_not_found, false, {}};
        if (got < full.size()) {
            full.resize(got);
            break;
        }
        full.assign(got, L'\0');
    }
    // A device name anywhere (NUL, CON, COM1, "C:\x\NUL.DAT") comes back in
    // the device namespace.
    if (full.rfind(L"\\\\.\\", 0) == 0) return {0, true, full};
    // Both prefix tests must precede the UNC test, since these paths also begin with two
    // separators.
    if (full.rfind(L"\\\\?\\", 0) == 0) return {0, false, full};
    if (full.size() >= 2 && is_separator(full[0]) && is_separator(full[1])) {
        // \\server\share\x becomes \\?\UNC\server\share\x.
        return {0, false, L"\\\\?\\UNC\\" + full.substr(2)};
    }
    return {0, false, L"\\\\?\\" + full};
}

std::wstring directory_of(const std::wstring& path) {
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

// Complements directory_of: the two results joined give the path again. A path ending in a
// separator has an empty last component.
std::wstring last_component(const std::wstring& path) {
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

}  // namespace dos::win32
