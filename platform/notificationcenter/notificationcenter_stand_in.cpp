#include "platform/notificationcenter/notificationcenter.h"

#include <algorithm>
#include <cmath>

namespace platform::notificationcenter {
namespace {

template <class List>
auto findIn(List& list, std::string_view key) {
  return std::find_if(list.begin(), list.end(),
                      [&](const auto& entry) { return entry.first == key; });
}

// Sets the attribute's value, adding the attribute when it is new.
template <class List, class Value>
void store(List& list, const std::string& key, Value value) {
  auto found = findIn(list, key);
  if (found == list.end()) {
    list.emplace_back(key, std::move(value));
  } else {
    found->second = std::move(value);
  }
}

std::string number(double value) {
  return std::to_string(std::lround(value));
}

}  // namespace

std::string utf8_of(std::u16string_view units) {
  std::string out;
  auto put = [&](char32_t c) {
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  };
  for (size_t at = 0; at < units.size(); ++at) {
    char16_t unit = units[at];
    bool high = unit >= 0xD800 && unit <= 0xDBFF;
    bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (high && at + 1 < units.size() && units[at + 1] >= 0xDC00 && units[at + 1] <= 0xDFFF) {
      put(0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(units[at + 1]) - 0xDC00));
      ++at;
    } else {
      put(high || low ? 0xFFFD : unit);
    }
  }
  return out;
}

// ---- ScriptedElement ----

std::optional<std::string> ScriptedElement::text(std::string_view attribute) const {
  auto script = script_.lock();
  if (!script) return std::nullopt;
  std::lock_guard lock(script->mutex_);
  auto found = findIn(texts_, attribute);
  if (found == texts_.end()) return std::nullopt;
  return found->second;
}

std::optional<std::vector<std::shared_ptr<Element>>> ScriptedElement::elements(
    std::string_view attribute) const {
  auto script = script_.lock();
  if (!script) return std::nullopt;
  std::lock_guard lock(script->mutex_);
  auto found = findIn(lists_, attribute);
  if (found == lists_.end()) return std::nullopt;
  return std::vector<std::shared_ptr<Element>>(found->second.begin(), found->second.end());
}

std::vector<std::string> ScriptedElement::actionNames() const {
  auto script = script_.lock();
  if (!script) return {};
  std::lock_guard lock(script->mutex_);
  std::vector<std::string> names;
  for (const auto& [name, effect] : actions_) names.push_back(name);
  return names;
}

bool ScriptedElement::perform(std::string_view action) {
  auto script = script_.lock();
  if (!script) return false;
  std::lock_guard lock(script->mutex_);
  auto found = findIn(actions_, action);
  if (found == actions_.end() || !found->second) return false;
  auto description = text("AXDescription").value_or(text("AXRole").value_or(""));
  script->events_.push_back("perform " + std::string(action) + " on " + description);
  return found->second();
}

bool ScriptedElement::setFocused(bool focused) {
  auto script = script_.lock();
  if (!script) return false;
  std::lock_guard lock(script->mutex_);
  auto role = text("AXRole");
  if (role != "AXTextArea" && role != "AXTextField") return false;
  if (focused) {
    script->focused_ = weak_from_this();
  } else if (script->focused_.lock().get() == this) {
    script->focused_.reset();
  }
  return true;
}

bool ScriptedElement::setValue(std::string_view value) {
  auto script = script_.lock();
  if (!script) return false;
  std::lock_guard lock(script->mutex_);
  auto role = text("AXRole");
  if (role != "AXTextArea" && role != "AXTextField") return false;
  setText("AXValue", std::string(value));
  return true;
}

void ScriptedElement::setText(const std::string& attribute, std::string value) {
  auto script = script_.lock();
  if (!script) return;
  std::lock_guard lock(script->mutex_);
  store(texts_, attribute, std::move(value));
}

void ScriptedElement::setElements(const std::string& attribute,
                                  std::vector<std::shared_ptr<ScriptedElement>> elements) {
  auto script = script_.lock();
  if (!script) return;
  std::lock_guard lock(script->mutex_);
  store(lists_, attribute, std::move(elements));
}

void ScriptedElement::addAction(const std::string& name, Effect effect) {
  auto script = script_.lock();
  if (!script) return;
  std::lock_guard lock(script->mutex_);
  actions_.emplace_back(name, std::move(effect));
}

bool ScriptedElement::focused() const {
  auto script = script_.lock();
  if (!script) return false;
  std::lock_guard lock(script->mutex_);
  return script->focused_.lock().get() == this;
}

// ---- Script ----

std::shared_ptr<Script> Script::create(tavlo::Rect mainDisplay) {
  return std::shared_ptr<Script>(new Script(mainDisplay));
}

std::shared_ptr<ScriptedElement> Script::element(const std::string& role,
                                                 const std::string& subrole,
                                                 const std::string& description) {
  auto made = std::shared_ptr<ScriptedElement>(new ScriptedElement(weak_from_this()));
  made->setText("AXRole", role);
  if (!subrole.empty()) made->setText("AXSubrole", subrole);
  if (!description.empty()) made->setText("AXDescription", description);
  return made;
}

void Script::setApplication(std::shared_ptr<ScriptedElement> application) {
  std::lock_guard lock(mutex_);
  application_ = std::move(application);
}

void Script::onClick(std::function<void(tavlo::Point)> effect) {
  std::lock_guard lock(mutex_);
  onClick_ = std::move(effect);
}

void Script::onKey(std::function<void(uint16_t)> effect) {
  std::lock_guard lock(mutex_);
  onKey_ = std::move(effect);
}

void Script::onType(
    std::function<std::string(const std::string& value, const std::string& typed)> edit) {
  std::lock_guard lock(mutex_);
  onType_ = std::move(edit);
}

void Script::note(const std::string& event) {
  std::lock_guard lock(mutex_);
  events_.push_back(event);
}

std::vector<std::string> Script::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::shared_ptr<Element> Script::center() {
  std::lock_guard lock(mutex_);
  return application_;
}

tavlo::Rect Script::mainDisplay() {
  std::lock_guard lock(mutex_);
  return mainDisplay_;
}

void Script::click(tavlo::Point point) {
  std::lock_guard lock(mutex_);
  events_.push_back("click " + number(point.x) + "," + number(point.y));
  if (onClick_) onClick_(point);
}

void Script::pressKey(uint16_t code) {
  std::lock_guard lock(mutex_);
  events_.push_back("key " + std::to_string(code));
  if (onKey_) onKey_(code);
}

void Script::typeUnits(std::u16string_view units) {
  std::lock_guard lock(mutex_);
  auto typed = utf8_of(units);
  events_.push_back("type " + typed);
  auto field = focused_.lock();
  if (!field) return;
  auto value = field->text("AXValue").value_or("");
  field->setText("AXValue", onType_ ? onType_(value, typed) : value + typed);
}

// ---- the process's one: Notification Center is not running ----

System& System::shared() {
  static auto* none = new std::shared_ptr<Script>(Script::create(tavlo::Rect{0, 0, 1440, 900}));
  return **none;
}

}  // namespace platform::notificationcenter
