#pragma once

#include <string>
#include <string_view>

namespace tavrin::object_store {

// Object paths are '/'-separated texts of one or more segments. A valid path is not empty,
// has no empty segment (so no leading, trailing or doubled '/'), no segment "." or "..",
// and no control byte (0x00 to 0x1F, 0x7F). Every store refuses any other path with
// Error::Kind::InvalidPath before touching anything.

// Throws Error (InvalidPath) unless `path` is a valid object path.
void validate_path(std::string_view path);

// A listing prefix: the empty text (the whole store) or a valid object path.
void validate_prefix(std::string_view prefix);

// `prefix` + "/" + `path`, or `path` alone when the prefix is empty. Does not validate.
std::string join_path(std::string_view prefix, std::string_view path);

// The text of `path` with control bytes written as \xNN, for messages.
std::string printable_path(std::string_view path);

}  // namespace tavrin::object_store
