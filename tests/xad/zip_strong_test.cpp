// Zip entries under PKWARE's strong encryption with a password: the
// corpus's archives (AES-256, stored, with an IV) against their listings,
// every changed byte of an entry's encryption caught before success, and
// fixtures encrypted here the same way for what the corpus lacks (deflate,
// AES-128 and -192, no stored IV, data of many blocks).
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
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

constexpr const char* kPassword = "12345678";
constexpr const char* kData = "zip/test_read_format_zip_encryption_data.zip";
constexpr const char* kPartially = "zip/test_read_format_zip_encryption_partially.zip";
// In the second archive, foo.txt: its local header, and the encryption
// that follows its name: IV size, IV, remaining size, format ... flags,
// random data size, random data, reserved, validation size, validation
// data, then two blocks of data.
constexpr std::size_t kFooHeader = 57;
constexpr std::size_t kFooEncryption = kFooHeader + 30 + 7;

// name -> crc from the listing 7-Zip made of a corpus archive.
std::map<std::string, std::string> ListedCrcs(const std::string& corpus, const std::string& relative)
{
    std::ifstream in(corpus + "/../listings/" + relative + ".expected.tsv");
    std::map<std::string, std::string> crcs;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name, size, type, crc;
        if (line[0] != '#' && std::getline(fields, name, '\t') && std::getline(fields, size, '\t') &&
            std::getline(fields, type, '\t') && std::getline(fields, crc, '\t'))
            crcs[name] = crc;
    }
    return crcs;
}

TEST(ZipStrong, CorpusArchivesExtractWithThePassword)
{
    const std::string corpus = xad_test::CorpusDir();
    XAD_REQUIRE_CORPUS(corpus);
    ScratchDir dir;
    // Which entries are encrypted: in the second archive bar.txt is plain,
    // and unpacks without a password.
    const std::pair<const char*, std::vector<bool>> archives[] = {{kData, {true, true}}, {kPartially, {false, true}}};
    for (const auto& [relative, encrypted] : archives) {
        SCOPED_TRACE(relative);
        const std::string archive = corpus + "/" + relative;
        const auto crcs = ListedCrcs(corpus, relative);
        const xad_test::Listing listing = xad_test::List(archive);
        ASSERT_EQ(listing.error, XADERR_OK);
        ASSERT_EQ(listing.names.size(), encrypted.size());
        for (std::size_t i = 0; i < listing.names.size(); ++i) {
            SCOPED_TRACE(listing.names[i]);
            EXPECT_EQ((listing.flags[i] & XADFIF_CRYPTED) != 0, encrypted[i]);
            const std::string out = dir / listing.names[i];
            const auto entry = static_cast<ULONG>(i + 1);
            ASSERT_EQ(Extract(archive, entry, out, encrypted[i] ? kPassword : nullptr), XADERR_OK);
            EXPECT_EQ(xad_test::Crc32Hex(ReadFile(out)), crcs.at(listing.names[i]));
        }
    }
}

// No password, a wrong one and an empty one: XADERR_PASSWORD, an existing
// file as it was and no new one.
void ExpectRefusedPasswords(const std::string& archive, ULONG entry, const ScratchDir& dir)
{
    const std::string kept = dir / "kept";
    WriteFile(kept, "existing");
    for (const char* wrong : {static_cast<const char*>(nullptr), "wrong", "", "123456789"}) {
        SCOPED_TRACE(wrong ? wrong : "no password");
        EXPECT_EQ(Extract(archive, entry, kept, wrong), XADERR_PASSWORD);
        EXPECT_EQ(Extract(archive, entry, dir / "fresh", wrong, true, false), XADERR_PASSWORD);
    }
    EXPECT_EQ(ReadFile(kept), "existing");
    EXPECT_FALSE(PathExists(dir / "fresh"));
}

