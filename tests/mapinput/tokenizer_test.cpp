#include "mapinput/tokenizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/files.h"

namespace vexra {
namespace {

using test::ScratchSubfolder;
using test::WriteScratchFile;

// Every token of the file, in order, and whether the reader counted as
// exhausted right after each one was delivered.
struct ReadResult {
    std::vector<std::string> tokens;
    std::vector<bool> atEndAfter;
};

ReadResult ReadAll(const std::string& path) {
    ReadResult result;
    TokenReader reader;
    EXPECT_TRUE(reader.Open(path));
    TokenString token;
    while (reader.NextToken(token)) {
        result.tokens.push_back(token.Str());
        result.atEndAfter.push_back(reader.AtEnd());
    }
    EXPECT_TRUE(reader.AtEnd());
    return result;
}

std::vector<std::string> TokensOf(const std::string& bytes) {
    return ReadAll(WriteScratchFile("tokens.txt", bytes)).tokens;
}

TEST(TokenReader, CutsWordsBracketsAndQuotedTokens) {
    struct Case {
        std::string text;
        std::vector<std::string> tokens;
    };
    const std::vector<Case> cases = {
        {"( 1 2 3 )", {"(", "1", "2", "3", ")"}},
        // Brackets and double quotes end a word without white space.
        {"a(b\"c\"", {"a", "(", "b", "\"c\""}},
        {"{}[]()x", {"{", "}", "[", "]", "(", ")", "x"}},
        // A quoted token keeps its quotes, spaces, line breaks and brackets.
        {"\"class name\" \"a\r\n{ ]\"", {"\"class name\"", "\"a\r\n{ ]\""}},
        {"\"\"x", {"\"\"", "x"}},
        // Tabs, CR and LF separate; form feed and vertical tab are word characters.
        {"a\tb\r\nc\fd\ve", {"a", "b", "c\fd\ve"}},
        // An unterminated quote runs to the end of the input and is closed.
        {"x \"open to the end", {"x", "\"open to the end\""}},
        {"  \r\n\t ", {}},
        // A zero byte ends the token's text like the end of a C string.
        {std::string("ab\0cd ef", 8), {"ab", "ef"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TokensOf(c.text), c.tokens) << "text: " << c.text;
    }
}

TEST(TokenReader, EndOfInputDependsOnTrailingWhiteSpace) {
    // Ends directly after the last token: exhausted as soon as it is delivered.
    ReadResult tight = ReadAll(WriteScratchFile("tight.txt", "abc 12"));
    EXPECT_EQ(tight.tokens, (std::vector<std::string>{"abc", "12"}));
    EXPECT_EQ(tight.atEndAfter, (std::vector<bool>{false, true}));

    // White space after it: not exhausted until the next NextToken fails.
    const std::string path = WriteScratchFile("trailing.txt", "abc 12\n");
    TokenReader reader;
    ASSERT_TRUE(reader.Open(path));
    TokenString token;
    ASSERT_TRUE(reader.NextToken(token));
    ASSERT_TRUE(reader.NextToken(token));
    EXPECT_TRUE(token.Matches("12"));
    EXPECT_FALSE(reader.AtEnd());
    EXPECT_FALSE(reader.NextToken(token));
    EXPECT_TRUE(reader.AtEnd());
    EXPECT_TRUE(token.Matches("12"));  // a failed read leaves the token as it was

    // A closing bracket ends itself without reading further.
    ReadResult bracket = ReadAll(WriteScratchFile("bracket.txt", "a }"));
    EXPECT_EQ(bracket.atEndAfter, (std::vector<bool>{false, false}));
}

TEST(TokenReader, EmptyFileIsExhaustedAtOnce) {
    TokenReader reader;
    ASSERT_TRUE(reader.Open(WriteScratchFile("empty.txt", "")));
    EXPECT_TRUE(reader.AtEnd());
    TokenString token;
    token.Assign("kept");
    EXPECT_FALSE(reader.NextToken(token));
    EXPECT_TRUE(token.Matches("kept"));
}

TEST(TokenReader, UnopenablePathsLeaveTheReaderExhausted) {
    const std::vector<std::string> paths = {
        "",
        ScratchSubfolder("missing") + "/no such file.map",
        ScratchSubfolder("a folder"),
    };
    for (const std::string& path : paths) {
        TokenReader reader;
        EXPECT_FALSE(reader.Open(path)) << path;
        EXPECT_TRUE(reader.AtEnd()) << path;
        TokenString token;
        EXPECT_FALSE(reader.NextToken(token)) << path;
        EXPECT_FALSE(token.Present());
    }
}

TEST(TokenReader, ReopeningStartsAfresh) {
    TokenReader reader;
    ASSERT_TRUE(reader.Open(WriteScratchFile("first.txt", "one")));
    TokenString token;
    ASSERT_TRUE(reader.NextToken(token));
    EXPECT_TRUE(reader.AtEnd());
    ASSERT_TRUE(reader.Open(WriteScratchFile("second.txt", "two three")));
    EXPECT_FALSE(reader.AtEnd());
    ASSERT_TRUE(reader.NextToken(token));
    EXPECT_TRUE(token.Matches("two"));
}

TEST(TokenReader, FileOfExactlyOneChunk) {
    // 255 times "tok " is 1020 bytes; "last" ends exactly at byte 1024, so the
    // first read fills the buffer and the second delivers nothing.
    std::string bytes;
    for (int i = 0; i < 255; ++i) bytes += "tok ";
    bytes += "last";
    ASSERT_EQ(bytes.size(), 1024u);
    ReadResult result = ReadAll(WriteScratchFile("chunk.txt", bytes));
    ASSERT_EQ(result.tokens.size(), 256u);
    EXPECT_EQ(result.tokens.back(), "last");
    EXPECT_EQ(result.tokens[254], "tok");
    EXPECT_TRUE(result.atEndAfter.back());
    EXPECT_FALSE(result.atEndAfter[254]);

    // The same size ending in white space: not exhausted after the last token.
    std::string spaced;
    for (int i = 0; i < 256; ++i) spaced += "tok ";
    ASSERT_EQ(spaced.size(), 1024u);
    ReadResult spacedResult = ReadAll(WriteScratchFile("spaced.txt", spaced));
    ASSERT_EQ(spacedResult.tokens.size(), 256u);
    EXPECT_FALSE(spacedResult.atEndAfter.back());
}

TEST(TokenReader, TokensStraddlingChunkBoundariesArriveWhole) {
    // Words and quoted tokens that start a few bytes before byte 1024 (and
    // before byte 2048, after the buffer has been shifted and refilled).
    const std::vector<std::string> straddlers = {"straddling-word", "\"quoted { straddler\""};
    for (const std::string& straddler : straddlers) {
        for (std::size_t start : {1016u, 1020u, 1023u, 2040u}) {
            std::string bytes;
            std::vector<std::string> expected;
            while (bytes.size() + 3 <= start) {
                bytes += "ab ";
                expected.push_back("ab");
            }
            bytes.append(start - bytes.size(), ' ');
            bytes += straddler + " tail";
            expected.push_back(straddler);
            expected.push_back("tail");
            EXPECT_EQ(TokensOf(bytes), expected) << "start " << start << ": " << straddler;
        }
    }
}

TEST(TokenReader, OverlongTokensAreCutTo511Characters) {
    const std::string word(1500, 'w');
    const std::string quoted = "\"" + std::string(700, 'q') + "\"";
    // Placed so that both run across chunk boundaries.
    const std::vector<std::string> tokens = TokensOf("lead " + word + " " + quoted + " next");
    ASSERT_EQ(tokens.size(), 4u);
    EXPECT_EQ(tokens[0], "lead");
    EXPECT_EQ(tokens[1], std::string(511, 'w'));
    EXPECT_EQ(tokens[2], "\"" + std::string(510, 'q'));
    EXPECT_EQ(tokens[3], "next");

    // Exactly 511 characters pass unchanged, quotes included.
    const std::string fits = "\"" + std::string(509, 'f') + "\"";
    EXPECT_EQ(TokensOf(fits + "x"), (std::vector<std::string>{fits, "x"}));
}

// Whether each token touches the one before it, also when the two meet
// at a chunk boundary (the brace as byte 1023 or 1024, the word after it),
// and a token pushed back arrives once more, in its place.
TEST(TokenReader, TellsTouchingTokensAndGivesAPushedBackTokenAgain) {
    const std::string text = "{BLUE [ 1\"q\"( x\n";
    for (std::size_t start : {0u, 1022u, 1023u, 1024u}) {
        SCOPED_TRACE(start);
        TokenReader reader;
        ASSERT_TRUE(reader.Open(WriteScratchFile("touch.txt", std::string(start, ' ') + text)));
        std::vector<std::pair<std::string, bool>> got;
        TokenString token;
        while (reader.NextToken(token)) got.emplace_back(token.Str(), reader.TouchesPrevious());
        EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{
                           {"{", false}, {"BLUE", true}, {"[", false}, {"1", false},
                           {"\"q\"", true}, {"(", true}, {"x", false}}));
    }

