/*
 * Runs the guarded file read against real files: what it refuses and with which error, and how it
 * cuts a longer file to its last bytes. The fixture gives each test a fresh folder and removes it
 * afterwards. Some cases read /dev/zero and /proc/self/status, so the tests need a system that has
 * them.
 */
#include "common/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace tavlo {
namespace {

namespace fs = std::filesystem;

class RegularFileRead : public ::testing::Test {
 protected:
  RegularFileRead() {
    // A writable array, because mkdtemp puts the chosen name in place of the X's.
    char pattern[] = "/tmp/tavlo-files-XXXXXX";
    folder_ = ::mkdtemp(pattern);
  }
  ~RegularFileRead() override {
    // The overload with an error code does not throw on a failed removal, which a destructor must
    // not do.
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  std::string file(const std::string& name, const std::string& bytes) {
    std::string path = folder_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  std::string folder_;
};

// What a phone or another program names in place of a regular file is refused at once, never
// waited on (a FIFO without a writer, a device) and never read past the limit.
TEST_F(RegularFileRead, RefusesWhatIsNoRegularFileOrTooLargeWithoutWaiting) {
  std::string pipe = folder_ + "/pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::string small = file("small", "12345");
  std::string link = folder_ + "/link";
  fs::create_symlink(small, link);
  struct Case {
    std::string path;
    RegularFileLimit limit;
    ReadStatus status;
    int code;
  };
  // The second /dev/zero row shows that asking for the tail and following links does not get round
  // the check of the file type. `small` holds 5 bytes against a limit of 4. A read that waited on
  // the pipe would hang here instead of failing.
  for (const auto& c :
       {Case{pipe, {.max_bytes = 10}, ReadStatus::kError, EINVAL},
        Case{"/dev/zero", {.max_bytes = 10}, ReadStatus::kError, EINVAL},
        Case{"/dev/zero",
             {.max_bytes = 10, .tail = true, .follow_link = true},
             ReadStatus::kError,
             EINVAL},
        Case{folder_, {.max_bytes = 10}, ReadStatus::kError, EINVAL},
        Case{link, {.max_bytes = 10}, ReadStatus::kError, ELOOP},
        Case{small, {.max_bytes = 4}, ReadStatus::kError, EFBIG},
        Case{folder_ + "/gone", {.max_bytes = 10}, ReadStatus::kNotFound, ENOENT}}) {
    auto read = read_regular_file(c.path, c.limit);
    EXPECT_EQ(read.status, c.status) << c.path;
    EXPECT_EQ(read.error.code, c.code) << c.path;
  }
  // The limit equals the file's size, which still counts as fitting.
  auto followed = read_regular_file(link, {.max_bytes = 5, .follow_link = true});
  EXPECT_EQ(followed.status, ReadStatus::kOk);
  EXPECT_EQ(followed.bytes, "12345");
  EXPECT_FALSE(followed.cut);
}

TEST_F(RegularFileRead, GivesTheTailOfALargerFile) {
  std::string path = file("log", "first line\nsecond\nthird\n");
  auto tail = read_regular_file(path, {.max_bytes = 8, .tail = true});
  ASSERT_EQ(tail.status, ReadStatus::kOk);
  // The text is 24 bytes long, so the last 8 start at offset 16, in the middle of "second": the
  // cut does not look for line starts.
  EXPECT_EQ(tail.bytes, "d\nthird\n");
  EXPECT_TRUE(tail.cut);
  auto whole = read_regular_file(path, {.max_bytes = 100, .tail = true});
  EXPECT_EQ(whole.bytes, "first line\nsecond\nthird\n");
  EXPECT_FALSE(whole.cut);

  // A file that reports no size gives what it holds, up to the limit.
  auto reported = read_regular_file("/proc/self/status", {.max_bytes = 1 << 20});
  ASSERT_EQ(reported.status, ReadStatus::kOk);
  EXPECT_NE(reported.bytes.find("Name:"), std::string::npos);
  // The reported size of 0 passes the first check; the limit is enforced when an eleventh byte is
  // read.
  EXPECT_EQ(read_regular_file("/proc/self/status", {.max_bytes = 10}).error.code, EFBIG);
}

}  // namespace
}  // namespace tavlo