TEST(ZipStrong, WrongPasswordsWriteNothing)
{
    const std::string corpus = xad_test::CorpusDir();
    XAD_REQUIRE_CORPUS(corpus);
    ScratchDir dir;
    ExpectRefusedPasswords(corpus + "/" + kData, 1, dir);
    ExpectRefusedPasswords(corpus + "/" + kPartially, 2, dir);
}

// Every byte of foo.txt's encryption and data changed in turn: what keys
// the password (IV, random data, validation data) gives XADERR_PASSWORD;
// the data fails its padding (XADERR_CHECKSUM) or its CRC (which the worker
// reports as XADERR_PASSWORD for an encrypted entry); the rest gives some
// error. Never success, and an existing file is left as it was.
TEST(ZipStrong, EveryChangedByteIsCaught)
{
    const std::string corpus = xad_test::CorpusDir();
    XAD_REQUIRE_CORPUS(corpus);
    ScratchDir dir;
    const std::string original = ReadFile(corpus + "/" + kPartially);
    struct Span {
        std::size_t from, to;  // relative to the IV size field
        std::vector<LONG> expected;  // empty: any error
    };
    const std::vector<LONG> password{XADERR_PASSWORD};
    const Span spans[] = {
        {0, 2, {}},           // IV size
        {2, 18, password},    // IV
        {18, 28, {}},         // remaining size, format, algorithm, bit length
        {30, 32, {}},         // random data size (the flags' other bits mean nothing here)
        {32, 176, password},  // random data
        {176, 182, {}},       // reserved, validation size
        {182, 310, password}, // validation data
        {310, 342, {XADERR_CHECKSUM, XADERR_PASSWORD}},  // data
    };
    const std::string kept = dir / "kept";
    WriteFile(kept, "existing");
    const std::string changed = dir / "changed.zip";
    for (const Span& span : spans) {
        for (std::size_t at = span.from; at < span.to; ++at) {
            SCOPED_TRACE(at);
            std::string bytes = original;
            bytes[kFooEncryption + at] = static_cast<char>(bytes[kFooEncryption + at] ^ 0x04);
            WriteFile(changed, bytes);
            const LONG error = Extract(changed, 2, kept, kPassword);
            EXPECT_NE(error, XADERR_OK);
            if (!span.expected.empty()) {
                EXPECT_NE(std::find(span.expected.begin(), span.expected.end(), error), span.expected.end()) << error;
            }
        }
    }
    EXPECT_EQ(ReadFile(kept), "existing");
}

// What this reader does not decrypt is refused as such, not written: the
// central directory's field or the decryption header naming certificates
// or another cipher (3DES), another header format, a method without a
// decoder here (deflate64).
TEST(ZipStrong, OtherKindsAreNotSupported)
{
    const std::string corpus = xad_test::CorpusDir();
    XAD_REQUIRE_CORPUS(corpus);
    ScratchDir dir;
    const std::string original = ReadFile(corpus + "/" + kPartially);
    const std::size_t centralField = original.rfind(std::string("\x17\0\x0c\0", 4)) + 4;
    const std::size_t header = kFooEncryption + 22;
    const std::size_t centralMethod = original.rfind("PK\1\2") + 10;
    struct Change {
        const char* what;
        std::size_t at;
        std::string bytes;
    };
    const Change changes[] = {
        {"3DES in the central field", centralField + 2, Le(0x6603, 2)},
        {"certificates in the central field", centralField + 6, Le(3, 2)},
        {"3DES in the header", header + 2, Le(0x6603, 2)},
        {"certificates in the header", header + 6, Le(3, 2)},
        {"3DES random data", header + 6, Le(0x4001, 2)},
        {"format 2", header, Le(2, 2)},
        {"another IV size", kFooEncryption, Le(8, 2)},
        {"deflate64", centralMethod, Le(9, 2)},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        std::string bytes = original;
        bytes.replace(change.at, change.bytes.size(), change.bytes);
        WriteFile(dir / "other.zip", bytes);
        EXPECT_EQ(Extract(dir / "other.zip", 2, dir / "out", kPassword, true, false), XADERR_NOTSUPPORTED);
        EXPECT_FALSE(PathExists(dir / "out"));
    }
}

