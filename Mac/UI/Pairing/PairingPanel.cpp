/*
 * Builds the pairing panel as one widget with two views, the invite and the paired confirmation,
 * of which one is visible at a time. The constructor makes all the parts, then connects the
 * model's change signals to sync(), which reads the model again and updates whatever can vary, so
 * no handler needs to know what changed. Showing the panel calls the model's appear(); hiding or
 * destroying it calls the matching disappear(). While the panel is shown with a ready code, a
 * one-second timer runs tick() to renew the countdown.
 */
#include "Mac/UI/Pairing/PairingPanel.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QStackedLayout>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "Mac/Pairing/PairingModel.h"
#include "Mac/Pairing/QrCode.h"
#include "Mac/UI/Common/Symbols.h"
#include "Mac/UI/Pairing/QrPainting.h"

namespace tavlo {
namespace {

// Text sizes, in points: the system's title, body, callout and caption styles.
constexpr int kTitleSize = 22;
constexpr int kBodySize = 13;
constexpr int kCalloutSize = 12;
constexpr int kCaptionSize = 10;

constexpr int kCodeBoxSide = 228;
// The QR code keeps this far from the box's edges.
constexpr int kCodePadding = 16;

const QColor kGreen(40, 205, 65);
const QColor kWarningYellow(255, 204, 0);

constexpr const char* kTailscaleDownload = "https://tailscale.com/download";

QFont sized(const QFont& base, int points, bool bold = false) {
  QFont font = base;
  // Pixel sizes in Qt are device-independent, so the text keeps its proportion to the fixed box
  // sizes whatever the font DPI.
  font.setPixelSize(points);
  font.setBold(bold);
  return font;
}

// The secondary text colour: the text colour half faded into the window's.
QColor secondaryColor(const QWidget* widget) {
  QColor text = widget->palette().color(QPalette::WindowText);
  QColor window = widget->palette().color(QPalette::Window);
  // The midpoint of each channel: a text value of 0 on a window value of 240 gives 120. The result
  // is opaque.
  return QColor((text.red() + window.red()) / 2, (text.green() + window.green()) / 2,
                (text.blue() + window.blue()) / 2);
}

QLabel* label(const QString& text, int points, bool bold, Qt::TextFormat format, QWidget* parent) {
  auto* label = new QLabel(parent);
  // The format is set explicitly, since a QLabel otherwise guesses it from the text: names and
  // error messages go into plain-text labels and are shown literally.
  label->setTextFormat(format);
  label->setText(text);
  label->setFont(sized(parent->font(), points, bold));
  label->setWordWrap(true);
  return label;
}

void paintAs(QLabel* label, const QColor& color) {
  // Changes a copy of the label's own palette, so the other colour roles stay as they were.
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, color);
  label->setPalette(palette);
}

// One symbol in a square of `size` points, hidden from accessibility.
class SymbolView : public QWidget {
 public:
  SymbolView(std::string symbol, QColor color, int size, QWidget* parent)
      : QWidget(parent), symbol_(std::move(symbol)), color_(color) {
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  void setSymbol(std::string symbol, QColor color) {
    symbol_ = symbol;
    color_ = color;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    Symbols::paint(painter, symbol_, QRectF(rect()), color_);
  }

 private:
  std::string symbol_;
  QColor color_;
};

// The QR code, drawn in whole device pixels per module.
class QrView : public QWidget {
 public:
  using QWidget::QWidget;
  void setCode(std::optional<QrCode> code) {
    code_ = std::move(code);
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    // Without a code nothing is painted, and the white of the box behind shows through.
    if (!code_) return;
    QPainter painter(this);
    double ratio = devicePixelRatioF();
    // Undoes the screen's scaling so that one painter unit is one device pixel, and passes the
    // size in the same units. At a ratio of 1.5, a view 228 wide becomes 342 pixels with a padding
    // of 24. Rounding down keeps the code inside the widget.
    painter.scale(1 / ratio, 1 / ratio);
    paintQrCode(painter, *code_, int(std::floor(width() * ratio)),
                int(std::floor(height() * ratio)), int(kCodePadding * ratio));
  }

