// Archives whose size is their weapon: data shared by many entries, and a
// million entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "hostile/hostile_cases.h"
#include "hostile/hostile_support.h"
#include "support/archive_writer.h"
#include "support/files.h"

namespace hostile {
namespace {

namespace fs = std::filesystem;
using qbx_test::FileEntry;

// Bytes of the regular files below `dir`, not counting those named.
std::uint64_t FileBytesBelow(const std::string& dir, const std::vector<std::string>& skipped)
{
    std::uint64_t total = 0;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(dir, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        const bool counted = std::find(skipped.begin(), skipped.end(), name) == skipped.end();
        if (counted && it->is_regular_file() && !it->is_symlink())
            total += it->file_size();
    }
    return total;
}

std::string Numbered(const char* format, unsigned number)
{
    char name[32];
    std::snprintf(name, sizeof name, format, number);
    return name;
}

// Every central record points at one local header: a small archive that
// would unpack to many copies of the one entry's data.
TEST(Sizes, EntriesSharingOneLocalHeaderUnpackAtMostOneCopy)
{
    constexpr std::size_t kData = 256 << 10;
    constexpr unsigned kAliases = 127;
    CaseTimer timer("overlapping entries");
    Stage stage;
    const std::string archive = stage.AddArchive("overlap.zip", OverlapZip(kData, kAliases));
    stage.UnpackAndCheck(archive);
    EXPECT_LE(FileBytesBelow(stage.root() + "/dest", {"keep.txt", "notes.txt", "hard.txt"}), kData)
        << "from an archive of " << fs::file_size(archive) << " bytes";
}

TEST(Sizes, AMillionTinyEntriesAreListedAndASampleUnpacked)
{
    constexpr unsigned kEntries = 1000000;
    constexpr std::size_t kSample = 64;
    CaseTimer timer("a million entries", std::chrono::seconds(120));
    qbx_test::ZipWriter zip;
    for (unsigned i = 0; i < kEntries; ++i)
        zip.Add(FileEntry(Numbered("%07u", i), std::string(1, static_cast<char>('a' + i % 26))));
    Stage stage;
    const UnpackRun run = stage.UnpackAndCheck(stage.AddArchive("million.zip", zip.Finish()), nullptr, kSample);
    ASSERT_EQ(run.rows.size(), kEntries);
    for (unsigned i = 0; i < kEntries; i += kEntries / kSample) {
        SCOPED_TRACE(i);
        EXPECT_EQ(run.rows[i], Numbered("%07u", i));
        EXPECT_EQ(qbx_test::ReadFile(stage.InDrawer(run.rows[i])), std::string(1, static_cast<char>('a' + i % 26)));
    }
}

}  // namespace
}  // namespace hostile
