// What the fuzz targets share: inputs split in two, scratch directories and
// the checks that nothing lands outside one.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>

// Hostile archives ask for absurd allocations: answered with null, as the
// C library answers them in the worker, instead of ending the run. A single
// allocation above 1 GiB is refused, below libFuzzer's malloc limit.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QBX_FUZZ_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QBX_FUZZ_ASAN 1
#endif
#if defined(QBX_FUZZ_ASAN) && defined(QBX_FUZZ_BOUND_ALLOCATIONS)
extern "C" const char* __asan_default_options()
{
    return "allocator_may_return_null=1:max_allocation_size_mb=1024";
}
#endif

namespace fuzz {

// Ends the run with a message: what libFuzzer reports as a crash.
[[noreturn]] inline void Fail(const char* what, const std::string& detail = {})
{
    std::fprintf(stderr, "fuzz check failed: %s %s\n", what, detail.c_str());
    std::abort();
}

inline void Check(bool ok, const char* what, const std::string& detail = {})
{
    if (!ok)
        Fail(what, detail);
}

// The input split at its first NUL: the part before and the part after.
inline std::pair<std::string, std::string> SplitAtNul(const std::uint8_t* data, std::size_t size)
{
    std::string_view all(reinterpret_cast<const char*>(data), size);
    std::size_t nul = all.find('\0');
    if (nul == std::string_view::npos)
        return {std::string(all), std::string()};
    return {std::string(all.substr(0, nul)), std::string(all.substr(nul + 1))};
}

// A directory made once per process below the temporary directory; gone
// with everything in it when the process ends normally.
class Scratch {
public:
    Scratch()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qbx-fuzz-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            Fail("mkdtemp");
        root_ = std::filesystem::canonical(pattern);
    }
    ~Scratch()
    {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const std::filesystem::path& Root() const { return root_; }

private:
    std::filesystem::path root_;
};

// Whether `path`, taken lexically and then with every link that exists on
// it resolved, lies at or below `directory` (a canonical path).
inline bool LiesWithin(const std::filesystem::path& path, const std::filesystem::path& directory)
{
    auto inside = [&](const std::filesystem::path& p) {
        auto [end, at] = std::mismatch(directory.begin(), directory.end(), p.begin(), p.end());
        return end == directory.end();
    };
    std::filesystem::path lexical = path.lexically_normal();
    std::error_code error;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(lexical, error);
    return inside(lexical) && !error && inside(resolved);
}

// Every path below `root` (links not followed): each must lie below
// `allowed`, be one of its ancestors up to `root`, or be `also`. A file
// with several names has all of them below `allowed`: none is a hard link
// to a file elsewhere.
inline void CheckTree(const std::filesystem::path& root, const std::filesystem::path& allowed,
                      const std::filesystem::path& also = {})
{
    namespace fs = std::filesystem;
    std::map<ino_t, std::pair<nlink_t, nlink_t>> names;  // inode: names found, names it has
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path& p = it->path();
        if (p == also)
            continue;
        struct stat st {};
        if (lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1) {
            auto& [found, total] = names[st.st_ino];
            ++found;
            total = st.st_nlink;
        }
        if (it->is_symlink()) {
            it.disable_recursion_pending();
            Check(LiesWithin(p.parent_path(), allowed), "a link outside the destination", p.string());
            fs::path target = fs::read_symlink(p);
            bool climbs = target.is_absolute();
            for (const fs::path& part : target)
                climbs = climbs || part == "..";
            Check(!climbs, "a link that leads out", p.string() + " -> " + target.string());
            continue;
        }
        bool ancestor = LiesWithin(allowed, p) && !LiesWithin(p, allowed);
        Check(ancestor || LiesWithin(p, allowed), "a path outside the destination", p.string());
    }
    for (const auto& [inode, count] : names)
        Check(count.first == count.second, "a hard link to a file outside the destination");
}

// Empties `directory`, keeping it.
inline void Empty(const std::filesystem::path& directory)
{
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        std::error_code error;
        std::filesystem::remove_all(entry.path(), error);
        Check(!error, "cannot clean the scratch directory", entry.path().string());
    }
}

}  // namespace fuzz
