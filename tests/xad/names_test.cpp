#include <gtest/gtest.h>

#include <string>

#include "xad/detail/names.h"

namespace {

using xad::LegacyCodePage;

TEST(EntryNames, Utf8Validation)
{
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {"plain.txt", true},
        {"\xC3\x96lf\xC3\xA4sser.txt", true},   // Ölfässer.txt
        {"\xE2\x82\xAC_for_Dollar", true},     // €
        {"\xF0\x9F\x93\xA6", true},             // U+1F4E6
        {"\x99lf\x84sser.txt", false},          // CP437 bytes
        {"\xC0\xAF", false},                    // overlong "/"
        {"\xE0\x80\xAF", false},                // overlong "/"
        {"\xED\xA0\x80", false},                // a surrogate
        {"\xF4\x90\x80\x80", false},            // beyond U+10FFFF
        {"\xC3", false},                        // cut short
        {"\xE2\x82", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(xad::IsValidUtf8(c.text), c.valid) << c.text;
}

TEST(EntryNames, LegacyNamesAreConverted)
{
    // 7-Zip stores Ölfässer.txt in CP437 without the UTF-8 flag.
    EXPECT_EQ(xad::NameToUtf8("\x99lf\x84sser.txt", LegacyCodePage::Cp437), "\xC3\x96lf\xC3\xA4sser.txt");
    EXPECT_EQ(xad::NameToUtf8("\xE1\xB0\xFF", LegacyCodePage::Cp437), "\xC3\x9F\xE2\x96\x91\xC2\xA0");
    EXPECT_EQ(xad::NameToUtf8("caf\xE9", LegacyCodePage::Latin1), "caf\xC3\xA9");
    // Valid UTF-8 stays as it is, whatever the legacy code page.
    EXPECT_EQ(xad::NameToUtf8("caf\xC3\xA9", LegacyCodePage::Cp437), "caf\xC3\xA9");
    // A name ends at an embedded NUL.
    EXPECT_EQ(xad::NameToUtf8(std::string("a\0/../x", 7), LegacyCodePage::Cp437), "a");
}

TEST(EntryNames, DirectoriesEndInOneSlash)
{
    EXPECT_EQ(xad::ShapeName("a/b", true), "a/b/");
    EXPECT_EQ(xad::ShapeName("a/b//", true), "a/b/");
    EXPECT_EQ(xad::ShapeName("a/b/", false), "a/b");
    EXPECT_EQ(xad::ShapeName("", true), "/");
}

}  // namespace

TEST(EntryNames, CodePointsOfEveryLengthAreEncoded)
{
    const struct {
        char32_t c;
        const char* utf8;
    } cases[] = {{U'A', "A"}, {U'\u00E9', "\xC3\xA9"}, {U'\u20AC', "\xE2\x82\xAC"}, {U'\U0001F600', "\xF0\x9F\x98\x80"}};
    for (const auto& c : cases) {
        std::string out = "x";
        xad::AppendUtf8(out, c.c);
        EXPECT_EQ(out, std::string("x") + c.utf8) << static_cast<std::uint32_t>(c.c);
        EXPECT_TRUE(xad::IsValidUtf8(out));
    }
}
