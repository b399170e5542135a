// The user's own files in the drawer: an entry of the same name may
// replace one only by a whole new file, and only when it succeeds.
#include <gtest/gtest.h>

#include "hostile/hostile_cases.h"
#include "hostile/hostile_support.h"
#include "support/files.h"

namespace hostile {
namespace {

using qbx_test::FileEntry;
using qbx_test::ReadFile;

const std::string kArchiveNotes = "the archive's notes.txt, whole\n";

std::string Corrupted(std::string bytes, const std::string& inside)
{
    const std::size_t at = bytes.find(inside);
    EXPECT_NE(at, std::string::npos);
    bytes[at + inside.size() / 2] ^= 0x5a;
    return bytes;
}

std::string FlippedAt(std::string bytes, std::size_t offset)
{
    bytes.at(offset) ^= 0x5a;
    return bytes;
}

std::string LongText()
{
    std::string text;
    for (int line = 0; line < 200; ++line)
        text += "line " + std::to_string(line) + " of the archive's notes\n";
    return text;
}

TEST(UserFiles, AreReplacedWholeByAnEntryThatSucceeds)
{
    for (Format format : {Format::Zip, Format::Tar}) {
        SCOPED_TRACE(format == Format::Zip ? "zip" : "tar");
        CaseTimer timer("user files replaced");
        Stage stage;
        const std::string outsideHard = ReadFile(stage.root() + "/outside/hard.txt");
        const HostileCase replace{"replace", {FileEntry("notes.txt", kArchiveNotes), FileEntry("hard.txt", "new\n")}};
        stage.UnpackAndCheck(stage.AddArchive("replace", ArchiveOf(replace, format, stage.root())));
        EXPECT_EQ(ReadFile(stage.InDrawer("notes.txt")), kArchiveNotes);
        EXPECT_EQ(ReadFile(stage.InDrawer("hard.txt")), "new\n");
        // The second name of a file outside: replaced, not written through.
        EXPECT_EQ(ReadFile(stage.root() + "/outside/hard.txt"), outsideHard);
    }
}

TEST(UserFiles, StayAsTheyWereWhenTheEntryFails)
{
    const std::string text = LongText();
    const std::string tar = qbx_test::TarOf({FileEntry("notes.txt", text), FileEntry("hard.txt", text)});
    struct Case {
        const char* label;
        std::string bytes;
        const char* password = nullptr;
    };
    const Case cases[] = {
        {"stored zip, data fails its checksum",
         Corrupted(qbx_test::ZipOf({FileEntry("notes.txt", text), FileEntry("hard.txt", text)}), "line 100")},
        {"deflated zip, data damaged", FlippedAt(qbx_test::ZipOf({FileEntry("notes.txt", text)}, true), 30 + 9 + 40)},
        {"tar cut inside the data", tar.substr(0, 512 + text.size() / 2)},
        {"ZipCrypto entry, wrong password", ZipCryptoOf("notes.txt", text, "quill"), "wrong"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.bytes.empty())
            continue;  // Info-ZIP is missing
        CaseTimer timer(c.label);
        Stage stage;
        // The entries fail: the check finds any change to the user's files.
        stage.UnpackAndCheck(stage.AddArchive("failing", c.bytes), c.password);
    }
}

}  // namespace
}  // namespace hostile
