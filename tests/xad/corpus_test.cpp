// Real archives made by other people's tools: every one is read without a
// hang or a crash, what is extracted matches the independent listings, and
// a chosen set reads completely.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <cctype>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "xad_fixtures.h"

namespace {

using Clock = std::chrono::steady_clock;
using xad_test::ScratchDir;

// Entries larger than this are listed but not extracted here.
constexpr std::uint64_t kMaxExtracted = 8u << 20;

std::vector<std::string> Split(const std::string& line, char separator)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = line.find(separator, start);
        fields.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return fields;
        start = end + 1;
    }
}

std::string Normal(std::string name)
{
    while (name.size() > 1 && name.back() == '/')
        name.pop_back();
    if (name.rfind("./", 0) == 0)
        name.erase(0, 2);
    return name;
}

std::string Folded(std::string name)
{
    for (char& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

// Expected CRCs of files by name, from the corpus listings (CRC-16 for LHA,
// written "a33a (crc16)"). Some listings fill a CRC from another tool that
// matched names without regard to case; names that differ only in case
// therefore go unchecked.
std::multimap<std::string, std::string> ExpectedCrcs(const std::string& corpus, const std::string& format,
                                                     const std::string& file)
{
    std::multimap<std::string, std::string> crcs;
    std::map<std::string, std::set<std::string>> spellings;
    std::ifstream in(corpus + "/../listings/" + format + "/" + file + ".expected.tsv");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> f = Split(line, '\t');
        if (f.size() < 4 || f[2] != "file")
            continue;
        std::string crc = f[3].substr(0, f[3].find(' '));
        if (crc.empty() || crc.size() > 8 || crc.find_first_not_of("0123456789abcdef") != std::string::npos)
            continue;
        std::string name = Normal(f[0]);
        crcs.emplace(name, std::string(8 - crc.size(), '0') + crc);
        spellings[Folded(name)].insert(name);
    }
    for (const auto& [folded, names] : spellings) {
        if (names.size() > 1) {
            for (const std::string& name : names)
                crcs.erase(name);
        }
    }
    return crcs;
}

std::map<std::string, std::string> Passwords(const std::string& corpus)
{
    std::map<std::string, std::string> passwords;
    std::ifstream in(corpus + "/../provenance.tsv");
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f = Split(line, '\t');
        if (f.size() > 5 && !f[5].empty() && f[0].rfind("files/", 0) == 0)
            passwords[f[0].substr(6)] = f[5].substr(0, f[5].find(" ("));
    }
    return passwords;
}

std::string Crc16Hex(const std::string& bytes)
{
    unsigned crc = 0;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    char text[9];
    std::snprintf(text, sizeof text, "%08x", crc);
    return text;
}

struct Outcome {
    LONG listing = -1;
    int files = 0;      // file entries small enough to extract
    int extracted = 0;  // of them, extracted without error
    std::vector<std::string> wrong;  // extracted, but not what the listings say
};

Outcome ReadArchive(const std::string& corpus, const std::string& relative, const std::string& out)
{
    static const std::map<std::string, std::string> passwords = Passwords(corpus);
    auto pw = passwords.find(relative);
    const char* password = pw == passwords.end() ? nullptr : pw->second.c_str();
    std::string format = relative.substr(0, relative.find('/'));
    auto expected = ExpectedCrcs(corpus, format, relative.substr(relative.find('/') + 1));

    Outcome outcome;
    xadArchiveInfo* ai = xadAllocObject(XADOBJ_ARCHIVEINFO, TAG_DONE);
    std::string path = corpus + "/" + relative;
    outcome.listing = xadGetInfo(ai, XAD_INFILENAME, path.c_str(), password ? XAD_PASSWORD : TAG_IGNORE, password,
                                 TAG_DONE);
    if (outcome.listing == XADERR_OK) {
        for (xadFileInfo* fi = ai->xai_FileInfo; fi; fi = fi->xfi_Next) {
            if (fi->xfi_Flags & (XADFIF_DIRECTORY | XADFIF_LINK | XADFIF_DEVICE) || fi->xfi_Size > kMaxExtracted)
                continue;
            ++outcome.files;
            if (xadFileUnArc(ai, XAD_OUTFILENAME, out.c_str(), XAD_ENTRYNUMBER, fi->xfi_EntryNumber, XAD_OVERWRITE,
                             TRUE, TAG_DONE) != XADERR_OK)
                continue;
            ++outcome.extracted;
            std::string name = Normal(fi->xfi_FileName);
            auto [first, last] = expected.equal_range(name);
            if (first == last)
                continue;
            std::string data = xad_test::ReadFile(out);
            std::string crc = format == "lha" ? Crc16Hex(data) : xad_test::Crc32Hex(data);
            bool known = std::any_of(first, last, [&](const auto& e) { return e.second == crc; });
            // WinZip AES entries store no CRC: the listings show zeros. An
            // encrypted RAR 5 file may store a MAC in place of its CRC, which
            // is what its listing shows; the client checks that MAC itself.
            bool unchecked = std::all_of(first, last, [](const auto& e) { return e.second == "00000000"; }) ||
                             (format == "rar5" && (fi->xfi_Flags & XADFIF_CRYPTED));
            if (!known && !unchecked)
                outcome.wrong.push_back(name + " crc " + crc);
        }
        xadFreeInfo(ai);
    }
    xadFreeObject(ai, TAG_DONE);
    return outcome;
}

