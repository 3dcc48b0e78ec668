// A stand-in for "/sys/class/gpio" under the test's device root: plain files for export,
// unexport and each line's direction, active_low and value.
#pragma once

#include "LogCapture.h"
#include "TestSupport.h"

#include <filesystem>
#include <string>

class GpioTree {
public:
  explicit GpioTree(const vorn_test::TempRoot& root) : base_(root.device("/sys/class/gpio"))
  {
    std::filesystem::create_directories(base_);
    vorn_test::WriteFile(base_ + "/export", "");
    vorn_test::WriteFile(base_ + "/unexport", "");
  }
  // Makes the line's folder, as the kernel does on export.
  void AddLine(int gpio, const std::string& value = "0") const
  {
    // Built aside and renamed into place, so the line appears whole, as the kernel's does.
    const std::string staging = line(gpio) + ".new";
    std::filesystem::create_directories(staging);
    vorn_test::WriteFile(staging + "/direction", "");
    vorn_test::WriteFile(staging + "/active_low", "");
    vorn_test::WriteFile(staging + "/value", value);
    std::filesystem::rename(staging, line(gpio));
  }
  std::string line(int gpio) const { return base_ + "/gpio" + std::to_string(gpio); }
  std::string Read(int gpio, const char* attr) const { return vorn_test::ReadFile(line(gpio) + "/" + attr); }
  void SetValue(int gpio, const std::string& value) const { vorn_test::WriteFile(line(gpio) + "/value", value); }
  std::string Exported() const { return vorn_test::ReadFile(base_ + "/export"); }
  const std::string& base() const { return base_; }

private:
  std::string base_;
};
