/*
 * Draws the small shared controls with QPainter and sets fonts and text colours through each
 * widget's own font and palette. The text style functions change one widget in place, and the
 * badge and the icon labels build on them. Icons come from Symbols as pixmaps of the requested
 * size and colour. Child widgets get a parent, which then owns and deletes them.
 */
#include "Mac/UI/Common/Controls.h"

#include <QHBoxLayout>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include "Mac/UI/Common/Colors.h"
#include "Mac/UI/Common/Symbols.h"

namespace tavlo {
namespace {

const QColor kSecondary(0x86, 0x86, 0x8b);
const QColor kTertiary(0xb0, 0xb0, 0xb5);
// The faint grey of cards, badges and hovered rows.
const QColor kQuaternary(116, 116, 128);

// Works on a copy of the widget's palette so its other roles stay as they were. Both roles are set
// because widgets differ in which one they draw text with.
void setTextColour(QWidget* widget, const QColor& colour) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, colour);
  palette.setColor(QPalette::Text, colour);
  widget->setPalette(palette);
}

// Scales the current size, so calls add up: 0.85 twice gives about 0.72. The font must be sized in
// points, as pointSizeF() is -1 for one sized in pixels.
void scaleFont(QWidget* widget, qreal factor) {
  QFont font = widget->font();
  font.setPointSizeF(font.pointSizeF() * factor);
  widget->setFont(font);
}

}  // namespace

void TextStyle::secondary(QWidget* widget) {
  setTextColour(widget, kSecondary);
}

void TextStyle::tertiary(QWidget* widget) {
  setTextColour(widget, kTertiary);
}

void TextStyle::medium(QWidget* widget) {
  QFont font = widget->font();
  font.setWeight(QFont::Medium);
  widget->setFont(font);
}

void TextStyle::subheadline(QWidget* widget) {
  scaleFont(widget, 0.85);
}

void TextStyle::headline(QWidget* widget) {
  QFont font = widget->font();
  font.setWeight(QFont::DemiBold);
  font.setPointSizeF(font.pointSizeF() * 1.1);
  widget->setFont(font);
}

QLabel* TextStyle::plainLabel(const std::string& text, bool wraps, QWidget* parent) {
  auto* label = new QLabel(QString::fromStdString(text), parent);
  // QLabel otherwise guesses the format, and text that looks like HTML would be rendered as such.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(wraps);
  return label;
}

IconTile::IconTile(std::string symbol, QColor tint, int size, QWidget* parent)
    : QWidget(parent), symbol_(std::move(symbol)), tint_(tint), size_(size) {
  setFixedSize(size, size);
}

void IconTile::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QLinearGradient gradient(0, 0, 0, size_);
  // The gradient runs from a lighter tint at the top edge to the tint itself at the bottom.
  gradient.setColorAt(0, tint_.lighter(125));
  gradient.setColorAt(1, tint_);
  painter.setPen(Qt::NoPen);
  painter.setBrush(gradient);
  qreal radius = 0.24 * size_;
  painter.drawRoundedRect(QRectF(0, 0, size_, size_), radius, radius);
  // The symbol takes half the tile: at size 28 it is 14 wide and starts at 7.
  int symbol = size_ / 2;
  painter.drawPixmap((size_ - symbol) / 2, (size_ - symbol) / 2,
                     Symbols::image(symbol_, Qt::white, symbol));
}

SymbolLabel::SymbolLabel(const std::string& symbol, const QColor& colour, int size, int width,
                         QWidget* parent)
    : QLabel(parent) {
  setPixmap(Symbols::image(symbol, colour, size));
  // The width is separate from the symbol's size, so symbols of different shapes can line up in a
  // column.
  setFixedWidth(width);
  setAlignment(Qt::AlignCenter);
}

Card::Card(int radius, int opacityPercent, QWidget* parent)
    : QFrame(parent), radius_(radius), opacityPercent_(opacityPercent) {}

