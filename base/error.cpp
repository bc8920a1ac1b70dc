/*
 * Copies both texts into strings; a null message reads as empty, told apart by HasMessage.
 */
#include "base/error.h"

namespace vexra {

CError::CError(const char* message, const char* caption, int32_t style)
    : m_message(message ? message : ""),
      m_hasMessage(message != nullptr),
      m_caption(caption ? caption : "Error:"),
      m_style(style == 0 ? 48 : style) {}

}  // namespace vexra
