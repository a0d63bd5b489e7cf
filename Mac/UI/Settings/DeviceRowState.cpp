/*
 * Words a device row's questions and last-seen text and carries out its two actions. An action
 * builds its question from the device's name, puts it to the callback it was given and calls the
 * model only after a yes; turning the shell off skips the question. The last-seen text settles its
 * two fixed answers first and measures elapsed time only for what is left.
 */
#include "Mac/UI/Settings/DeviceRowState.h"

#include <cmath>

namespace tavlo {
namespace {

// A device seen more recently than this is taken to be connected.
constexpr double kActiveSeconds = 90;

constexpr double kMinute = 60;
constexpr double kHour = 60 * kMinute;
constexpr double kDay = 24 * kHour;
constexpr double kWeek = 7 * kDay;
// Months and years have fixed lengths, so 364 days still read "12 months ago" and 365 days "last
// year".
constexpr double kMonth = 30 * kDay;
constexpr double kYear = 365 * kDay;

std::string count(long amount, const std::string& unit) {
  return std::to_string(amount) + " " + unit + (amount == 1 ? "" : "s") + " ago";
}

}  // namespace

Confirmation Confirmation::allowShell(const std::string& deviceName) {
  return {Style::warning,
          "Allow \u201c" + deviceName + "\u201d to open a shell and browse files on this Mac?",
          "It can run any command as you and read or change any file you can. You can switch "
          "this off at any time.",
          "Allow", false};
}

Confirmation Confirmation::revoke(const std::string& deviceName) {
  return {Style::critical, "Revoke \u201c" + deviceName + "\u201d?",
          "It will no longer see or control this Mac. To use it again, pair it again from Pair "
          "iPhone or iPad\u2026 on this Mac.",
          "Revoke", true};
}

std::string DeviceRowTexts::lastSeen(Date lastSeen, Date now) {
  if (lastSeen.time_since_epoch().count() <= 0) return "Not connected yet";
  if ((lastSeen - now).count() > -kActiveSeconds) return "Active now";
  return "Last seen " + relative(lastSeen, now);
}

std::string DeviceRowTexts::relative(Date then, Date now) {
  double seconds = (now - then).count();
  // Also catches a `then` in the future, whose difference is negative. Through lastSeen the
  // smallest age to arrive here is 90 seconds, which gives "1 minute ago".
  if (seconds < kMinute) return "now";
  // Rounds down elapsed time and ignores the calendar: 30 hours are 1.25 days, so "yesterday"
  // means 24 up to 48 hours ago.
  auto whole = [&](double unit) { return long(std::floor(seconds / unit)); };
  if (seconds < kHour) return count(whole(kMinute), "minute");
  if (seconds < kDay) return count(whole(kHour), "hour");
  if (seconds < kWeek) return whole(kDay) == 1 ? "yesterday" : count(whole(kDay), "day");
  if (seconds < kMonth) return whole(kWeek) == 1 ? "last week" : count(whole(kWeek), "week");
  if (seconds < kYear) return whole(kMonth) == 1 ? "last month" : count(whole(kMonth), "month");
  return whole(kYear) == 1 ? "last year" : count(whole(kYear), "year");
}

bool DeviceRowActions::setShell(DevicesModel& model, const Confirm& confirm,
                                const DevicesModel::Device& device, bool on) {
  // A refusal returns before the model is touched, so the caller has only its own switch to put
  // back.
  if (on && !confirm(Confirmation::allowShell(device.name))) return false;
  model.setShell(device, on);
  return true;
}

void DeviceRowActions::revoke(DevicesModel& model, const Confirm& confirm,
                              const DevicesModel::Device& device) {
  if (confirm(Confirmation::revoke(device.name))) model.revoke(device);
}

}  // namespace tavlo
