/*
 * Runs the file functions against real folders below a temporary home: name checks, type lookup,
 * folder listing and opening, uploads, clipboard files and thumbnails. The Files fixture holds
 * that home. ClipboardFiles adds a temporary directory below it, and Thumbnails adds a fake
 * thumbnailer whose log tells how often it ran. Several helpers change state of the whole process,
 * such as environment variables, the file size limit and a signal handler, so they put it back or
 * clear it before the next test runs.
 */
#include "daemon/src/files/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/defaults/defaults.h"
#include "tests/support/temp_home.h"

namespace tavlod::files {
namespace {

namespace fs = std::filesystem;

using tavlo::testing::readText;
using tavlo::testing::writeText;

// Sets access and modification time to a whole second, so that ordering and cache checks don't
// hang on how fast a test runs. Call it after the last write, since writing to a file, or adding
// an entry to a folder, moves the time again. For a link it changes the link itself and not its
// target.
void set_mtime(const fs::path& path, int64_t seconds) {
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Files this process writes may not grow past `bytes` while it lives: a write beyond that fails
// with EFBIG, as on a full disk, instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  // Saves the old limit first, because the destructor puts it back and the new limit borrows its
  // hard part. The limit covers the whole process, not just the current thread.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // The default action of SIGXFSZ ends the process, so it is ignored before the limit drops; a
    // write past the limit then returns an error the code under test can handle.
    previous_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    // Lowers only the soft limit. An unprivileged process can't raise a hard limit again, so
    // lowering that too would make the old value impossible to restore.
    rlimit limit{bytes, saved_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Undoes the steps in reverse: the limit is lifted while the signal is still ignored, so no
  // write meets the low limit with the old handler in place.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previous_handler_);
  }

 private:
  rlimit saved_{};
  sighandler_t previous_handler_;
};

// Gives each test its own home folder. Downloads and Desktop are only paths here; a test that
// needs them makes them, and some tests rely on their absence.
class Files : public ::testing::Test {
 protected:
  fs::path home() const { return home_.path(); }
  fs::path downloads() const { return home() / "Downloads"; }

