// The program's exception type. Its one raise site is the start-leaf search
// of the visibility flood.
#pragma once

#include <cstdint>
#include <string>

namespace vexra {

class CError {
public:
    // A missing caption becomes "Error:", a style of 0 becomes 48 (an
    // exclamation icon with a single OK button).
    explicit CError(const char* message, const char* caption = nullptr, int32_t style = 0);
    virtual ~CError() = default;
    CError(const CError&) = default;
    CError& operator=(const CError&) = default;

    bool HasMessage() const { return m_hasMessage; }
    const std::string& Message() const { return m_message; }
    const std::string& Caption() const { return m_caption; }
    int32_t Style() const { return m_style; }

private:
    std::string m_message;
    bool m_hasMessage = false;
    std::string m_caption;
    int32_t m_style = 0;
};

}  // namespace vexra
