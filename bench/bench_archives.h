// The archives the benchmarks run on: made once, with deterministic
// content, in a cache folder of the build.
#pragma once

#include <cstddef>
#include <string>

namespace bench {

struct BenchArchive {
    std::string id;      // "tiny.zip", "mid.7z", ...
    std::string path;    // absolute path of the archive
    std::string format;  // "zip", "7z", "lha"
    std::size_t entries;
    bool solid;
};

// The cache folder (created when missing).
const std::string& CacheDir();

// The password of the encrypted archive.
inline constexpr const char* kArchivePassword = "PASSWORD";

// The archive with that id, made on first use; throws when a tool that it
// needs is missing or fails. Ids: tiny.zip, tiny.7z (100,000 entries of
// about 100 bytes), mid.zip, mid.7z, mid.lzh (10,000 entries of about
// 10 KB), large.zip (one compressible file of 500 MB), aes.7z (one file of
// 200 MB of mixed data, LZMA2 under AES-256 with its header encrypted too).
// Its source file is src-<kind>/<name> in the cache folder.
const BenchArchive& Archive(const std::string& id);

// Every id the listing and unpacking benchmarks run on, in their order
// (aes.7z, which needs its password, is not among them).
const char* const* ArchiveIds();

}  // namespace bench
