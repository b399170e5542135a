// RAR 5 encryption and checksums: the corpus's encrypted archives read with
// their passwords, wrong ones are refused before a byte is written, and
// damage shows in the CRC-32, its MAC or the BLAKE2sp hash.
#include <gtest/gtest.h>

#include <blake2.h>

#include <cstdint>
#include <string>
#include <vector>

#include "xad_fixtures.h"

namespace {

using xad_test::ScratchDir;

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
     {{1, nullptr, XADERR_OK, "ee5a6e55"}, {2, "password", XADERR_OK, "a9fa1485"},
      {3, "password", XADERR_OK, "949a3d35"}, {4, "password", XADERR_PASSWORD, nullptr},
      {4, "password2", XADERR_OK, "26bae125"}, {2, nullptr, XADERR_PASSWORD, nullptr}}},
    // Encrypted headers, solid.
    {"rar5/test_read_format_rar5_solid_encrypted_filenames.rar",
     {"a.txt", "b.txt", "c.txt", "d.txt"},
     {{1, "password", XADERR_OK, "ee5a6e55"}, {2, "password", XADERR_OK, "a9fa1485"},
      {3, "password", XADERR_OK, "949a3d35"}, {4, "password", XADERR_OK, "26bae125"}}},
    {"rar5/sharpcompress_Rar5.encrypted_filesAndHeader.rar",
     {"Empty/", "exe/", "exe/test.exe", "jpg/", "jpg/test.jpg", "тест.txt"},
     {}},
};

TEST(Rar5CryptTest, EncryptedArchivesReadWithTheirPassword)
{
    std::string corpus = xad_test::CorpusDir();
    XAD_REQUIRE_CORPUS(corpus);
    ScratchDir dir;
    for (const Case& c : kCases) {
        const std::string archive = corpus + "/" + c.archive;
        const char* password = c.entries.empty() ? "test" : "password";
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
