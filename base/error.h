#pragma once
// Root of every exception this program raises. Each subsystem derives its own
// tree from Exception; what() is the message as UTF-8.
#include <exception>
#include <string>

class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const noexcept { return message_; }

 private:
  std::string message_;
};
