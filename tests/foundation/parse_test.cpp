/*
 * Pins down the text helpers in parse (trim, toLower, the two kinds of split, removeWhiteSpaces
 * and splitOption), mostly through tables of input and expected output. Splitting on a character
 * and splitting on a regex pattern treat edge cases differently, especially empty input and
 * trailing separators. splitOption matches a whole line against a pattern, then folds and trims
 * both groups. A final test runs each helper on one-mebibyte input.
 */
#include "foundation/parse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Pieces = std::vector<std::string>;

// Only space, \t, \n, \v, \f and \r are stripped, and only at the ends; NUL and \x01 stay.
TEST(ParseTrim, StripsOnlyTheSixWhiteSpaceCharactersAtTheEnds)
{
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"  a b \t\n", "a b"},
        {"\v\f", ""},
        {"", ""},
        {"\r\na\t \tb\f\v", "a\t \tb"},
        {"x", "x"},
        // Other control bytes are not white space for trim.
        {"\x01" "a\x01", "\x01" "a\x01"},
        {std::string("\0a\0", 3), std::string("\0a\0", 3)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse::trim(c.in), c.out) << "input: " << c.in;
}

TEST(ParseToLower, LowersLettersAndKeepsLength)
{
    EXPECT_EQ(parse::toLower("Deb822"), "deb822");
    EXPECT_EQ(parse::toLower("ABC-xyz_09"), "abc-xyz_09");
    // For bytes above 0x7F only the length is checked, together with the ASCII letters around
    // them.
    const std::string high = "A\xC3\x84\xFF" "B";
    const std::string lowered = parse::toLower(high);
    ASSERT_EQ(lowered.size(), high.size());
    EXPECT_EQ(lowered[0], 'a');
    EXPECT_EQ(lowered[4], 'b');
    EXPECT_EQ(parse::toLower(""), "");
}

