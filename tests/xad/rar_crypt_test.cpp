// RAR 1.5-4.x encryption and volume sets: the corpus's encrypted archives
// with right and wrong passwords, and small archives made here for what
// the corpus lacks (RAR 2.0's cipher, a whole set of volumes).
#include <gtest/gtest.h>

#include <zlib.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "client_fixtures.h"
#include "xad/detail/rar_crypt.h"
#include "xad_fixtures.h"

namespace {

using client_test::Le16;
using client_test::Le32;
using xad_test::ScratchDir;

std::string Corpus(const std::string& name)
{
    return xad_test::CorpusDir() + "/rar/" + name;
}

// name -> CRC-32 of the files in the corpus listing of a RAR archive.
std::map<std::string, std::string> ListedCrcs(const std::string& name)
{
    std::map<std::string, std::string> crcs;
    std::ifstream in(xad_test::CorpusDir() + "/../listings/rar/" + name + ".expected.tsv");
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        for (std::size_t at = 0;;) {
            std::size_t tab = line.find('\t', at);
            f.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
            if (tab == std::string::npos)
                break;
            at = tab + 1;
        }
        if (f.size() >= 4 && f[2] == "file")
            crcs[f[0]] = f[3];
    }
    return crcs;
}

// RAR 3.x's key derivation against public -hp vectors (salt, the first
// block of an encrypted header, password) of passwords of several lengths:
// each block decrypts to the end-of-archive block.
TEST(RarCryptTest, KeyDerivationMatchesKnownHeaders)
{
    const struct {
        const char* salt;
        const char* block;
        const char* password;
    } cases[] = {
        {"c9dea41b149b53b4", "fcbdb66122d8ebdb32532c22ca7ab9ec", "password"},
        {"7ce241baa2bd521b", "f2b26d76424efa351c728b321671d074", "@"},
        {"4768100a172fa2b6", "48edcb5283ee2e4f0e8edb25d0d85eaa", "subconsciousness"},
    };
    auto bytes = [](const char* hex, unsigned char* out) {
        for (std::size_t i = 0; hex[2 * i]; ++i)
            out[i] = static_cast<unsigned char>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password);
        xad::rar::Salt salt;
        bytes(c.salt, salt.data());
        xad::crypto::AesBlock block, iv;
        bytes(c.block, block.data());
        xad::crypto::Secret key = xad::rar::DeriveAesKey(c.password, salt);
        std::copy(key.data() + 16, key.data() + 32, iv.begin());
        xad::crypto::AesCbcDecryptor(key.View(0, 16), iv).Decrypt(block);
        EXPECT_EQ(xad_test::Hex(std::string(block.begin(), block.end())), "c43d7b00400700000000000000000000");
    }
}

struct Encrypted {
    const char* archive;
    const char* password;
    bool headers;  // the listing itself needs the password
};

const Encrypted kEncrypted[] = {
    {"sharpcompress_Rar.Encrypted.rar", "test", true},
    {"sharpcompress_Rar.encrypted_filesAndHeader.rar", "test", true},
    {"test_read_format_rar4_solid_encrypted.rar", "password", false},
    {"test_read_format_rar_encryption_header.rar", "12345678", true},
    {"rarfile_rar3-comment-psw.rar", "password", false},
    {"rarfile_rar3-comment-hpsw.rar", "password", true},
};

