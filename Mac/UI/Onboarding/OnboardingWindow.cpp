#include "Mac/UI/Onboarding/OnboardingWindow.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "Mac/UI/Onboarding/Onboarding.h"

namespace tavlo {

OnboardingWindow::OnboardingWindow(Onboarding& flow, QWidget* parent)
    : QWidget(parent), flow_(flow) {
  setWindowTitle("Set Up Tavlo");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 24);
  step_ = new QLabel(this);
  step_->setTextFormat(Qt::PlainText);
  column->addWidget(step_);
  auto* next = new QPushButton("Continue", this);
  connect(next, &QPushButton::clicked, this, [this] { flow_.next(); });
  column->addWidget(next, 0, Qt::AlignRight);
  connect(&flow_, &Onboarding::stepChanged, this, [this] { render(); });
  render();
}

void OnboardingWindow::render() {
  step_->setText("Step: " + QString::fromUtf8(Onboarding::nameOf(flow_.step()).data(),
                                              int(Onboarding::nameOf(flow_.step()).size())));
}

}  // namespace tavlo
