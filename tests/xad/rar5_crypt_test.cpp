// RAR 5 encryption and checksums: the corpus's encrypted archives read with
// their passwords, wrong ones are refused before a byte is written, and
// damage shows in the CRC-32, its MAC or the BLAKE2sp hash.
#include <gtest/gtest.h>

#include <blake2.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client_fixtures.h"
#include "posix/io.h"
#include "xad/detail/crypto.h"
#include "xad/detail/rar5_blake2.h"
#include "xad/detail/rar5_crypt.h"
#include "xad/detail/source.h"
#include "xad_fixtures.h"

namespace {

using xad_test::ScratchDir;

// ---- RAR 5 blocks made here ---------------------------------------------

std::string Vint(std::uint64_t v)
{
    std::string out;
    do {
        unsigned char byte = v & 0x7F;
        v >>= 7;
        out += static_cast<char>(v ? byte | 0x80 : byte);
    } while (v);
    return out;
}

// A header: its CRC-32 and size, then the body.
std::string Framed(const std::string& body)
{
    std::string sized = Vint(body.size()) + body;
    return client_test::Le32(xad_test::Crc32(sized)) + sized;
}

const std::string kSignature("Rar!\x1a\x07\x01\x00", 8);

// The main header of a single archive, or of volume `volume` (from 0).
std::string MainHeader(std::optional<std::uint64_t> volume = std::nullopt)
{
    if (!volume)
        return Framed(Vint(1) + Vint(0) + Vint(0));
    return Framed(Vint(1) + Vint(0) + (*volume ? Vint(0x3) + Vint(*volume) : Vint(0x1)));
}

std::string EndHeader(bool moreVolumes = false)
{
    return Framed(Vint(5) + Vint(0) + Vint(moreVolumes ? 1 : 0));
}

struct StoredPiece {
    std::string name;
    std::uint64_t size;        // of the whole file
    std::string data;          // of this piece, as stored
    std::uint64_t split = 0;   // 0x08 continues a piece before, 0x10 goes on after
    std::optional<std::uint32_t> crc = std::nullopt;
    std::optional<std::string> blake2 = std::nullopt;
    std::string records = {};  // more extra records
};

// A stored file's header and data.
std::string StoredFile(const StoredPiece& p)
{
    std::string extra = p.records;
    if (p.blake2) {
        std::string record = Vint(2) + Vint(0) + *p.blake2;
        extra += Vint(record.size()) + record;
    }
    std::string body = Vint(2) + Vint(p.split | 0x2 | (extra.empty() ? 0 : 0x1));
    if (!extra.empty())
        body += Vint(extra.size());
    body += Vint(p.data.size()) + Vint(p.crc ? 0x4 : 0) + Vint(p.size) + Vint(0x20);
    if (p.crc)
        body += client_test::Le32(*p.crc);
    body += Vint(0) + Vint(0) + Vint(p.name.size()) + p.name + extra;
    return Framed(body) + p.data;
}

std::string Blake2sp(const std::string& data)
{
    std::string digest(BLAKE2S_OUTBYTES, '\0');
    blake2sp(reinterpret_cast<std::uint8_t*>(digest.data()), data.data(), nullptr, digest.size(), data.size(), 0);
    return digest;
}

// The offsets of the headers of a RAR 5 archive with plain headers.
std::vector<std::size_t> HeaderOffsets(const std::string& archive)
{
    auto vint = [&](std::size_t* at) {
        std::uint64_t v = 0;
        for (int shift = 0; *at < archive.size(); shift += 7) {
            auto byte = static_cast<unsigned char>(archive[(*at)++]);
            v |= std::uint64_t{byte & 0x7Fu} << shift;
            if (!(byte & 0x80))
                break;
        }
        return v;
    };
    std::vector<std::size_t> offsets;
    for (std::size_t at = 8; at + 5 < archive.size();) {
        offsets.push_back(at);
        std::size_t p = at + 4;
        std::uint64_t size = vint(&p);
        std::size_t end = p + size;
        vint(&p);
        std::uint64_t flags = vint(&p), data = 0;
        if (flags & 1)
            vint(&p);
        if (flags & 2)
            data = vint(&p);
        at = end + data;
    }
    return offsets;
}

// Sets the CRC-32 of the header at `at` after a change to its body.
void Reframe(std::string& archive, std::size_t at)
{
    std::size_t p = at + 4;
    std::uint64_t size = 0;
    for (int shift = 0;; shift += 7) {
        auto byte = static_cast<unsigned char>(archive[p++]);
        size |= std::uint64_t{byte & 0x7Fu} << shift;
        if (!(byte & 0x80))
            break;
    }
    archive.replace(at, 4, client_test::Le32(xad_test::Crc32(archive.substr(at + 4, p - at - 4 + size))));
}

struct Expected {
    ULONG entry;
    const char* password;
    LONG result;
    const char* crc;  // of the data extracted, when result is XADERR_OK
};

struct Case {
    const char* archive;
    std::vector<std::string> names;  // as listed with the password
    std::vector<Expected> entries;
};

// The CRCs are the corpus listings', but for files whose checksums are
// MACs: their listings show the MAC, and the CRC here is that of the same
// file in the corpus's plain or RAR 4 archives.
const Case kCases[] = {
    {"rar5/rarfile_rar5-psw.rar",
     {"stest1.txt", "stest2.txt"},
     {{1, "password", XADERR_OK, "c5b7e6a2"}, {2, "password", XADERR_OK, "c5b7e6a2"},
      {1, "wrong", XADERR_PASSWORD, nullptr}, {2, nullptr, XADERR_PASSWORD, nullptr}}},
    // d.txt has a password of its own; a.txt and c.txt are not encrypted.
    {"rar5/test_read_format_rar5_encrypted.rar",
     {"a.txt", "b.txt", "c.txt", "d.txt"},
     {{1, "password", XADERR_OK, "ee5a6e55"}, {1, nullptr, XADERR_OK, "ee5a6e55"}, {2, "password", XADERR_OK, "a9fa1485"},
      {3, "password", XADERR_OK, "949a3d35"}, {4, "password", XADERR_PASSWORD, nullptr},
      {4, "password2", XADERR_OK, "26bae125"}, {2, nullptr, XADERR_PASSWORD, nullptr}}},
    // Encrypted headers, solid.
    {"rar5/test_read_format_rar5_solid_encrypted_filenames.rar",
     {"a.txt", "b.txt", "c.txt", "d.txt"},
     {{1, "password", XADERR_OK, "ee5a6e55"}, {2, "password", XADERR_OK, "a9fa1485"},
      {3, "password", XADERR_OK, "949a3d35"}, {4, "password", XADERR_OK, "26bae125"}}},
    {"rar5/sharpcompress_Rar5.encrypted_filesAndHeader.rar",
     {"Empty/", "exe/", "exe/test.exe", "jpg/", "jpg/test.jpg", "тест.txt"},
     {{1, "test", XADERR_OK, "cfb109c8"}, {2, "test", XADERR_OK, "088814e3"}, {3, "test", XADERR_OK, "9bd160fa"},
      {1, "wrong", XADERR_PASSWORD, nullptr}}},
};

TEST(Rar5CryptTest, EncryptedArchivesReadWithTheirPassword)
{
    std::string corpus = xad_test::CorpusDir();
    XAD_REQUIRE_CORPUS(corpus);
    ScratchDir dir;
    for (const Case& c : kCases) {
        const std::string archive = corpus + "/" + c.archive;
        const char* password = c.entries.front().password;
        xad_test::Listing listing = xad_test::List(archive, password);
        ASSERT_EQ(listing.error, XADERR_OK) << c.archive;
        std::vector<std::string> names = listing.names;
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.names) << c.archive;
        for (const Expected& e : c.entries) {
            const std::string out = dir / "out";
            EXPECT_EQ(xad_test::Extract(archive, e.entry, out, e.password), e.result)
                << c.archive << " entry " << e.entry << " with " << (e.password ? e.password : "no password");
            if (e.result == XADERR_OK)
                EXPECT_EQ(xad_test::Crc32Hex(xad_test::ReadFile(out)), e.crc) << c.archive << " " << e.entry;
            else
                EXPECT_FALSE(xad_test::PathExists(out)) << c.archive << " " << e.entry;
            unlink(out.c_str());
        }
    }
}

}  // namespace

