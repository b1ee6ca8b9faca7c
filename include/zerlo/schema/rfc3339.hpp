#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zerlo::schema {

// The UTC text of an instant given in nanoseconds since 1970-01-01T00:00:00Z, e.g.
// "1969-12-31T23:59:59.999999999Z": four-digit year, 'T', the fewest of 0, 3, 6 or 9
// fraction digits that keep the whole fraction, then 'Z'. Every int64_t has a text.
std::string format_rfc3339(int64_t ns);

// The nanosecond count of `text` when the whole of it is an RFC 3339 date-time (separator
// 'T', 't' or ' '; offset 'Z', 'z' or a signed "hh:mm" with '+', '-' or U+2212; at most
// nine fraction digits are kept) whose instant fits an int64_t; none otherwise.
std::optional<int64_t> parse_rfc3339(std::string_view text);

}  // namespace zerlo::schema
