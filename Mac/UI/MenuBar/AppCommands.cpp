/*
 * Parses each URL on its own and turns the result into calls on the callbacks it was handed, so
 * run() reaches the pause state and the windows only through them. Pausing takes effect at once,
 * while resuming first needs a yes from the confirm callback. The other two functions supply the
 * modal question and the walk through the setup steps.
 */
#include "Mac/UI/MenuBar/AppCommands.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

#include "Mac/Core/AppLog.h"
#include "Mac/UI/MenuBar/UrlCommand.h"
#include "Mac/UI/Onboarding/Onboarding.h"
#include "platform/defaults/defaults.h"

namespace tavlo {

void AppCommands::run(const std::vector<std::string>& urls, const AppCommandTargets& targets) {
  for (const auto& url : urls) {
    auto command = UrlCommand::parse(url);
    if (!command) continue;
    switch (command->kind) {
      case UrlCommand::Kind::pause:
        if (command->on) {
          targets.setPaused(true);
        } else if (targets.paused()) {
          if (targets.confirmResume()) {
            targets.setPaused(false);
          } else {
            log("a link asked to resume remote access; the user said no");
          }
        }
        break;
      case UrlCommand::Kind::onboarding:
        targets.startOnboarding(command->step);
        targets.openWindow("onboarding");
        break;
      case UrlCommand::Kind::pair:
      case UrlCommand::Kind::setup:
      case UrlCommand::Kind::settings:
        // The pane is saved before the window opens, so a window that reads the preference on
        // opening finds the new value.
        if (command->pane) {
          (void)platform::Defaults::standard().set("settingsPane",
                                                   platform::Plist::string(*command->pane));
        }
        targets.openWindow(*command->window());
        break;
    }
  }
}

void AppCommands::startOnboarding(Onboarding& flow, const std::optional<std::string>& step) {
  // Starting from welcome puts the wanted step ahead, where repeated next() calls can reach it:
  // from done, "pair" is reached after welcome, permissions and integrations.
  flow.setStep(Onboarding::Step::welcome);
  auto wanted = step ? Onboarding::stepNamed(*step) : std::nullopt;
  if (!wanted) return;
  while (flow.step() != *wanted) flow.next();
}

bool AppCommands::askToResume() {
  QMessageBox box(QMessageBox::Warning, "Tavlo", "Turn remote access back on?",
                  QMessageBox::NoButton);
  box.setInformativeText(
      "A link or another program asked Tavlo to let your iPhone view and control this Mac again.");
  auto* resume = box.addButton("Turn On", QMessageBox::AcceptRole);
  auto* cancel = box.addButton("Cancel", QMessageBox::RejectRole);
  // Cancel answers both Return and Escape, so a stray key press leaves remote access off.
  box.setDefaultButton(cancel);
  box.setEscapeButton(cancel);
  box.raise();
  box.activateWindow();
  box.exec();
  return box.clickedButton() == resume;
}

}  // namespace tavlo
