// The RFC 3339 date-time parser.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz_input.hpp"
#include "zerlo/schema/rfc3339.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zerlo::schema::format_rfc3339;
  using zerlo::schema::parse_rfc3339;
  const std::optional<int64_t> ns = parse_rfc3339(zerlo::fuzz::Input(data, size).text());
  // Every instant parsed is written as a text that parses back to it.
  if (ns) zerlo::fuzz::require(parse_rfc3339(format_rfc3339(*ns)) == ns);
  return 0;
}