// Every file extracts with the right password as the listing says, and
// every encrypted one with data fails with a wrong one or none, leaving
// nothing. An empty file is empty whatever the password: RAR 3.x has no
// check value of the password, only the data's CRC.
TEST(RarCryptTest, CorpusArchivesExtractWithTheirPasswordOnly)
{
    XAD_REQUIRE_CORPUS(xad_test::CorpusDir());
    for (const Encrypted& e : kEncrypted) {
        SCOPED_TRACE(e.archive);
        ScratchDir dir;
        const std::string path = Corpus(e.archive);
        std::map<std::string, std::string> crcs = ListedCrcs(e.archive);
        xad_test::Listing listing = xad_test::List(path, e.password);
        ASSERT_EQ(listing.error, XADERR_OK);
        EXPECT_EQ(xad_test::List(path).error, e.headers ? XADERR_PASSWORD : XADERR_OK);
        EXPECT_EQ(xad_test::List(path, "wrong").error, e.headers ? XADERR_PASSWORD : XADERR_OK);
        std::size_t files = 0;
        for (std::size_t i = 0; i < listing.names.size(); ++i) {
            if (listing.flags[i] & XADFIF_DIRECTORY)
                continue;
            SCOPED_TRACE(listing.names[i]);
            EXPECT_TRUE(listing.flags[i] & XADFIF_CRYPTED);
            const auto entry = static_cast<ULONG>(i + 1);
            ++files;
            ASSERT_EQ(xad_test::Extract(path, entry, dir / "out", e.password), XADERR_OK);
            EXPECT_EQ(xad_test::Crc32Hex(xad_test::ReadFile(dir / "out")), crcs[listing.names[i]]);
            if (listing.sizes[i] == 0 && !e.headers)
                continue;
            EXPECT_EQ(xad_test::Extract(path, entry, dir / "wrong", e.headers ? nullptr : "wrong"), XADERR_PASSWORD);
            EXPECT_EQ(xad_test::Extract(path, entry, dir / "none"), XADERR_PASSWORD);
            EXPECT_FALSE(xad_test::PathExists(dir / "wrong"));
            EXPECT_FALSE(xad_test::PathExists(dir / "none"));
        }
        EXPECT_EQ(files, crcs.size());
    }
}

// Once a header has decrypted with the password, one that fails its check
// later is damage: the files before it are listed.
TEST(RarCryptTest, DamageAfterAGoodHeaderIsNoPasswordError)
{
    XAD_REQUIRE_CORPUS(xad_test::CorpusDir());
    ScratchDir dir;
    std::string bytes = xad_test::ReadFile(Corpus("test_read_format_rar_encryption_header.rar"));
    bytes.back() = static_cast<char>(bytes.back() ^ 0x40);  // in the encrypted end block
    const std::string path = dir / "damaged.rar";
    xad_test::WriteFile(path, bytes);
    xad_test::Listing listing = xad_test::List(path, "12345678");
    ASSERT_EQ(listing.error, XADERR_OK);
    EXPECT_EQ(listing.names, (std::vector<std::string>{"foo.txt", "bar.txt"}));
    EXPECT_TRUE(listing.archiveFlags & XADAIF_DAMAGED);
    EXPECT_EQ(xad_test::List(path, "1234567").error, XADERR_PASSWORD);
}

// d.txt has a password of its own; a wrong one leaves the file that was
// there as it was.
TEST(RarCryptTest, EachFileTakesItsOwnPassword)
{
    XAD_REQUIRE_CORPUS(xad_test::CorpusDir());
    ScratchDir dir;
    const std::string path = Corpus("test_read_format_rar4_encrypted.rar");
    xad_test::Listing listing = xad_test::List(path);
    ASSERT_EQ(listing.error, XADERR_OK);
    ASSERT_EQ(listing.names, (std::vector<std::string>{"a.txt", "b.txt", "c.txt", "d.txt"}));
    EXPECT_EQ(listing.flags[0] & XADFIF_CRYPTED, 0u);
    EXPECT_NE(listing.flags[1] & XADFIF_CRYPTED, 0u);
    std::map<std::string, std::string> crcs = ListedCrcs("test_read_format_rar4_encrypted.rar");
    const struct {
        ULONG entry;
        const char* password;
        LONG result;
    } cases[] = {
        {1, nullptr, XADERR_OK},      {2, "password", XADERR_OK},          {3, "wrong", XADERR_OK},
        {4, "password2", XADERR_OK},  {2, nullptr, XADERR_PASSWORD},       {4, "password", XADERR_PASSWORD},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        const std::string out = dir / "out";
        xad_test::WriteFile(out, "was there");
        ASSERT_EQ(xad_test::Extract(path, c.entry, out, c.password, true, false), c.result);
        const std::string data = xad_test::ReadFile(out);
        EXPECT_EQ(c.result == XADERR_OK ? xad_test::Crc32Hex(data) : data,
                  c.result == XADERR_OK ? crcs[listing.names[c.entry - 1]] : "was there");
    }
}