 private:
  std::optional<QrCode> code_;
};

// The spinning progress indicator, in grey, turning while it is on screen.
class Spinner : public QWidget {
 public:
  Spinner(int size, QWidget* parent) : QWidget(parent) { setFixedSize(size, size); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(width() / 2.0, height() / 2.0);
    double radius = std::min(width(), height()) / 2.0;
    for (int i = 0; i < kSpokes; ++i) {
      // The spoke of the current step is darkest; the ones behind it fade.
      int age = (step_ - i + kSpokes) % kSpokes;
      QColor grey(128, 128, 128, 255 - age * 200 / kSpokes);
      painter.setPen(QPen(grey, radius * 0.16, Qt::SolidLine, Qt::RoundCap));
      painter.drawLine(QPointF(0, -radius * 0.5), QPointF(0, -radius * 0.9));
      // The rotation adds up over the loop, 30 degrees a spoke, so spoke i is drawn i * 30 degrees
      // clockwise from the top.
      painter.rotate(360.0 / kSpokes);
    }
  }
  void showEvent(QShowEvent*) override {
    // A timer id of 0 means none is running. The check prevents a second timer, which would double
    // the speed and lose the first one's id.
    if (!timer_) timer_ = startTimer(kStepMs);
  }
  void hideEvent(QHideEvent*) override {
    if (timer_) killTimer(timer_);
    timer_ = 0;
  }
  void timerEvent(QTimerEvent*) override {
    // Twelve steps of 80 ms make one turn in 960 ms; after step 11 comes 0.
    step_ = (step_ + 1) % kSpokes;
    update();
  }

 private:
  static constexpr int kSpokes = 12;
  static constexpr int kStepMs = 80;
  int timer_ = 0;
  int step_ = 0;
};

// Wrapping text in which some runs are bold, as a label. Every run goes in as plain text, so text
// from outside (a computer's name) is never read as markup.
class RunsText : public QTextEdit {
 public:
  struct Run {
    QString text;
    bool bold = false;
  };

  explicit RunsText(QWidget* parent) : QTextEdit(parent) {
    setReadOnly(true);
    // With no frame, scroll bars or document margin, the viewport is as wide as the widget and the
    // text lines up with the labels around it. Nothing can scroll, so fitHeight() must keep the
    // widget as tall as its text.
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setTextInteractionFlags(Qt::TextSelectableByMouse);
    setContextMenuPolicy(Qt::NoContextMenu);
    setFocusPolicy(Qt::NoFocus);
    viewport()->setAutoFillBackground(false);
    setStyleSheet("background: transparent;");
    document()->setDocumentMargin(0);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  }

  void setRuns(const std::vector<Run>& runs, const QColor& color) {
    clear();
    QTextCursor cursor(document());
    for (const Run& run : runs) {
      // Each run gets a new format with its weight set either way, so bold does not carry over
      // into the next run.
      QTextCharFormat format;
      format.setFontWeight(run.bold ? QFont::Bold : QFont::Normal);
      format.setForeground(color);
      cursor.insertText(run.text, format);
    }
    // Has to follow the insertions, as the height is measured from the finished text.
    fitHeight();
  }

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override {
    // Measures on a copy, because setting a width on the live document would lay out the displayed
    // text again. The clone has no parent, so the unique_ptr frees it.
    std::unique_ptr<QTextDocument> copy(document()->clone());
    copy->setTextWidth(width);
    return int(std::ceil(copy->size().height()));
  }
  QSize sizeHint() const override { return {width(), heightForWidth(width())}; }
  QSize minimumSizeHint() const override { return {0, heightForWidth(width())}; }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QTextEdit::resizeEvent(event);
    // fitHeight() changes the height and so causes another resize. Reacting to width changes alone
    // stops that from going round in a loop.
    if (event->size().width() != event->oldSize().width()) fitHeight();
  }

 private:
  void fitHeight() {
    document()->setTextWidth(viewport()->width());
    // Rounded up, so that a fractional height does not clip the last line.
    setFixedHeight(int(std::ceil(document()->size().height())));
  }
};

// The white, shadowed square that holds the QR code.
class CodeBox : public QWidget {
 public:
  explicit CodeBox(QWidget* parent) : QWidget(parent) {
    setFixedSize(kCodeBoxSide, kCodeBoxSide);
    auto* shadow = new QGraphicsDropShadowEffect(this);
    shadow->setColor(QColor(0, 0, 0, int(0.12 * 255)));
    shadow->setBlurRadius(10);
    shadow->setOffset(0, 3);
    // The widget takes ownership of the effect, which applies to the box together with the pages
    // inside it.
    setGraphicsEffect(shadow);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    painter.drawRoundedRect(QRectF(rect()), 20, 20);
  }
};

// The rounded, lightly filled box of the away-from-home hint.
class HintBox : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 12));
    painter.drawRoundedRect(QRectF(rect()), 10, 10);
  }
};

class PanelWidget : public QWidget {
 public:
  PanelWidget(PairingModel& model, std::function<void()> onDone, QWidget* parent);
  ~PanelWidget() override;

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  QWidget* makeInvite();
  QWidget* makeCodeBox();
  QWidget* makeHint();
  QWidget* makePaired();
  void sync();
  void tick();
  void stopWatching();

