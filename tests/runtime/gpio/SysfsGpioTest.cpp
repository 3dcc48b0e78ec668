// GPIO lines on the stand-in sysfs tree: export, direction retry, polarity, value access.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "GpioTree.h"
#include "Libs/Linux/SysfsGpio.h"

namespace {

class SysfsGpioTest : public testing::Test {
protected:
  vorn_test::TempRoot root_;
  vorn_test::LogCapture log_;
  GpioTree tree_{root_};
};

TEST_F(SysfsGpioTest, ExportWritesNumberDirectionAndPolarity)
{
  struct Case {
    int gpio, output, activeLow;
    const char *direction, *activeLowText;
  } cases[] = {{22, 1, 0, "out", "0"}, {24, 0, 1, "in", "1"}};
  for (const Case& c : cases) {
    tree_.AddLine(c.gpio);
    ASSERT_EQ(SysfsGpio_Export(c.gpio, c.output, c.activeLow), 0);
    EXPECT_EQ(tree_.Exported(), std::to_string(c.gpio));
    EXPECT_EQ(tree_.Read(c.gpio, "direction"), c.direction);
    EXPECT_EQ(tree_.Read(c.gpio, "active_low"), c.activeLowText);
  }
  EXPECT_TRUE(log_.all().empty());
}

TEST_F(SysfsGpioTest, ExportFailuresAreLoggedAndReturned)
{
  EXPECT_EQ(SysfsGpio_Export(-1, 1, 0), -EINVAL);
  EXPECT_EQ(SysfsGpio_Open(-3), -EINVAL);

  // Line folder with a direction file but no active_low file.
  tree_.AddLine(5);
  std::filesystem::remove(tree_.line(5) + "/active_low");
  EXPECT_EQ(SysfsGpio_Export(5, 1, 0), -ENOENT);
  EXPECT_TRUE(log_.has("gpio5: active_low write failed errno=2"));

  std::filesystem::remove(tree_.base() + "/export");
  EXPECT_EQ(SysfsGpio_Export(6, 1, 0), -ENOENT);
  ASSERT_TRUE(log_.has("gpio6: export failed errno=2"));
  EXPECT_EQ(log_.find("gpio6")->level, VLOG_LEVEL_ERR);
  EXPECT_EQ(log_.find("gpio6")->tag, "SysfsGpio");
}

TEST_F(SysfsGpioTest, DirectionIsRetriedUntilTheLineFolderAppears)
{
  // The folder shows up a little after the export, as with a slow kernel.
  std::thread late([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    tree_.AddLine(18);
  });
  const int rc = SysfsGpio_Export(18, 1, 0);
  late.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(tree_.Read(18, "direction"), "out");

  // Never appears: 20 tries, about 200 ms, then the failure.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SysfsGpio_Export(19, 1, 0), -ENOENT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(180));
  EXPECT_TRUE(log_.has("gpio19: direction write failed errno=2"));
}

TEST_F(SysfsGpioTest, ValueReadsAndWritesOneCharacterAtOffsetZero)
{
  tree_.AddLine(23, "0\n");
  const int fd = SysfsGpio_Open(23);
  ASSERT_GE(fd, 0);
  struct Case {
    const char* content;
    int level;
  } reads[] = {{"0\n", 0}, {"1\n", 1}, {"x", 1}, {"0", 0}};
  for (const Case& c : reads) {
    tree_.SetValue(23, c.content);
    EXPECT_EQ(SysfsGpio_Read(fd), c.level) << c.content;
  }
  EXPECT_EQ(SysfsGpio_Write(fd, 1), 0);
  EXPECT_EQ(tree_.Read(23, "value"), "1");
  EXPECT_EQ(SysfsGpio_Write(fd, 0), 0);
  EXPECT_EQ(tree_.Read(23, "value"), "0");
  SysfsGpio_Close(fd);

  EXPECT_EQ(SysfsGpio_Read(-1), -EBADF);
  EXPECT_EQ(SysfsGpio_Write(-1, 1), -EBADF);
  EXPECT_EQ(SysfsGpio_Open(40), -ENOENT);
  EXPECT_TRUE(log_.has("gpio40: open value failed errno=2"));
}

TEST_F(SysfsGpioTest, ReadAndWriteFailuresAreLoggedOncePerProcess)
{
  tree_.AddLine(7, "");
  const int fd = SysfsGpio_Open(7);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(SysfsGpio_Read(fd), -EIO);  // empty file: short read
  EXPECT_EQ(SysfsGpio_Read(fd), -EIO);
  EXPECT_EQ(log_.count("value read failed errno=5 (further read failures silenced)"), 1);
  SysfsGpio_Close(fd);

  const int readOnly = open((tree_.line(7) + "/value").c_str(), O_RDONLY);
  ASSERT_GE(readOnly, 0);
  EXPECT_EQ(SysfsGpio_Write(readOnly, 1), -EBADF);
  EXPECT_EQ(SysfsGpio_Write(readOnly, 1), -EBADF);
  EXPECT_EQ(log_.count("value write failed errno=9 (further write failures silenced)"), 1);
  close(readOnly);
}

}  // namespace