// Compression before RAR 2.9, which libarchive decodes wrongly, is refused;
// stored files of those versions read. A solid archive's PPMd files read.
TEST(RarCryptTest, WhatNeitherDecoderReadsIsRefused)
{
    XAD_REQUIRE_CORPUS(xad_test::CorpusDir());
    ScratchDir dir;
    const struct {
        const char* archive;
        std::vector<LONG> results;
    } cases[] = {
        {"rarfile_unicode.rar", {XADERR_OK, XADERR_OK}},
        {"rarfile_rar15-comment.rar", {XADERR_NOTSUPPORTED, XADERR_OK}},
        {"rarfile_rar202-comment-nopsw.rar", {XADERR_OK, XADERR_OK}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.archive);
        const std::string path = Corpus(c.archive);
        std::map<std::string, std::string> crcs = ListedCrcs(c.archive);
        xad_test::Listing listing = xad_test::List(path);
        ASSERT_EQ(listing.error, XADERR_OK);
        ASSERT_EQ(listing.names.size(), c.results.size());
        for (std::size_t i = 0; i < c.results.size(); ++i) {
            EXPECT_EQ(xad_test::Extract(path, static_cast<ULONG>(i + 1), dir / "out"), c.results[i]) << i;
            if (c.results[i] == XADERR_OK) {
                EXPECT_EQ(xad_test::Crc32Hex(xad_test::ReadFile(dir / "out")), crcs[listing.names[i]]);
            }
        }
    }
}

// A solid stream's files read in any order give the same bytes: in order
// the decoder goes on from file to file, backwards it starts again each
// time. A byte flipped in a file's data fails that file and those after it,
// never giving other bytes as its own.
TEST(RarCryptTest, SolidFilesReadInAnyOrder)
{
    XAD_REQUIRE_CORPUS(xad_test::CorpusDir());
    ScratchDir dir;
    const std::string name = "test_read_format_rar4_solid_encrypted.rar";
    std::map<std::string, std::string> crcs = ListedCrcs(name);
    std::string bytes = xad_test::ReadFile(Corpus(name));
    const std::string path = dir / "solid.rar";
    xad_test::WriteFile(path, bytes);
    client_test::Utf8Locale locale;
    auto read = [&](const std::vector<std::uint32_t>& order) {
        std::unique_ptr<xad::Source> file = client_test::SourceOf(path);
        LONG error = XADERR_OK;
        auto reader = xad::kRarClient.open(*file, client_test::PasswordOf("password"), &error);
        EXPECT_EQ(error, XADERR_OK);
        std::map<std::uint32_t, client_test::Data> got;
        for (std::uint32_t entry : order)
            got[entry] = client_test::ReadEntry(*reader, entry);
        return got;
    };
    const auto forwards = read({1, 2, 3, 4});
    EXPECT_EQ(read({4, 3, 2, 1}), forwards);
    EXPECT_EQ(read({3, 1, 4, 2, 2}), forwards);
    const char* names[] = {"a.txt", "b.txt", "c.txt", "d.txt"};
    for (std::uint32_t entry = 1; entry <= 4; ++entry) {
        ASSERT_EQ(forwards.at(entry).error, XADERR_OK) << entry;
        EXPECT_EQ(xad_test::Crc32Hex(forwards.at(entry).bytes), crcs[names[entry - 1]]);
    }

    // c.txt's data: the last 16 bytes before d.txt's header.
    const std::size_t d = bytes.find("d.txt");
    ASSERT_NE(d, std::string::npos);
    bytes[d - 32 - 3] = static_cast<char>(bytes[d - 32 - 3] ^ 0x10);
    xad_test::WriteFile(path, bytes);
    ASSERT_EQ(xad_test::Extract(path, 2, dir / "b", "password"), XADERR_OK);
    EXPECT_NE(xad_test::Extract(path, 3, dir / "c", "password"), XADERR_OK);
    EXPECT_FALSE(xad_test::PathExists(dir / "c"));
}

// RAR 1.5-4.x archives written here: stored files, split over volumes or
// encrypted with RAR 2.0's cipher.
std::string RarBlock(unsigned char type, std::uint16_t flags, const std::string& body)
{
    std::string h = std::string(1, static_cast<char>(type)) + Le16(flags) + Le16(7 + body.size()) + body;
    auto crc = crc32_z(0, reinterpret_cast<const unsigned char*>(h.data()), h.size());
    return Le16(crc & 0xFFFF) + h;
}

const std::string kMarker("Rar!\x1a\x07\x00", 7);