namespace {

using xad_test::ScratchDir;

std::string CorpusFile(const std::string& name)
{
    return xad_test::ReadFile(xad_test::CorpusDir() + "/rar5/" + name);
}

// rarfile_rar5-psw.rar with a byte of its files' encryption records
// changed: `before` bytes before the salt, from `was` to `value`.
std::string WithCryptByte(std::size_t before, char was, char value)
{
    std::string archive = CorpusFile("rarfile_rar5-psw.rar");
    const std::string salt("\x7e\x98\x2c\xdd\x1a\xe2\x1c\x36\xc7\xa3\x91\xda\x8d\x08\x8a\x68", 16);
    std::vector<std::size_t> headers = HeaderOffsets(archive);
    for (std::size_t at = archive.find(salt); at != std::string::npos; at = archive.find(salt, at + 1)) {
        EXPECT_EQ(archive[at - before], was);
        archive[at - before] = value;
        auto header = std::upper_bound(headers.begin(), headers.end(), at) - 1;
        Reframe(archive, *header);
    }
    return archive;
}

// Without the password check values: a wrong password then shows only in
// the MAC of the data.
std::string WithoutFileChecks()
{
    return WithCryptByte(2, '\x03', '\x02');  // check value and MAC'd checksums, now MACs only
}

TEST(Rar5CryptTest, EncryptedHeadersNeedTheRightPassword)
{
    std::string corpus = xad_test::CorpusDir();
    XAD_REQUIRE_CORPUS(corpus);
    ScratchDir dir;
    // The crypt header without its check value: a wrong password shows in
    // the CRC of the first header decrypted.
    std::string unchecked = CorpusFile("test_read_format_rar5_solid_encrypted_filenames.rar");
    ASSERT_EQ(unchecked.substr(13, 4), std::string("\x04\x00\x00\x01", 4));  // crypt header, check value
    unchecked[16] = '\0';
    Reframe(unchecked, 8);
    xad_test::WriteFile(dir / "unchecked.rar", unchecked);
    for (const std::string& archive : {corpus + "/rar5/sharpcompress_Rar5.encrypted_filesAndHeader.rar",
                                       corpus + "/rar5/test_read_format_rar5_solid_encrypted_filenames.rar",
                                       dir / "unchecked.rar"}) {
        EXPECT_EQ(xad_test::List(archive).error, XADERR_PASSWORD) << archive;
        EXPECT_EQ(xad_test::List(archive, "").error, XADERR_PASSWORD) << archive;
        EXPECT_EQ(xad_test::List(archive, "wrong").error, XADERR_PASSWORD) << archive;
    }
    EXPECT_EQ(xad_test::List(dir / "unchecked.rar", "password").names,
              (std::vector<std::string>{"a.txt", "b.txt", "c.txt", "d.txt"}));
}

// A wrong password writes nothing and leaves the file that was there, told
// by the check value or, without one, by the data's MAC.
TEST(Rar5CryptTest, WrongPasswordLeavesTheFileThatWasThere)
{
    std::string corpus = xad_test::CorpusDir();
    XAD_REQUIRE_CORPUS(corpus);
    ScratchDir dir;
    xad_test::WriteFile(dir / "unchecked.rar", WithoutFileChecks());
    const std::string out = dir / "stest.txt";
    for (const std::string& archive : {corpus + "/rar5/rarfile_rar5-psw.rar", dir / "unchecked.rar"}) {
        for (ULONG entry : {1u, 2u}) {
            xad_test::WriteFile(out, "was there");
            EXPECT_EQ(xad_test::Extract(archive, entry, out, "wrong", true, false), XADERR_PASSWORD)
                << archive << " " << entry;
            EXPECT_EQ(xad_test::ReadFile(out), "was there");
        }
    }
    ASSERT_EQ(xad_test::Extract(dir / "unchecked.rar", 2, out, "password"), XADERR_OK);
    EXPECT_EQ(xad_test::Crc32Hex(xad_test::ReadFile(out)), "c5b7e6a2");
}

// A derivation of more iterations than the format allows (2^24) is not
// begun: it would take the worker minutes.
TEST(Rar5CryptTest, IterationsBeyondTheFormatAreRefused)
{
    std::string corpus = xad_test::CorpusDir();
    XAD_REQUIRE_CORPUS(corpus);
    ScratchDir dir;
    xad_test::WriteFile(dir / "slow.rar", WithCryptByte(1, '\x0f', '\x19'));  // 2^15 becomes 2^25
    xad_test::WorkerTimeout timeout(3000);
    EXPECT_EQ(xad_test::Extract(dir / "slow.rar", 2, dir / "out", "password"), XADERR_NOTSUPPORTED);
}

// A salt of its own per file would cost a key derivation each: past 64
// salts an archive's further ones are refused, while the known ones stay.
TEST(Rar5CryptTest, DerivationsAreBoundedPerArchive)
{
    xad::rar5::KeyRing ring(xad::Password{true, "password"});
    xad::rar5::CryptRecord record;
    record.kdfLog = 1;
    for (unsigned n = 0; n < 64; ++n) {
        record.salt[0] = static_cast<unsigned char>(n);
        ASSERT_NE(ring.For(record), nullptr) << n;
    }
    record.salt[0] = 64;
    EXPECT_EQ(ring.For(record), nullptr);
    record.salt[0] = 3;
    EXPECT_NE(ring.For(record), nullptr);
}

// A changed byte of encrypted data fails its MAC'd CRC: with the password
// checked, a checksum error.
TEST(Rar5CryptTest, ChangedDataFailsItsMac)
{
    std::string corpus = xad_test::CorpusDir();
    XAD_REQUIRE_CORPUS(corpus);
    ScratchDir dir;
    std::string archive = CorpusFile("rarfile_rar5-psw.rar");
    // stest2.txt, stored: its 2048 bytes end before the 8 of the end block.
    archive[archive.size() - 8 - 1000] ^= 0x01;
    xad_test::WriteFile(dir / "changed.rar", archive);
    EXPECT_EQ(xad_test::Extract(dir / "changed.rar", 2, dir / "out", "password", true, false), XADERR_CHECKSUM);
    EXPECT_FALSE(xad_test::PathExists(dir / "out"));
    EXPECT_EQ(xad_test::Extract(dir / "changed.rar", 1, dir / "out", "password"), XADERR_OK);
}

// The lanes hashed one after another give libb2's blake2sp, whatever the
// pieces the data comes in.
TEST(Rar5CryptTest, Blake2spMatchesLibb2)
{
    const std::string data = xad_test::SampleBytes(5000, 3);
    for (std::size_t size : {0, 1, 63, 64, 65, 511, 512, 513, 1024, 5000}) {
        for (std::size_t piece : {1, 7, 64, 300, 5000}) {
            xad::rar5::Blake2sp hash;
            for (std::size_t at = 0; at < size; at += piece)
                hash.Update(reinterpret_cast<const unsigned char*>(data.data()) + at, std::min(piece, size - at));
            xad::rar5::Blake2Digest digest = hash.Final();
            EXPECT_EQ(std::string(digest.begin(), digest.end()), Blake2sp(data.substr(0, size)))
                << size << " in pieces of " << piece;
        }
    }
}

TEST(Rar5CryptTest, Blake2spHashesAreChecked)
{
    ScratchDir dir;
    const std::string data = xad_test::SampleBytes(70000, 5);
    std::string archive = kSignature + MainHeader() +
                          StoredFile({.name = "hashed.bin", .size = data.size(), .data = data, .blake2 = Blake2sp(data)}) + EndHeader();
    xad_test::WriteFile(dir / "hashed.rar", archive);
    ASSERT_EQ(xad_test::Extract(dir / "hashed.rar", 1, dir / "out"), XADERR_OK);
    EXPECT_EQ(xad_test::ReadFile(dir / "out"), data);
    archive[archive.size() - EndHeader().size() - 1] ^= 0x40;
    xad_test::WriteFile(dir / "changed.rar", archive);
    EXPECT_EQ(xad_test::Extract(dir / "changed.rar", 1, dir / "out2", nullptr, true, false), XADERR_CHECKSUM);
    EXPECT_FALSE(xad_test::PathExists(dir / "out2"));
}

// ---- Volume sets --------------------------------------------------------

// Three volumes: a.txt in the first, b.bin split over all three, c.txt in
// the last.
struct Volumes {
    std::string a = "all of a", b = xad_test::SampleBytes(3000, 7), c = "all of c";
    std::string Volume(int n) const
    {
        std::uint32_t crcB = xad_test::Crc32(b);
        std::string v = kSignature + MainHeader(n);
        if (n == 0) {
            v += StoredFile({.name = "a.txt", .size = a.size(), .data = a, .crc = xad_test::Crc32(a)});
            v += StoredFile({"b.bin", b.size(), b.substr(0, 1000), 0x10, xad_test::Crc32(b.substr(0, 1000))});
        } else if (n == 1) {
            v += StoredFile({"b.bin", b.size(), b.substr(1000, 1000), 0x18, xad_test::Crc32(b.substr(1000, 1000))});
        } else {
            v += StoredFile({"b.bin", b.size(), b.substr(2000), 0x08, crcB});
            v += StoredFile({.name = "c.txt", .size = c.size(), .data = c, .crc = xad_test::Crc32(c)});
        }
        return v + EndHeader(n < 2);
    }
};

TEST(Rar5CryptTest, VolumesReadAsOneArchive)
{
    ScratchDir dir;
    Volumes set;
    xad_test::WriteFile(dir / "set.rar", set.Volume(0) + set.Volume(1) + set.Volume(2));
    xad_test::Listing listing = xad_test::List(dir / "set.rar");
    ASSERT_EQ(listing.error, XADERR_OK);
    EXPECT_EQ(listing.names, (std::vector<std::string>{"a.txt", "b.bin", "c.txt"}));
    const std::string* expected[] = {&set.a, &set.b, &set.c};
    for (ULONG entry = 1; entry <= 3; ++entry) {
        ASSERT_EQ(xad_test::Extract(dir / "set.rar", entry, dir / "out"), XADERR_OK) << entry;
        EXPECT_EQ(xad_test::ReadFile(dir / "out"), *expected[entry - 1]) << entry;
    }
}

// The middle volume missing: the file it holds a piece of fails, the
// others read; so without the gap, when the volumes after it follow at once.
TEST(Rar5CryptTest, MissingVolumeFailsOnlyTheFilesItHolds)
{
    client_test::Utf8Locale locale;
    Volumes set;
    for (bool gap : {true, false}) {
        std::string bytes = set.Volume(0) + (gap ? set.Volume(1) : std::string()) + set.Volume(2);
        int fd = memfd_create("rar5-set", MFD_CLOEXEC);
        ASSERT_TRUE(posix::WriteAll(fd, bytes.data(), bytes.size()));
        xad::Source file(fd, nullptr);
        const std::uint64_t from = set.Volume(0).size();
        client_test::Holed holed(file, from, gap ? from + set.Volume(1).size() : from);
        LONG error = XADERR_OK;
        auto reader = xad::kRar5Client.open(holed, xad::Password{}, &error);
        ASSERT_EQ(error, XADERR_OK) << gap;
        ASSERT_EQ(reader->Entries().entries.size(), 3u) << gap;
        EXPECT_EQ(client_test::ReadEntry(*reader, 1), (client_test::Data{XADERR_OK, set.a})) << gap;
        EXPECT_EQ(client_test::ReadEntry(*reader, 2).error, XADERR_INPUT) << gap;
        EXPECT_EQ(client_test::ReadEntry(*reader, 3), (client_test::Data{XADERR_OK, set.c})) << gap;
    }
}

}  // namespace