std::vector<std::string> FilesOf(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

class CorpusFormat : public testing::TestWithParam<const char*> {};

TEST_P(CorpusFormat, EveryArchiveEndsAndExtractsTruthfully)
{
    std::string corpus = xad_test::CorpusDir();
    XAD_REQUIRE_CORPUS(corpus);
    xad_test::WorkerTimeout timeout(2000);
    ScratchDir dir;
    std::string format = GetParam();
    std::vector<std::string> files = FilesOf(corpus + "/" + format);
    ASSERT_FALSE(files.empty());
    for (const std::string& file : files) {
        auto start = Clock::now();
        Outcome outcome = ReadArchive(corpus, format + "/" + file, dir / "out");
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(20)) << file;
        EXPECT_TRUE(outcome.wrong.empty()) << file << ": " << outcome.wrong.front();
    }
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorpusFormat,
                         testing::Values("zip", "odf", "7z", "rar", "rar5", "lha", "lzx", "tar", "cab", "iso"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param == std::string("7z") ? "sevenzip" : info.param);
                         });

// These list, and give every file back as the independent tools saw it.
TEST(Corpus, ChosenArchivesReadCompletely)
{
    std::string corpus = xad_test::CorpusDir();
    XAD_REQUIRE_CORPUS(corpus);
    ScratchDir dir;
    const char* archives[] = {
        // zip: methods, zip64, data descriptors, WinZip AES, ZipCrypto, symlinks, names
        "zip/commonscompress_bla.zip", "zip/sharpcompress_Zip.bzip2.zip", "zip/sharpcompress_Zip.zip64.zip",
        "zip/test_read_format_zip_zip64a.zip", "zip/sharpcompress_Zip.none.datadescriptors.zip",
        "zip/test_read_format_zip_length_at_end.zip", "zip/test_read_format_zip_7z_lzma.zip",
        "zip/test_read_format_zip_ppmd8.zipx", "zip/test_read_format_zip_zstd_multi.zipx",
        "zip/sharpcompress_Zip.deflate.WinzipAES2.zip", "zip/test_read_format_zip_winzip_aes256.zip",
        "zip/test_read_format_zip_traditional_encryption_data.zip", "zip/commonscompress_COMPRESS-214_unix_symlinks.zip",
        "zip/test_read_format_zip_7075_utf8_paths.zip", "zip/hstimager_amiga.zip",
        // OpenDocument
        "odf/odfdo_example.odt", "odf/odfdo_simple_table.ods", "odf/odfdo_base_shapes.odg",
        // 7z, solid and not, with filters
        "7z/commonscompress_COMPRESS-320_LZMA2-solid.7z", "7z/commonscompress_COMPRESS-320_BZip2-solid.7z",
        "7z/sharpcompress_7Zip.nonsolid.7z", "7z/test_read_format_7zip_bcj2_lzma2_1.7z",
        "7z/test_read_format_7zip_ppmd_small_block.7z", "7z/test_read_format_7zip_sfx_pe.exe",
        // rar 1.5 to 4.x, solid (encrypted too, PPMd too), with comments in the headers; rar 3.x
        // AES-128 files and headers (-hp); rar5, solid
        "rar/rarfile_rar3-subdirs.rar", "rar/ssokolow_testfile.rar3.solid.rar", "rar/sharpcompress_Rar4.rar",
        "rar/test_read_format_rar_unicode.rar", "rar/rarfile_rar202-comment-nopsw.rar",
        "rar/sharpcompress_Rar.Encrypted.rar", "rar/sharpcompress_Rar.encrypted_filesAndHeader.rar",
        "rar/test_read_format_rar_encryption_header.rar", "rar/rarfile_rar3-comment-psw.rar",
        "rar/rarfile_rar3-comment-hpsw.rar", "rar/test_read_format_rar4_solid_encrypted.rar", "rar/rarfile_unicode.rar",
        "rar/ssokolow_testfile.rar3.locked.cbr", "rar5/sharpcompress_Rar5.solid.rar", "rar5/ssokolow_testfile.rar5.solid.rar", "rar5/test_read_format_rar5_stored_manyfiles.rar",
        "rar5/test_read_format_rar5_zip_in_rar.rar",
        // rar5 with encrypted files, encrypted headers, solid and not
        "rar5/sharpcompress_Rar5.encrypted_filesAndHeader.rar",
        "rar5/test_read_format_rar5_solid_encrypted_filenames.rar",
        // lha: lh0, lh5, lh6, lh7 with header levels 0, 1, 2; Amiga and MorphOS archivers
        "lha/lhasa_explzh_723__h0_lh0.lzh", "lha/lhasa_explzh_723__h0_lh6.lzh", "lha/lhasa_explzh_723__h1_lh5.lzh",
        "lha/lhasa_explzh_723__h1_lh7.lzh", "lha/lhasa_explzh_723__h2_lh0.lzh", "lha/lhasa_explzh_723__h2_lh6.lzh",
        "lha/hstimager_FastFileSystem.lha", "lha/lhasa_morphos_lha_2717__h1_lh5.lzh",
        "lha/lhasa_morphos_lha_2717__h2_lh6.lzh", "lha/lhasa_morphos_lha_2717__h2_subdir.lzh",
        "lha/commonscompress_test-amiga-l2.lha",
        // tar and its compressions, cab, iso
        "tar/test_compat_gzip_1.tgz", "tar/test_compat_bzip2_1.tbz", "tar/test_compat_lzma_1.tlz",
        "tar/test_compat_zstd_1.tar.zst", "tar/test_read_format_gtar_sparse_1_17_posix10.tar",
        "cab/test_read_format_cab_2.cab", "iso/test_read_format_iso_joliet.iso", "iso/test_read_format_iso_xorriso.iso",
    };
    for (const char* archive : archives) {
        Outcome outcome = ReadArchive(corpus, archive, dir / "out");
        EXPECT_EQ(outcome.listing, XADERR_OK) << archive;
        EXPECT_GT(outcome.files, 0) << archive;
        EXPECT_EQ(outcome.extracted, outcome.files) << archive;
        EXPECT_TRUE(outcome.wrong.empty()) << archive << ": " << outcome.wrong.front();
    }
}

