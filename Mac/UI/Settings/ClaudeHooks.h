#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>

namespace tavlo {

class ModelRelay;

// The Claude Code pane's model: the Claude Code configuration folders in the home folder and
// whether each carries our hooks, all as the daemon's `claude-setup` reports and changes them.
// The daemon runs one at a time, each run within 30 s. Lives on the GUI thread: every member is
// called there and every signal is emitted there.
class ClaudeHooks : public QObject {
  Q_OBJECT

 public:
  // One folder as `claude-setup status` reports it.
  struct Folder {
    std::string file;  // <folder>/settings.json
    bool exists = false;
    bool installed = false;
    bool current = false;
    std::vector<std::string> events;
    bool operator==(const Folder&) const = default;
    // The folder itself: `file` without its last component.
    std::string folder() const;
  };
  struct Preview {
    Folder folder;
    std::string adds;
  };

  // Runs the daemon with "claude-setup" and `args`; `done` gets its standard output, or none when
  // it could not run. `done` may be called on any thread.
  using Run = std::function<void(std::vector<std::string> args,
                                 std::function<void(std::optional<std::string>)> done)>;
  struct Options {
    // Default: the bundle's daemon, within 30 s, on the blocking pool.
    Run run;
    // Default: $HOME.
    std::string home;
  };

  explicit ClaudeHooks(Options options);
  ~ClaudeHooks() override;

  // The folders to look at, in order: ".claude", then the ".claude-*" and ".claude_*" entries of
  // the home folder (in byte order) that hold a settings.json.
  static std::vector<std::string> candidates(const std::string& home);
  // What a row shows: the folder with the home folder as "~", the status line, its symbol and
  // colour name, and its buttons.
  struct Row {
    std::string path;
    std::string status;
    std::string symbol;
    std::string tint;
    std::vector<std::string> buttons;
  };
  static Row row(const Folder& folder, const std::string& home);

  const std::vector<Folder>& folders() const { return folders_; }
  const std::optional<Preview>& preview() const { return preview_; }
  const std::optional<std::string>& error() const { return error_; }
  bool busy() const { return busy_; }
  const std::string& home() const { return options_.home; }

  // Reads every candidate's status again; the list changes once, when the newest reload ends.
  // `after` runs once this reload has ended.
  void reload(std::function<void()> after = {});
  // Asks what an install would add; shown unless a change started or another preview was asked
  // for meanwhile.
  void showPreview(const Folder& folder);
  void dismissPreview();
  // "install" or "remove" for `folder`, then a reload.
  void change(const std::string& action, const Folder& folder);

 signals:
  void changed();

 private:
  void enqueue(std::vector<std::string> args, std::function<void(std::optional<std::string>)> done);
  void runNext();

  Options options_;
  std::shared_ptr<ModelRelay> relay_;
  std::vector<Folder> folders_;
  std::optional<Preview> preview_;
  std::optional<std::string> error_;
  bool busy_ = false;
  uint64_t reloads_ = 0;
  uint64_t previews_ = 0;
  struct Job {
    std::vector<std::string> args;
    std::function<void(std::optional<std::string>)> done;
  };
  std::deque<Job> queue_;
  bool running_ = false;
};

}  // namespace tavlo