    TokenReader reader;
    ASSERT_TRUE(reader.Open(WriteScratchFile("push.txt", "a\nb")));
    TokenString token;
    reader.PushBack();  // nothing read yet: nothing to give again
    ASSERT_TRUE(reader.NextToken(token));
    EXPECT_EQ(token.Str(), "a");
    ASSERT_TRUE(reader.NextToken(token));
    EXPECT_EQ(token.Str(), "b");
    // The file ends right after b, so the reader is exhausted, but not
    // while b waits to be read again.
    EXPECT_TRUE(reader.AtEnd());
    reader.PushBack();
    reader.PushBack();  // one token at most
    EXPECT_FALSE(reader.AtEnd());
    TokenString again;
    ASSERT_TRUE(reader.NextToken(again));
    EXPECT_EQ(again.Str(), "b");
    EXPECT_EQ(reader.TokenLine(), 2);
    EXPECT_TRUE(reader.AtEnd());
    EXPECT_FALSE(reader.NextToken(again));
}

TEST(TokenString, AbsentAssignedAndCopied) {
    TokenString absent;
    EXPECT_FALSE(absent.Present());
    EXPECT_EQ(absent.Text(), nullptr);
    EXPECT_FALSE(absent.Matches(""));
    EXPECT_EQ(absent.ToInt(), 0);
    EXPECT_EQ(absent.ToFloat(), 0.0f);

    TokenString brick;
    EXPECT_TRUE(brick.Assign("BRICK"));
    EXPECT_TRUE(brick.Matches("BRICK"));
    EXPECT_FALSE(brick.Matches("brick"));
    EXPECT_FALSE(brick.Matches("\"BRICK\""));

    TokenString copy;
    copy.Assign(brick);
    brick.Clear();
    EXPECT_TRUE(copy.Matches("BRICK"));
    copy.Assign(brick);
    EXPECT_FALSE(copy.Present());
}

TEST(TokenString, ToIntTakesTheDecimalPrefixAndSaturates) {
    struct Case {
        const char* text;
        int32_t value;
    };
    const Case cases[] = {
        {"12.9", 12},
        {"-7", -7},
        {"+3x", 3},
        {" \f42", 42},
        {"\"5\"", 0},
        {"abc", 0},
        {"0x10", 0},
        {"-", 0},
        {"", 0},
        {"2147483647", 2147483647},
        {"2147483648", std::numeric_limits<int32_t>::max()},
        {"99999999999999999999999", std::numeric_limits<int32_t>::max()},
        {"-2147483648", std::numeric_limits<int32_t>::min()},
        {"-2147483649", std::numeric_limits<int32_t>::min()},
    };
    for (const Case& c : cases) {
        TokenString token;
        token.Assign(c.text);
        EXPECT_EQ(token.ToInt(), c.value) << c.text;
    }
}

TEST(TokenString, ToFloatTakesTheNumberPrefixRoundedOnceFromDouble) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* text;
        float value;
    };
    const Case cases[] = {
        {"1e3", 1000.0f},
        {"12.9", 12.9f},
        {"-1.5", -1.5f},
        {"+2", 2.0f},
        {".5", 0.5f},
        {"5.", 5.0f},
        {"1e", 1.0f},
        {"1e+", 1.0f},
        {"2E-2x", 0.02f},
        {"6.123233995736766e-17", 6.123233995736766e-17f},
        {"-0", -0.0f},
        {"nan", 0.0f},
        {"inf", 0.0f},
        {"-inf", 0.0f},
        {"0x1p3", 0.0f},  // read as the prefix 0
        {"\"1\"", 0.0f},
        {"abc", 0.0f},
        {".", 0.0f},
        {"-", 0.0f},
        {"1e39", inf},
        {"-1e39", -inf},
        {"1e400", inf},
        {"1e-400", 0.0f},
        {"0e999999", 0.0f},
        {"3.4028235e38", std::numeric_limits<float>::max()},
        // Just above the midpoint of 1 and the next float: the nearest double
        // is the midpoint itself, which then rounds to even, down to 1. A direct
        // conversion to float would round up.
        {"1.0000000596046447753906251", 1.0f},
    };
    for (const Case& c : cases) {
        TokenString token;
        token.Assign(c.text);
        const float got = token.ToFloat();
        EXPECT_EQ(got, c.value) << c.text;
        EXPECT_EQ(std::signbit(got), std::signbit(c.value)) << c.text;
    }
}

}  // namespace
}  // namespace vexra
