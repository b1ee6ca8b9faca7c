#pragma once

#include <exception>
#include <string>

namespace zerlo::wire {

// A failure of the JSON or MessagePack reader, or of a record reader built on them. The
// store wraps it whole into its metadata or pruning-index errors.
class DecodeError : public std::exception {
 public:
  explicit DecodeError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// A failure of the JSON or MessagePack writer.
class EncodeError : public std::exception {
 public:
  explicit EncodeError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

}  // namespace zerlo::wire