  // Must outlive the panel, whose destructor may still call disappear() on it.
  PairingModel& model_;
  // May be empty; the confirmation then has no "Done" button.
  std::function<void()> onDone_;
  // True from appear() until disappear(), which keeps the two calls paired and lets the countdown
  // timer run only in between.
  bool watching_ = false;

  // These parts belong to Qt's parent tree and are all set by the end of the constructor, so
  // sync() and tick() use them without null checks.
  QWidget* invite_ = nullptr;
  QWidget* paired_ = nullptr;
  QStackedLayout* codeStack_ = nullptr;
  QWidget* failurePage_ = nullptr;
  QLabel* failure_ = nullptr;
  QrView* qr_ = nullptr;
  QWidget* blankPage_ = nullptr;
  QWidget* loadingPage_ = nullptr;
  QLabel* countdown_ = nullptr;
  QTimer* ticker_ = nullptr;
  SymbolView* hintSymbol_ = nullptr;
  QLabel* hintText_ = nullptr;
  QToolButton* disclosure_ = nullptr;
  RunsText* help_ = nullptr;
  QLabel* pairedTitle_ = nullptr;
};

}  // namespace

QWidget* PairingPanel::create(PairingModel& model, std::function<void()> onDone, QWidget* parent) {
  return new PanelWidget(model, std::move(onDone), parent);
}

PanelWidget::PanelWidget(PairingModel& model, std::function<void()> onDone, QWidget* parent)
    : QWidget(parent), model_(model), onDone_(std::move(onDone)) {
  // Comes before any part is made: the parts derive their fonts from this one.
  setFont(sized(font(), kBodySize));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  invite_ = makeInvite();
  // makePaired() reads onDone_ to decide on the "Done" button, so the member has to be filled by
  // now, as the initializer list ensures.
  paired_ = makePaired();
  layout->addWidget(invite_);
  layout->addWidget(paired_);

  ticker_ = new QTimer(this);
  ticker_->setInterval(1000);
  connect(ticker_, &QTimer::timeout, this, &PanelWidget::tick);
  for (auto changed :
       {&PairingModel::phaseChanged, &PairingModel::qrChanged, &PairingModel::expiresChanged,
        &PairingModel::macNameChanged, &PairingModel::tailscaleChanged}) {
    connect(&model_, changed, this, &PanelWidget::sync);
  }
  // Comes last because it touches every part made above, including the timer.
  sync();
}

PanelWidget::~PanelWidget() {
  // Covers a panel destroyed while still shown: by the time the base destructor runs, this class's
  // hideEvent() is no longer called. The timer is a child and is deleted only after this body, so
  // it can still be stopped here.
  stopWatching();
}

QWidget* PanelWidget::makeInvite() {
  auto* invite = new QWidget(this);
  auto* layout = new QVBoxLayout(invite);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(18);

  auto* header = new QVBoxLayout;
  header->setSpacing(6);
  auto* title = label("Pair your iPhone or iPad", kTitleSize, true, Qt::PlainText, invite);
  title->setObjectName("title");
  title->setAlignment(Qt::AlignCenter);
  auto* subtitle =
      label("Open Tavlo on your iPhone or iPad, tap <b>Scan QR Code</b> and point it at this code.",
            kBodySize, false, Qt::RichText, invite);
  subtitle->setObjectName("subtitle");
  subtitle->setAlignment(Qt::AlignCenter);
  paintAs(subtitle, secondaryColor(this));
  header->addWidget(title);
  header->addWidget(subtitle);
  layout->addLayout(header);

  // The code box, like the hint further down, is created as a child of the panel. Joining the
  // layouts moves it under `invite`, so it is hidden and shown with that view.
  layout->addWidget(makeCodeBox(), 0, Qt::AlignHCenter);

  auto* footer = new QVBoxLayout;
  footer->setSpacing(12);
  countdown_ = label("", kCaptionSize, false, Qt::PlainText, invite);
  countdown_->setObjectName("countdown");
  countdown_->setAlignment(Qt::AlignCenter);
  paintAs(countdown_, secondaryColor(this));
  footer->addWidget(countdown_);
  footer->addWidget(makeHint());

  disclosure_ = new QToolButton(invite);
  disclosure_->setObjectName("cantScan");
  disclosure_->setText("Can't scan?");
  disclosure_->setFont(sized(font(), kCalloutSize));
  disclosure_->setCheckable(true);
  disclosure_->setAutoRaise(true);
  disclosure_->setStyleSheet("QToolButton { border: none; }");
  disclosure_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  disclosure_->setArrowType(Qt::RightArrow);
  help_ = new RunsText(invite);
  help_->setObjectName("help");
  help_->setFont(sized(font(), kCalloutSize));
  help_->setVisible(false);
  // The fold's state lives in the button alone. sync() rewrites the help text but not its
  // visibility, so an open fold stays open when the model changes.
  connect(disclosure_, &QToolButton::toggled, this, [this](bool open) {
    disclosure_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    help_->setVisible(open);
  });
  auto* fold = new QVBoxLayout;
  fold->setSpacing(6);
  fold->addWidget(disclosure_, 0, Qt::AlignLeft);
  fold->addWidget(help_);
  footer->addLayout(fold);
  layout->addLayout(footer);
  return invite;
}

