/*
 * Turns error numbers into failure texts: the C library's description is looked up, its first
 * letter adjusted, and the call's name put in front.
 */
#include "fnrt/base/system_error_text.h"

#include <cstring>

namespace fnrt::base {

std::string LowerCaseDescription(std::string_view description) {
  std::string text(description);
  // An upper-case second letter marks an acronym; in "Broken pipe" it is lower-case, so the B is
  // changed.
  const bool acronym = text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z';
  if (!acronym && !text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string SystemErrorText(int error_number) {
  // strerrordesc_np gives the untranslated description and, unlike strerror,
  // shares no buffer between threads.
  const char* description = strerrordesc_np(error_number);
  // The lookup gives null for an unknown number, which must not reach the string_view.
  if (description == nullptr || *description == '\0') return "errno " + std::to_string(error_number);
  return LowerCaseDescription(description);
}

Error SystemError(std::string_view call, int error_number) {
  std::string text(call);
  text += ": ";
  text += SystemErrorText(error_number);
  return Error(ErrorCode::kSystem, std::move(text));
}

}  // namespace fnrt::base
