// Entry names as the library hands them out: UTF-8, directories ending in
// one "/".
#pragma once

#ifndef QBX_XAD_INTERNAL
#error "xad/detail/names.h is private to the archive library"
#endif

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace xad {

// The code page an archive format used before it stored UTF-8.
enum class LegacyCodePage {
    Cp437,   // MS-DOS: zip, rar, cab
    Latin1,  // ISO 8859-1: every byte keeps its value as a code point
};

// Appends code point `c` (at most U+10FFFF, no surrogate) as UTF-8.
void AppendUtf8(std::string& out, char32_t c);

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or
// code points beyond U+10FFFF).
bool IsValidUtf8(std::string_view text);

// Appends `count` UTF-16LE code units from `units`, up to the first NUL, as
// UTF-8; false on a lone surrogate.
bool AppendUtf16Le(std::string& out, const unsigned char* units, std::size_t count);

// A password as the archivers hash it: UTF-16LE, where a byte that does not
// begin well-formed UTF-8 stands for the character of its value; at most
// `maxUnits` code units.
std::string PasswordUtf16Le(std::string_view utf8, std::size_t maxUnits = SIZE_MAX);

// `raw` up to its first NUL, kept when it is valid UTF-8, otherwise read as
// `legacy` and converted.
std::string NameToUtf8(std::string_view raw, LegacyCodePage legacy);

// Converts every byte of `raw` from `legacy`.
std::string LegacyToUtf8(std::string_view raw, LegacyCodePage legacy);

// A directory's name ends in exactly one "/"; any other name in none.
std::string ShapeName(std::string name, bool directory);

// Appends NameToUtf8(raw, legacy), shaped as ShapeName does, to `out`.
void AppendName(std::string& out, std::string_view raw, LegacyCodePage legacy, bool directory);

}  // namespace xad
