#pragma once
// Helpers of the line-driver tests: the texts an interface reports (error
// and log handlers), a private temporary directory, and a pseudo-terminal
// whose slave side stands in for a device node.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "radio/radioifc.h"
#include "temp_dir.h"

// Collects what an interface reports, as UTF-8.
struct TIfcReports {
  std::vector<std::string> Errors;
  std::vector<std::string> Logs;

  void Attach(TZOLRadioIfc& ifc) {
    ifc.SetErrorHandler([this](const std::u16string& t) { Errors.push_back(EncodeUtf8(t)); });
    ifc.SetLogHandler([this](const std::u16string& t) { Logs.push_back(EncodeUtf8(t)); });
  }
  void Clear() {
    Errors.clear();
    Logs.clear();
  }
};

using TDriverTestDir = TRadioTestDir;

// Configures a wire that the driver must take; its handle.
inline int32_t Configure(TZOLRadioIfc& ifc, uint8_t direction, const std::u16string& wire, uint8_t inverted = 0) {
  int32_t handle = -1;
  EXPECT_EQ(ifc.ConfigureWire(direction, wire, inverted, handle), 0);
  return handle;
}

inline std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFileText(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// A pty pair; the slave's path is what a driver opens. The slave is put in
// raw mode so bytes pass unchanged and at once.
class TPty {
 public:
  TPty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
      throw std::runtime_error("no pty");
    slavePath_ = ::ptsname(master_);
    // Holding the slave open keeps the raw settings between driver opens.
    slave_ = ::open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio{};
    ::tcgetattr(slave_, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(slave_, TCSANOW, &tio);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  ~TPty() {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  TPty(const TPty&) = delete;
  TPty& operator=(const TPty&) = delete;

  const std::string& SlavePath() const { return slavePath_; }
  std::u16string SlavePathW() const { return DecodeUtf8(slavePath_); }
  int Master() const { return master_; }
  int Slave() const { return slave_; }
  // Closes the master: the slave side then fails like an unplugged device.
  void Hangup() {
    ::close(master_);
    master_ = -1;
  }

  // Everything the driver wrote so far.
  std::string ReadAll() {
    std::string out;
    char buf[256];
    for (;;) {
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  void Send(const std::string& bytes) {
    if (::write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      throw std::runtime_error("pty write");
    // The line discipline hands the bytes over asynchronously: wait until
    // the slave side can read (polling does not consume them).
    pollfd p{slave_, POLLIN, 0};
    ::poll(&p, 1, 2000);
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slavePath_;
};