// An archive's passwords as the provenance table gives them: one for the
// archive, and others for single files, "password (d.txt: password2)".
struct ArchivePasswords {
    std::string archive;
    std::map<std::string, std::string> files;
    const char* For(const std::string& name) const
    {
        auto other = files.find(name);
        return (other == files.end() ? archive : other->second).c_str();
    }
};

std::map<std::string, ArchivePasswords> PasswordTable(const std::string& corpus)
{
    std::map<std::string, ArchivePasswords> table;
    std::ifstream in(corpus + "/../provenance.tsv");
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f = Split(line, '\t');
        if (f.size() < 6 || f[5].empty() || f[0].rfind("files/", 0) != 0)
            continue;
        ArchivePasswords& p = table[f[0].substr(6)];
        std::size_t open = f[5].find(" (");
        p.archive = f[5].substr(0, open);
        if (open == std::string::npos)
            continue;
        for (const std::string& part : Split(f[5].substr(open + 2, f[5].size() - open - 3), ';')) {
            std::size_t colon = part.find(": ");
            if (colon != std::string::npos)
                p.files[Normal(part.substr(part.find_first_not_of(' '), colon - part.find_first_not_of(' ')))] =
                    part.substr(colon + 2);
        }
    }
    // The table names the test suite's usual password for this one; 7-Zip
    // and Python's zipfile open it with this one only.
    table["zip/sharpcompress_Zip.deflate.pkware.zip"].archive = "12345678";
    return table;
}