// The key of a SHA-1 digest as CryptDeriveKey makes it.
crypto::Secret DeriveKey(crypto::Sha1& hash, std::size_t length)
{
    const crypto::Sha1Digest digest = hash.Final();
    std::string both;
    for (unsigned char pad : {0x36, 0x5C}) {
        std::string block(64, static_cast<char>(pad));
        for (std::size_t i = 0; i < digest.size(); ++i)
            block[i] = static_cast<char>(block[i] ^ digest[i]);
        crypto::Sha1 outer;
        outer.Update(View(block));
        const crypto::Sha1Digest part = outer.Final();
        both.append(reinterpret_cast<const char*>(part.data()), part.size());
    }
    return crypto::Secret(View(both.substr(0, length)));
}

std::string CbcEncrypt(const crypto::Secret& key, const crypto::AesBlock& iv, std::string data)
{
    const crypto::AesEncryptor aes(key.View());
    crypto::AesBlock chain = iv;
    for (std::size_t at = 0; at < data.size(); at += 16) {
        for (std::size_t i = 0; i < 16; ++i)
            chain[i] = static_cast<unsigned char>(chain[i] ^ static_cast<unsigned char>(data[at + i]));
        chain = aes.EncryptBlock(chain);
        data.replace(at, 16, reinterpret_cast<const char*>(chain.data()), 16);
    }
    return data;
}

std::string Padded(const std::string& data)
{
    const std::size_t pad = 16 - data.size() % 16;
    return data + std::string(pad, static_cast<char>(pad));
}

struct Encryption {
    std::size_t keyLength;  // 16, 24, 32
    bool storeIv;           // else the IV is made from the CRC and size
};

// An entry's data under strong encryption with `password`, made as
// SecureZIP makes it: decryption header, then the validation data and the
// padded data in one CBC chain with the file key.
std::string StrongEncrypt(const std::string& packed, const std::string& password, Encryption how,
                          std::uint32_t crc, std::uint64_t size)
{
    crypto::AesBlock iv{};
    std::string ivBytes = how.storeIv ? "initial vector16" : Le(crc, 4) + Le(size, 8);
    std::copy(ivBytes.begin(), ivBytes.end(), iv.begin());
    crypto::Sha1 passwordHash;
    passwordHash.Update(View(password));
    const crypto::Secret masterKey = DeriveKey(passwordHash, how.keyLength);
    const std::string random = "random data 16 b";
    crypto::Sha1 fileHash;
    fileHash.Update(View(ivBytes));
    fileHash.Update(View(random));
    const crypto::Secret fileKey = DeriveKey(fileHash, how.keyLength);
    const std::string check = "validation++";
    const std::string encrypted = CbcEncrypt(fileKey, iv, check + Le(xad_test::Crc32(check), 4) + Padded(packed));
    const std::string rest = Le(3, 2) + Le(0x660E + (how.keyLength - 16) / 8, 2) + Le(8 * how.keyLength, 2) +
                             Le(1, 2) + Le(32, 2) + CbcEncrypt(masterKey, iv, Padded(random)) + Le(0, 4) +
                             Le(16, 2) + encrypted.substr(0, 16);
    return (how.storeIv ? Le(16, 2) + ivBytes : Le(0, 2)) + Le(rest.size(), 4) + rest + encrypted.substr(16);
}