QWidget* PanelWidget::makeCodeBox() {
  auto* box = new CodeBox(this);
  // One page shows at a time. sync() picks it by pointer, so the order in which the pages are
  // added does not matter.
  codeStack_ = new QStackedLayout(box);

  failurePage_ = new QWidget(box);
  auto* failure = new QVBoxLayout(failurePage_);
  failure->setContentsMargins(18, 18, 18, 18);
  failure->setSpacing(10);
  failure->addStretch();
  failure->addWidget(
      new SymbolView("exclamationmark.triangle.fill", kWarningYellow, kTitleSize, failurePage_), 0,
      Qt::AlignHCenter);
  failure_ = label("", kCalloutSize, false, Qt::PlainText, failurePage_);
  failure_->setObjectName("failure");
  failure_->setAlignment(Qt::AlignCenter);
  // The box behind is white whatever the system's colours, so this text has a fixed dark colour
  // instead of one from the palette.
  paintAs(failure_, QColor(0, 0, 0, int(0.75 * 255)));
  failure->addWidget(failure_);
  auto* tryAgain = new QPushButton("Try Again", failurePage_);
  tryAgain->setObjectName("tryAgain");
  tryAgain->setAutoDefault(false);
  // Only asks the model. The page changes when one of the model's signals brings about the next
  // sync().
  connect(tryAgain, &QPushButton::clicked, this, [this] { model_.refresh(); });
  failure->addWidget(tryAgain, 0, Qt::AlignHCenter);
  failure->addStretch();
  codeStack_->addWidget(failurePage_);

  qr_ = new QrView(box);
  qr_->setObjectName("qr");
  codeStack_->addWidget(qr_);

  blankPage_ = new QWidget(box);
  codeStack_->addWidget(blankPage_);

  loadingPage_ = new QWidget(box);
  auto* loading = new QVBoxLayout(loadingPage_);
  loading->addWidget(new Spinner(32, loadingPage_), 0, Qt::AlignCenter);
  codeStack_->addWidget(loadingPage_);
  return box;
}

QWidget* PanelWidget::makeHint() {
  auto* hint = new HintBox(this);
  auto* layout = new QHBoxLayout(hint);
  layout->setContentsMargins(12, 12, 12, 12);
  layout->setSpacing(10);
  hintSymbol_ = new SymbolView("globe", secondaryColor(this), 18, hint);
  hintText_ = label("", kCalloutSize, false, Qt::RichText, hint);
  hintText_->setObjectName("hint");
  // Makes the label open the link in the default browser itself; the rich-text format is what
  // turns the anchor into a link.
  hintText_->setOpenExternalLinks(true);
  paintAs(hintText_, secondaryColor(this));
  layout->addWidget(hintSymbol_, 0, Qt::AlignTop);
  layout->addWidget(hintText_, 1);
  return hint;
}

QWidget* PanelWidget::makePaired() {
  auto* paired = new QWidget(this);
  auto* layout = new QVBoxLayout(paired);
  layout->setContentsMargins(0, 30, 0, 30);
  layout->setSpacing(16);
  layout->addWidget(new SymbolView("checkmark.circle.fill", kGreen, 64, paired), 0,
                    Qt::AlignHCenter);

  auto* texts = new QVBoxLayout;
  texts->setSpacing(6);
  pairedTitle_ = label("", kTitleSize, true, Qt::PlainText, paired);
  pairedTitle_->setObjectName("pairedTitle");
  pairedTitle_->setAlignment(Qt::AlignCenter);
  auto* explanation = label(
      "It can see and control this Mac now. Terminal & Files stay off until you turn them on for "
      "it in the Tavlo menu.",
      kBodySize, false, Qt::PlainText, paired);
  explanation->setAlignment(Qt::AlignCenter);
  paintAs(explanation, secondaryColor(this));
  texts->addWidget(pairedTitle_);
  texts->addWidget(explanation);
  layout->addLayout(texts);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  auto* another = new QPushButton("Pair Another Device", paired);
  another->setObjectName("pairAnother");
  // Inside a dialog, push buttons are auto-default and may take the Enter key; this leaves Enter
  // to "Done".
  another->setAutoDefault(false);
  connect(another, &QPushButton::clicked, this, [this] { model_.refresh(); });
  buttons->addWidget(another);
  if (onDone_) {
    auto* done = new QPushButton("Done", paired);
    done->setObjectName("done");
    done->setDefault(true);
    connect(done, &QPushButton::clicked, this, [this] { onDone_(); });
    buttons->addWidget(done);
  }
  buttons->addStretch();
  layout->addLayout(buttons);
  return paired;
}