  tavlo::testing::TempHome home_{false};
};

// Trimming comes before the checks, so " .env" is refused just like ".env", and it covers the wide
// and no-break spaces as well as ASCII ones. The length limit counts 255 as allowed and 256 as too
// long.
TEST(SafeFileName, TrimsAndRefusesWhatCouldLeaveTheFolder) {
  struct Case {
    // A std::string and not a C string, because one case has a NUL in the middle: built with an
    // explicit length of 3, it keeps all three bytes, where a C string would end after "a".
    std::string name;
    std::optional<std::string> safe;
  };
  for (const auto& c :
       {Case{"  report.pdf ", "report.pdf"}, Case{"\u3000photo.jpg\u00a0\n", "photo.jpg"},
        Case{"", std::nullopt}, Case{"   ", std::nullopt}, Case{".env", std::nullopt},
        Case{" .env", std::nullopt}, Case{"..", std::nullopt}, Case{"a/b", std::nullopt},
        Case{"../x", std::nullopt}, Case{"a\\b", std::nullopt},
        Case{std::string("a\0b", 3), std::nullopt},
        Case{std::string(255, 'n'), std::string(255, 'n')},
        Case{std::string(256, 'n'), std::nullopt}}) {
    EXPECT_EQ(safe_file_name(c.name), c.safe) << "'" << c.name << "'";
  }
}

// Kind and MIME type are looked up separately, so a name can have a known kind and still get the
// generic type: "movie.mkv" is a video served as application/octet-stream, while "clip.m4v" has
// both. A leading dot starts no extension, which makes ".png" a plain file, and a dot in a parent
// folder, as in "dir.png/data", doesn't count.
TEST(FileTypes, FollowTheLowerCasedExtensionOfTheLastComponent) {
  struct Case {
    const char* name;
    const char* kind;
    const char* mime;
  };
  for (auto c : {Case{"photo.JPG", "image", "image/jpeg"},
                 Case{"archive.tar.gz", "archive", "application/octet-stream"},
                 Case{"README", "file", "application/octet-stream"},
                 Case{"notes.MD", "text", "text/plain; charset=utf-8"},
                 Case{"movie.mkv", "video", "application/octet-stream"},
                 Case{"clip.m4v", "video", "video/mp4"},
                 Case{"Helper.app", "app", "application/octet-stream"},
                 Case{".png", "file", "application/octet-stream"},
                 Case{"..", "file", "application/octet-stream"},
                 Case{"dir.png/data", "file", "application/octet-stream"},
                 Case{"dir/shot.png", "image", "image/png"},
                 Case{"trailing.", "file", "application/octet-stream"},
                 Case{"song.flac", "audio", "application/octet-stream"},
                 Case{"data.json", "text", "application/json"},
                 Case{"paper.pdf", "pdf", "application/pdf"}}) {
    EXPECT_EQ(file_kind(c.name), c.kind) << c.name;
    EXPECT_EQ(mime_type(c.name), c.mime) << c.name;
  }
}

TEST_F(Files, QuickFolderNamesAreExactAndScreenshotsFollowThePreference) {
  EXPECT_EQ(folder_path("downloads"), (home() / "Downloads").string());
  EXPECT_EQ(folder_path("desktop"), (home() / "Desktop").string());
  // Keys are matched with their case, so the folder's own spelling is no key.
  EXPECT_FALSE(folder_path("Downloads"));
  EXPECT_FALSE(folder_path("documents"));

  EXPECT_EQ(folder_path("screenshots"), (home() / "Desktop").string()) << "no location set";
  platform::Defaults capture("com.apple.screencapture");
  // The stored value has a space in front, a newline behind and a tilde. The last check of this
  // test passes only if the value is trimmed and the tilde becomes the home folder.
  ASSERT_TRUE(capture.set("location", platform::Plist::string(" ~/Pictures/Shots\n")));
  EXPECT_EQ(folder_path("screenshots"), (home() / "Desktop").string()) << "a missing folder";
  fs::create_directories(home() / "Pictures/Shots");
  EXPECT_EQ(folder_path("screenshots"), (home() / "Pictures/Shots").string());
}

// Without the Mac's preference, screenshots are looked for where the desktop saves them:
// "Screenshots" in the pictures folder the desktop names, when it exists; else the Desktop.
TEST_F(Files, ScreenshotsWithoutThePreferenceAreTheDesktopsOwnFolder) {
  ::unsetenv("XDG_CONFIG_HOME");
  struct Case {
    const char* name;
    const char* userDirs;     // user-dirs.dirs, nullptr for none
    const char* environment;  // XDG_PICTURES_DIR below the home folder, nullptr for none
    const char* made;         // the folder made below the home folder, nullptr for none
    const char* expected;     // below the home folder
  };
  for (const auto& c : {
           Case{"nothing made", nullptr, nullptr, nullptr, "Desktop"},
           Case{"the usual place", nullptr, nullptr, "Pictures/Screenshots",
                "Pictures/Screenshots"},
           Case{"a named pictures folder",
                "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
                "  XDG_PICTURES_DIR=\"$HOME/Bilder\"\n",
                nullptr, "Bilder/Screenshots", "Bilder/Screenshots"},
           Case{"a named folder without screenshots", "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n",
                nullptr, "Pictures/Screenshots", "Desktop"},
           Case{"the environment first", "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n", "Fotos",
                "Fotos/Screenshots", "Fotos/Screenshots"},
       }) {
    SCOPED_TRACE(c.name);
    // The cases share one home, so what the last one made must go first. Otherwise
    // Bilder/Screenshots from the third case would still exist in the fourth, which names the same
    // pictures folder and expects the Desktop.
    for (const char* folder : {"Pictures", "Bilder", "Fotos", ".config"})
      fs::remove_all(home() / folder);
    if (c.userDirs) writeText(home() / ".config/user-dirs.dirs", c.userDirs);
    // Set or cleared in every round, so neither the previous case nor the shell that started the
    // tests can supply a pictures folder.
    if (c.environment) {
      ::setenv("XDG_PICTURES_DIR", (home() / c.environment).c_str(), 1);
    } else {
      ::unsetenv("XDG_PICTURES_DIR");
    }
    if (c.made) fs::create_directories(home() / c.made);
    EXPECT_EQ(folder_path("screenshots"), (home() / c.expected).string());
  }
  ::unsetenv("XDG_PICTURES_DIR");

  // The Mac's preference, where it names a folder, comes first.
  fs::create_directories(home() / "Pictures/Screenshots");
  fs::create_directories(home() / "Shots");
  ASSERT_TRUE(platform::Defaults("com.apple.screencapture")
                  .set("location", platform::Plist::string("~/Shots")));
  EXPECT_EQ(folder_path("screenshots"), (home() / "Shots").string());
}

// The 100 files get times one second apart, which makes the order certain. With the bundle on top,
// 79 places of the 80 are left for them: file99 down to file21, as 99 - 21 + 1 = 79.
TEST_F(Files, ListsTheEightyNewestFilesAndBundlesOnly) {
  for (int i = 0; i < 100; ++i) {
    auto file = downloads() / ("file" + std::to_string(i) + ".txt");
    writeText(file, "x");
    set_mtime(file, 1'700'000'000 + i);
  }
  writeText(downloads() / ".hidden", "secret");
  // Later than the time of any numbered file, so if the filter let this entry through it would
  // stand near the top and not be hidden by the cut at 80. The same goes for the plain folder
  // below.
  set_mtime(downloads() / ".hidden", 1'800'000'000);
  fs::create_directories(downloads() / "Folder");
  set_mtime(downloads() / "Folder", 1'800'000'000);
  writeText(downloads() / "Helper.app/Contents/Info.plist", "plist");
  // Set after the bundle's contents exist, since making them changes the folder's own time. One
  // second more than the hidden file and the plain folder puts the bundle first.
  set_mtime(downloads() / "Helper.app", 1'800'000'001);
  // Links are never served, so they are not listed either, whatever they lead to.
  writeText(home() / "outside.pdf", "pdf");
  fs::create_symlink(home() / "outside.pdf", downloads() / "link.pdf");
  fs::create_symlink("/nonexistent/target/file", downloads() / "dangling.pdf");
  // A pipe with an ordinary extension: the name alone doesn't tell it from a text file, so the
  // listing has to look at the file type.
  ASSERT_EQ(::mkfifo((downloads() / "pipe.txt").c_str(), 0600), 0);

  auto entries = list_folder("downloads");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 80u);
  EXPECT_EQ((*entries)[0].name, "Helper.app");
  // A bundle is a folder, so it is listed with size 0 and not with the size of what it holds.
  EXPECT_EQ((*entries)[0].size, 0u);
  EXPECT_EQ((*entries)[0].kind, "app");
  EXPECT_EQ((*entries)[0].modified, 1'800'000'001);
  EXPECT_EQ((*entries)[1].name, "file99.txt");
  EXPECT_EQ((*entries)[79].name, "file21.txt");
  for (const auto& entry : *entries) {
    for (const char* hidden : {".hidden", "Folder", "link.pdf", "dangling.pdf", "pipe.txt"}) {
      EXPECT_NE(entry.name, hidden);
    }
  }

  // Two different reasons for no list: "documents" is not a known key, while "desktop" is one but
  // its folder was never made here. Neither gives an empty list.
  EXPECT_FALSE(list_folder("documents"));
  EXPECT_FALSE(list_folder("desktop")) << "a folder that cannot be read";
}

// With no preference set, the screenshots folder is the Desktop. Names count by how they begin,
// with case: "Screenshot 2024.png" is listed and "screenshot lower.png" is not.
TEST_F(Files, ScreenshotsListOnlyScreenshotsAndRecordings) {
  for (const char* name : {"Screenshot 2024.png", "Screen Recording 1.mov", "CleanShot x.png",
                           "notes.txt", "screenshot lower.png"}) {
    writeText(home() / "Desktop" / name, "x");
  }
  auto entries = list_folder("screenshots");
  ASSERT_TRUE(entries);
  // Compared as a set, because the files are written in quick succession and their times don't
  // give a dependable order.
  std::set<std::string> names;
  for (const auto& entry : *entries) names.insert(entry.name);
  EXPECT_EQ(names, (std::set<std::string>{"Screenshot 2024.png", "Screen Recording 1.mov",
                                          "CleanShot x.png"}));
}

TEST_F(Files, ResolvesOnlyRegularFilesInsideTheFolder) {
  writeText(downloads() / "report.pdf", "pdf bytes");
  writeText(home() / "outside.txt", "not yours");
  fs::create_directories(downloads() / "sub");
  fs::create_symlink(home() / "outside.txt", downloads() / "link.txt");

  EXPECT_EQ(resolve_folder_file("downloads", " report.pdf "),
            (downloads() / "report.pdf").string());
  // Resolving and opening must refuse the same names. The file outside, the subfolder and the link
  // all exist, so these are refused for where they lead or what they are, not because nothing was
  // found.
  for (const char* name : {"../outside.txt", ".hidden", "sub", "link.txt", "missing.pdf", ""}) {
    EXPECT_FALSE(resolve_folder_file("downloads", name)) << name;
    EXPECT_FALSE(open_folder_file("downloads", name)) << name;
  }
  EXPECT_FALSE(resolve_folder_file("Downloads", "report.pdf"));

  auto opened = open_folder_file("downloads", "report.pdf");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->size, 9u);
  // Nine bytes with no room for a terminating NUL, so the string below is built with its length.
  char bytes[9];
  EXPECT_EQ(::pread(opened->fd.get(), bytes, sizeof bytes, 0), 9);
  EXPECT_EQ(std::string(bytes, 9), "pdf bytes");
}

// The number goes before the last extension and counts up until a name is free: with "photo.jpg"
// and "photo 2.jpg" taken, the upload becomes "photo 3.jpg". A name that is refused is replaced by
// "From iPhone" and the upload still succeeds.
TEST_F(Files, UploadsTakeTheNextFreeName) {
  fs::create_directories(downloads());
  struct Case {
    const char* wanted;
    const char* saved;
  };
  writeText(downloads() / "photo.jpg", "old");
  writeText(downloads() / "photo 2.jpg", "old");
  // A dangling link is something at that name: it is never written through.
  fs::create_symlink(home() / "planted.txt", downloads() / "notes.txt");
  // The order of the cases matters, as each leaves its file behind: "../../x" takes "From iPhone",
  // so ".hidden" gets "From iPhone 2", and the second "archive.tar.gz" becomes "archive.tar 2.gz".
  for (auto c : {Case{"photo.jpg", "photo 3.jpg"}, Case{"../../x", "From iPhone"},
                 Case{".hidden", "From iPhone 2"}, Case{"  report.pdf  ", "report.pdf"},
                 Case{"archive.tar.gz", "archive.tar.gz"},
                 Case{"archive.tar.gz", "archive.tar 2.gz"}, Case{"notes.txt", "notes 2.txt"}}) {
    // The expected name doubles as the content, so reading the file back shows that this upload,
    // and not another one, landed there.
    auto saved = upload_destination(c.wanted, c.saved);
    ASSERT_TRUE(saved) << c.wanted << ": " << saved.error().message;
    EXPECT_EQ(saved->name, c.saved);
    EXPECT_EQ(saved->path, (downloads() / c.saved).string());
    EXPECT_EQ(readText(downloads() / c.saved), c.saved);
  }
  // The files that held the names before keep their old content.
  EXPECT_EQ(readText(downloads() / "photo.jpg"), "old");
  EXPECT_FALSE(fs::exists(home() / "planted.txt"));
}

TEST_F(Files, UploadsOfOneNameAtOnceNeverShareAFile) {
  fs::create_directories(downloads());
  constexpr int kUploads = 8;
  std::vector<std::thread> threads;
  std::vector<std::string> names(kUploads);
  for (int i = 0; i < kUploads; ++i) {
    // Each thread fills its file with a letter of its own, so bytes from two uploads in one file
    // would show in the comparison below. Each also writes its own element of `names`, which needs
    // no lock; a failed upload leaves it empty.
    threads.emplace_back([i, &names] {
      std::string data(256 * 1024, char('a' + i));
      auto saved = upload_destination("photo.jpg", data);
      if (saved) names[i] = saved->name;
    });
  }
  // Joined before `names` is read, since the threads write to it through a reference.
  for (auto& thread : threads) thread.join();
  std::set<std::string> distinct(names.begin(), names.end());
  EXPECT_EQ(distinct.size(), std::size_t(kUploads));
  for (int i = 0; i < kUploads; ++i) {
    EXPECT_EQ(readText(downloads() / names[i]), std::string(256 * 1024, char('a' + i))) << names[i];
  }
}

// The upload doesn't make the Downloads folder itself; the caller gets the system's error code.
TEST_F(Files, AnUploadWithoutADownloadsFolderFails) {
  auto saved = upload_destination("photo.jpg", "data");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().code, ENOENT);
}

// A write that fails part way (a full disk) leaves no part of the file where a whole one was
// expected.
TEST_F(Files, AnUploadThatCannotBeWrittenWholeLeavesNothing) {
  fs::create_directories(downloads());
  std::string data(64 * 1024, 'x');
  {
    // The data is 64 KiB and the limit 4 KiB, so the file can be created and begun before a write
    // fails. The inner block ends the limit before the second upload.
    FileSizeLimit limit(4096);
    auto saved = upload_destination("photo.jpg", data);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().code, EFBIG);
  }
  EXPECT_TRUE(fs::is_empty(downloads()));
  // The failed upload must not hold on to its name either: the retry has to land at "photo.jpg"
  // and not at a numbered name.
  ASSERT_TRUE(upload_destination("photo.jpg", data));
  EXPECT_EQ(readText(downloads() / "photo.jpg"), data);
}

// Points TMPDIR below the test's home, so the clipboard folder never mixes with a real one. SetUp
// names the directory without making it, and TearDown clears the variable instead of restoring an
// earlier value.
class ClipboardFiles : public Files {
 protected:
  void SetUp() override { ::setenv("TMPDIR", (home() / "tmp").c_str(), 1); }
  void TearDown() override { ::unsetenv("TMPDIR"); }
  fs::path folder() const { return home() / "tmp/tavlod-clip"; }
};

TEST_F(ClipboardFiles, KeepOnlyTheNewestFileInAPrivateFolder) {
  auto first = save_clipboard_file("../photo.jpg", "first");
  ASSERT_TRUE(first) << first.error().message;
  // A name that is refused doesn't fail the call; the file is kept as "clipboard".
  EXPECT_EQ(*first, (folder() / "clipboard").string());
  // The mask also keeps the set-id and sticky bits, so equality means exactly 0700.
  EXPECT_EQ(fs::status(folder()).permissions() & fs::perms::all, fs::perms::owner_all);

  auto second = save_clipboard_file(" shot.png ", "second");
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(*second, (folder() / "shot.png").string());
  EXPECT_EQ(readText(*second), "second");
  // Saving the second file removes the first, although their names differ.
  EXPECT_FALSE(fs::exists(*first));

  // A folder opened up to others is closed again before use.
  fs::permissions(folder(), fs::perms::all);
  ASSERT_TRUE(save_clipboard_file("third.txt", "third"));
  EXPECT_EQ(fs::status(folder()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(ClipboardFiles, AFileThatCannotBeWrittenWholeIsNotKept) {
  std::string data(64 * 1024, 'x');
  {
    FileSizeLimit limit(4096);
    auto saved = save_clipboard_file("shot.png", data);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().code, EFBIG);
  }
  // The folder itself stays after the failure; only the file is gone.
  EXPECT_TRUE(fs::is_empty(folder()));
}

// Saving clears out older files, so following a link planted at the folder's place would delete
// and write somewhere else. Both the link's target and the file in it must come through untouched.
TEST_F(ClipboardFiles, RefuseAFolderThatIsALinkOrSomeoneElses) {
  fs::create_directories(home() / "tmp");
  fs::create_directories(home() / "elsewhere");
  writeText(home() / "elsewhere/keep.txt", "keep");
  fs::create_symlink(home() / "elsewhere", folder());
  EXPECT_FALSE(save_clipboard_file("x.txt", "data"));
  EXPECT_TRUE(fs::exists(home() / "elsewhere/keep.txt")) << "nothing deleted through the link";
  EXPECT_FALSE(fs::exists(home() / "elsewhere/x.txt"));

  // Removes the link itself and not the folder it leads to, which frees the name for a real
  // folder.
  fs::remove(folder());
  fs::create_directory(folder());
  if (::geteuid() != 0) GTEST_SKIP() << "handing the folder to another user needs root";
  ASSERT_EQ(::chown(folder().c_str(), 65534, 65534), 0);
  // Root could write here regardless of the owner, so the refusal has to come from comparing the
  // owner and not from a failed write.
  auto refused = save_clipboard_file("x.txt", "data");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, EPERM);
  EXPECT_FALSE(fs::exists(folder() / "x.txt"));
}

// A fake thumbnailer: records each run and writes a small "PNG" unless told to fail.
class Thumbnails : public Files {
 protected:
  void SetUp() override {
    fs::create_directories(tools());
    // The script expects the size option and its value first, then the input as $3 and the output
    // as $4. It logs before it decides to fail, so failed runs count too.
    writeText(
        tools() / "gdk-pixbuf-thumbnailer",
        "#!/bin/sh\necho \"$@\" >> '" + (home() / "runs").string() +
            "'\ncase \"$3\" in *broken*) exit 1;; esac\nprintf 'PNG of %s' \"$3\" > \"$4\"\n");
    fs::permissions(tools() / "gdk-pixbuf-thumbnailer", fs::perms::owner_all);
    ::setenv("TAVLO_TOOLS_DIR", tools().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("TAVLO_TOOLS_DIR"); }

  fs::path tools() const { return home() / "tools"; }
  fs::path cache() const { return home() / "Library/Caches/Tavlo/thumbs"; }
  // One line is logged per run, so the newlines give the number of runs; a path with a newline in
  // it would count twice.
  int runs() const {
    std::string log = readText(home() / "runs");
    return int(std::count(log.begin(), log.end(), '\n'));
  }
};

TEST_F(Thumbnails, AreMadeOncePerVersionOfAFile) {
  auto photo = downloads() / "photo.jpg";
  writeText(photo, "jpeg");
  set_mtime(photo, 1'700'000'000);
  auto first = thumbnail_png(photo.string());
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "PNG of " + photo.string());
  std::string run = readText(home() / "runs");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // output path goes to a "tmp-" place inside the cache, whose changing part isn't compared.
  EXPECT_EQ(run.rfind("-s 360 " + photo.string() + " " + cache().string() + "/tmp-", 0), 0u) << run;
  EXPECT_TRUE(run.ends_with(".png\n")) << run;
  EXPECT_EQ(thumbnail_png(photo.string()), first);
  EXPECT_EQ(runs(), 1) << "the second request is answered from the cache";

  // The content stays the same and only the time moves by a second, which is enough to make the
  // cached thumbnail stale.
  set_mtime(photo, 1'700'000'001);
  EXPECT_TRUE(thumbnail_png(photo.string()));
  EXPECT_EQ(runs(), 2) << "a changed file gets a new thumbnail";
  for (const auto& entry : fs::directory_iterator(cache())) {
    EXPECT_EQ(entry.path().extension(), ".png") << "no work folder is left behind";
    EXPECT_EQ(entry.status().permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << entry.path();
  }
  // The parent folder has to be private as well, not just the one that holds the thumbnails.
  for (const fs::path& folder : {cache(), cache().parent_path()}) {
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;
  }
}

TEST_F(Thumbnails, GiveNothingWhenTheToolFailsOrIsMissing) {
  auto broken = downloads() / "broken.jpg";
  writeText(broken, "jpeg");
  EXPECT_FALSE(thumbnail_png(broken.string()));
  EXPECT_FALSE(thumbnail_png((downloads() / "missing.jpg").string()));
  // The single run is the one for the broken file: a missing file is turned down before the tool
  // starts.
  EXPECT_EQ(runs(), 1);
  for (const auto& entry : fs::directory_iterator(cache())) {
    ADD_FAILURE() << "left behind: " << entry.path();
  }
  ::setenv("TAVLO_TOOLS_DIR", (home() / "no-tools").c_str(), 1);
  // Copied into a string, because changing the variable may invalidate the pointer getenv
  // returned. PATH is redirected along with the tools folder so that no thumbnailer is found
  // through either. The check after it is an EXPECT, so PATH is restored even when it fails.
  std::string path = ::getenv("PATH");
  ::setenv("PATH", (home() / "no-tools").c_str(), 1);
  writeText(downloads() / "other.jpg", "jpeg");
  EXPECT_FALSE(thumbnail_png((downloads() / "other.jpg").string()));
  ::setenv("PATH", path.c_str(), 1);
}

TEST_F(Files, TheSystemThumbnailerMakesAPng) {
  // The fake tool isn't used here, so the arguments are tried against the real program where it
  // exists.
  if (::access("/usr/bin/gdk-pixbuf-thumbnailer", X_OK) != 0) GTEST_SKIP() << "not installed";
  // A 2x2 24-bit BMP.
  std::string bmp =
      std::string("BM") + std::string("\x46\0\0\0\0\0\0\0\x36\0\0\0", 12) +
      std::string("\x28\0\0\0\x02\0\0\0\x02\0\0\0\x01\0\x18\0\0\0\0\0\x10\0\0\0", 24) +
      std::string(16, '\0') + std::string(16, '\x7f');
  writeText(downloads() / "tiny.bmp", bmp);
  auto png = thumbnail_png((downloads() / "tiny.bmp").string());
  ASSERT_TRUE(png);
  // These eight bytes begin every PNG, so the check holds whatever size or compression the tool
  // picks.
  EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
}

}  // namespace
}  // namespace tavlod::files
