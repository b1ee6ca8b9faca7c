#pragma once

#include <string>
#include <string_view>

namespace zerlo::python {

// The quoted form of a caller's text in messages and reprs: the text between double quotes;
// '"' and '\' get a backslash before them; tab, carriage return, line feed and NUL are
// written \t, \r, \n and \0; other control characters, other characters that are not
// printable and characters that extend a grapheme (combining marks) are written \u{hex}
// with their code point in lowercase hexadecimal; everything else stands unchanged. `text`
// is UTF-8; a byte that does not start a valid sequence is written as \u{fffd}.
std::string quoted_form(std::string_view text);

}  // namespace zerlo::python