void PanelWidget::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!watching_) {
    // Set before appear(), so that a sync() triggered from inside that call already sees the panel
    // as watching and may start the countdown. The check above matters because show events also
    // come when a minimised window is restored.
    watching_ = true;
    model_.appear();
  }
  // Needed even if appear() signals nothing: with the code already ready, this call is what starts
  // the timer.
  sync();
}

void PanelWidget::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  stopWatching();
}

void PanelWidget::stopWatching() {
  ticker_->stop();
  // Hiding and then destroying the panel comes through here twice; the second pass must not call
  // disappear() again.
  if (!watching_) return;
  // Cleared before disappear(), so that a sync() triggered by it cannot start the timer again.
  watching_ = false;
  model_.disappear();
}

void PanelWidget::sync() {
  // The phase's text serves two views: the phone's name once paired, the message after a failure.
  // Both labels below get it in every phase, which is harmless because only the label of the
  // current phase is on screen.
  const auto& phase = model_.phase();
  using Kind = PairingModel::Phase::Kind;
  bool paired = phase.kind == Kind::kPaired;
  invite_->setVisible(!paired);
  paired_->setVisible(paired);
  pairedTitle_->setText(QString::fromStdString("Paired with " + phase.text));

  qr_->setCode(model_.qr());
  qr_->setAccessibleName(QString::fromStdString("Pairing QR code for " + model_.macName()));
  failure_->setText(QString::fromStdString(phase.text));
  switch (phase.kind) {
    case Kind::kFailed:
      codeStack_->setCurrentWidget(failurePage_);
      break;
    case Kind::kReady:
      // Ready does not guarantee a code: when the model has none, the box stays plain white.
      codeStack_->setCurrentWidget(model_.qr() ? static_cast<QWidget*>(qr_) : blankPage_);
      break;
    // Loading ends up here, and so does paired. In the latter case the whole invite is hidden, so
    // the spinner is not on screen and its timer does not run.
    default:
      codeStack_->setCurrentWidget(loadingPage_);
      break;
  }

  bool ready = phase.kind == Kind::kReady;
  countdown_->setVisible(ready);
  if (ready && watching_) {
    // Starting a running timer would begin its second anew, so frequent model changes, say every
    // half second, would keep the countdown from ever ticking.
    if (!ticker_->isActive()) ticker_->start();
  } else {
    ticker_->stop();
  }
  // Fills the countdown at once; otherwise it would show old text until the first timeout a second
  // later.
  tick();

  if (model_.tailscale()) {
    hintSymbol_->setSymbol("checkmark.circle.fill", kGreen);
    hintText_->setText("Tailscale is on, so your devices can reach this Mac away from home too.");
  } else {
    hintSymbol_->setSymbol("globe", secondaryColor(this));
    hintText_->setText(QString("Works on this Wi-Fi network. To connect from anywhere, put "
                               "<a href=\"%1\">Tailscale</a> on this Mac and your iPhone.")
                           .arg(kTailscaleDownload));
  }

  // An empty name still gives a whole sentence: "choose this Mac under Macs on this network".
  QString macName =
      model_.macName().empty() ? "this Mac" : QString::fromStdString(model_.macName());
  help_->setRuns({{"In Tavlo on your iPhone or iPad, choose "},
                  {macName, true},
                  {" under Macs on this network. A 6-digit code then appears on this Mac's screen "
                   "for you to type in."}},
                 secondaryColor(this));
}

void PanelWidget::tick() {
  // Worked out from the clock each time instead of counted down, so late or missed ticks cause no
  // drift. Nothing here acts when the time runs out; a new expiry arrives through the model's
  // signals.
  auto left = model_.expires() - PairingModel::Clock::now();
  countdown_->setText(QString::fromStdString("This code works once \u00b7 new code in " +
                                             PairingModel::countdown(left)));
}

}  // namespace tavlo
