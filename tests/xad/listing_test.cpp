// Reading an archive's directory: errors, empty archives, names.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "xad_fixtures.h"

namespace {

using xad_test::Hex;
using xad_test::ScratchDir;

TEST(Listing, FailuresHaveTheirOwnCodes)
{
    ScratchDir dir;
    xad_test::WriteFile(dir / "notes.txt", "just some text, no archive at all\n");
    xad_test::WriteFile(dir / "empty", "");
    mkfifo((dir / "fifo").c_str(), 0600);
    EXPECT_EQ(xad_test::List(dir / "missing.zip").error, XADERR_OPENFILE);
    EXPECT_EQ(xad_test::List(dir / "notes.txt").error, XADERR_FILETYPE);
    EXPECT_EQ(xad_test::List(dir / "empty").error, XADERR_FILETYPE);
    EXPECT_EQ(xad_test::List(dir.path()).error, XADERR_INPUT);
    EXPECT_EQ(xad_test::List(dir / "fifo").error, XADERR_INPUT);

    // Every code has a text, and the codes are distinct.
    std::vector<std::string> texts;
    for (LONG code = XADERR_UNKNOWN; code <= XADERR_WORKER; ++code)
        texts.push_back(xadGetErrorText(code));
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(std::unique(texts.begin(), texts.end()), texts.end());
}

TEST(Listing, ParametersAreChecked)
{
    EXPECT_EQ(xadAllocObject(99, TAG_DONE), nullptr);
    xadArchiveInfo* ai = xadAllocObject(XADOBJ_ARCHIVEINFO, TAG_DONE);
    ASSERT_NE(ai, nullptr);
    EXPECT_EQ(xadGetInfo(ai, TAG_DONE), XADERR_BADPARAMS);
    EXPECT_EQ(xadGetInfo(nullptr, XAD_INFILENAME, "x", TAG_DONE), XADERR_BADPARAMS);
    EXPECT_EQ(xadFileUnArc(ai, XAD_OUTFILENAME, "x", XAD_ENTRYNUMBER, 1, TAG_DONE), XADERR_BADPARAMS);
    xadFreeInfo(ai);
    xadFreeObject(ai, TAG_DONE);
    xadFreeObject(nullptr, TAG_DONE);
}

TEST(Listing, EmptyArchivesHaveNoEntries)
{
    XAD_REQUIRE_TOOL("python3");
    ScratchDir dir;
    ASSERT_EQ(xad_test::Python("import sys, zipfile\nzipfile.ZipFile(sys.argv[1], 'w').close()\n", {dir / "e.zip"}), 0);
    ASSERT_EQ(xad_test::Python("import sys, tarfile\ntarfile.open(sys.argv[1], 'w').close()\n", {dir / "e.tar"}), 0);
    ASSERT_EQ(xad_test::Python("import sys, tarfile\ntarfile.open(sys.argv[1], 'w:gz').close()\n", {dir / "e.tgz"}), 0);
    for (const char* name : {"e.zip", "e.tar", "e.tgz"}) {
        xad_test::Listing listing = xad_test::List(dir / name);
        EXPECT_EQ(listing.error, XADERR_OK) << name;
        EXPECT_TRUE(listing.names.empty()) << name;
    }
    xadArchiveInfo* ai = xadAllocObject(XADOBJ_ARCHIVEINFO, TAG_DONE);
    ASSERT_EQ(xadGetInfo(ai, XAD_INFILENAME, (dir / "e.zip").c_str(), TAG_DONE), XADERR_OK);
    EXPECT_EQ(ai->xai_FileInfo, nullptr);
    EXPECT_EQ(xadFileUnArc(ai, XAD_OUTFILENAME, (dir / "o").c_str(), XAD_ENTRYNUMBER, 1, TAG_DONE),
              XADERR_ENTRYNUMBER);
    xadFreeInfo(ai);
    xadFreeObject(ai, TAG_DONE);
}

// A directory larger than one packet comes in pieces; records that span two
// of them arrive whole and in order.
TEST(Listing, LargeDirectoriesArriveWhole)
{
    XAD_REQUIRE_TOOL("python3");
    ScratchDir dir;
    ASSERT_EQ(xad_test::Python("import sys, zipfile\n"
                               "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
                               "for i in range(9000):\n"
                               "    z.writestr('d%d/' % (i % 7) + 'n' * (i % 97) + '%05d' % i, b'')\n"
                               "z.close()\n",
                               {dir / "many.zip"}),
              0);
    xad_test::Listing listing = xad_test::List(dir / "many.zip");
    ASSERT_EQ(listing.error, XADERR_OK);
    ASSERT_EQ(listing.names.size(), 9000u);
    for (int i = 0; i < 9000; ++i) {
        char number[8];
        std::snprintf(number, sizeof number, "%05d", i);
        ASSERT_EQ(listing.names[i], "d" + std::to_string(i % 7) + "/" + std::string(i % 97, 'n') + number);
    }
}

TEST(Listing, IgnoredTagsAreSkipped)
{
    XAD_REQUIRE_TOOL("zip");
    ScratchDir dir;
    xad_test::WriteFile(dir / "a.txt", "A");
    ASSERT_EQ(xad_test::Run({"zip", "-q", dir / "a.zip", "a.txt"}, dir.path()), 0);
    xadArchiveInfo* ai = xadAllocObject(XADOBJ_ARCHIVEINFO, TAG_DONE);
    std::string archive = dir / "a.zip";
    // A TAG_IGNORE item's data is never looked at, even a bad pointer.
    TagItem tags[] = {{XAD_INFILENAME, reinterpret_cast<IPTR>(archive.c_str())},
                      {TAG_IGNORE, 0x1},
                      {TAG_DONE, 0}};
    ASSERT_EQ(xadGetInfoA(ai, tags), XADERR_OK);
    ASSERT_NE(ai->xai_FileInfo, nullptr);
    EXPECT_STREQ(ai->xai_FileInfo->xfi_FileName, "a.txt");
    EXPECT_EQ(ai->xai_FileInfo->xfi_EntryNumber, 1u);
    EXPECT_EQ(ai->xai_FileInfo->xfi_Next, nullptr);
    xadFreeInfo(ai);
    xadFreeObject(ai, TAG_DONE);
}

TEST(Listing, NestedAndDuplicateNamesInArchiveOrder)
{
    XAD_REQUIRE_TOOL("python3");
    ScratchDir dir;
    ASSERT_EQ(xad_test::Python("import sys, zipfile, warnings\n"
                               "warnings.simplefilter('ignore')\n"
                               "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
                               "z.writestr('a/', '')\n"
                               "z.writestr('a/b/c/deep.txt', 'deep')\n"
                               "z.writestr('same.txt', 'first')\n"
                               "z.writestr('same.txt', 'second')\n"
                               "z.writestr('a/b/', '')\n"
                               "z.close()\n",
                               {dir / "d.zip"}),
              0);
    xad_test::Listing listing = xad_test::List(dir / "d.zip");
    ASSERT_EQ(listing.error, XADERR_OK);
    EXPECT_EQ(listing.names, (std::vector<std::string>{"a/", "a/b/c/deep.txt", "same.txt", "same.txt", "a/b/"}));
    EXPECT_EQ(listing.flags[0] & XADFIF_DIRECTORY, XADFIF_DIRECTORY);
    EXPECT_EQ(listing.flags[4] & XADFIF_DIRECTORY, XADFIF_DIRECTORY);
    // Each number gives its own entry, duplicates included.
    ASSERT_EQ(xad_test::Extract(dir / "d.zip", 3, dir / "one"), XADERR_OK);
    ASSERT_EQ(xad_test::Extract(dir / "d.zip", 4, dir / "two"), XADERR_OK);
    ASSERT_EQ(xad_test::Extract(dir / "d.zip", 2, dir / "deep"), XADERR_OK);
    EXPECT_EQ(xad_test::ReadFile(dir / "one"), "first");
    EXPECT_EQ(xad_test::ReadFile(dir / "two"), "second");
    EXPECT_EQ(xad_test::ReadFile(dir / "deep"), "deep");
}

TEST(ZipNames, LegacyBytesBecomeUtf8)
{
    XAD_REQUIRE_TOOL("python3");
    ScratchDir dir;
    const std::string cp437 = "\x99lf\x84sser.txt";                // Ölfässer.txt in CP437
    const std::string utf8 = "\xC3\x96lf\xC3\xA4sser.txt";         // the same in UTF-8
    const std::string euro = "\xE2\x82\xAC.txt";                   // €.txt
    ASSERT_EQ(xad_test::Python(xad_test::kMakeZip,
                               {dir / "n.zip", Hex(cp437) + ":0:a", Hex(utf8) + ":0:b", Hex(euro) + ":2048:c",
                                Hex("\xFF\xFE") + ":2048:d"}),
              0);
    xad_test::Listing listing = xad_test::List(dir / "n.zip");
    ASSERT_EQ(listing.error, XADERR_OK);
    // CP437 without the flag is converted; valid UTF-8 without it is kept; the
    // flag's UTF-8 is kept; bytes flagged UTF-8 that are not are read as CP437.
    EXPECT_EQ(listing.names, (std::vector<std::string>{utf8, utf8, euro, "\xC2\xA0\xE2\x96\xA0"}));
}

// An LHA level 0 header as Amiga archivers write it: ISO 8859-1 name bytes.
TEST(LhaNames, Latin1NamesAreRead)
{
    XAD_REQUIRE_TOOL("python3");
    ScratchDir dir;
    ASSERT_EQ(xad_test::Python("import sys, struct\n"
                               "def crc16(d):\n"
                               "    c = 0\n"
                               "    for b in d:\n"
                               "        c ^= b\n"
                               "        for _ in range(8):\n"
                               "            c = (c >> 1) ^ 0xA001 if c & 1 else c >> 1\n"
                               "    return c\n"
                               "name, data = b'K\\xe4se.txt', b'cheese\\n'\n"
                               "body = b'-lh0-' + struct.pack('<IIIBBB', len(data), len(data), 0x5821a000, 0x20, 0,\n"
                               "                              len(name)) + name + struct.pack('<H', crc16(data))\n"
                               "open(sys.argv[1], 'wb').write(bytes([len(body), sum(body) & 255]) + body + data + b'\\0')\n",
                               {dir / "k.lzh"}),
              0);
    xad_test::Listing listing = xad_test::List(dir / "k.lzh");
    ASSERT_EQ(listing.error, XADERR_OK);
    EXPECT_EQ(listing.names, std::vector<std::string>{"K\xC3\xA4se.txt"});
    ASSERT_EQ(xad_test::Extract(dir / "k.lzh", 1, dir / "out"), XADERR_OK);
    EXPECT_EQ(xad_test::ReadFile(dir / "out"), "cheese\n");
}

TEST(ZipNames, CorpusCodePages)
{
    std::string corpus = xad_test::CorpusDir();
    XAD_REQUIRE_CORPUS(corpus);
    xad_test::Listing listing = xad_test::List(corpus + "/zip/commonscompress_utf8-7zip-test.zip");
    ASSERT_EQ(listing.error, XADERR_OK);
    EXPECT_EQ(listing.names, (std::vector<std::string>{"ascii.txt", "\xC3\x96lf\xC3\xA4sser.txt",
                                                       "\xE2\x82\xAC_for_Dollar.txt"}));
    // Names flagged UTF-8 by 7-Zip, and the Info-ZIP Unicode path field.
    listing = xad_test::List(corpus + "/zip/zipencodingtest_new7z_iso8859-1.zip");
    ASSERT_EQ(listing.error, XADERR_OK);
    for (const std::string& name : listing.names)
        EXPECT_FALSE(name.empty());
    listing = xad_test::List(corpus + "/zip/sharpcompress_Zip.UnicodePathExtra.zip");
    ASSERT_EQ(listing.error, XADERR_OK);
    ASSERT_EQ(listing.names.size(), 1u);
    EXPECT_EQ(listing.names[0], "궖귛궖귙귪궖귗귪궖귙_wav.frq");
}

TEST(EncryptedDirectory, WithoutPasswordIsAPasswordError)
{
    std::string corpus = xad_test::CorpusDir();
    XAD_REQUIRE_CORPUS(corpus);
    EXPECT_EQ(xad_test::List(corpus + "/7z/test_read_format_7zip_encryption_header.7z").error, XADERR_PASSWORD);
    EXPECT_EQ(xad_test::List(corpus + "/rar5/sharpcompress_Rar5.encrypted_filesAndHeader.rar").error,
              XADERR_PASSWORD);
    // A wrong password lists no rows; the right one lists the 7z directory
    // (RAR's is still libarchive's, which does not decrypt it).
    xad_test::Listing wrong = xad_test::List(corpus + "/7z/test_read_format_7zip_encryption_header.7z", "wrong");
    EXPECT_EQ(wrong.error, XADERR_PASSWORD);
    EXPECT_TRUE(wrong.names.empty());
    xad_test::Listing right = xad_test::List(corpus + "/7z/test_read_format_7zip_encryption_header.7z", "12345678");
    EXPECT_EQ(right.error, XADERR_OK);
    EXPECT_EQ(right.names, std::vector<std::string>{"bar.txt"});
    EXPECT_EQ(right.sizes, std::vector<std::uint64_t>{4});
}

}  // namespace
