// Files of the toolkit's stores: the user's own (folders 0700, files 0600),
// written whole into a new file that is then renamed into place, the folder
// synced after it. Writers that read a store and write it back again hold
// the store's lock in between, so that two processes never lose each
// other's values.
#pragma once

#ifndef QBX_MUI_INTERNAL
#error "mui/detail headers are private to the toolkit"
#endif

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "posix/fd.h"

namespace mui::files {

// The toolkit's folder in the current ("ENV:") or the permanent
// ("ENVARC:") store, made when missing; empty when it cannot be had.
std::string ToolkitDir(bool permanent);
// The path of one of the application's files there ("" when none).
std::string StoreFile(bool permanent, const std::string& name, const char* suffix);

std::optional<std::string> Read(const std::string& path);
bool WriteAtomic(const std::string& path, std::string_view content);
bool Remove(const std::string& path);

// An advisory lock (flock) on "<path>.lock", held while the object lives.
// A holder that does not let go within `patience` is taken for hung: the
// lock is then not held, and the caller goes on without it.
class StoreLock {
public:
    explicit StoreLock(const std::string& path, std::chrono::milliseconds patience = std::chrono::seconds(2));
    bool held() const { return fd_.ok(); }

private:
    posix::Fd fd_;
};

// A field of a line: bytes outside printable ASCII, the space and '%' as
// %XX.
std::string Escape(std::string_view bytes);
std::optional<std::string> Unescape(std::string_view field);

}  // namespace mui::files
