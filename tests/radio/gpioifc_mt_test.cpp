#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/gpioscheme.h"
#include "net/tick.h"
#include "radio/gpioifc.h"
#include "support/driver_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Plays the kernel's part of an export on a fake sysfs tree: once the pin
// number is written to "export", the pin's directory appears after a while
// and its files a little later still.
class TSlowKernel {
 public:
  TSlowKernel(std::string base, std::string number)
      : base_(std::move(base)), number_(std::move(number)), thread_([this] { Run(); }) {}
  ~TSlowKernel() {
    stop_ = true;
    thread_.join();
  }

 private:
  void Run() {
    while (!stop_ && ReadFileText(base_ + "export") != number_) std::this_thread::sleep_for(2ms);
    if (stop_) return;
    std::this_thread::sleep_for(60ms);
    const std::string pin = base_ + "gpio" + number_;
    fs::create_directories(pin);
    std::this_thread::sleep_for(60ms);  // the files (and their rights) come last
    WriteFileText(pin + "/value", "1");
    WriteFileText(pin + "/active_low", "0");
    WriteFileText(pin + "/direction", "in");
  }

  std::string base_;
  std::string number_;
  std::atomic<bool> stop_{false};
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
  SetGpioExportTimeout(30000);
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
  TSlowKernel kernel(base_, "24");
  EXPECT_EQ(GpioExport(u"24"), 0);
  EXPECT_FALSE(GpioWaitExported(u"gpio24"));
}

}  // namespace
