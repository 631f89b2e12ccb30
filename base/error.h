#pragma once
// Root of every exception this program raises. Each subsystem derives its own
// tree from Exception; what() is the message as UTF-8.
#include <exception>
#include <string>
#include <string_view>

#include "base/utf8.h"

class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  // Program text (UTF-16) is kept as UTF-8.
  explicit Exception(std::u16string_view message) : message_(EncodeUtf8(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const noexcept { return message_; }

 private:
  std::string message_;
};
