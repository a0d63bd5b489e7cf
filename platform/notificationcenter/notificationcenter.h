#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/geometry.h"

// Notification Center's user interface as the Accessibility API shows it to another process, and
// the mouse clicks and key presses a process posts to the system's event stream to drive it.
//
// Linux has no notification centre whose banners another program can read and press, so the one
// backend is a stand-in: a scripted element tree, whose actions do what their script says, and a
// recorder of the posted events. Without a script Notification Center is not running: nothing
// can be found there, so nothing is ever pressed.
namespace platform::notificationcenter {

// One element of the tree: a window, a group, a banner, a button, a text field.
class Element {
 public:
  virtual ~Element() = default;
  // An attribute whose value is text ("AXRole", "AXSubrole", "AXDescription", "AXValue");
  // nothing when it is absent or not text.
  virtual std::optional<std::string> text(std::string_view attribute) const = 0;
  // An attribute whose value is a list of elements ("AXWindows", "AXChildren"); nothing when it
  // is absent or not such a list.
  virtual std::optional<std::vector<std::shared_ptr<Element>>> elements(
      std::string_view attribute) const = 0;
  // The names of the actions it offers, in order.
  virtual std::vector<std::string> actionNames() const = 0;
  // Performs the named action; whether the element reported success.
  virtual bool perform(std::string_view action) = 0;
  // Sets "AXFocused"; whether the element took it.
  virtual bool setFocused(bool focused) = 0;
  // Sets "AXValue" to text; whether the element took it.
  virtual bool setValue(std::string_view value) = 0;
};

// Thread-safe.
class System {
 public:
  virtual ~System() = default;
  // The application element of the running Notification Center process (asked with a 1 s
  // messaging time-out); nothing when it is not running.
  virtual std::shared_ptr<Element> center() = 0;
  // The main display's frame in global top-left coordinates.
  virtual tavlo::Rect mainDisplay() = 0;
  // A left mouse-down and mouse-up at `point`, posted to the event stream; the pointer then goes
  // back where it was without an event.
  virtual void click(tavlo::Point point) = 0;
  // A key-down and a key-up of the virtual key `code`.
  virtual void pressKey(uint16_t code) = 0;
  // A key-down and a key-up of virtual key 0 that carry `units` (UTF-16) as their text.
  virtual void typeUnits(std::u16string_view units) = 0;

  // The process's one, made on first use: the stand-in without a script.
  static System& shared();
};

// ---- the stand-in ----

class Script;

// An element of a scripted tree. Its attributes and actions are what the script gave it; an
// action without an effect reports failure, and only an element whose role is "AXTextArea" or
// "AXTextField" takes the focus or a value.
class ScriptedElement : public Element, public std::enable_shared_from_this<ScriptedElement> {
 public:
  // An action's effect; its answer is what the element reports.
  using Effect = std::function<bool()>;

  std::optional<std::string> text(std::string_view attribute) const override;
  std::optional<std::vector<std::shared_ptr<Element>>> elements(
      std::string_view attribute) const override;
  std::vector<std::string> actionNames() const override;
  bool perform(std::string_view action) override;
  bool setFocused(bool focused) override;
  bool setValue(std::string_view value) override;

  void setText(const std::string& attribute, std::string value);
  void setElements(const std::string& attribute,
                   std::vector<std::shared_ptr<ScriptedElement>> elements);
  // Adds an action; without an effect, performing it fails.
  void addAction(const std::string& name, Effect effect = nullptr);
  bool focused() const;

 private:
  friend class Script;
  explicit ScriptedElement(std::weak_ptr<Script> script) : script_(std::move(script)) {}

  std::weak_ptr<Script> script_;
  std::vector<std::pair<std::string, std::string>> texts_;
  std::vector<std::pair<std::string, std::vector<std::shared_ptr<ScriptedElement>>>> lists_;
  std::vector<std::pair<std::string, Effect>> actions_;
};

// A scripted Notification Center and the recorder of everything posted to the event stream:
// "click <x>,<y>", "key <code>", "type <text>" (the typed units as UTF-8, a lone surrogate as
// U+FFFD), and what the elements' actions and the test note in between. Typed text goes into
// the focused text element's value. Thread-safe: the whole script shares one lock, which is held
// while an effect runs.
class Script : public System, public std::enable_shared_from_this<Script> {
 public:
  static std::shared_ptr<Script> create(tavlo::Rect mainDisplay);

  // A new element of this script.
  std::shared_ptr<ScriptedElement> element(const std::string& role, const std::string& subrole = "",
                                           const std::string& description = "");
  // The running Notification Center's application element; none: not running.
  void setApplication(std::shared_ptr<ScriptedElement> application);
  // What a click or a key press does besides being recorded.
  void onClick(std::function<void(tavlo::Point)> effect);
  void onKey(std::function<void(uint16_t)> effect);
  // What typing does to the focused field's value (by default it appends the text).
  void onType(std::function<std::string(const std::string& value, const std::string& typed)> edit);

  void note(const std::string& event);
  std::vector<std::string> events() const;

  std::shared_ptr<Element> center() override;
  tavlo::Rect mainDisplay() override;
  void click(tavlo::Point point) override;
  void pressKey(uint16_t code) override;
  void typeUnits(std::u16string_view units) override;

 private:
  friend class ScriptedElement;
  explicit Script(tavlo::Rect mainDisplay) : mainDisplay_(mainDisplay) {}

  mutable std::recursive_mutex mutex_;
  tavlo::Rect mainDisplay_;
  std::shared_ptr<ScriptedElement> application_;
  std::weak_ptr<ScriptedElement> focused_;
  std::function<void(tavlo::Point)> onClick_;
  std::function<void(uint16_t)> onKey_;
  std::function<std::string(const std::string&, const std::string&)> onType_;
  std::vector<std::string> events_;
};

// UTF-16 code units as UTF-8, each unpaired surrogate as U+FFFD.
std::string utf8_of(std::u16string_view units);

}  // namespace platform::notificationcenter
