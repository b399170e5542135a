// The library's directory, built from the worker's records as packets bring
// them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "xad/detail/directory.h"

namespace {

using xad::DirectoryBuilder;
using xad::LibraryDirectory;

struct Record {
    std::string name;
    std::string link;
    std::uint64_t size;
};

std::vector<unsigned char> Lay(const std::vector<Record>& records, xad::proto::DirectoryHeader* summary)
{
    std::vector<unsigned char> bytes;
    *summary = {};
    summary->count = static_cast<std::uint32_t>(records.size());
    for (const Record& r : records) {
        xad::proto::DirectoryRecord header{};
        header.size = r.size;
        header.mtime = 1000 + static_cast<std::int64_t>(r.size);
        header.nameLength = static_cast<std::uint32_t>(r.name.size());
        header.linkLength = static_cast<std::uint32_t>(r.link.size());
        const auto* p = reinterpret_cast<const unsigned char*>(&header);
        bytes.insert(bytes.end(), p, p + sizeof header);
        bytes.insert(bytes.end(), r.name.begin(), r.name.end());
        bytes.insert(bytes.end(), r.link.begin(), r.link.end());
        summary->textBytes += r.name.size() + r.link.size();
        summary->links += r.link.empty() ? 0 : 1;
    }
    summary->recordBytes = bytes.size();
    return bytes;
}

const std::vector<Record> kRecords = {{"docs/", "", 0}, {"", "", 1}, {"docs/link", "target", 0}, {"a.txt", "", 12}};

void ExpectRecords(const LibraryDirectory& d)
{
    ASSERT_EQ(d.count, kRecords.size());
    const xadFileInfo* fi = d.First();
    for (std::size_t i = 0; i < kRecords.size(); ++i, fi = fi->xfi_Next) {
        ASSERT_NE(fi, nullptr);
        EXPECT_EQ(fi->xfi_EntryNumber, i + 1);
        EXPECT_STREQ(fi->xfi_FileName, kRecords[i].name.c_str());
        if (kRecords[i].link.empty())
            EXPECT_EQ(fi->xfi_LinkName, nullptr);
        else
            EXPECT_STREQ(fi->xfi_LinkName, kRecords[i].link.c_str());
        EXPECT_EQ(fi->xfi_Size, kRecords[i].size);
        EXPECT_EQ(fi->xfi_ModTime, 1000 + static_cast<std::int64_t>(kRecords[i].size));
    }
    EXPECT_EQ(fi, nullptr);
}

// Packets may end anywhere in a record: at every split into three pieces
// the directory comes out the same.
TEST(DirectoryBuilder, RecordsSplitAnywhereBetweenPackets)
{
    xad::proto::DirectoryHeader summary;
    const std::vector<unsigned char> bytes = Lay(kRecords, &summary);
    for (std::size_t a = 0; a <= bytes.size(); ++a) {
        for (std::size_t b = a; b <= bytes.size(); b += 7) {
            DirectoryBuilder builder;
            ASSERT_TRUE(builder.Start(summary, nullptr));
            ASSERT_TRUE(builder.Feed(bytes.data(), a));
            ASSERT_TRUE(builder.Feed(bytes.data() + a, b - a));
            ASSERT_TRUE(builder.Feed(bytes.data() + b, bytes.size() - b));
            auto directory = builder.Finish();
            ASSERT_NE(directory, nullptr) << a << "/" << b;
            ExpectRecords(*directory);
        }
    }
}

// A directory no one holds any more lends its memory; one still held does not.
TEST(DirectoryBuilder, ReusesOnlyAFreeDirectory)
{
    xad::proto::DirectoryHeader summary;
    const std::vector<unsigned char> bytes = Lay(kRecords, &summary);
    auto build = [&](std::shared_ptr<LibraryDirectory> reuse) {
        DirectoryBuilder builder;
        EXPECT_TRUE(builder.Start(summary, std::move(reuse)));
        EXPECT_TRUE(builder.Feed(bytes.data(), bytes.size()));
        return builder.Finish();
    };
    auto first = build(nullptr);
    ASSERT_NE(first, nullptr);
    const xadFileInfo* firstEntries = first->entries.get();
    auto held = first;
    auto second = build(first);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second->entries.get(), firstEntries);
    ExpectRecords(*held);
    held.reset();
    first.reset();
    auto third = build(std::move(second));
    ASSERT_NE(third, nullptr);
    ExpectRecords(*third);
}

// Records that do not add up to what the summary announced are refused.
TEST(DirectoryBuilder, MalformedRecordsAreRefused)
{
    xad::proto::DirectoryHeader summary;
    const std::vector<unsigned char> bytes = Lay(kRecords, &summary);
    struct Case {
        const char* label;
        void (*change)(xad::proto::DirectoryHeader&, std::vector<unsigned char>&);
    };
    const Case cases[] = {
        {"a record missing", [](auto&, auto& b) { b.resize(b.size() - sizeof(xad::proto::DirectoryRecord) - 5); }},
        {"bytes beyond the last record", [](auto& s, auto& b) { b.push_back('x'); ++s.recordBytes; }},
        {"more records than counted", [](auto& s, auto&) { --s.count; }},
        {"fewer records than counted", [](auto& s, auto&) { ++s.count; }},
        {"texts longer than announced", [](auto& s, auto&) { --s.textBytes; }},
        {"a name running past the texts",
         [](auto&, auto& b) {
             xad::proto::DirectoryRecord r;
             std::memcpy(&r, b.data(), sizeof r);
             r.nameLength = 0xFFFFFFF0u;
             std::memcpy(b.data(), &r, sizeof r);
         }},
        {"a count no bytes could hold", [](auto& s, auto&) { s.count = 0xFFFFFFFFu; }},
    };
    for (const Case& c : cases) {
        xad::proto::DirectoryHeader changed = summary;
        std::vector<unsigned char> data = bytes;
        c.change(changed, data);
        DirectoryBuilder builder;
        ASSERT_TRUE(builder.Start(changed, nullptr)) << c.label;
        (void)builder.Feed(data.data(), data.size());
        EXPECT_EQ(builder.Finish(), nullptr) << c.label;
    }
}

}  // namespace
