// WinZip AES entries over every method decoded here, made by 7-Zip, built
// byte by byte (zstd, which 7-Zip does not put into a zip) and taken from
// the corpus: the right password extracts them, a wrong one is
// XADERR_PASSWORD, a forged authentication code XADERR_CHECKSUM, and
// neither writes a byte.
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "xad/detail/crypto.h"
#include "client_fixtures.h"
#include "xad_fixtures.h"

namespace {

using xad_test::Extract;
using xad_test::PathExists;
using xad_test::ReadFile;
using client_test::Le;
using client_test::View;
using xad_test::ScratchDir;
using xad_test::WriteFile;
namespace crypto = xad::crypto;

// A zip of one entry "f.bin": `data` as it follows the local header, with
// the method, flags, CRC, size and extra field given.
std::string OneEntryZip(std::uint16_t method, std::uint16_t flags, std::uint32_t crc, const std::string& data,
                        std::uint64_t size, const std::string& extra = {})
{
    const std::string name = "f.bin";
    const std::string common = Le(20, 2) + Le(flags, 2) + Le(method, 2) + Le(0, 2) + Le(0x5821, 2) + Le(crc, 4) +
                               Le(data.size(), 4) + Le(size, 4) + Le(name.size(), 2) + Le(extra.size(), 2);
    const std::string local = "PK\3\4" + common + name + extra + data;
    const std::string central = "PK\1\2" + Le(0x031e, 2) + common + Le(0, 2) + Le(0, 2) + Le(0, 2) +
                                Le(0100644u << 16, 4) + Le(0, 4) + name + extra;
    return local + central + "PK\5\6" + Le(0, 4) + Le(1, 2) + Le(1, 2) + Le(central.size(), 4) +
           Le(local.size(), 4) + Le(0, 2);
}

// The data of a WinZip AES-256 entry over `packed`, encrypted as WinZip
// does it, written here block by block.
std::string WinZipAes256(const std::string& packed, const std::string& password, std::string* extra,
                         std::uint16_t method)
{
    const std::string salt = "0123456789abcdef";
    crypto::Secret derived = crypto::Pbkdf2HmacSha1(View(password), View(salt), 1000, 66);
    crypto::AesEncryptor aes(derived.View(0, 32));
    std::string encrypted = packed;
    for (std::size_t at = 0; at < encrypted.size(); at += 16) {
        crypto::AesBlock counter{};
        const std::uint64_t n = at / 16 + 1;
        for (int i = 0; i < 8; ++i)
            counter[i] = static_cast<unsigned char>(n >> (8 * i));
        const crypto::AesBlock stream = aes.EncryptBlock(counter);
        for (std::size_t i = 0; i < 16 && at + i < encrypted.size(); ++i)
            encrypted[at + i] = static_cast<char>(encrypted[at + i] ^ stream[i]);
    }
    crypto::HmacSha1 mac(derived.View(32, 32));
    mac.Update(View(encrypted));
    const crypto::Sha1Digest code = mac.Final();
    *extra = Le(0x9901, 2) + Le(7, 2) + Le(2, 2) + "AE" + '\3' + Le(method, 2);
    return salt + std::string(reinterpret_cast<const char*>(derived.data()) + 64, 2) + encrypted +
           std::string(reinterpret_cast<const char*>(code.data()), 10);
}

std::string Zstd(const std::string& data)
{
    std::string out(ZSTD_compressBound(data.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
    return out;
}

// The checks every encrypted archive passes: listed as encrypted; no
// password, a wrong one and an empty one are XADERR_PASSWORD and leave an
// existing file as it was and create none; the right one extracts `want`.
void ExpectGuarded(const std::string& archive, const std::string& password, const std::string& want,
                   const ScratchDir& dir)
{
    xad_test::Listing listing = xad_test::List(archive);
    ASSERT_EQ(listing.error, XADERR_OK);
    ASSERT_EQ(listing.flags.size(), 1u);
    EXPECT_TRUE(listing.flags[0] & XADFIF_CRYPTED);
    const std::string kept = dir / "kept.bin";
    WriteFile(kept, "existing");
    for (const char* wrong : {static_cast<const char*>(nullptr), "wrong", ""}) {
        EXPECT_EQ(Extract(archive, 1, kept, wrong), XADERR_PASSWORD) << (wrong ? wrong : "no password");
        EXPECT_EQ(Extract(archive, 1, dir / "fresh.bin", wrong, true, false), XADERR_PASSWORD);
    }
    EXPECT_EQ(ReadFile(kept), "existing");
    EXPECT_FALSE(PathExists(dir / "fresh.bin"));
    EXPECT_EQ(Extract(archive, 1, kept, password.c_str()), XADERR_OK);
    EXPECT_TRUE(ReadFile(kept) == want) << "extracted data differs";
}

struct SevenZipCase {
    const char* method;
    const char* cipher;
};

TEST(WinZipAes, SevenZipArchivesOfEachMethodExtract)
{
    XAD_REQUIRE_TOOL("7zz");
    ScratchDir dir;
    const std::string content = xad_test::SampleBytes(300000, 3);
    WriteFile(dir / "f.txt", content);
    const SevenZipCase cases[] = {
        {"Copy", "AES256"},  {"Deflate", "AES256"}, {"BZip2", "AES256"}, {"LZMA", "AES256"},
        {"XZ", "AES256"},    {"PPMd", "AES256"},    {"Deflate", "AES128"}, {"BZip2", "AES192"},
    };
    for (const SevenZipCase& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.cipher);
        const std::string archive = dir / (std::string(c.method) + c.cipher + ".zip");
        ASSERT_EQ(xad_test::Run({"7zz", "a", "-bd", "-tzip", std::string("-mem=") + c.cipher,
                                 std::string("-mm=") + c.method, "-pSECRET", archive, "f.txt"},
                                dir.path()),
                  0);
        ExpectGuarded(archive, "SECRET", content, dir);
    }
}

// A changed byte of the encrypted data fails the authentication code before
// anything is decoded: the decoder would often have let it pass.
TEST(WinZipAes, ForgedDataFailsTheCodeAndWritesNothing)
{
    XAD_REQUIRE_TOOL("7zz");
    ScratchDir dir;
    WriteFile(dir / "f.txt", xad_test::SampleBytes(100000, 4));
    ASSERT_EQ(xad_test::Run({"7zz", "a", "-bd", "-tzip", "-mem=AES256", "-mm=Copy", "-pSECRET", dir / "a.zip",
                             "f.txt"},
                            dir.path()),
              0);
    std::string bytes = ReadFile(dir / "a.zip");
    bytes[50000] = static_cast<char>(bytes[50000] ^ 0x20);
    WriteFile(dir / "forged.zip", bytes);
    EXPECT_EQ(Extract(dir / "forged.zip", 1, dir / "out", "SECRET", true, false), XADERR_CHECKSUM);
    EXPECT_FALSE(PathExists(dir / "out"));
}

// zstd zip entries, which 7-Zip does not write: plain in two frames and cut
// short (read by libarchive), and under WinZip AES (decrypted here).
TEST(WinZipAes, ZstdEntriesPlainAndEncrypted)
{
    ScratchDir dir;
    const std::string content = xad_test::SampleBytes(200000, 5);
    const std::string twoFrames = Zstd(content.substr(0, 70000)) + Zstd(content.substr(70000));
    WriteFile(dir / "plain.zip", OneEntryZip(93, 0, xad_test::Crc32(content), twoFrames, content.size()));
    EXPECT_EQ(Extract(dir / "plain.zip", 1, dir / "plain.out"), XADERR_OK);
    EXPECT_EQ(ReadFile(dir / "plain.out"), content);

    const std::string cut = twoFrames.substr(0, twoFrames.size() - 100);
    WriteFile(dir / "cut.zip", OneEntryZip(93, 0, xad_test::Crc32(content), cut, content.size()));
    EXPECT_NE(Extract(dir / "cut.zip", 1, dir / "cut.out", nullptr, true, false), XADERR_OK);
    EXPECT_FALSE(PathExists(dir / "cut.out"));

    std::string extra;
    const std::string data = WinZipAes256(Zstd(content), "SECRET", &extra, 93);
    WriteFile(dir / "aes.zip", OneEntryZip(99, 1, 0, data, content.size(), extra));
    ExpectGuarded(dir / "aes.zip", "SECRET", content, dir);
}

// AES-encrypted entries of a method without a decoder (deflate64) are
// refused, not handed to a reader that would write what it failed to decrypt.
TEST(WinZipAes, MethodsWithoutADecoderAreRefused)
{
    XAD_REQUIRE_TOOL("7zz");
    ScratchDir dir;
    WriteFile(dir / "f.txt", xad_test::SampleBytes(50000, 6));
    const std::string archive = dir / "deflate64.zip";
    ASSERT_EQ(xad_test::Run({"7zz", "a", "-bd", "-tzip", "-mem=AES256", "-mm=Deflate64", "-pSECRET", archive, "f.txt"},
                            dir.path()),
              0);
    EXPECT_EQ(Extract(archive, 1, dir / "out", "SECRET", true, false), XADERR_NOTSUPPORTED);
    EXPECT_FALSE(PathExists(dir / "out"));
}

// The corpus's WinZip AES archives, AE-1 and AE-2, against what 7-Zip
// extracts from them.
TEST(WinZipAes, CorpusArchivesMatchSevenZip)
{
    const std::string corpus = xad_test::CorpusDir();
    XAD_REQUIRE_CORPUS(corpus);
    XAD_REQUIRE_TOOL("7zz");
    const std::pair<const char*, const char*> archives[] = {
        {"zip/test_read_format_zip_winzip_aes256.zip", "password"},
        {"zip/test_read_format_zip_winzip_aes256_large_bzip2.zip", "password"},
        {"zip/test_read_format_zip_winzip_aes256_large_zstd.zip", "password"},
        {"zip/test_read_format_zip_winzip_aes256_large_ppmd.zip", "password"},
        {"zip/sharpcompress_Zip.deflate.WinzipAES2.zip", "test"},
        {"zip/sharpcompress_Zip.lzma.WinzipAES.zip", "test"},
    };
    for (const auto& [relative, password] : archives) {
        SCOPED_TRACE(relative);
        const std::string archive = corpus + "/" + relative;
        ScratchDir dir;
        ASSERT_EQ(xad_test::Run({"7zz", "x", "-bd", std::string("-p") + password, "-o" + dir / "want", archive}),
                  0);
        xad_test::Listing listing = xad_test::List(archive, password);
        ASSERT_EQ(listing.error, XADERR_OK);
        std::size_t files = 0;
        for (std::size_t i = 0; i < listing.names.size(); ++i) {
            if (listing.flags[i] & XADFIF_DIRECTORY)
                continue;
            ++files;
            const std::string out = dir / ("got_" + std::to_string(i));
            ASSERT_EQ(Extract(archive, static_cast<ULONG>(i + 1), out, password), XADERR_OK) << listing.names[i];
            EXPECT_TRUE(ReadFile(out) == ReadFile(dir / "want/" + listing.names[i])) << listing.names[i];
            if (listing.flags[i] & XADFIF_CRYPTED) {
                EXPECT_EQ(Extract(archive, static_cast<ULONG>(i + 1), dir / "wrong", "wrong", true, false),
                          XADERR_PASSWORD);
                EXPECT_FALSE(PathExists(dir / "wrong"));
            }
        }
        EXPECT_GT(files, 0u);
    }
}

}  // namespace
