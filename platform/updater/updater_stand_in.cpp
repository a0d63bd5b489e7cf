/*
 * Offers the releases of a JSON feed file to a delegate, one check session at a time. `check`
 * claims the session under the lock and starts a thread, where `run_session` reads the feed
 * afresh, picks a release and either announces it or copies, verifies and offers it. Observers
 * hear the can-check value when the updater starts and at both ends of a session. One mutex guards
 * the updater's state and another the observer list; neither is held while the delegate or an
 * observer is called, so a callback can use the getters without deadlock.
 */
#include "platform/updater/updater.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "common/files.h"
#include "common/json.h"

namespace platform::updater {
namespace {

using Json = nlohmann::json;

struct Release {
  std::string version;
  std::string file;
  std::string sha256;
};

// The observers of `can_check`, shared with the tokens handed out so that a token let go after
// the updater is gone does no harm.
struct Observers {
  std::mutex mutex;
  std::map<int, std::function<void(bool)>> entries;
  // Ids count up and are not handed out again, so letting go of an old token cannot remove a newer
  // observer.
  int next = 0;
};

// Finds the folder that a release's `file` is relative to: "/feeds/feed.json" gives "/feeds", and
// a bare "feed.json" gives the current folder.
std::string folder_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string base_name(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

class StandInUpdater : public UpdaterBackend {
 public:
  explicit StandInUpdater(StandInOptions options) : options_(std::move(options)) {
    // Filled in once here, so that the download and install steps can dereference it without a
    // check.
    if (!options_.downloads) options_.downloads = tavlo::join_path(tavlo::caches_dir(), "Updates");
    // The feed's two switches are read only at creation; afterwards the setters alone change them,
    // and sessions use the feed just for its releases. Without a readable feed the members keep
    // their defaults: checks on, downloads off.
    if (auto feed = read_feed(); feed.is_object()) {
      automatically_checks_ = tavlo::json_bool(feed, "automaticallyChecks").value_or(true);
      automatically_downloads_ = tavlo::json_bool(feed, "automaticallyDownloads").value_or(false);
    }
  }

  // Waits for a running session, which uses the members and the delegate. The thread is moved out
  // under the lock but joined without it, because the session needs the same mutex to clear
  // `checking_` before it can end.
  ~StandInUpdater() override {
    std::thread session;
    {
      std::lock_guard lock(mutex_);
      session = std::move(session_);
    }
    if (session.joinable()) session.join();
  }

  void start(UpdaterDelegate& delegate) override {
    {
      std::lock_guard lock(mutex_);
      // A second start changes nothing: the first delegate stays, and observers are not told
      // again.
      if (delegate_) return;
      delegate_ = &delegate;
    }
    notify();
  }

  bool can_check() const override {
    std::lock_guard lock(mutex_);
    return can_check_locked();
  }

  std::shared_ptr<void> observe_can_check(std::function<void(bool)> observer) override {
    int id;
    {
      // The observer is registered before its first call, so a change that falls between the two
      // still reaches it.
      std::lock_guard lock(observers_->mutex);
      id = observers_->next++;
      observers_->entries[id] = observer;
    }
    observer(can_check());
    std::weak_ptr<Observers> weak = observers_;
    // The token points at nothing; it exists for its deleter, which a shared_ptr runs even for a
    // null pointer once the last copy is gone.
    return std::shared_ptr<void>(nullptr, [weak, id](void*) {
      if (auto observers = weak.lock()) {
        std::lock_guard lock(observers->mutex);
        observers->entries.erase(id);
      }
    });
  }

  void check_in_background() override { check(/*user_started=*/false); }
  void check_for_updates() override { check(/*user_started=*/true); }

  bool automatically_checks() const override {
    std::lock_guard lock(mutex_);
    return automatically_checks_;
  }
  void set_automatically_checks(bool on) override {
    std::lock_guard lock(mutex_);
    automatically_checks_ = on;
  }
  bool automatically_downloads() const override {
    std::lock_guard lock(mutex_);
    return automatically_downloads_;
  }
  void set_automatically_downloads(bool on) override {
    std::lock_guard lock(mutex_);
    automatically_downloads_ = on;
  }

 private:
  // The caller must hold `mutex_`. It is not recursive, so this cannot lock it again itself.
  bool can_check_locked() const { return delegate_ && !checking_ && options_.feed; }

  // A missing or unreadable file gives a null value, which has no "releases" array, so the session
  // reports it as a feed that cannot be read.
  Json read_feed() const {
    if (!options_.feed) return Json();
    auto read = tavlo::read_file(*options_.feed);
    if (read.status != tavlo::ReadStatus::kOk) return Json();
    return tavlo::parse_json<Json>(read.bytes);
  }

  void notify() {
    bool value = can_check();
    std::vector<std::function<void(bool)>> observers;
    {
      // Works on a copy so that an observer may register another one or let go of a token during
      // its call; both need this mutex.
      std::lock_guard lock(observers_->mutex);
      for (auto& [id, observer] : observers_->entries) observers.push_back(observer);
    }
    for (auto& observer : observers) observer(value);
  }

  void check(bool user_started) {
    std::thread previous;
    {
      std::lock_guard lock(mutex_);
      // The test and the claim share one lock, so of two threads that check at once only one
      // starts a session and the other returns.
      if (!can_check_locked()) return;
      checking_ = true;
      previous = std::move(session_);
    }
    // The session before this one has ended its work; it may still be leaving its thread.
    if (previous.joinable()) previous.join();
    // Sent before the thread exists, so observers get this false ahead of the true that ends the
    // session.
    notify();
    // Held until `session_` is assigned. A very quick session has to wait for it before clearing
    // `checking_`, so the next check cannot take `session_` before the new thread is stored there.
    std::lock_guard lock(mutex_);
    session_ = std::thread([this, user_started] {
      run_session(user_started);
      {
        // Cleared after the session's last delegate call, so two sessions never mix their
        // callbacks, and before `notify`, which would otherwise send false again.
        std::lock_guard lock(mutex_);
        checking_ = false;
      }
      notify();
    });
  }

  void run_session(bool user_started) {
    // Needs no lock: the pointer is set before a check can begin and does not change afterwards.
    UpdaterDelegate& delegate = *delegate_;
    Json feed = read_feed();
    const Json* releases = tavlo::json_array(feed, "releases");
    if (!releases) {
      delegate.aborted("the release feed cannot be read");
      delegate.session_will_finish();
      return;
    }
    std::optional<Release> newest;
    for (const Json& entry : *releases) {
      Release release{tavlo::json_string(entry, "version").value_or(""),
                      tavlo::json_string(entry, "file").value_or(""),
                      tavlo::json_string(entry, "sha256").value_or("")};
      // An entry without a version is passed over. A missing file or digest does not matter yet;
      // `download` rejects it if that release is chosen.
      if (release.version.empty() || !newer_version(release.version, options_.current_version))
        continue;
      // With 1.0.0 installed and 0.9.0, 1.10.0 and 1.9.0 in the feed, the first is skipped, the
      // second taken, and the third does not beat it. Of two equal versions the earlier entry
      // stays.
      if (!newest || newer_version(release.version, newest->version)) newest = release;
    }
    if (!newest) {
      delegate.found_no_update();
      delegate.session_will_finish();
      return;
    }
    delegate.found_update(newest->version);

    if (!automatically_downloads()) {
      // The delegate is asked about showing only for a scheduled check, and only if it supports
      // gentle reminders; a check the user started is always shown.
      bool shows_itself = user_started || !delegate.supports_gentle_reminders() ||
                          delegate.should_show_scheduled_update(/*immediate_focus=*/false);
      delegate.will_show_update(shows_itself, newest->version);
      // There is no window to show: a session the framework would show ends here.
      if (shows_itself) delegate.session_will_finish();
      return;
    }

    auto downloaded = download(*newest);
    if (!downloaded) {
      delegate.aborted(downloaded.error().message);
      delegate.session_will_finish();
      return;
    }
    std::string record = tavlo::join_path(*options_.downloads, "installed");
    std::string line = newest->version + " " + *downloaded + "\n";
    // Captures two strings and not the updater, so the app can keep the function and call it after
    // the updater is gone.
    delegate.will_install_on_quit(newest->version, [record, line] {
      tavlo::UniqueFd fd(::open(record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
      // The negation is there because some compilers still warn about an ignored result of `write`
      // when it is only cast to void.
      if (fd.get() >= 0) (void)!::write(fd.get(), line.data(), line.size());
    });
  }

  // Copies the release's file into its downloads folder once its digest matches the feed's.
  tavlo::Result<std::string> download(const Release& release) {
    if (release.file.empty() || release.sha256.empty())
      return tavlo::Error{"the release " + release.version + " names no file and digest"};
    auto read = tavlo::read_file(tavlo::join_path(folder_of(*options_.feed), release.file));
    if (read.status != tavlo::ReadStatus::kOk)
      return tavlo::Error{"the download of " + release.version + " failed"};
    // Compared as text, so the feed must spell the digest exactly as `sha256_hex` does. The bytes
    // checked here are the ones written below, with no second read of the source in between.
    if (tavlo::sha256_hex(read.bytes) != release.sha256)
      return tavlo::Error{"the download of " + release.version + " does not match its digest"};
    // Made only after the digest matched, so a rejected download leaves no folder behind.
    std::string folder = tavlo::join_path(*options_.downloads, release.version);
    if (auto made = tavlo::make_dirs(folder, 0700); !made) return made.error();
    // Only the last part of the name is kept: "builds/a.zip" is stored as "a.zip" in the version's
    // folder.
    std::string path = tavlo::join_path(folder, base_name(release.file));
    if (auto written = tavlo::write_file_atomic(path, read.bytes, 0600); !written)
      return written.error();
    return path;
  }

  StandInOptions options_;
  std::shared_ptr<Observers> observers_ = std::make_shared<Observers>();
  mutable std::mutex mutex_;
  UpdaterDelegate* delegate_ = nullptr;
  bool checking_ = false;
  bool automatically_checks_ = true;
  bool automatically_downloads_ = false;
  // Must be joined before it is replaced or destroyed: either one ends the program while the
  // thread is still joinable.
  std::thread session_;
};

}  // namespace

std::unique_ptr<UpdaterBackend> create_stand_in(StandInOptions options) {
  return std::make_unique<StandInUpdater>(std::move(options));
}

std::unique_ptr<UpdaterBackend> UpdaterBackend::create(const std::string& current_version) {
  StandInOptions options{current_version, std::nullopt, std::nullopt};
  // An empty variable counts as no feed.
  if (const char* feed = std::getenv("TAVLO_UPDATER_FEED"); feed && *feed) options.feed = feed;
  return create_stand_in(std::move(options));
}

// Compares lists of numbers from the left, where a list that merely continues the other is the
// greater: {1, 10} beats {1, 9}, and {1, 2, 1} beats {1, 2}. Trailing zeros are dropped first, so
// "1.2.0" and "1.2" both become {1, 2} and neither is newer.
bool newer_version(const std::string& a, const std::string& b) {
  auto parts = [](const std::string& text) {
    std::vector<unsigned long> numbers;
    std::size_t start = 0;
    while (start <= text.size()) {
      auto dot = text.find('.', start);
      if (dot == std::string::npos) dot = text.size();
      std::string part = text.substr(start, dot - start);
      char* end = nullptr;
      unsigned long number = std::strtoul(part.c_str(), &end, 10);
      // `strtoul` would accept leading spaces and signs and stop quietly at other characters.
      // Asking for a digit first and nothing left over makes "-1" and "1x" count as 0.
      bool whole =
          !part.empty() && std::isdigit(static_cast<unsigned char>(part[0])) && *end == '\0';
      numbers.push_back(whole ? number : 0);
      start = dot + 1;
    }
    while (!numbers.empty() && numbers.back() == 0) numbers.pop_back();
    return numbers;
  };
  return parts(a) > parts(b);
}

}  // namespace platform::updater
