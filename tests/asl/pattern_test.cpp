#include <gtest/gtest.h>

#include <string>

#include "asl/asl.h"

namespace {

struct Row {
    const char* pattern;
    const char* name;
    LONG expected;  // 1 match, 0 no match, -1 malformed pattern
};

const Row kRows[] = {
    // The archive requester's own pattern, case-insensitive.
    {"#?.(zip|ods|odt|odg|rar|lha|lzx)", "pack.zip", 1},
    {"#?.(zip|ods|odt|odg|rar|lha|lzx)", "PACK.LHA", 1},
    {"#?.(zip|ods|odt|odg|rar|lha|lzx)", "Report.Odt", 1},
    {"#?.(zip|ods|odt|odg|rar|lha|lzx)", ".lzx", 1},
    {"#?.(zip|ods|odt|odg|rar|lha|lzx)", "a.b.rar", 1},
    {"#?.(zip|ods|odt|odg|rar|lha|lzx)", "pack.tar", 0},
    {"#?.(zip|ods|odt|odg|rar|lha|lzx)", "pack.zipx", 0},
    {"#?.(zip|ods|odt|odg|rar|lha|lzx)", "zip", 0},
    // Single characters and repetitions.
    {"#?", "", 1},
    {"#?", "anything at all", 1},
    {"?", "", 0},
    {"?", "ab", 0},
    {"a?c", "abc", 1},
    {"#a", "", 1},
    {"#a", "aAa", 1},
    {"#a", "ab", 0},
    {"#(ab)", "abAB", 1},
    {"#(ab)", "aba", 0},
    {"##a", "aaa", 1},
    {"*.zip", "x.zip", 1},
    // Alternatives and the empty text.
    {"(a|b)c", "bc", 1},
    {"(a|b)c", "cc", 0},
    {"(a|%)b", "b", 1},
    {"(a|%)b", "ab", 1},
    {"a%b", "ab", 1},
    {"a|b", "b", 1},
    {"(a|(b|c)d)", "cd", 1},
    {"(a|(b|c)d)", "c", 0},
    // Negation takes the rest of its sequence.
    {"~(#?.info)", "disk.info", 0},
    {"~(#?.info)", "disk", 1},
    {"~(#?.info)", "", 1},
    {"~#?.info", "Disk.INFO", 0},
    {"~#?.info", "disk.info.bak", 1},
    {"a~(b)", "a", 1},
    {"a~(b)", "ab", 0},
    {"a~(b)", "abc", 1},
    {"(~a|a)", "a", 1},
    {"~(~(a))", "a", 1},
    {"~(~(a))", "b", 0},
    {"~%", "", 0},
    {"~%", "x", 1},
    // Character classes, folded like the rest.
    {"[a-c]x", "bx", 1},
    {"[a-c]x", "BX", 1},
    {"[a-c]x", "dx", 0},
    {"[A-Z]", "q", 1},
    {"[~a-c]x", "dx", 1},
    {"[~a-c]x", "Bx", 0},
    {"[xa-c]", "x", 1},
    {"[z-a]", "m", 1},
    {"['-]", "-", 1},
    {"[a-z]", "\xC3\xA9", 0},
    // Escapes: the next character as it stands.
    {"'?", "?", 1},
    {"'?", "a", 0},
    {"'#?", "#x", 1},
    {"'#?", "#", 0},
    {"#'?", "???", 1},
    {"#'?", "a", 0},
    {"'*.zip", "*.zip", 1},
    {"'*.zip", "x.zip", 0},
    {"''", "'", 1},
    {"'(a'|b')", "(a|b)", 1},
    // Characters beyond ASCII: UTF-8 where valid, else ISO 8859-1.
    {"\xC3\x84rger", "\xC3\xA4RGER", 1},
    {"?", "\xC3\xA9", 1},
    {"\xC4rger", "\xE4rger", 1},
    {"?rger", "\xE4rger", 1},
    // Malformed patterns.
    {"(ab", "ab", -1},
    {"ab)", "ab", -1},
    {"[ab", "a", -1},
    {"'", "", -1},
    {"#", "", -1},
    {"a|#", "a", -1},
    {"#~a", "b", -1},
    {"(a|#)", "a", -1},
};

TEST(PatternMatch, Table)
{
    for (const Row& row : kRows)
        EXPECT_EQ(MatchAslPattern(row.pattern, row.name), row.expected)
            << "pattern \"" << row.pattern << "\" name \"" << row.name << "\"";
}

TEST(PatternMatch, NullTexts)
{
    EXPECT_EQ(MatchAslPattern(nullptr, "a"), -1);
    EXPECT_EQ(MatchAslPattern("#?", nullptr), 1);
    EXPECT_EQ(MatchAslPattern("?", nullptr), 0);
}

// A user may type anything into the pattern field: stacked repetitions and
// negations must not take exponential time on a long name.
TEST(PatternMatch, HostilePatternsStayPolynomial)
{
    const std::string name(255, 'a');
    EXPECT_EQ(MatchAslPattern("#?#?#?#?#?#?#?#?#?#?#?#?#?#?#?#?b", name.c_str()), 0);
    EXPECT_EQ(MatchAslPattern("#(#(#(#(a|aa))))b", name.c_str()), 0);
    EXPECT_EQ(MatchAslPattern("~(~(~(~(#?b#?))))", name.c_str()), 0);
    EXPECT_EQ(MatchAslPattern("~(#?b)~(#?b)~(#?b)~(#?b)", name.c_str()), 1);
}

TEST(PatternMatch, OverlongTextsAreRefused)
{
    const std::string pattern(300, '?');
    EXPECT_EQ(MatchAslPattern(pattern.c_str(), std::string(300, 'a').c_str()), -1);
    const std::string name(2000, 'a');
    EXPECT_EQ(MatchAslPattern("#?", name.c_str()), 0);
}

}  // namespace
