// The status line's texts after a command, built within their 200 bytes.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "archive/archive.h"
#include "ui/status_text.h"
#include "xad/xadmaster.h"

using namespace quillobrandex;

namespace {

TEST(StatusText, CountsTheEntriesNotUnpackedAndSaysWhy)
{
    struct Case {
        UnpackTally tally;
        const char* text;
    };
    const Case cases[] = {
        {{0, 0, 0}, "Nothing unpacked: no entry selected"},
        {{5, 0, 0}, ""},
        {{5, 2, XADERR_PASSWORD}, "2 of 5 entries not unpacked: wrong password"},
        {{1, 1, ARCERR_TOOLONG}, "1 of 1 entry not unpacked: name or path too long"},
        {{3, 2, XADERR_BREAK}, "2 of 3 entries not unpacked: stopped"},
    };
    for (const Case& c : cases) {
        char text[StatusTextSize];
        std::memset(text, 'x', sizeof text);
        FormatUnpackResult(text, c.tally);
        EXPECT_STREQ(text, c.text);
    }
}

std::string ListingFailure(const std::string& path, LONG error)
{
    char text[StatusTextSize] = {};
    FormatListingFailure(text, path.c_str(), error);
    return text;
}

TEST(StatusText, NamesAFileThatCannotBeReadByTheLastPartOfItsPath)
{
    struct Case {
        const char* path;
        LONG error;
        const char* text;
    };
    const Case cases[] = {
        {"/home/mira/pack.rar", XADERR_FILETYPE, "Cannot read pack.rar: not a known archive"},
        {"Ram:pack.lha", XADERR_OPENFILE, "Cannot read pack.lha: missing or not readable"},
        {"pack.zip", XADERR_ILLEGALDATA, "Cannot read pack.zip: archive damaged"},
        {"/srv/dir/", XADERR_INPUT, "Cannot read dir/: not a readable file"},
        {"Ram:", ARCERR_NOLIBRARY, "Cannot read Ram:: archive library missing"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ListingFailure(c.path, c.error), c.text);
}

TEST(StatusText, CutsALongNameToFitWithoutSplittingACharacter)
{
    const std::string reason = ": name or path too long";
    const std::string ascii = ListingFailure("/d/" + std::string(300, 'x'), ARCERR_TOOLONG);
    EXPECT_EQ(ascii.size(), StatusTextSize - 1);
    EXPECT_EQ(ascii, "Cannot read " + std::string(StatusTextSize - 1 - 12 - 3 - reason.size(), 'x') + "..." + reason);

    // "ä" is two bytes: an odd room would leave half of one before the "...".
    std::string umlauts;
    for (int i = 0; i < 150; ++i)
        umlauts += "\xC3\xA4";
    const std::string cut = ListingFailure(umlauts, ARCERR_TOOLONG);
    ASSERT_LE(cut.size(), StatusTextSize - 1);
    const std::size_t dots = cut.find("...");
    ASSERT_NE(dots, std::string::npos);
    const std::string kept = cut.substr(12, dots - 12);
    EXPECT_EQ(kept.size() % 2, 0u);
    EXPECT_EQ(kept, umlauts.substr(0, kept.size()));
    EXPECT_GE(kept.size(), StatusTextSize - 1 - 12 - 3 - reason.size() - 1);
}

}  // namespace
