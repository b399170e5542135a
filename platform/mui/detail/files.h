// Files of the toolkit's stores: the user's own (folders 0700, files 0600),
// written whole into a new file that is then renamed into place.
#pragma once

#ifndef QBX_MUI_INTERNAL
#error "mui/detail headers are private to the toolkit"
#endif

#include <optional>
#include <string>
#include <string_view>

namespace mui::files {

// The toolkit's folder in the current ("ENV:") or the permanent
// ("ENVARC:") store, made when missing; empty when it cannot be had.
std::string ToolkitDir(bool permanent);
// The path of one of the application's files there ("" when none).
std::string StoreFile(bool permanent, const std::string& name, const char* suffix);

std::optional<std::string> Read(const std::string& path);
bool WriteAtomic(const std::string& path, std::string_view content);
bool Remove(const std::string& path);

// A field of a line: bytes outside printable ASCII, the space and '%' as
// %XX.
std::string Escape(std::string_view bytes);
std::optional<std::string> Unescape(std::string_view field);

}  // namespace mui::files
