// The buffered tokenizer shared by the map file and the light table file.
//
// It knows no comments, escapes or numbers: it cuts the text into words,
// single brackets and quoted tokens (which keep their quote characters), and
// its exact end-of-input rule shapes both file grammars.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace vexra {

inline constexpr int READ_CHUNK_SIZE = 1024;
// Longer tokens are cut to this many characters.
inline constexpr int MAX_TOKEN_LENGTH = 511;

// An owned token or texture name, or absent.
class TokenString {
public:
    TokenString() = default;
    virtual ~TokenString() = default;
    TokenString(const TokenString&) = default;
    TokenString& operator=(const TokenString&) = default;

    bool Assign(const char* text);
    bool Assign(std::string_view text);
    void Assign(const TokenString& other);
    void Clear();
    // Byte-for-byte, case-sensitive; false when absent.
    bool Matches(const char* literal) const;
    // The text, or nullptr when absent.
    const char* Text() const;
    bool Present() const { return m_present; }
    const std::string& Str() const { return m_text; }

    // Leading blanks, optional sign, decimal digits; saturates at the 32-bit
    // limits; 0 when absent or when no digit comes first.
    int32_t ToInt() const;
    // Longest prefix of sign, digits, decimal point and exponent, converted in
    // double and rounded once to float; "nan", "inf" and hexadecimal read as 0.
    float ToFloat() const;

private:
    std::string m_text;
    bool m_present = false;
};

class TokenReader {
public:
    TokenReader() = default;
    virtual ~TokenReader();
    TokenReader(const TokenReader&) = delete;
    TokenReader& operator=(const TokenReader&) = delete;

    // Closes first; false (and exhausted) when the file cannot be opened or
    // is not a regular file or stream (a folder, for instance).
    bool Open(const std::string& path);
    // False when no token is left; out is then unchanged.
    bool NextToken(TokenString& out);
    // The next NextToken delivers the last token delivered once more, with
    // its place and TouchesPrevious, so that a caller can look one token
    // ahead. Does nothing before the first token or when a token already
    // waits.
    void PushBack();
    // The exhausted flag: set only once a read tried to go past the last
    // byte. False while a pushed-back token waits.
    bool AtEnd() const;
    void Close();

    // Whether the last token delivered began right where the one before it
    // ended, with no white space between: "{BLUE" gives "{" and then
    // "BLUE", which touches it. False for the first token.
    bool TouchesPrevious() const { return m_tokenStart == m_previousEnd; }

    // Where the last token delivered began: line and column from 1, columns
    // counted in bytes. 0 and 0 before the first token.
    int32_t TokenLine() const { return m_tokenLine; }
    int32_t TokenColumn() const { return m_tokenColumn; }
    // The line and column of the next byte not yet read.
    int32_t Line() const { return m_line; }
    int32_t Column() const { return m_column; }

private:
    static constexpr uint32_t LAST_CHUNK = 1u << 0;
    static constexpr uint32_t EXHAUSTED = 1u << 1;

    void Fill();
    void Skip(int32_t from);
    // Moves the reading position over bytes taken from the buffer.
    void Advance(const char* bytes, int32_t count);

    std::FILE* m_file = nullptr;
    char m_buffer[READ_CHUNK_SIZE] = {};
    int32_t m_length = 0;
    uint32_t m_flags = 0;
    int32_t m_line = 1;
    int32_t m_column = 1;
    int32_t m_tokenLine = 0;
    int32_t m_tokenColumn = 0;
    // Byte offsets in the file: where the bytes not yet read begin, where
    // the last token began, and where the token before it ended (-1: none).
    int64_t m_offset = 0;
    int64_t m_tokenStart = 0;
    int64_t m_previousEnd = -1;
    int64_t m_tokenEnd = -1;
    // The last token delivered, kept for PushBack.
    std::string m_lastToken;
    bool m_hasLastToken = false;
    bool m_pushedBack = false;
};

}  // namespace vexra
