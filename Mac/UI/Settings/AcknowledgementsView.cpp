/*
 * Shows the entries on two stacked pages: a list, and a licence page that is built once and
 * refilled for the entry picked. A click gives a row number, open() uses it as the index into
 * entries_, fills the labels and switches page, and back() returns to the list. The accessors
 * report what the labels and the current page hold. Rows and entries_ must therefore keep the same
 * order.
 */
#include "Mac/UI/Settings/AcknowledgementsView.h"

#include <QLabel>
#include <QListWidget>
#include <QPalette>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace tavlo {

namespace {

constexpr const char* kTitle = "Acknowledgements";
constexpr int kRowSpacing = 2;
constexpr int kLicenceSpacing = 14;

// The format is set before the text, so names and licences with angle brackets are shown as
// written and not taken for markup.
QLabel* plainLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  return label;
}

// The factor applies to the widget's current font, so a second call would scale again. The font
// must be sized in points, as pointSizeF() is -1 for one sized in pixels. Bold is also cleared
// when not asked for.
void scaleFont(QWidget* widget, double factor, bool bold = false) {
  QFont font = widget->font();
  font.setPointSizeF(font.pointSizeF() * factor);
  font.setBold(bold);
  widget->setFont(font);
}

// A list row: the entry's name and, under it, its licence in a smaller, secondary text.
QWidget* rowWidget(const Acknowledgement& entry) {
  auto* row = new QWidget;
  auto* layout = new QVBoxLayout(row);
  layout->setContentsMargins(8, 6, 8, 6);
  layout->setSpacing(kRowSpacing);
  layout->addWidget(plainLabel(QString::fromStdString(entry.name), row));
  auto* licence = plainLabel(QString::fromStdString(entry.licence), row);
  scaleFont(licence, 0.85);
  licence->setForegroundRole(QPalette::PlaceholderText);
  layout->addWidget(licence);
  return row;
}

}  // namespace

AcknowledgementsView::AcknowledgementsView(std::vector<Acknowledgement> entries, QWidget* parent)
    : QWidget(parent), entries_(std::move(entries)) {
  auto* layout = new QVBoxLayout(this);
  pages_ = new QStackedWidget(this);
  layout->addWidget(pages_);

  // The list.
  auto* listPage = new QWidget(pages_);
  auto* listLayout = new QVBoxLayout(listPage);
  auto* heading = plainLabel(kTitle, listPage);
  scaleFont(heading, 1.3, true);
  listLayout->addWidget(heading);
  list_ = new QListWidget(listPage);
  for (const auto& entry : entries_) {
    // Passing the list to the item appends it, so row n shows entries_[n].
    auto* item = new QListWidgetItem(list_);
    QWidget* row = rowWidget(entry);
    // An item does not take its size from the widget set on it; without this hint the two-line row
    // would be cut off.
    item->setSizeHint(row->sizeHint());
    list_->setItemWidget(item, row);
  }
  QObject::connect(list_, &QListWidget::itemClicked, this,
                   [this](QListWidgetItem* item) { open(static_cast<size_t>(list_->row(item))); });
  listLayout->addWidget(list_);
  // The order of adding sets the page numbers that title(), open() and back() rely on: 0 for the
  // list, 1 for the licence.
  pages_->addWidget(listPage);

  // One entry's licence.
  auto* licencePage = new QWidget(pages_);
  auto* licenceLayout = new QVBoxLayout(licencePage);
  auto* backButton = new QPushButton(QStringLiteral("‹ ") + kTitle, licencePage);
  backButton->setFlat(true);
  QObject::connect(backButton, &QPushButton::clicked, this, [this] { back(); });
  licenceLayout->addWidget(backButton, 0, Qt::AlignLeft);
  title_ = plainLabel({}, licencePage);
  scaleFont(title_, 1.3, true);
  licenceLayout->addWidget(title_);
  auto* scroll = new QScrollArea(licencePage);
  // The content follows the width of the scroll area, which lets the long text wrap; the bar that
  // is always on keeps that width the same for short and long licences.
  scroll->setWidgetResizable(true);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  auto* content = new QWidget(scroll);
  auto* contentLayout = new QVBoxLayout(content);
  contentLayout->setSpacing(kLicenceSpacing);
  link_ = new QLabel(content);
  link_->setTextFormat(Qt::RichText);
  link_->setOpenExternalLinks(true);
  scaleFont(link_, 0.95);
  contentLayout->addWidget(link_);
  text_ = plainLabel({}, content);
  text_->setWordWrap(true);
  text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  text_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  scaleFont(text_, 0.85);
  contentLayout->addWidget(text_);
  // Takes up the spare height, so a short licence stays at the top.
  contentLayout->addStretch();
  scroll->setWidget(content);
  licenceLayout->addWidget(scroll);
  pages_->addWidget(licencePage);
}

QString AcknowledgementsView::title() const {
  return pages_->currentIndex() == 0 ? QString(kTitle) : title_->text();
}

int AcknowledgementsView::rows() const {
  return list_->count();
}

void AcknowledgementsView::open(size_t index) {
  // This also covers a row of -1, which becomes a huge value as size_t.
  if (index >= entries_.size()) return;
  const Acknowledgement& entry = entries_[index];
  title_->setText(QString::fromStdString(entry.name));
  // Both values go into one arg() call, so a "%2" inside an address, as in "%20", is not taken for
  // the second placeholder.
  if (auto label = LicenceText::linkLabel(entry.url)) {
    // Our own resource's text, escaped all the same: it is put into markup.
    link_->setText(QStringLiteral("<a href=\"%1\">%2 ↗</a>")
                       .arg(QString::fromStdString(entry.url).toHtmlEscaped(),
                            QString::fromStdString(*label).toHtmlEscaped()));
    link_->show();
  } else {
    // The labels are reused, so the link of the entry opened before must not remain.
    link_->clear();
    link_->hide();
  }
  text_->setText(QString::fromStdString(LicenceText::reflow(entry.text)));
  pages_->setCurrentIndex(1);
}

void AcknowledgementsView::back() {
  pages_->setCurrentIndex(0);
}

QString AcknowledgementsView::linkText() const {
  // isHidden() tells whether the label itself was hidden, so the answer does not depend on the
  // window being on screen.
  return link_->isHidden() ? QString() : link_->text();
}

QString AcknowledgementsView::licenceText() const {
  return text_->text();
}

}  // namespace tavlo
