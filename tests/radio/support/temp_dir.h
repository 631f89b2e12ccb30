/*
 * Makes a uniquely named directory under the system's temporary path on construction and deletes
 * the whole tree on destruction, so its lifetime is that of the object.
 */
#pragma once
// A private temporary directory for one test, removed with everything in it.
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

class TRadioTestDir {
 public:
  TRadioTestDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zolradioXXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TRadioTestDir() {
    // The error_code overload reports a failed removal here instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TRadioTestDir(const TRadioTestDir&) = delete;
  TRadioTestDir& operator=(const TRadioTestDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};
