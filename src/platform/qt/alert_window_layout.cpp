// The alert window built from the form's layout: every control made, placed
// in twips at the screen's logical DPI, with its caption, font and colour,
// and wired to the core's handlers.
#include "platform/qt/alert_window.h"

#include <QCheckBox>
#include <QFontInfo>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QTimer>
#include <QTreeWidget>

#include <cmath>

#include "platform/form_layout.h"
#include "platform/qt/kv_button.h"

namespace platform::qt {

// The form's layout: kLabel1, kColumns, ...
using namespace layout;

namespace {

QColor Rgb(const Colour& c) { return QColor(c.r, c.g, c.b); }

QFont QtFont(const layout::Font& font) {
  QFont f(QString::fromLatin1(font.face));
  f.setPointSizeF(font.points);
  f.setBold(font.bold);
  // A stand-in for the home platform's narrow fonts runs wider: a condensed
  // face keeps the captions inside their controls.
  if (QFontInfo(f).family() != f.family()) f.setStretch(QFont::SemiCondensed);
  return f;
}

// Where the home platform's fonts are missing, narrow look-alikes serve.
void SubstituteFonts() {
  static const bool done = [] {
    const QStringList narrow = {QStringLiteral("Microsoft Sans Serif"), QStringLiteral("Liberation Sans"),
                                QStringLiteral("Arimo"), QStringLiteral("DejaVu Sans")};
    QFont::insertSubstitutions(QStringLiteral("MS Sans Serif"), narrow);
    QFont::insertSubstitutions(QStringLiteral("Tahoma"), narrow);
    return true;
  }();
  static_cast<void>(done);
}

}  // namespace

QtAlertWindow::QtAlertWindow()
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowCloseButtonHint) {
  SubstituteFonts();
  if (const QScreen* s = screen()) {
    dpiX_ = s->logicalDotsPerInchX();
    dpiY_ = s->logicalDotsPerInchY();
  }
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QString::fromLatin1(kCaption));
  setWindowIcon(QIcon(QStringLiteral(":/velmorix/form1.ico")));
  setFont(QtFont(kWindowFont));
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Rgb(kBackground));
  setPalette(pal);
  setAutoFillBackground(true);
  picture_ = QPixmap(QStringLiteral(":/velmorix/picture.bmp"));
  images_.images.push_back(QPixmap(QStringLiteral(":/velmorix/row.bmp")));

  auto place = [this](QWidget* w, const Control& c) {
    w->setObjectName(QString::fromLatin1(c.name));
    w->setGeometry(PxX(c.place.left), PxY(c.place.top), PxX(c.place.width), PxY(c.place.height));
  };
  auto colour = [this](const Colour& c) {
    switch (c.system) {
      case SystemColour::ButtonText:
        return palette().color(QPalette::ButtonText);
      case SystemColour::WindowText:
        return palette().color(QPalette::WindowText);
      case SystemColour::None:
        break;
    }
    return Rgb(c);
  };
  // A label keeps the window's font unless the layout gives it its own.
  auto label = [&](const Control& c) {
    auto* l = new QLabel(QString::fromLatin1(c.caption), this);
    place(l, c);
    l->setAlignment((c.align == Align::Right ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignTop);
    QPalette lp = l->palette();
    lp.setColor(QPalette::WindowText, colour(c.text));
    l->setPalette(lp);
    if (c.font != kWindowFont) l->setFont(QtFont(c.font));
    return l;
  };

  // Made back to front: each new child stands in front of the ones before.
  QLabel* progress = label(kLblFile);
  progress->setVisible(false);

  auto* banner = new QLabel(this);
  place(banner, kImage2);
  banner->setPixmap(QPixmap(QStringLiteral(":/velmorix/banner.jpg")));
  banner->setScaledContents(true);

  label(kLabel1);

  auto* emblem = new QLabel(this);
  place(emblem, kImage1);
  emblem->setPixmap(QIcon(QStringLiteral(":/velmorix/image1.ico"))
                        .pixmap(PxX(kImage1.place.width), PxY(kImage1.place.height)));

  label(kLabel2);
  QLabel* counter = label(kLabel3);
  label(kLabel4);
  label(kLabel5);

  auto* tree = new QTreeWidget(this);
  place(tree, kLv);
  tree->setColumnCount(static_cast<int>(kColumns.size()));
  QStringList headers;
  for (const Column& c : kColumns) headers << QString::fromLatin1(c.header);
  tree->setHeaderLabels(headers);
  tree->setRootIsDecorated(false);
  tree->setItemsExpandable(false);
  tree->setSortingEnabled(false);
  tree->setUniformRowHeights(true);
  tree->setAllColumnsShowFocus(true);
  tree->setSelectionBehavior(QAbstractItemView::SelectRows);
  tree->setSelectionMode(QAbstractItemView::SingleSelection);
  tree->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // A path too long for its column keeps its end, where the extension is.
  tree->setTextElideMode(Qt::ElideMiddle);
  constexpr int kIconTwips = kImageListPixels * kTwipsPerPixel;
  tree->setIconSize(QSize(PxX(kIconTwips), PxY(kIconTwips)));
  tree->header()->setStretchLastSection(false);
  tree->header()->setSectionsMovable(false);
  tree->header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  for (int c = 0; c < static_cast<int>(kColumns.size()); ++c)
    tree->setColumnWidth(c, PxX(kColumns[static_cast<std::size_t>(c)].width));

  auto* text1 = new QLineEdit(this);
  place(text1, kText1);

  auto* command1 = new KvButton(QString::fromLatin1(kCommand1.caption), Rgb(kButtonBack), this);
  place(command1, kCommand1);
  command1->setFont(QtFont(kCommand1.font));

  auto* ignore = new KvButton(QString::fromLatin1(kKvbutton1.caption), Rgb(kButtonBack), this);
  place(ignore, kKvbutton1);
  ignore->setFont(QtFont(kKvbutton1.font));

  auto* check1 = new QCheckBox(QString::fromLatin1(kCheck1.caption), this);
  place(check1, kCheck1);
  check1->setAutoFillBackground(true);

  // Not a control of the layout: the note on files not held, in the free
  // stretch between "Ignore" and "Check All", hidden until it has something to say.
  holdNote_ = label({"holdNote", {3720, 4650, 3420, 480}, "", kWindowFont, {192, 0, 0}});
  holdNote_->setWordWrap(true);
  // Its reason may carry a name a user chose (a FUSE file system's type).
  holdNote_->setTextFormat(Qt::PlainText);
  holdNote_->setVisible(false);

  setTabOrder(text1, command1);
  setTabOrder(command1, ignore);
  setTabOrder(ignore, check1);
  setTabOrder(check1, tree);
  text1->setFocus();
  firstFocus_ = text1;
  unsafeFocus_ = {command1, ignore};
  // Every control's keys pass the guard; the window's own too, where a key
  // goes with no control focused.
  installEventFilter(this);
  for (QWidget* w : findChildren<QWidget*>()) w->installEventFilter(this);

  connect(check1, &QCheckBox::clicked, this, [this] { Dispatch([](FormEvents& e) { e.Check1_Click(); }); });
  connect(command1, &QAbstractButton::clicked, this,
          [this] { Dispatch([](FormEvents& e) { e.Command1_Click(); }); });
  connect(ignore, &QAbstractButton::clicked, this,
          [this] { Dispatch([](FormEvents& e) { e.kvbutton1_Click(); }); });

  auto* memory = new QTimer(this);
  auto* watch = new QTimer(this);
  connect(memory, &QTimer::timeout, this, [this] { Dispatch([](FormEvents& e) { e.Timer1_Timer(); }); });
  connect(watch, &QTimer::timeout, this, [this] { Dispatch([](FormEvents& e) { e.Timer_Timer(); }); });

  list_ = std::make_unique<QtListView>(tree, images_, gone_);
  counter_ = std::make_unique<QtLabel>(counter, gone_);
  counter_->SetCaption(kLabel3.caption);
  progress_ = std::make_unique<QtLabel>(progress, gone_, true);
  slot_ = std::make_unique<QtTextBox>(text1, gone_);
  memoryTimer_ = std::make_unique<QtTimer>(memory, kTimer1.interval, kTimer1.enabled, gone_);
  watchTimer_ = std::make_unique<QtTimer>(watch, kTimer.interval, kTimer.enabled, gone_);

  resize(PxX(kClientWidth), PxY(kClientHeight));
}

QtAlertWindow::~QtAlertWindow() = default;

int QtAlertWindow::PxX(int twips) const { return static_cast<int>(std::lround(twips * dpiX_ / 1440.0)); }
int QtAlertWindow::PxY(int twips) const { return static_cast<int>(std::lround(twips * dpiY_ / 1440.0)); }

QSize QtAlertWindow::FrameExtra() const {
  const QRect outer = frameGeometry(), inner = geometry();
  if (isVisible() && outer != inner) return outer.size() - inner.size();
  // No frame from the platform (offscreen, no window manager): keep the
  // client area as laid out, as the home platform's frame would.
  return {PxX(kOuterWidth - kClientWidth), PxY(kOuterHeight - kClientHeight)};
}

}  // namespace platform::qt
