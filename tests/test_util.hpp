#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "zerlo/wire/error.hpp"
#include "zerlo/wire/json.hpp"
#include "zerlo/wire/msgpack.hpp"

namespace zerlo::testing {

inline std::vector<uint8_t> unhex(std::string_view hex) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : hex) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      continue;
    }
    if (hi < 0) {
      hi = d;
    } else {
      out.push_back(static_cast<uint8_t>(hi * 16 + d));
      hi = -1;
    }
  }
  return out;
}

inline std::string hex(const std::vector<uint8_t>& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ' ';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

inline std::string json_of(const std::function<void(wire::Emitter&)>& write) {
  wire::json::Writer w;
  write(w);
  return w.text();
}

inline std::vector<uint8_t> msgpack_of(const std::function<void(wire::Emitter&)>& write) {
  wire::msgpack::Writer w;
  write(w);
  return w.take();
}

// The DecodeError message thrown by `f`, or "<no error>".
inline std::string decode_error(const std::function<void()>& f) {
  try {
    f();
  } catch (const wire::DecodeError& e) {
    return e.message();
  }
  return "<no error>";
}

// A JSON reader message without its " at line .. column .." suffix.
inline std::string strip_position(const std::string& message) {
  auto at = message.rfind(" at line ");
  return at == std::string::npos ? message : message.substr(0, at);
}

}  // namespace zerlo::testing
