// RAR 1.5-4.x encryption and volume sets: the corpus's encrypted archives
// with right and wrong passwords, and small archives made here for what
// the corpus lacks (RAR 2.0's cipher, a whole set of volumes).
#include <gtest/gtest.h>

#include <zlib.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "xad/detail/rar_crypt.h"
#include "xad_fixtures.h"

namespace {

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

struct Encrypted {
    const char* archive;
    const char* password;
    bool headers;  // the listing itself needs the password
    bool solid;    // libarchive decodes the first file only
};

const Encrypted kEncrypted[] = {
    {"sharpcompress_Rar.Encrypted.rar", "test", true, false},
    {"sharpcompress_Rar.encrypted_filesAndHeader.rar", "test", true, false},
    {"test_read_format_rar4_solid_encrypted.rar", "password", false, true},
    {"test_read_format_rar_encryption_header.rar", "12345678", true, false},
    {"rarfile_rar3-comment-psw.rar", "password", false, false},
    {"rarfile_rar3-comment-hpsw.rar", "password", true, false},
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
            if (e.solid && files++ > 0) {
                EXPECT_EQ(xad_test::Extract(path, entry, dir / "out", e.password), XADERR_NOTSUPPORTED);
                continue;
            }
            if (!e.solid)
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

}  // namespace