std::string Deflate(const std::string& data)
{
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// A zip of one entry "s.bin" of `method` whose data is `data`, flagged as
// under strong encryption, with the central field naming AES.
std::string StrongZip(std::uint16_t method, std::uint32_t crc, std::uint64_t size, const std::string& data)
{
    const std::string name = "s.bin";
    const std::string field = Le(0x0017, 2) + Le(8, 2) + Le(2, 2) + Le(0x6610, 2) + Le(256, 2) + Le(1, 2);
    const std::string fixed = Le(51, 2) + Le(0x41, 2) + Le(method, 2) + Le(0x5821u << 16, 4) + Le(crc, 4) +
                              Le(data.size(), 4) + Le(size, 4) + Le(name.size(), 2);
    const std::string local = "PK\3\4" + fixed + Le(0, 2) + name + data;
    const std::string central = "PK\1\2" + Le(51, 2) + fixed + Le(field.size(), 2) + Le(0, 6) + Le(0, 4) +
                                Le(0, 4) + name + field;
    return local + central + "PK\5\6" + Le(0, 4) + Le(1, 2) + Le(1, 2) + Le(central.size(), 4) +
           Le(local.size(), 4) + Le(0, 2);
}

// `packed`, `content` packed by `method`, encrypted with "SECRET", extracts
// as `content` and with no other password. 7-Zip, where it is installed,
// confirms that the fixture is encrypted as real archives are.
void ExpectExtracts(std::uint16_t method, const std::string& content, const std::string& packed, Encryption how,
                    const ScratchDir& dir)
{
    const std::string data = StrongEncrypt(packed, "SECRET", how, xad_test::Crc32(content), content.size());
    WriteFile(dir / "s.zip", StrongZip(method, xad_test::Crc32(content), content.size(), data));
    if (xad_test::HaveTool("7zz")) {
        EXPECT_EQ(xad_test::Run({"7zz", "t", "-bd", "-pSECRET", dir / "s.zip"}), 0) << "7-Zip disagrees";
    }
    ASSERT_EQ(Extract(dir / "s.zip", 1, dir / "out", "SECRET"), XADERR_OK);
    EXPECT_TRUE(ReadFile(dir / "out") == content) << "extracted data differs";
    ExpectRefusedPasswords(dir / "s.zip", 1, dir);
}

// Stored and deflated, each key size, with and without a stored IV, and
// data that ends a block exactly (a whole block of padding) past the
// decoder's 64 KiB reads.
TEST(ZipStrong, FixturesOfEachKindExtract)
{
    ScratchDir dir;
    struct Case {
        std::uint16_t method;
        std::size_t size;
        Encryption how;
    };
    const Case cases[] = {
        {0, 1000, {32, true}},     {0, 200000, {16, false}},  {8, 300000, {24, true}},
        {8, 50000, {32, false}},   {0, 3 * 65536, {32, true}}, {0, 0, {16, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.method) + "/" + std::to_string(c.size) + "/" + std::to_string(c.how.keyLength));
        const std::string content = xad_test::SampleBytes(c.size, 7);
        ExpectExtracts(c.method, content, c.method == 8 ? Deflate(content) : content, c.how, dir);
    }
}

// PPMd goes on to libarchive decrypted, its padding taken off: the packed
// data of an entry 7-Zip wrote, encrypted here.
TEST(ZipStrong, PpmdEntryExtracts)
{
    XAD_REQUIRE_TOOL("7zz");
    ScratchDir dir;
    const std::string content = xad_test::SampleBytes(100000, 8);
    WriteFile(dir / "f.txt", content);
    ASSERT_EQ(xad_test::Run({"7zz", "a", "-bd", "-tzip", "-mm=PPMd", dir / "p.zip", "f.txt"}, dir.path()), 0);
    const std::string zip = ReadFile(dir / "p.zip");
    auto field = [&](std::size_t at, int bytes) {
        std::uint32_t v = 0;
        for (int i = bytes; i-- > 0;)
            v = v << 8 | static_cast<unsigned char>(zip[at + i]);
        return v;
    };
    ASSERT_EQ(field(8, 2), 98u);  // 7-Zip writes the sizes into the local header
    const std::string packed = zip.substr(30 + field(26, 2) + field(28, 2), field(18, 4));
    ExpectExtracts(98, content, packed, {32, true}, dir);
}

}  // namespace