std::string MainHeader(std::uint16_t flags)
{
    return RarBlock(0x73, flags, std::string(6, '\0'));
}

std::string EndBlock(std::uint16_t flags)
{
    return RarBlock(0x7B, flags, "");
}

// A stored file (or a piece of one) of `unpacked` bytes whose data, as
// written, is `data`.
std::string StoredFile(const std::string& name, const std::string& data, std::uint64_t unpacked, std::uint32_t crc,
                       std::uint16_t flags, unsigned char version = 29, unsigned char method = 0x30)
{
    std::string body = Le32(data.size()) + Le32(unpacked) + std::string(1, '\0') + Le32(crc) + Le32(0x5A8E3100) +
                       std::string(1, static_cast<char>(version)) + std::string(1, static_cast<char>(method)) +
                       Le16(name.size()) + Le32(0x20) + name;
    return RarBlock(0x74, flags | 0x8000, body) + data;
}

std::string Rar20Encrypted(const std::string& plain, const char* password)
{
    std::string data = plain;
    data.resize((plain.size() + 15) / 16 * 16, '\0');
    xad::rar::Rar20Cipher cipher(password);
    cipher.Encrypt(xad::crypto::ByteSpan(reinterpret_cast<unsigned char*>(data.data()), data.size()));
    return data;
}

// RAR 2.0's cipher (no archive of the corpus uses it): a stored file reads
// with its password, its packed size past the padding; a compressed one is
// refused, as libarchive does not decode RAR 2.0 compression.
TEST(RarCryptTest, Rar20CipherDecryptsStoredFiles)
{
    ScratchDir dir;
    const std::string a = xad_test::SampleBytes(1000, 1), b = "plain beside it";
    const std::string path = dir / "rar20.rar";
    xad_test::WriteFile(path, kMarker + MainHeader(0) +
                                  StoredFile("a.bin", Rar20Encrypted(a, "geheim"), a.size(), xad_test::Crc32(a), 0x04, 20) +
                                  StoredFile("b.txt", b, b.size(), xad_test::Crc32(b), 0, 20) +
                                  StoredFile("c.bin", Rar20Encrypted(a, "geheim"), a.size(), xad_test::Crc32(a), 0x04, 20, 0x33) +
                                  EndBlock(0x4000));
    xad_test::Listing listing = xad_test::List(path);
    ASSERT_EQ(listing.error, XADERR_OK);
    ASSERT_EQ(listing.sizes, (std::vector<std::uint64_t>{a.size(), b.size(), a.size()}));
    EXPECT_TRUE(listing.flags[0] & XADFIF_CRYPTED);
    ASSERT_EQ(xad_test::Extract(path, 1, dir / "a", "geheim"), XADERR_OK);
    EXPECT_EQ(xad_test::ReadFile(dir / "a"), a);
    EXPECT_EQ(xad_test::Extract(path, 1, dir / "wrong", "gehein"), XADERR_PASSWORD);
    EXPECT_EQ(xad_test::Extract(path, 1, dir / "none"), XADERR_PASSWORD);
    ASSERT_EQ(xad_test::Extract(path, 2, dir / "b", "geheim"), XADERR_OK);
    EXPECT_EQ(xad_test::ReadFile(dir / "b"), b);
    EXPECT_EQ(xad_test::Extract(path, 3, dir / "c", "geheim"), XADERR_NOTSUPPORTED);
    EXPECT_FALSE(xad_test::PathExists(dir / "wrong"));
}

// Three volumes of one file across all three and a small one in the last.
std::vector<std::string> ThreeVolumes(const std::string& big, const std::string& small)
{
    const std::size_t third = big.size() / 3;
    const std::string pieces[] = {big.substr(0, third), big.substr(third, third), big.substr(2 * third)};
    const std::uint16_t kVolume = 0x0001, kFirst = 0x0100;
    return {
        kMarker + MainHeader(kVolume | kFirst) + StoredFile("big.bin", pieces[0], big.size(), xad_test::Crc32(pieces[0]), 0x02) +
            EndBlock(0x4001),
        kMarker + MainHeader(kVolume) + StoredFile("big.bin", pieces[1], big.size(), xad_test::Crc32(pieces[1]), 0x03) +
            EndBlock(0x4001),
        kMarker + MainHeader(kVolume) + StoredFile("big.bin", pieces[2], big.size(), xad_test::Crc32(big), 0x01) +
            StoredFile("small.txt", small, small.size(), xad_test::Crc32(small), 0) + EndBlock(0x4000),
    };
}

