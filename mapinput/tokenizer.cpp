#include "mapinput/tokenizer.h"

#include <sys/stat.h>

#include <charconv>
#include <cstring>
#include <limits>
#include <new>

namespace vexra {

namespace {

// The blanks the standard conversions skip before a number (C locale).
bool IsConversionBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// White space between tokens: form feed and vertical tab are word characters.
bool IsTokenBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool IsBracket(char c) {
    return c == '{' || c == '}' || c == '(' || c == ')' || c == '[' || c == ']';
}

// The power of ten of the first significant digit of an unsigned decimal
// number (digits, point, exponent), the exponent saturated. Used only to tell
// an overflow from an underflow once the double conversion has refused.
long long DecimalMagnitude(std::string_view digits) {
    long long intDigits = 0;
    long long leadingFractionZeros = 0;
    bool seenNonZero = false;
    bool inFraction = false;
    std::size_t i = 0;
    for (; i < digits.size(); ++i) {
        const char c = digits[i];
        if (c == '.') {
            inFraction = true;
        } else if (IsDigit(c)) {
            if (!inFraction) {
                if (seenNonZero || c != '0') {
                    seenNonZero = true;
                    ++intDigits;
                }
            } else if (!seenNonZero) {
                if (c == '0') {
                    ++leadingFractionZeros;
                } else {
                    seenNonZero = true;
                }
            }
        } else {
            break;  // the exponent marker
        }
    }
    long long exponent = 0;
    if (i < digits.size()) {
        ++i;
        bool negative = false;
        if (i < digits.size() && (digits[i] == '+' || digits[i] == '-')) {
            negative = digits[i] == '-';
            ++i;
        }
        for (; i < digits.size(); ++i) {
            if (exponent < 1000000000LL) exponent = exponent * 10 + (digits[i] - '0');
        }
        if (negative) exponent = -exponent;
    }
    if (!seenNonZero) return std::numeric_limits<long long>::min();  // zero stays zero
    const long long mantissa = intDigits > 0 ? intDigits - 1 : -(leadingFractionZeros + 1);
    return mantissa + exponent;
}

}  // namespace

// ---------------------------------------------------------------------------
// TokenString

bool TokenString::Assign(const char* text) {
    if (text == nullptr) {
        Clear();
        return false;
    }
    return Assign(std::string_view(text));
}

bool TokenString::Assign(std::string_view text) {
    // The text is a zero-terminated string: a zero byte read from the file
    // ends it, so stored names compare as the C strings they stand for.
    const std::size_t end = text.find('\0');
    if (end != std::string_view::npos) text = text.substr(0, end);
    try {
        m_text.assign(text.data(), text.size());
    } catch (const std::bad_alloc&) {
        Clear();
        return false;
    }
    m_present = true;
    return true;
}

void TokenString::Assign(const TokenString& other) {
    if (other.m_present) {
        Assign(std::string_view(other.m_text));
    } else {
        Clear();
    }
}

void TokenString::Clear() {
    m_text.clear();
    m_text.shrink_to_fit();
    m_present = false;
}

bool TokenString::Matches(const char* literal) const {
    return m_present && literal != nullptr && m_text == literal;
}

const char* TokenString::Text() const { return m_present ? m_text.c_str() : nullptr; }

int32_t TokenString::ToInt() const {
    if (!m_present) return 0;
    const char* p = m_text.c_str();
    while (IsConversionBlank(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    // Accumulate towards the limit of the sign so that -2147483648 is exact;
    // past it the value stays at the limit.
    constexpr int64_t LIMIT = static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1;
    int64_t value = 0;
    for (; IsDigit(*p); ++p) {
        value = value * 10 + (*p - '0');
        if (value > LIMIT) value = LIMIT;
    }
    if (negative) return static_cast<int32_t>(-value);
    if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(value);
}

float TokenString::ToFloat() const {
    if (!m_present) return 0.0f;
    const std::string_view text(m_text);
    std::size_t i = 0;
    while (i < text.size() && IsConversionBlank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // The longest prefix of digits, a decimal point and an exponent; words
    // such as nan or inf and hexadecimal forms are not numbers here.
    const std::size_t start = i;
    std::size_t mantissaDigits = 0;
    while (i < text.size() && IsDigit(text[i])) {
        ++i;
        ++mantissaDigits;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && IsDigit(text[i])) {
            ++i;
            ++mantissaDigits;
        }
    }
    if (mantissaDigits == 0) return 0.0f;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
        if (j < text.size() && IsDigit(text[j])) {
            while (j < text.size() && IsDigit(text[j])) ++j;
            i = j;
        }
    }
    const std::string_view number = text.substr(start, i - start);

    // from_chars is the locale-independent form of the standard conversion
    // (a dialog may have switched the decimal separator of the C locale).
    double value = 0.0;
    const auto result = std::from_chars(number.data(), number.data() + number.size(), value,
                                        std::chars_format::general);
    if (result.ec == std::errc::result_out_of_range) {
        // Beyond the double range: infinity on overflow, zero on underflow,
        // as the standard conversion gives.
        value = DecimalMagnitude(number) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (result.ec != std::errc()) {
        value = 0.0;
    }
    if (negative) value = -value;
    // One rounding to float; a value beyond the float range becomes an
    // infinity, as IEEE rounding gives.
    return static_cast<float>(value);
}

// ---------------------------------------------------------------------------
// TokenReader

TokenReader::~TokenReader() { Close(); }

bool TokenReader::Open(const std::string& path) {
    Close();
    std::FILE* file = path.empty() ? nullptr : std::fopen(path.c_str(), "rb");
    if (file != nullptr) {
        // A folder opens as a stream here but holds no text: it counts as a
        // file that cannot be opened.
        struct stat info {};
        if (fstat(fileno(file), &info) != 0 || S_ISDIR(info.st_mode)) {
            std::fclose(file);
            file = nullptr;
        }
    }
    if (file == nullptr) {
        m_flags = LAST_CHUNK | EXHAUSTED;
        return false;
    }
    m_file = file;
    Fill();
    return true;
}

void TokenReader::Close() {
    if (m_file != nullptr) {
        std::fclose(m_file);
        m_file = nullptr;
    }
    m_length = 0;
    m_flags = 0;
    m_line = 1;
    m_column = 1;
    m_tokenLine = 0;
    m_tokenColumn = 0;
    m_offset = 0;
    m_tokenStart = 0;
    m_previousEnd = -1;
    m_tokenEnd = -1;
    m_lastToken.clear();
    m_hasLastToken = false;
    m_pushedBack = false;
}

void TokenReader::PushBack() {
    if (m_hasLastToken) m_pushedBack = true;
}

void TokenReader::Advance(const char* bytes, int32_t count) {
    m_offset += count;
    for (int32_t k = 0; k < count; ++k) {
        if (bytes[k] == '\n') {
            ++m_line;
            m_column = 1;
        } else {
            ++m_column;
        }
    }
}

bool TokenReader::AtEnd() const { return !m_pushedBack && (m_flags & EXHAUSTED) != 0; }

void TokenReader::Fill() {
    if ((m_flags & LAST_CHUNK) != 0) {
        // The previous read already reached the end: nothing more to read.
        m_flags |= EXHAUSTED;
        return;
    }
    if (m_file == nullptr) {
        m_length = 0;
        m_flags |= LAST_CHUNK | EXHAUSTED;
        return;
    }
    // fread keeps reading until the chunk is full or the input ends, so a
    // short count means the end of the file (or a read error, which ends the
    // input the same way).
    const std::size_t got = std::fread(m_buffer, 1, READ_CHUNK_SIZE, m_file);
    m_length = static_cast<int32_t>(got);
    if (got < static_cast<std::size_t>(READ_CHUNK_SIZE)) m_flags |= LAST_CHUNK;
    if (got == 0) m_flags |= EXHAUSTED;
}

void TokenReader::Skip(int32_t from) {
    if ((m_flags & EXHAUSTED) != 0) return;
    int32_t p = from;
    while (p < m_length && IsTokenBlank(m_buffer[p])) ++p;
    Advance(m_buffer, p);
    std::memmove(m_buffer, m_buffer + p, static_cast<std::size_t>(m_length - p));
    m_length -= p;
}

bool TokenReader::NextToken(TokenString& out) {
    if (m_pushedBack) {
        // The place and the touch test still describe this token.
        m_pushedBack = false;
        out.Assign(std::string_view(m_lastToken));
        return true;
    }
    if ((m_flags & EXHAUSTED) != 0) return false;
    Skip(0);
    while (m_length == 0) {
        Fill();
        if ((m_flags & EXHAUSTED) != 0) return false;
        Skip(0);
    }

    // The token text is kept to MAX_TOKEN_LENGTH characters; the rest of an
    // over-long token is still consumed so that the next token starts after it.
    char text[MAX_TOKEN_LENGTH];
    int32_t textLength = 0;
    auto append = [&](char c) {
        if (textLength < MAX_TOKEN_LENGTH) text[textLength++] = c;
    };

    // A refill inside a token happens only when the whole buffer has been
    // taken into the token, so nothing is lost across chunk boundaries.
    m_tokenLine = m_line;
    m_tokenColumn = m_column;
    m_previousEnd = m_tokenEnd;
    m_tokenStart = m_offset;
    const char first = m_buffer[0];
    int32_t i = 0;
    if (IsBracket(first)) {
        append(first);
        i = 1;
    } else if (first == '"') {
        append('"');
        i = 1;
        for (;;) {
            if (i == m_length) {
                Advance(m_buffer, i);
                Fill();
                i = 0;
                if ((m_flags & EXHAUSTED) != 0) break;
            }
            if (m_buffer[i] == '"') break;
            append(m_buffer[i]);
            ++i;
        }
        // The closing quote is added even when the input ended before one.
        append('"');
        ++i;
    } else {
        for (;;) {
            if (i == m_length) {
                Advance(m_buffer, i);
                Fill();
                i = 0;
                if ((m_flags & EXHAUSTED) != 0) break;
            }
            const char c = m_buffer[i];
            if (IsTokenBlank(c) || c == '"' || IsBracket(c)) break;
            append(c);
            ++i;
        }
    }

    // The bytes of the buffer before i belong to the token (a quoted token
    // cut off by the end of the input counts one byte too many, which no
    // later token can touch).
    m_tokenEnd = m_offset + i;
    m_lastToken.assign(text, static_cast<std::size_t>(textLength));
    m_hasLastToken = true;
    out.Assign(std::string_view(text, static_cast<std::size_t>(textLength)));
    // After an exhausting refill Skip does nothing, so i past the buffer's end
    // (the quote case) is never used.
    Skip(i);
    return true;
}

}  // namespace vexra