void Card::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QColor fill = kQuaternary;
  // The percentage scales a ceiling of 0.38: the default 45 gives an alpha of about 0.17.
  fill.setAlphaF(0.38f * opacityPercent_ / 100.0f);
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill);
  painter.drawRoundedRect(QRectF(rect()), radius_, radius_);
}

ToggleSwitch::ToggleSwitch(bool small, QWidget* parent) : QAbstractButton(parent), small_(small) {
  // Without this the button would never hold a checked state; QAbstractButton then toggles it on
  // click, and only the drawing is done here.
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
}

QSize ToggleSwitch::sizeHint() const {
  return small_ ? QSize(32, 18) : QSize(40, 22);
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The track keeps its preferred size and is centred, so a layout that stretches the widget does
  // not stretch the switch.
  QRectF track(0, 0, sizeHint().width(), sizeHint().height());
  track.moveCenter(QRectF(rect()).center());
  QColor on = Colors::system("blue");
  QColor off(0xd6, 0xd6, 0xdb);
  QColor fill = isChecked() ? on : off;
  if (!isEnabled()) fill.setAlphaF(0.45f);
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill);
  qreal radius = track.height() / 2;
  painter.drawRoundedRect(track, radius, radius);
  // Leaves a gap of 2 on each side. In the 40 by 22 track the knob is 18 wide, at x = 2 when off
  // and 40 - 2 - 18 = 20 when on.
  qreal knob = track.height() - 4;
  qreal x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
  painter.setBrush(isEnabled() ? QColor(Qt::white) : QColor(0xf2, 0xf2, 0xf2));
  painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
}

OptionalBadge::OptionalBadge(QWidget* parent) : QLabel("Optional", parent) {
  setTextFormat(Qt::PlainText);
  QFont font = this->font();
  font.setPointSizeF(font.pointSizeF() * 0.78);
  font.setWeight(QFont::Medium);
  setFont(font);
  TextStyle::secondary(this);
  // Room around the text for the rounded ends of the capsule.
  setContentsMargins(6, 1, 6, 1);
  // Keeps a layout from stretching the capsule beyond its text.
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void OptionalBadge::paintEvent(QPaintEvent* event) {
  {
    // The inner block ends this painter before QLabel opens its own, since a widget can have only
    // one active painter. The capsule comes first so that the text lies on top.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = kQuaternary;
    fill.setAlphaF(0.22f);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    qreal radius = height() / 2.0;
    painter.drawRoundedRect(QRectF(rect()), radius, radius);
  }
  QLabel::paintEvent(event);
}

IconLabel::IconLabel(const std::string& symbol, const QColor& iconColour, const std::string& text,
                     QWidget* parent)
    : QWidget(parent) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(5);
  // The icon is as tall as one line of text and so follows the font.
  int size = fontMetrics().height();
  auto* icon = new SymbolLabel(symbol, iconColour, size, size, this);
  // Replaces the centring set by SymbolLabel, so the icon stays beside the first line when the
  // text wraps.
  icon->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
  layout->addWidget(icon, 0, Qt::AlignTop);
  text_ = TextStyle::plainLabel(text, false, this);
  layout->addWidget(text_, 1);
}

IconLabel* IconLabel::warning(const std::string& text, QWidget* parent) {
  auto* label = new IconLabel("exclamationmark.triangle.fill", Colors::warning(), text, parent);
  // The constructor makes a label that does not wrap; warnings may be long, so wrapping is
  // switched on here.
  label->text()->setWordWrap(true);
  return label;
}

IconLabel* IconLabel::allowed(QWidget* parent) {
  auto* label = new IconLabel("checkmark.circle.fill", Colors::system("green"), "Allowed", parent);
  // Only the text turns grey; the check is a finished pixmap and keeps its green.
  TextStyle::secondary(label->text());
  return label;
}

}  // namespace tavlo
