/*
 * Runs the system readers against a throwaway folder tree instead of the real machine. Before a
 * test body starts, the fixture makes an empty root and publishes it through TAVLO_SYSTEM_ROOT;
 * the body then writes files with `put` and calls the readers, which look below that root. Within
 * one test the files stay in place from step to step, so the order of the writes and expectations
 * matters. The last test also depends on state that the process keeps after a load.
 */
#include "platform/sysinfo/sysinfo.h"

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace platform::sysinfo {
namespace {

namespace fs = std::filesystem;

// A fake system root with the files the readers look at.
class SysinfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep apart tests that run at the same time in separate
    // processes.
    root_ = fs::temp_directory_path() /
            ("sysinfo-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A crashed run may have left a folder of the same name; its files would break the steps that
    // expect a file to be missing.
    fs::remove_all(root_);
    fs::create_directories(root_);
    ::setenv("TAVLO_SYSTEM_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TAVLO_SYSTEM_ROOT");
    fs::remove_all(root_);
  }
  // Replaces the whole file if it exists. The stream is a temporary that closes at the end of its
  // statement, so the text is written out before the next reader call.
  void put(const std::string& path, const std::string& text) {
    fs::create_directories((root_ / path).parent_path());
    std::ofstream(root_ / path) << text;
  }
  static std::string host_name() {
    // The array is zeroed and its last byte is kept from `gethostname`, so the name stays
    // null-terminated even if it is cut short.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    return host;
  }

  fs::path root_;
};

TEST_F(SysinfoTest, ProcessorNameComesFromCpuinfo) {
  EXPECT_EQ(sysctl_string("machdep.cpu.brand_string"), std::nullopt);  // no /proc/cpuinfo
  put("proc/cpuinfo",
      "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM) i7-8700 CPU\n"
      "flags\t\t: fpu\n\nprocessor\t: 1\nmodel name\t: Intel(R) Core(TM) i7-8700 CPU\n");
  EXPECT_EQ(sysctl_string("machdep.cpu.brand_string"), "Intel(R) Core(TM) i7-8700 CPU");
  EXPECT_EQ(sysctl_string("kern.osversion"), std::nullopt);
  EXPECT_EQ(sysctl_u32("hw.perflevel1.logicalcpu"), std::nullopt);
  put("sys/devices/cpu_atom/cpus", "12-19\n");  // eight efficiency cores
  EXPECT_EQ(sysctl_u32("hw.perflevel1.logicalcpu"), 8u);
  // Single numbers and ranges mix, and both ends of a range count: 0, 2, 4 and 5 make four.
  put("sys/devices/cpu_atom/cpus", "0,2,4-5\n");
  EXPECT_EQ(sysctl_u32("hw.perflevel1.logicalcpu"), 4u);
  // One malformed end voids the whole list; the reader gives no value rather than a partial count.
  put("sys/devices/cpu_atom/cpus", "4-x\n");
  EXPECT_EQ(sysctl_u32("hw.perflevel1.logicalcpu"), std::nullopt);
  EXPECT_EQ(sysctl_u32("hw.ncpu"), std::nullopt);

  put("proc/cpuinfo", "processor\t: 0\nBogoMIPS\t: 48.00\n");  // no model name (many ARM boards)
  EXPECT_EQ(sysctl_string("machdep.cpu.brand_string"), std::nullopt);
}

TEST_F(SysinfoTest, ComputerNameAndModel) {
  struct Case {
    const char* machine_info;  // nullptr: no /etc/machine-info
    std::string expected_name;
  };
  // In the first row the file holds backslashes before the inner quotes, and the reader must drop
  // both these and the outer quotes. An empty quoted name falls back to the host name just as a
  // missing key or file does.
  const Case cases[] = {
      {"PRETTY_HOSTNAME=\"Anna's \\\"Studio\\\"\"\nCHASSIS=desktop\n", "Anna's \"Studio\""},
      {"# comment\nPRETTY_HOSTNAME='Work Mac'\n", "Work Mac"},
      {"PRETTY_HOSTNAME=bare\n", "bare"},
      {"CHASSIS=laptop\n", host_name()},
      {"PRETTY_HOSTNAME=\"\"\n", host_name()},
      {nullptr, host_name()},
  };
  for (const Case& c : cases) {
    // Without this the null case would still read the file of the case before it.
    fs::remove(root_ / "etc/machine-info");
    if (c.machine_info) put("etc/machine-info", c.machine_info);
    EXPECT_EQ(read_machine_info().computer_name, c.expected_name) << c.machine_info;
  }

  EXPECT_EQ(read_machine_info().model_name, "");
  // The expected value has no newline: the reader strips the one that ends the file.
  put("sys/class/dmi/id/product_name", "ThinkPad X1 Carbon Gen 9\n");
  EXPECT_EQ(read_machine_info().model_name, "ThinkPad X1 Carbon Gen 9");
}

// The machine info is set once per process: this test needs a process of its own (as ctest runs
// every case), not a repeat.
TEST_F(SysinfoTest, MachineInfoIsEmptyUntilLoadedAndThenFixed) {
  EXPECT_EQ(machine_info().computer_name, "");
  EXPECT_EQ(machine_info().model_name, "");
  put("etc/machine-info", "PRETTY_HOSTNAME=first\n");
  put("sys/class/dmi/id/product_name", "Model One\n");
  load_machine_info();
  // The text really changes here, so a second load that replaced the stored value would show up as
  // "second".
  put("etc/machine-info", "PRETTY_HOSTNAME=second\n");
  load_machine_info();  // a second load keeps the first value
  EXPECT_EQ(machine_info().computer_name, "first");
  EXPECT_EQ(machine_info().model_name, "Model One");
}

}  // namespace
}  // namespace platform::sysinfo
