#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "base/gpioscheme.h"
#include "net/tick.h"
#include "radio/gpioifc.h"
#include "support/driver_fixture.h"
#include "tests/net/support/waits.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Plays the kernel's part of an export on a fake sysfs tree: once the pin
// number is written to "export", the pin's directory appears after a while
// and its files a little later still. A gated kernel instead holds the
// export until the test calls Finish, so "slower than the time-out" does not
// depend on how the machine schedules the two threads.
class TSlowKernel {
 public:
  TSlowKernel(std::string base, std::string number, bool gated = false)
      : base_(std::move(base)), number_(std::move(number)), gated_(gated), thread_([this] { Run(); }) {}
  ~TSlowKernel() {
    {
      std::lock_guard<std::mutex> g(lock_);
      stop_ = true;
    }
    gate_.notify_all();
    thread_.join();
  }
  // Lets a gated kernel finish the export.
  void Finish() {
    {
      std::lock_guard<std::mutex> g(lock_);
      open_ = true;
    }
    gate_.notify_all();
  }
  // True once the pin's files are all there (at most 120 s).
  bool WaitExported() {
    std::unique_lock<std::mutex> g(lock_);
    return done_cv_.wait_for(g, 120s, [this] { return done_; });
  }

 private:
  // Sleeps for ms, or for a gated kernel waits for Finish; false when stopped.
  bool Pause(std::chrono::milliseconds ms) {
    std::unique_lock<std::mutex> g(lock_);
    if (gated_) gate_.wait(g, [this] { return open_ || stop_; });
    else gate_.wait_for(g, ms, [this] { return stop_; });
    return !stop_;
  }
  void Run() {
    while (!Stopped() && ReadFileText(base_ + "export") != number_) std::this_thread::sleep_for(2ms);
    if (!Pause(60ms)) return;
    const std::string pin = base_ + "gpio" + number_;
    fs::create_directories(pin);
    if (!Pause(60ms)) return;  // the files (and their rights) come last
    WriteFileText(pin + "/value", "1");
    WriteFileText(pin + "/active_low", "0");
    WriteFileText(pin + "/direction", "in");
    {
      std::lock_guard<std::mutex> g(lock_);
      done_ = true;
    }
    done_cv_.notify_all();
  }
  bool Stopped() {
    std::lock_guard<std::mutex> g(lock_);
    return stop_;
  }

  std::string base_;
  std::string number_;
  const bool gated_;
  std::mutex lock_;
  std::condition_variable gate_;
  std::condition_variable done_cv_;
  bool open_ = false;
  bool stop_ = false;
  bool done_ = false;
  std::thread thread_;
};

class GpioExportWait : public ::testing::Test {
 protected:
  void SetUp() override {
    SelectGpioScheme(GPIO_SCHEME_LINUX);
    SetGpioSysfsRoot(DecodeUtf8(dir_.path()));
    base_ = dir_.path() + "/sys/class/gpio/";
    fs::create_directories(base_);
    WriteFileText(base_ + "export", "");
    WriteFileText(base_ + "unexport", "");
  }
  void TearDown() override {
    SetGpioExportTimeout(1000);
    SetGpioSysfsRoot(u"");
  }

  TDriverTestDir dir_;
  std::string base_;
};

TEST_F(GpioExportWait, OpenWaitsForTheKernelToFinishTheExport) {
  SetGpioExportTimeout(kEventWaitMs);  // the export must finish: only a hang may run out
  TSlowKernel kernel(base_, "23");
  TZOLRadioIfcGPIO ifc(nullptr, u"23", u"gpio23");
  int32_t handle = -1;
  ASSERT_EQ(ifc.ConfigureWire(ZOL_WIRE_INPUT, u"gpio23", 0, handle), 0);
  ifc.Open(GetTickMs());  // no handler: a failure would throw
  ASSERT_TRUE(ifc.IsOpen());
  uint8_t value = 0;
  EXPECT_EQ(ifc.ReadWire(handle, 0, value), 0);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(ReadFileText(base_ + "gpio23/direction"), "in");
  ifc.Close();
}

TEST_F(GpioExportWait, ExportSlowerThanTheTimeoutFails) {
  SetGpioExportTimeout(0);
  TSlowKernel kernel(base_, "24", true);
  EXPECT_EQ(GpioExport(u"24"), 0);
  EXPECT_FALSE(GpioWaitExported(u"gpio24"));
  // Once the kernel has finished, the same pin counts as exported.
  kernel.Finish();
  ASSERT_TRUE(kernel.WaitExported());
  EXPECT_TRUE(GpioWaitExported(u"gpio24"));
}

}  // namespace