namespace {

namespace crypto = xad::crypto;

// Encryption as RAR 5 does it, with a key from Nettle's PBKDF2 of 2^4
// iterations: AES-256-CBC, zeros padding to whole blocks.
class Encrypter {
public:
    static constexpr unsigned kKdfLog = 4;
    Encrypter(const std::string& password, const std::string& salt)
        : salt_(salt),
          key_(crypto::Pbkdf2HmacSha256(Bytes(password), Bytes(salt), 1u << kKdfLog, 32)),
          aes_(key_.View())
    {
    }

    std::string Cbc(std::string plain, const std::string& iv) const
    {
        plain.resize((plain.size() + 15) & ~std::size_t{15}, '\0');
        crypto::AesBlock chain{};
        std::copy(iv.begin(), iv.end(), chain.begin());
        for (std::size_t at = 0; at < plain.size(); at += 16) {
            for (std::size_t i = 0; i < 16; ++i)
                chain[i] ^= static_cast<unsigned char>(plain[at + i]);
            aes_.Encrypt(chain, chain);
            std::copy(chain.begin(), chain.end(), plain.begin() + static_cast<std::ptrdiff_t>(at));
        }
        return plain;
    }
    // The archive's crypt header, without a check value.
    std::string CryptHeader() const
    {
        return Framed(Vint(4) + Vint(0) + Vint(0) + Vint(0) + static_cast<char>(kKdfLog) + salt_);
    }
    // A header as -hp stores it: an IV, then the header encrypted.
    std::string Header(const std::string& header, const std::string& iv) const { return iv + Cbc(header, iv); }
    // A file's encryption record, without a check value, plain checksums.
    std::string Record(const std::string& iv) const
    {
        std::string content = Vint(1) + Vint(0) + Vint(0) + static_cast<char>(kKdfLog) + salt_ + iv;
        return Vint(content.size()) + content;
    }

private:
    static crypto::ByteView Bytes(const std::string& s)
    {
        return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
    }
    std::string salt_;
    crypto::Secret key_;
    crypto::AesEncryptor aes_;
};

// Two volumes with encrypted headers, each with its crypt header: big.bin,
// stored and encrypted, split over both, then tail.txt in the second.
TEST(Rar5CryptTest, EncryptedVolumesJoinTheirPieces)
{
    ScratchDir dir;
    const Encrypter enc("secret", std::string(16, 'S'));
    const std::string big = xad_test::SampleBytes(2024, 9), tail = "the tail";
    const std::string iv1(16, '1'), iv2(16, '2'), iv3(16, '3'), ivh(16, 'h');
    auto file = [&](const std::string& name, const std::string& whole, const std::string& piece, std::uint64_t split,
                    std::uint32_t crc, const std::string& iv) {
        std::string stored = enc.Cbc(piece, iv);
        std::string header = StoredFile({name, whole.size(), stored, split, crc, std::nullopt, enc.Record(iv)});
        return enc.Header(header.substr(0, header.size() - stored.size()), ivh) + stored;
    };
    std::string set = kSignature + enc.CryptHeader() + enc.Header(MainHeader(0), ivh) +
                      file("big.bin", big, big.substr(0, 1024), 0x10, xad_test::Crc32(big.substr(0, 1024)), iv1) +
                      enc.Header(EndHeader(true), ivh);
    set += kSignature + enc.CryptHeader() + enc.Header(MainHeader(1), ivh) +
           file("big.bin", big, big.substr(1024), 0x08, xad_test::Crc32(big), iv2) +
           file("tail.txt", tail, tail, 0, xad_test::Crc32(tail), iv3) + enc.Header(EndHeader(), ivh);
    xad_test::WriteFile(dir / "set.rar", set);

    EXPECT_EQ(xad_test::List(dir / "set.rar").error, XADERR_PASSWORD);
    EXPECT_EQ(xad_test::List(dir / "set.rar", "wrong").error, XADERR_PASSWORD);
    xad_test::Listing listing = xad_test::List(dir / "set.rar", "secret");
    ASSERT_EQ(listing.error, XADERR_OK);
    EXPECT_EQ(listing.names, (std::vector<std::string>{"big.bin", "tail.txt"}));
    ASSERT_EQ(xad_test::Extract(dir / "set.rar", 1, dir / "big", "secret"), XADERR_OK);
    EXPECT_EQ(xad_test::ReadFile(dir / "big"), big);
    ASSERT_EQ(xad_test::Extract(dir / "set.rar", 2, dir / "tail", "secret"), XADERR_OK);
    EXPECT_EQ(xad_test::ReadFile(dir / "tail"), tail);
}

}  // namespace

namespace {

// The first, third and fifth volumes of a set, one after another: each ends
// in padding after its end block. What they hold of their files lists; no
// file is whole, so none unpacks.
TEST(Rar5CryptTest, CorpusVolumesWithOthersMissing)
{
    std::string corpus = xad_test::CorpusDir();
    XAD_REQUIRE_CORPUS(corpus);
    ScratchDir dir;
    std::string set;
    for (const char* part : {"01", "03", "05"})
        set += xad_test::ReadFile(corpus + "/rar5/sharpcompress_Rar5.multi.part" + part + ".rar");
    xad_test::WriteFile(dir / "set.rar", set);
    xad_test::Listing listing = xad_test::List(dir / "set.rar");
    ASSERT_EQ(listing.error, XADERR_OK);
    EXPECT_EQ(listing.names, (std::vector<std::string>{"exe/test.exe", "jpg/test.jpg"}));
    for (ULONG entry : {1u, 2u})
        EXPECT_EQ(xad_test::Extract(dir / "set.rar", entry, dir / "out", nullptr, true, false), XADERR_INPUT) << entry;
    EXPECT_FALSE(xad_test::PathExists(dir / "out"));
}

}  // namespace