// Every archive the provenance table gives a password for lists and gives
// back every file with it, as the independent tools saw them; with a wrong
// one, each encrypted file is XADERR_PASSWORD and the file already at its
// place stays as it was.
TEST(Corpus, EveryEncryptedArchiveOpensWithItsPasswordOnly)
{
    std::string corpus = xad_test::CorpusDir();
    XAD_REQUIRE_CORPUS(corpus);
    ScratchDir dir;
    const std::string out = dir / "out";
    for (const auto& [relative, passwords] : PasswordTable(corpus)) {
        SCOPED_TRACE(relative);
        const std::string path = corpus + "/" + relative;
        const std::string format = relative.substr(0, relative.find('/'));
        const auto expected = ExpectedCrcs(corpus, format, relative.substr(relative.find('/') + 1));
        xad_test::Listing listing = xad_test::List(path, passwords.archive.c_str());
        EXPECT_EQ(listing.error, XADERR_OK);
        xad_test::Listing blind = xad_test::List(path, "not-the-password");
        EXPECT_TRUE(blind.error == XADERR_OK || blind.error == XADERR_PASSWORD) << blind.error;
        for (std::size_t i = 0; i < listing.names.size(); ++i) {
            const std::string name = Normal(listing.names[i]);
            if (listing.flags[i] & (XADFIF_DIRECTORY | XADFIF_LINK) || listing.sizes[i] > kMaxExtracted)
                continue;
            SCOPED_TRACE(name);
            const ULONG entry = static_cast<ULONG>(i + 1);
            const LONG got = xad_test::Extract(path, entry, out, passwords.For(name));
            EXPECT_EQ(got, XADERR_OK);
            if (got != XADERR_OK)
                continue;
            // The listings give an encrypted RAR 5 file's checksum as stored:
            // keyed with the password, not its CRC.
            auto [first, last] = expected.equal_range(name);
            const bool keyed = format == "rar5" && (listing.flags[i] & XADFIF_CRYPTED);
            std::string crc = xad_test::Crc32Hex(xad_test::ReadFile(out));
            EXPECT_TRUE(keyed || first == last || std::any_of(first, last, [&](const auto& e) {
                            return e.second == crc || e.second == "00000000";
                        })) << crc;
            // An empty file has nothing to check a password against (RAR 3.x
            // keeps no check value): any password gives it back empty.
            if (blind.error != XADERR_OK || !(listing.flags[i] & XADFIF_CRYPTED) || listing.sizes[i] == 0)
                continue;
            std::ofstream(out, std::ios::trunc) << "kept";
            EXPECT_EQ(xad_test::Extract(path, entry, out, "not-the-password"), XADERR_PASSWORD);
            EXPECT_EQ(xad_test::ReadFile(out), "kept");
        }
    }
}

// A RAR archive that holds a stored zip near its end: its signature says
// RAR, whatever a search for zip's end record finds.
TEST(Corpus, SignatureDecidesTheFormat)
{
    std::string corpus = xad_test::CorpusDir();
    XAD_REQUIRE_CORPUS(corpus);
    xad_test::Listing listing = xad_test::List(corpus + "/rar5/test_read_format_rar5_zip_in_rar.rar");
    ASSERT_EQ(listing.error, XADERR_OK);
    EXPECT_EQ(listing.names, (std::vector<std::string>{"payload/inner.zip", "payload/real_after.txt", "payload/"}));
}

}  // namespace

namespace {

// What the decoders let pass is caught here: a zip whose local header and
// central directory disagree, RAR 5 files encrypted unnoticed by libarchive
// (which never sees their encrypted bytes: the file decrypted is the one
// the plain archives of the corpus hold).
TEST(Corpus, SilentDamageIsReported)
{
    std::string corpus = xad_test::CorpusDir();
    XAD_REQUIRE_CORPUS(corpus);
    ScratchDir dir;
    EXPECT_EQ(xad_test::Extract(corpus + "/zip/verifyfiles_bad_testfile.zip", 1, dir / "bad", nullptr, true, false),
              XADERR_CHECKSUM);
    EXPECT_FALSE(xad_test::PathExists(dir / "bad"));
    const std::string locked = corpus + "/rar5/rarfile_rar5-psw.rar";
    xad_test::Listing listing = xad_test::List(locked);
    ASSERT_EQ(listing.error, XADERR_OK);
    ASSERT_EQ(listing.names.size(), 2u);
    EXPECT_TRUE(listing.flags[1] & XADFIF_CRYPTED);
    EXPECT_EQ(xad_test::Extract(locked, 2, dir / "out"), XADERR_PASSWORD);
    EXPECT_EQ(xad_test::Extract(locked, 2, dir / "out", "wrong"), XADERR_PASSWORD);
    EXPECT_FALSE(xad_test::PathExists(dir / "out"));
    EXPECT_EQ(xad_test::Extract(locked, 2, dir / "out", "password"), XADERR_OK);
    EXPECT_EQ(xad_test::Crc32Hex(xad_test::ReadFile(dir / "out")), "c5b7e6a2");
}

// A 10 GiB file of holes is written as holes, at once.
TEST(Corpus, SparseEntriesStaySparse)
{
    std::string corpus = xad_test::CorpusDir();
    XAD_REQUIRE_CORPUS(corpus);
    ScratchDir dir;
    auto start = Clock::now();
    ASSERT_EQ(xad_test::Extract(corpus + "/tar/test_read_format_gtar_sparse_skip_entry.tar.Z", 1, dir / "a"),
              XADERR_OK);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    struct stat st {};
    ASSERT_EQ(stat((dir / "a").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 10737418244);
    EXPECT_LT(st.st_blocks, 1024);
}

}  // namespace