// A set of volumes read one after another joins a file's pieces; without
// its middle volume that file fails and the other reads.
TEST(RarCryptTest, VolumesReadOneAfterAnother)
{
    ScratchDir dir;
    const std::string big = xad_test::SampleBytes(30000, 2), small = "in the last volume";
    std::vector<std::string> volumes = ThreeVolumes(big, small);
    const struct {
        std::string bytes;
        LONG bigResult;
    } cases[] = {
        {volumes[0] + volumes[1] + volumes[2], XADERR_OK},
        {volumes[0] + volumes[2], XADERR_INPUT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes.size());
        const std::string path = dir / "set.rar";
        xad_test::WriteFile(path, c.bytes);
        xad_test::Listing listing = xad_test::List(path);
        ASSERT_EQ(listing.error, XADERR_OK);
        ASSERT_EQ(listing.names, (std::vector<std::string>{"big.bin", "small.txt"}));
        EXPECT_EQ(listing.sizes[0], big.size());
        EXPECT_EQ(xad_test::Extract(path, 1, dir / "big", nullptr, true, false), c.bigResult);
        EXPECT_EQ(c.bigResult == XADERR_OK ? xad_test::ReadFile(dir / "big") : "", c.bigResult == XADERR_OK ? big : "");
        ASSERT_EQ(xad_test::Extract(path, 2, dir / "small"), XADERR_OK);
        EXPECT_EQ(xad_test::ReadFile(dir / "small"), small);
    }
}

// The walk goes on past a stretch that fails to read, to the next volume.
TEST(RarCryptTest, AMissingVolumeFailsOnlyWhatItHolds)
{
    ScratchDir dir;
    const std::string big = xad_test::SampleBytes(30000, 3), small = "after the hole";
    std::vector<std::string> volumes = ThreeVolumes(big, small);
    const std::string path = dir / "holed.rar";
    xad_test::WriteFile(path, volumes[0] + volumes[1] + volumes[2]);
    std::unique_ptr<xad::Source> file = client_test::SourceOf(path);
    client_test::Holed holed(*file, volumes[0].size(), volumes[0].size() + volumes[1].size());
    client_test::Utf8Locale locale;
    LONG error = XADERR_OK;
    std::unique_ptr<xad::ArchiveReader> reader = xad::kRarClient.open(holed, client_test::PasswordOf(nullptr), &error);
    ASSERT_EQ(error, XADERR_OK);
    ASSERT_EQ(reader->Entries().entries.size(), 2u);
    EXPECT_EQ(reader->Entries().entries[0].refusal, XADERR_INPUT);
    EXPECT_EQ(client_test::ReadEntry(*reader, 2), (client_test::Data{XADERR_OK, small}));
}

// The corpus's RAR 2 volumes, the first two of a set whose others are
// missing in part: the file they hold whole is joined (and refused, being
// RAR 2.0 compression), the one that goes on into a missing volume fails.
TEST(RarCryptTest, CorpusVolumesJoin)
{
    XAD_REQUIRE_CORPUS(xad_test::CorpusDir());
    ScratchDir dir;
    const std::string path = dir / "multi.rar";
    xad_test::WriteFile(path, xad_test::ReadFile(Corpus("sharpcompress_Rar2.multi.rar")) +
                                  xad_test::ReadFile(Corpus("sharpcompress_Rar2.multi.r00")) +
                                  xad_test::ReadFile(Corpus("sharpcompress_Rar2.multi.r02")));
    xad_test::Listing listing = xad_test::List(path);
    ASSERT_EQ(listing.error, XADERR_OK);
    ASSERT_EQ(listing.names, (std::vector<std::string>{"exe/", "jpg/", "exe/test.exe", "jpg/test.jpg"}));
    EXPECT_EQ(listing.sizes[2], 45056u);
    EXPECT_EQ(xad_test::Extract(path, 3, dir / "exe"), XADERR_NOTSUPPORTED);
    EXPECT_EQ(xad_test::Extract(path, 4, dir / "jpg"), XADERR_INPUT);
}

}  // namespace
