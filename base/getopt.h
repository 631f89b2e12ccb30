#pragma once
// The command-line option parser: getopt-style short options described by an
// option string ("r:c:w:m:9:hup": a character, ":" when it needs an argument,
// "::" when the argument is optional), long options ("--width=80",
// "--width 80") mapped to short ones, and the remaining (non-option)
// arguments. Options are recognised only before the first non-option
// argument or "--". Malformed options raise EGetoptException.
// One parser belongs to one thread; it blocks on nothing.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

class EGetoptException : public Exception {
 public:
  EGetoptException(std::string message, int32_t position, std::string argument, std::string option)
      : Exception(std::move(message)),
        Position(position),
        Argument(std::move(argument)),
        Option(std::move(option)) {}

  int32_t Position;     // 0-based character index in Argument
  std::string Argument;  // the argument being read
  std::string Option;    // the long option's name or the option character
};

// Argument kinds of an option: none, required, optional.
inline constexpr uint8_t kGetoptNoArgument = 0;
inline constexpr uint8_t kGetoptRequiredArgument = 1;
inline constexpr uint8_t kGetoptOptionalArgument = 2;

struct TLongopt {
  std::string Name;
  char ShortOption = 0;  // 0: a long option of its own
  uint8_t ArgKind = kGetoptNoArgument;
};
using TLongopts = std::vector<TLongopt>;

class TGetopt {
 public:
  // arguments: the process arguments after the program name.
  TGetopt(std::string optionString, std::vector<std::string> arguments);
  // From main's argc/argv (argv[0], the program, is skipped).
  TGetopt(std::string optionString, int argc, const char* const* argv);
  TGetopt(const TGetopt&) = delete;
  TGetopt& operator=(const TGetopt&) = delete;

  // Adds a long option mapped to a short one (its kind then comes from the
  // option string); AddLongOptEx gives the kind for a long option whose
  // short character is 0.
  void AddLongOpt(std::string name, char shortOption);
  void AddLongOptEx(std::string name, char shortOption, uint8_t argKind);

  // Reads the next option: true with OptionChar, OptionArgument, LongName and
  // LongFlag set; false at the end of the options, after which the remaining
  // arguments are collected. Throws EGetoptException.
  bool GetOpt();

  char OptionChar() const noexcept { return optionChar_; }
  const std::string& OptionArgument() const noexcept { return optionArgument_; }
  const std::string& LongName() const noexcept { return longName_; }
  // The option just read was a long option without a short character.
  bool LongFlag() const noexcept { return longFlag_; }

  int32_t RestCount() const noexcept { return static_cast<int32_t>(rest_.size()); }
  // The i-th remaining argument (0-based) without bytes up to 32 at both
  // ends; empty when i is out of range.
  std::string Get(int32_t i) const;

 private:
  static uint8_t ArgKind(const std::string& argument) noexcept;
  bool Beyond() const noexcept { return argIndex_ >= static_cast<int32_t>(args_.size()); }
  const std::string& Current() const { return args_[static_cast<std::size_t>(argIndex_)]; }
  bool Advance();
  bool NextArg();
  bool IsShortOption(char c) const noexcept;
  uint8_t OptionArgKind(char c) const noexcept;
  void TakeArgument();
  void CollectRest();
  [[noreturn]] void MakeError(const char* message, const std::string& option) const;

  std::vector<std::string> args_;
  int32_t argIndex_ = -1;  // -1 before the first argument
  int32_t position_ = 0;   // 0-based character index in the current argument
  TLongopts longopts_;
  std::string optionString_;
  std::string optionArgument_;
  char optionChar_ = 0;
  std::vector<std::string> rest_;
  bool longFlag_ = false;
  std::string longName_;
};
