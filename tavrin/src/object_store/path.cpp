/*
 * Checks object paths and prefixes, joins them and renders them safely for messages. A path must
 * be non-empty, contain no control bytes, and consist of slash-separated segments that are
 * non-empty and not "." or "..". An empty prefix means the root. The printable form escapes
 * control bytes as hex.
 */
#include "tavrin/object_store/path.hpp"

#include <cstdio>

#include "tavrin/object_store/error.hpp"

namespace tavrin::object_store {

namespace {

// ASCII control bytes: 0x00–0x1F and DEL.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

}  // namespace

void validate_path(std::string_view path) {
  if (path.empty()) throw Error::invalid_path(std::string(path), "empty path");
  for (char c : path) {
    if (is_control(static_cast<unsigned char>(c))) {
      throw Error::invalid_path(std::string(path), "control character");
    }
  }
  // Walks segment by segment. "a//b", "/a" and "a/" each produce an empty segment and are
  // rejected.
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view segment = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment.empty()) throw Error::invalid_path(std::string(path), "empty segment");
    if (segment == "." || segment == "..") {
      throw Error::invalid_path(std::string(path), "segment \"" + std::string(segment) + "\"");
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
}

void validate_prefix(std::string_view prefix) {
  if (!prefix.empty()) validate_path(prefix);
}

// Performs no validation. An empty prefix returns the path unchanged, so the root joins without a
// leading slash.
std::string join_path(std::string_view prefix, std::string_view path) {
  if (prefix.empty()) return std::string(path);
  std::string out;
  out.reserve(prefix.size() + 1 + path.size());
  out.append(prefix);
  out.push_back('/');
  out.append(path);
  return out;
}

std::string printable_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    auto u = static_cast<unsigned char>(c);
    if (is_control(u)) {
      // Five bytes fit a backslash, "x", two hex digits and the terminator; byte 0x0A becomes
      // "\x0A".
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02X", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace tavrin::object_store