// A trailing delimiter adds no empty piece ("a," gives one piece), and empty text gives none, yet
// "," alone gives one empty piece.
TEST(ParseSplitByChar, FollowsGetlinePieces)
{
    const struct {
        std::string in;
        char delimiter;
        Pieces out;
    } cases[] = {
        {"a,,b", ',', {"a", "", "b"}},
        {",a", ',', {"", "a"}},
        {"a,", ',', {"a"}},
        {"", ',', {}},
        {",", ',', {""}},
        {",,", ',', {"", ""}},
        {"abc", ',', {"abc"}},
        {std::string("k=v\0x=y\0", 8), '\0', {"k=v", "x=y"}},
        {std::string("\0\0a", 3), '\0', {"", "", "a"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse::split(c.in, c.delimiter), c.out) << "input: " << c.in;
}

// A leading separator keeps its empty piece but a trailing one adds none; a regex such as [0-9]+
// treats each run of digits as a single separator.
TEST(ParseSplitByPattern, FollowsTokenIteratorPieces)
{
    const struct {
        std::string in;
        std::string pattern;
        Pieces out;
    } cases[] = {
        {"a b", " ", {"a", "b"}},
        {"a  b", " ", {"a", "", "b"}},
        {" a", " ", {"", "a"}},
        {"a ", " ", {"a"}},
        {"", " ", {""}},
        {"abc", " ", {"abc"}},
        {" ", " ", {""}},
        {"amd64,i386,,arm64", ",", {"amd64", "i386", "", "arm64"}},
        {"a1b22c", "[0-9]+", {"a", "b", "c"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse::split(c.in, std::string_view(c.pattern)), c.out)
            << "input: '" << c.in << "' pattern: '" << c.pattern << "'";
}

TEST(ParseSplitByPattern, EmptyTextDiffersFromCharacterSplit)
{
    EXPECT_EQ(parse::split(std::string(), ','), Pieces{});
    EXPECT_EQ(parse::split(std::string(), std::string_view(",")), Pieces{""});
}

// The pattern "(" does not compile, so the text comes back whole as one piece.
TEST(ParseSplitByPattern, BrokenPatternSeparatesNothing)
{
    EXPECT_EQ(parse::split("a(b", std::string_view("(")), Pieces{"a(b"});
}

// Runs at the ends are kept as one blank each; nothing is trimmed.
TEST(ParseRemoveWhiteSpaces, FoldsEveryRunIntoOneBlank)
{
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {" a \t b\n", " a b "},
        {"a", "a"},
        {"", ""},
        {"\t\t\n", " "},
        {"a\r\n\v\fb", "a b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse::removeWhiteSpaces(c.in), c.out) << "input: " << c.in;
}

// [\w-]+ cannot take '=', so "a=b=c" splits at the first '=' into a and b=c. Both values are
// folded and trimmed, and an empty result on either side gives nullopt.
TEST(ParseSplitOption, AptOptionPattern)
{
    const std::string pattern = R"(^([\w-]+)=(.+)$)";
    using Result = std::optional<std::pair<std::string, std::string>>;
    const struct {
        std::string in;
        Result out;
    } cases[] = {
        {"arch=amd64", std::make_pair("arch", "amd64")},
        {"signed-by=/a  b ", std::make_pair("signed-by", "/a b")},
        {"a=b=c", std::make_pair("a", "b=c")},
        {"arch=", std::nullopt},
        {"=x", std::nullopt},
        {"arch=   ", std::nullopt},
        {"no option", std::nullopt},
        // The whole line must match, not only a part of it.
        {" arch=amd64", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse::splitOption(c.in, pattern), c.out) << "input: " << c.in;
}

TEST(ParseSplitOption, MissingOrUnmatchedGroupsGiveNoResult)
{
    // Second group matched only blanks: the value trims to empty.
    EXPECT_EQ(parse::splitOption("key:   ", R"(^(\w+):(\s*)$)"), std::nullopt);
    // A pattern with one group only has no value.
    EXPECT_EQ(parse::splitOption("key", R"(^(\w+)$)"), std::nullopt);
    // An optional group that did not take part.
    EXPECT_EQ(parse::splitOption("key", R"(^(\w+)(=\w+)?$)"), std::nullopt);
    // A pattern that does not compile.
    EXPECT_EQ(parse::splitOption("a=b", "(["), std::nullopt);
    // Groups are folded and trimmed.
    const auto folded = parse::splitOption(" a \t b = c  d ", R"(^([^=]+)=(.+)$)");
    ASSERT_TRUE(folded.has_value());
    EXPECT_EQ(folded->first, "a b");
    EXPECT_EQ(folded->second, "c d");
}

TEST(ParseLongInput, OneMebibyteLinesDoNotCrash)
{
    const std::size_t size = 1024 * 1024;
    const std::string word(size, 'a');
    const std::string spaces(size, ' ');
    std::string mixed;
    mixed.reserve(size);
    while (mixed.size() < size)
        mixed += "ab \t";

    EXPECT_EQ(parse::removeWhiteSpaces(spaces), " ");
    // The text is built from 4-byte blocks "ab \t", and 1 MiB is a multiple of 4; each " \t" folds
    // into one blank, so every block shrinks to 3 bytes.
    EXPECT_EQ(parse::removeWhiteSpaces(mixed).size(), size / 4 * 3);
    EXPECT_EQ(parse::split(word, std::string_view(" ")), Pieces{word});
    // A mebibyte of blanks gives one empty piece per blank, since the trailing empty piece is
    // dropped.
    EXPECT_EQ(parse::split(spaces, std::string_view(" ")).size(), size);
    // "ab", then "\tab" per block, and the last lone "\t".
    EXPECT_EQ(parse::split(mixed, ' ').size(), size / 4 + 1);

    const auto option = parse::splitOption("k=" + word, R"(^([\w-]+)=(.+)$)");
    ASSERT_TRUE(option.has_value());
    EXPECT_EQ(option->second.size(), size);
    // The value is all blanks and trims to empty, so there is no result even on long input.
    EXPECT_EQ(parse::splitOption(word + "=" + spaces, R"(^([\w-]+)=(.+)$)"), std::nullopt);
    // The nested (\s*)* can backtrack heavily over a long run of blanks that has no '='; the call
    // must still come back with no result.
    EXPECT_EQ(parse::splitOption(spaces, R"(^(\s*)*=(.+)$)"), std::nullopt);
    EXPECT_EQ(parse::trim(spaces + word + spaces), word);
}

} // namespace
