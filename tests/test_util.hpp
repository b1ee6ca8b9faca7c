#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "zerlo/wire/error.hpp"
#include "zerlo/wire/json.hpp"
#include "zerlo/wire/msgpack.hpp"
#include "zerlo/wire/shape.hpp"
#include "zerlo/wire/value.hpp"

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

// A record {"list": [Inner...], "map": {name: Inner}, "inner": Inner} with Inner {"keep"}.
inline constexpr wire::Field kInnerFields[] = {{"keep", false, nullptr}};
inline constexpr wire::Shape kInnerShape{wire::Shape::Kind::Record, kInnerFields};
inline constexpr wire::Shape kInnerListShape{wire::Shape::Kind::Seq, {}, &kInnerShape};
inline constexpr wire::Shape kInnerMapShape{wire::Shape::Kind::Map, {}, &kInnerShape};
inline constexpr wire::Field kOuterFields[] = {{"list", false, &kInnerListShape},
                                               {"map", false, &kInnerMapShape},
                                               {"inner", false, &kInnerShape}};
inline constexpr wire::Shape kOuterShape{wire::Shape::Kind::Record, kOuterFields};

// A parsed value in one line: numbers, true/false, null, "text", bin"text", [a,b], {k:v}.
inline std::string render(const wire::Value& v) {
  using K = wire::Value::Kind;
  std::string out;
  switch (v.kind) {
    case K::Nil:
      return "null";
    case K::Bool:
      return v.boolean ? "true" : "false";
    case K::UInt:
      return std::to_string(v.uint);
    case K::Int:
      return std::to_string(v.sint);
    case K::Float:
      return std::to_string(v.real);
    case K::Str:
      return "\"" + v.bytes + "\"";
    case K::Bin:
      return "bin\"" + v.bytes + "\"";
    case K::Ext:
      return "ext";
    case K::Array:
      out = "[";
      for (size_t i = 0; i < v.items.size(); ++i) out += (i > 0 ? "," : "") + render(v.items[i]);
      return out + "]";
    case K::Map:
      out = "{";
      for (size_t i = 0; i < v.map_size(); ++i) {
        out += (i > 0 ? "," : "") + render(v.map_key(i)) + ":" + render(v.map_value(i));
      }
      return out + "}";
  }
  return out;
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

// Whether this is a sanitizer build, whose shadow memory needs more address space than a
// test's limit allows.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// Runs `body` in a forked child whose address space is limited to `limit` bytes, so that a
// decoder that tries to allocate more fails there instead of taking the machine's memory.
// Returns what `body` returned, "exception: {what()}" for an exception it let out, or how
// the child ended otherwise.
inline std::string outcome_in_child(uint64_t limit, const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "<no pipe>";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    alarm(120);
    std::string out;
    const rlimit rl{limit, limit};
    if (setrlimit(RLIMIT_AS, &rl) != 0) {
      out = "<setrlimit failed>";
    } else {
      try {
        out = body();
      } catch (const std::exception& e) {
        out = std::string("exception: ") + e.what();
      }
    }
    for (size_t done = 0; done < out.size();) {
      const ssize_t n = write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) _exit(1);
      done += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return "<child ended by signal " + std::to_string(WTERMSIG(status)) + ">";
  if (WEXITSTATUS(status) != 0) return "<child exited " + std::to_string(WEXITSTATUS(status)) + ">";
  return out;
}

// A JSON reader message without its " at line .. column .." suffix.
inline std::string strip_position(const std::string& message) {
  auto at = message.rfind(" at line ");
  return at == std::string::npos ? message : message.substr(0, at);
}

}  // namespace zerlo::testing
