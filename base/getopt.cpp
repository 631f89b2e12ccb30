/*
 * Walks the argument list with one cursor, argIndex_ for the argument and position_ for the
 * character in it, and turns what it passes into options. GetOpt moves the cursor through Advance,
 * looks at the mark in front of the argument, resolves a short character or a long name and lets
 * TakeArgument pull in a value. At the first argument that is no option, CollectRest copies what
 * is left into rest_. Long options must be added before the reading loop, and the loop has to stop
 * at the first false, because a further call can move the cursor and collect again from there.
 */
#include "base/getopt.h"

#include "base/numbers.h"

TGetopt::TGetopt(std::string optionString, std::vector<std::string> arguments)
    : args_(std::move(arguments)), optionString_(std::move(optionString)) {}

TGetopt::TGetopt(std::string optionString, int argc, const char* const* argv)
    : optionString_(std::move(optionString)) {
  // A null entry becomes an empty argument, since a std::string cannot be built from a null
  // pointer.
  for (int i = 1; i < argc; ++i) args_.emplace_back(argv[i] ? argv[i] : "");
}

void TGetopt::AddLongOpt(std::string name, char shortOption) {
  longopts_.push_back({std::move(name), shortOption, kGetoptNoArgument});
}

void TGetopt::AddLongOptEx(std::string name, char shortOption, uint8_t argKind) {
  longopts_.push_back({std::move(name), shortOption, argKind});
}

// The kind is also the number of leading dashes to skip, which NextArg relies on. A lone "-" is 0,
// a plain argument, and a bare "--" is 1, so GetOpt compares the text itself to find it.
uint8_t TGetopt::ArgKind(const std::string& argument) noexcept {
  if (argument.size() > 2 && argument.compare(0, 2, "--") == 0) return 2;
  if (argument.size() > 1 && argument[0] == '-') return 1;
  return 0;
}

// Stepping inside the argument first is what makes bundles work: "-hu" gives h at position 1, then
// u at position 2, and only then the next argument.
bool TGetopt::Advance() {
  if (Beyond()) return false;
  if (argIndex_ >= 0 && position_ + 1 < static_cast<int32_t>(Current().size())) {
    ++position_;
    return true;
  }
  return NextArg();
}

bool TGetopt::NextArg() {
  if (argIndex_ + 1 >= static_cast<int32_t>(args_.size())) {
    argIndex_ = static_cast<int32_t>(args_.size());
    position_ = 0;
    return false;
  }
  ++argIndex_;
  // The first character after the "-" or "--" that marks the kind.
  position_ = ArgKind(Current());
  return true;
}

bool TGetopt::IsShortOption(char c) const noexcept {
  return c != ':' && c != 0 && optionString_.find(c) != std::string::npos;
}

uint8_t TGetopt::OptionArgKind(char c) const noexcept {
  // With "r:c:h", c is found at 2 and followed by ":", so its argument is required, while h at 4
  // ends the string and takes none.
  std::size_t at = optionString_.find(c);
  if (c == 0 || at == std::string::npos || at + 1 >= optionString_.size()) return kGetoptNoArgument;
  if (optionString_[at + 1] != ':') return kGetoptNoArgument;
  if (at + 2 < optionString_.size() && optionString_[at + 2] == ':') return kGetoptOptionalArgument;
  return kGetoptRequiredArgument;
}

// The rest of the current argument after the position (after the option
// character, or after the "=" of a long option), else the next argument when
// it is no option.
void TGetopt::TakeArgument() {
  const std::string& arg = Current();
  auto size = static_cast<int32_t>(arg.size());
  if (position_ + 1 < size) {
    optionArgument_ = arg.substr(static_cast<std::size_t>(position_ + 1));
    // Putting the position at the end makes the next Advance leave this argument: in "-w80" the
    // "80" is a value and not two more options.
    position_ = size;
    return;
  }
  std::size_t next = static_cast<std::size_t>(argIndex_) + 1;
  if (next < args_.size() && ArgKind(args_[next]) == 0) {
    ++argIndex_;
    optionArgument_ = Current();
    position_ = static_cast<int32_t>(Current().size());
  }
}

void TGetopt::CollectRest() {
  rest_.clear();
  if (Beyond()) return;
  const std::string& arg = Current();
  std::size_t from = static_cast<std::size_t>(position_);
  rest_.push_back(from < arg.size() ? arg.substr(from) : std::string());
  for (std::size_t i = static_cast<std::size_t>(argIndex_) + 1; i < args_.size(); ++i) rest_.push_back(args_[i]);
}

void TGetopt::MakeError(const char* message, const std::string& option) const {
  std::string argument = Beyond() || argIndex_ < 0 ? std::string() : Current();
  std::string text = option;
  if (text.empty() && static_cast<std::size_t>(position_) < argument.size()) {
    text = std::string(1, argument[static_cast<std::size_t>(position_)]);
  }
  throw EGetoptException(message, position_, argument, text);
}

bool TGetopt::GetOpt() {
  optionArgument_.clear();
  optionChar_ = 0;
  longName_.clear();
  longFlag_ = false;
  if (!Advance()) {
    CollectRest();
    return false;
  }
  const std::string& arg = Current();
  uint8_t kind = ArgKind(arg);
  if (kind == 0 || arg == "--" || arg == "-") {
    if (arg == "--") {
      // "--" itself is not collected: what follows it is.
      ++argIndex_;
      position_ = 0;
    }
    CollectRest();
    return false;
  }
  optionChar_ = arg[static_cast<std::size_t>(position_)];

  uint8_t argKind = kGetoptNoArgument;
  bool isLong = kind == 2;
  if (isLong) {
    std::size_t end = static_cast<std::size_t>(position_);
    while (end < arg.size() && static_cast<unsigned char>(arg[end]) >= '!' && arg[end] != '=') ++end;
    // Further dashes are skipped, so "---width" also finds "width".
    std::size_t begin = static_cast<std::size_t>(position_);
    while (begin < end && arg[begin] == '-') ++begin;
    std::string name = arg.substr(begin, end - begin);
    const TLongopt* found = nullptr;
    for (const TLongopt& option : longopts_) {
      if (option.Name == name) {
        found = &option;
        break;
      }
    }
    if (found == nullptr) MakeError("Invalid long command line option encountered!", name);
    // The position now stands on the "=" or at the end of the name: for "--width=80" it is 7, and
    // TakeArgument reads from 8.
    position_ = static_cast<int32_t>(end);
    longName_ = found->Name;
    optionChar_ = found->ShortOption;
    if (optionChar_ != 0) {
      argKind = OptionArgKind(optionChar_);
    } else {
      argKind = found->ArgKind;
      longFlag_ = true;
    }
  } else {
    if (!IsShortOption(optionChar_)) MakeError("Invalid command line option encountered!", std::string());
    argKind = OptionArgKind(optionChar_);
  }

  switch (argKind) {
    case kGetoptRequiredArgument:
      TakeArgument();
      // An empty next argument also counts as missing here.
      if (optionArgument_.empty()) MakeError("Required argument missing!", longName_);
      break;
    case kGetoptOptionalArgument:
      TakeArgument();
      break;
    default:
      if (isLong && position_ < static_cast<int32_t>(Current().size())) {
        MakeError("This long parameter expects no arguments!", longName_);
      }
      break;
  }
  return true;
}

std::string TGetopt::Get(int32_t i) const {
  if (i < 0 || i >= RestCount()) return std::string();
  return TrimA(rest_[static_cast<std::size_t>(i)]);
}
