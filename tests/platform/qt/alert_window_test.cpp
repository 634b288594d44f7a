/*
 * Tests the Qt alert window that lists detected files: its layout, texts, pictures, tab order,
 * list rows and escaped text, the hold note, closing, and the key guard that ignores keys for a
 * moment after the window comes up. The fixture builds a QtAlertWindow and an app::Form1 that
 * handles its events. A fake runtime whose yield pumps Qt events lets scans driven through modDB
 * run the window's handlers inline. AddRow writes a file and lists it with its identity, and Tick
 * checks a row through the model. AlertKeysTest adds a clock the test moves by hand, so the quiet
 * moment can be crossed to the millisecond.
 */
#include "platform/qt/alert_window.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QEvent>
#include <QFile>
#include <QGuiApplication>
#include <QHeaderView>
#include <QImageReader>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPaintEngine>
#include <QScreen>
#include <QTimer>
#include <QTreeWidget>
#include <QWindow>
#include <filesystem>
#include <string>
#include <vector>

#include "app/Form1.h"
#include "contain/modLock.h"
#include "detect/modDB.h"
#include "platform/fileinfo.h"
#include "platform/qt/hold_note.h"
#include "platform/qt/kv_button.h"
#include "platform/qt/runtime.h"
#include "support/fake_runtime.h"
#include "support/modules.h"
#include "support/qt_app.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using platform::qt::QtAlertWindow;

using testsupport::Ended;

class AlertWindowTest : public testsupport::ModulesTest {
 protected:
  // The window is built before the form, which takes it by reference. SetEvents then routes the
  // window's events to that form.
  void SetUp() override {
    ModulesTest::SetUp();
    testsupport::QtApp();
    runtime.onYield = [] { QCoreApplication::processEvents(); };
    window = std::make_unique<QtAlertWindow>();
    form = std::make_unique<app::Form1>(*window, runtime);
    window->SetEvents(form.get());
    platform::SetRuntime(&runtime);
    runtime.folder = dir.path();
  }
  void TearDown() override {
    ModulesTest::TearDown();
    window.reset();
  }

  // Finds a direct child by object name. When there is none it records a failure and returns null,
  // so callers can still ASSERT on the result.
  template <class W = QWidget>
  W* Child(const char* name) {
    auto* w = window->findChild<W*>(QString::fromLatin1(name), Qt::FindDirectChildrenOnly);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  QTreeWidget* Tree() { return Child<QTreeWidget>("lv"); }
  // Rows are one-based: the file is named from Count()+1, and the path and status go into subitems
  // 1 and 2 of the row Add returns. SetFile attaches the file's identity, so later actions reach
  // the file itself.
  fs::path AddRow(const std::string& name) {
    platform::ListView& lv = window->lv();
    const fs::path file = dir.Write("found/row" + std::to_string(lv.Count() + 1), "payload");
    const int row = lv.Add(name, window->ImageList1().ListImageIndex(1));
    lv.SetSubItem(row, 1, file.string());
    lv.SetSubItem(row, 2, "Virus File");
    lv.SetFile(row, platform::DetectedFile{file, platform::IdentifyFile(file)});
    return file;
  }
  // Turns the one-based row into the model's zero-based index and sets the check state through the
  // model, as a user's tick would.
  void Tick(int row) {
    QAbstractItemModel* model = Tree()->model();
    model->setData(model->index(row - 1, 0), Qt::Checked, Qt::CheckStateRole);
  }

  testsupport::TempDir dir;
  testsupport::FakeRuntime runtime;
  std::unique_ptr<QtAlertWindow> window;
  std::unique_ptr<app::Form1> form;
};

// Control, twips as laid out; 15 twips to the pixel at the test screen's 96 dpi.
const struct {
  // Twips divided by 15 below. For example, Check1 at 7200,4680 with size 1215x255 lands at
  // 480,312 with size 81x17 pixels.
  const char* name;
  int left, top, width, height;
} kPlaces[] = {
    {"Check1", 7200, 4680, 1215, 255},  {"kvbutton1", 1920, 4680, 1695, 375},
    {"Command1", 120, 4680, 1695, 375}, {"Text1", 8520, 3360, 2895, 375},
    {"lv", 120, 1440, 8055, 3135},      {"Label5", 840, 120, 2775, 375},
    {"Label4", 4200, 960, 4215, 255},   {"Label3", 6480, 480, 375, 255},
    {"Label2", 6960, 480, 1935, 255},   {"Image1", 120, 120, 720, 720},
    {"Label1", 840, 480, 4095, 615},    {"Image2", 0, 0, 8355, 1395},
    {"lblFile", 8400, 4200, 8055, 375},
};

TEST_F(AlertWindowTest, ControlsStandAtTheirPlacesInStackingOrder) {
  ASSERT_EQ(window->logicalDpiX(), 96) << "the table assumes a 96 dpi screen";
  // Starts above any index so that the first control passes. Each next control must have a lower
  // child index, which places it behind the one before.
  int previous = std::numeric_limits<int>::max();
  for (const auto& p : kPlaces) {
    SCOPED_TRACE(p.name);
    QWidget* w = Child(p.name);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->geometry(), QRect(p.left / 15, p.top / 15, p.width / 15, p.height / 15));
    // Later children stand in front; the table runs from front to back.
    const int at = static_cast<int>(window->children().indexOf(w));
    EXPECT_LT(at, previous);
    previous = at;
  }
}

// Hidden at load, with its caption, a 556x344 client area, a white background, a frame with only
// the close and system-menu buttons and no fixed size, and embedded pictures checked by format,
// size and image count.
TEST_F(AlertWindowTest, WindowLoadsHiddenWithItsCaptionFrameAndPictures) {
  EXPECT_FALSE(window->isVisible());
  EXPECT_FALSE(window->Visible());
  EXPECT_EQ(window->windowTitle(), "Velmorix Antivirus 2013");
  EXPECT_EQ(window->size(), QSize(556, 344));
  EXPECT_EQ(window->palette().color(QPalette::Window), QColor(255, 255, 255));
  const Qt::WindowFlags flags = window->windowFlags();
  EXPECT_TRUE(flags & Qt::WindowSystemMenuHint);
  EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
  EXPECT_FALSE(flags & Qt::MSWindowsFixedSizeDialogHint);
  EXPECT_EQ(window->maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));  // sizable

  const struct {
    const char* file;
    const char* format;
    QSize size;
    qint64 bytes;  // 0: any
    int images;
  } pictures[] = {
      {":/velmorix/form1.ico", "ico", {32, 32}, 3262, 1},
      {":/velmorix/image1.ico", "ico", {48, 48}, 22486, 6},
      {":/velmorix/banner.jpg", "jpeg", {557, 93}, 0, 1},
      {":/velmorix/row.bmp", "bmp", {17, 17}, 938, 1},
      {":/velmorix/picture.bmp", "bmp", {1, 4}, 70, 1},
  };
  // QImageReader on a resource path reads the header; image1.ico must hold six images, and the
  // others one each.
  for (const auto& p : pictures) {
    SCOPED_TRACE(p.file);
    QImageReader reader{QString::fromLatin1(p.file)};
    EXPECT_EQ(reader.format(), QByteArray(p.format));
    EXPECT_EQ(reader.size(), p.size);
    EXPECT_EQ(reader.imageCount(), p.images);
    if (p.bytes != 0) {
      EXPECT_EQ(QFile(QString::fromLatin1(p.file)).size(), p.bytes);
    }
  }
  EXPECT_FALSE(window->windowIcon().isNull());
  // Image1 shows the 48-pixel image of its icon.
  EXPECT_EQ(Child<QLabel>("Image1")->pixmap().size(), QSize(48, 48));
  EXPECT_EQ(Child<QLabel>("Image2")->pixmap().size(), QSize(557, 93));
}

TEST_F(AlertWindowTest, TextsFontsAndColours) {
  const QColor white(255, 255, 255);
  const struct {
    const char* name;
    const char* text;
    const char* family;
    double points;
    bool bold;
    bool whiteText;
  } labels[] = {
      {"Label5", "Velmorix Alert", "MS Sans Serif", 9.75, true, true},
      {"Label4", "Velmorix Has Been Detect Malware on Your Computer", "MS Sans Serif", 8.25, false, false},
      {"Label3", "0", "MS Sans Serif", 8.25, false, true},
      {"Label2", "Malware Found", "MS Sans Serif", 8.25, false, true},
      {"Label1", "Real-Time Protection", "MS Sans Serif", 12, true, true},
  };
  // The labels draw over the banner without filling their background; those whose text is not
  // white use the window's ButtonText colour.
  for (const auto& l : labels) {
    SCOPED_TRACE(l.name);
    auto* w = Child<QLabel>(l.name);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->text(), QString::fromLatin1(l.text));
    EXPECT_EQ(w->font().family(), QString::fromLatin1(l.family));
    EXPECT_DOUBLE_EQ(w->font().pointSizeF(), l.points);
    EXPECT_EQ(w->font().bold(), l.bold);
    EXPECT_FALSE(w->autoFillBackground());  // transparent
    const QColor text = w->palette().color(QPalette::WindowText);
    if (l.whiteText)
      EXPECT_EQ(text, white);
    else
      EXPECT_EQ(text, window->palette().color(QPalette::ButtonText));
  }
  EXPECT_TRUE(Child<QLabel>("Label3")->alignment() & Qt::AlignRight);
  EXPECT_EQ(window->Label3().Caption(), "0");

  const struct {
    const char* name;
    const char* caption;
    bool bold;
  } buttons[] = {{"Command1", "Clean Check", true}, {"kvbutton1", "Ignore", false}};
  for (const auto& b : buttons) {
    SCOPED_TRACE(b.name);
    auto* w = Child<platform::qt::KvButton>(b.name);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->text(), QString::fromLatin1(b.caption));
    EXPECT_EQ(w->font().family(), "Tahoma");
    EXPECT_DOUBLE_EQ(w->font().pointSizeF(), 8.25);
    EXPECT_EQ(w->font().bold(), b.bold);
    EXPECT_EQ(w->BackColor(), QColor(227, 227, 227));
    EXPECT_TRUE(w->toolTip().isEmpty());
  }
  auto* check = Child<QCheckBox>("Check1");
  EXPECT_EQ(check->text(), "Check All");
  EXPECT_FALSE(check->isChecked());
  EXPECT_EQ(check->font().family(), "MS Sans Serif");
  EXPECT_EQ(window->font().family(), "MS Sans Serif");
  EXPECT_DOUBLE_EQ(window->font().pointSizeF(), 8.25);
  EXPECT_TRUE(Child<QLineEdit>("Text1")->text().isEmpty());
}

// Walks nextInFocusChain, skipping widgets that take no tab focus or are hidden. The cycle must
// come back to Text1 after lv.
TEST_F(AlertWindowTest, TabOrderStartsAtTheHiddenFingerprintSlot) {
  const char* order[] = {"Text1", "Command1", "kvbutton1", "Check1", "lv", "Text1"};
  QWidget* w = Child(order[0]);
  for (std::size_t i = 1; i < std::size(order); ++i) {
    do w = w->nextInFocusChain();
    while (w != nullptr && !((w->focusPolicy() & Qt::TabFocus) && w->isVisibleTo(window.get())));
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->objectName(), QString::fromLatin1(order[i])) << "after " << order[i - 1];
  }
}

// Text1 and lblFile sit to the right of the 556-pixel client area, so they exist but are never
// seen. lblFile stays hidden even after a caption is set.
TEST_F(AlertWindowTest, SlotAndProgressLabelLieOffTheClientArea) {
  window->Show();
  const QRect client = window->rect();
  EXPECT_EQ(client.size(), QSize(556, 344));
  for (const char* name : {"Text1", "lblFile"}) {
    QWidget* w = Child(name);
    EXPECT_GE(w->x(), client.width()) << name;
    EXPECT_FALSE(client.intersects(w->geometry())) << name;
  }
  EXPECT_FALSE(Child("lblFile")->isVisible());
  window->lblFile().SetCaption("/some/file");
  EXPECT_FALSE(Child("lblFile")->isVisible());
  EXPECT_EQ(window->lblFile().Caption(), "/some/file");
}

// The scanner writes the progress label before every file: the caption is
// kept, and no text reaches the hidden widget to be laid out.
TEST_F(AlertWindowTest, ProgressLabelKeepsItsCaptionWithoutTextInTheHiddenWidget) {
  // Runs hidden and then shown, with a plain path, a path with non-ASCII bytes and an empty one.
  // The control's Caption keeps each of them while the QLabel text stays empty.
  for (const bool shown : {false, true}) {
    if (shown) window->Show();
    for (const char* path : {"/some/file", "/tmp/f\xc3\xa4hre/x.bin", ""}) {
      window->lblFile().SetCaption(path);
      EXPECT_EQ(window->lblFile().Caption(), path);
      EXPECT_TRUE(Child<QLabel>("lblFile")->text().isEmpty()) << path;
    }
  }
  window->Label3().SetCaption("7");  // the counter, a shown label, still reaches its widget
  EXPECT_EQ(Child<QLabel>("Label3")->text(), "7");
}

// The slot is written for every scanned file: its text reaches the
// off-screen widget only when the widget has or takes the focus.
TEST_F(AlertWindowTest, FingerprintSlotReachesItsWidgetOnlyWithTheFocus) {
  // Until the box has the focus, SetText changes only the control's stored text.
  auto* box = Child<QLineEdit>("Text1");
  window->Text1().SetText("BD0079914R102910492019018");
  EXPECT_EQ(window->Text1().Text(), "BD0079914R102910492019018");
  EXPECT_TRUE(box->text().isEmpty());
  window->Show();
  window->activateWindow();
  QApplication::setActiveWindow(window.get());
  box->setFocus();
  // The rest of the test needs a focused box, which some platforms never give.
  if (!box->hasFocus()) GTEST_SKIP() << "this platform gives no window the focus";
  EXPECT_EQ(box->text(), "BD0079914R102910492019018");
  // Two writes with no events between them: after processEvents the widget shows the last one.
  window->Text1().SetText("0079914R102910492019018");
  window->Text1().SetText("CAC779914R102910492019018");
  QCoreApplication::processEvents();
  EXPECT_EQ(box->text(), "CAC779914R102910492019018");
  EXPECT_EQ(window->Text1().Text(), "CAC779914R102910492019018");
}

// The window's outer size, frame included, must be 572x382, centred on the screen. After each user
// resize, size plus FrameExtra returns to 572x382, so the drag is undone.
TEST_F(AlertWindowTest, ShownWindowIsCentredAndDraggingItsFrameChangesNothing) {
  window->Show();
  EXPECT_TRUE(window->Visible());
  const QRect screen = window->screen()->availableGeometry();
  const QRect outer(window->pos(), QSize(572, 382));
  // Centred to within a pixel, to allow for an odd difference being rounded.
  EXPECT_LE(std::abs(outer.center().x() - screen.center().x()), 1);
  EXPECT_LE(std::abs(outer.center().y() - screen.center().y()), 1);

  for (QSize drag : {QSize(800, 600), QSize(200, 100), QSize(556, 100)}) {
    window->resize(drag);
    QCoreApplication::processEvents();
    EXPECT_EQ(window->size() + window->FrameExtra(), QSize(572, 382)) << drag.width() << "x" << drag.height();
  }
}

// Only Wayland needs the window mapped anew to come back, and only once the
// user has left it: X11 and XWayland keep the request to be made active.
TEST(AlertWindowComeBack, RemappedOnlyOnWaylandWhenShownButLeft) {
  // Only a Wayland platform name, wayland or wayland-egl, asks for a remap, and only while the
  // window is visible and not active. A combined name such as xcb;wayland does not count.
  const struct {
    const char* platform;
    bool visible, active, remap;
  } cases[] = {
      {"wayland", true, false, true},      {"wayland-egl", true, false, true},
      {"wayland", true, true, false},      {"wayland", false, false, false},
      {"xcb", true, false, false},         {"offscreen", true, false, false},
      {"xcb;wayland", true, false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::qt::RemapToComeBack(QString::fromLatin1(c.platform), c.visible, c.active), c.remap)
        << c.platform << " visible=" << c.visible << " active=" << c.active;
}

TEST_F(AlertWindowTest, ShowingAgainBehindAnotherWindowKeepsItMappedOffWayland) {
  // Counts the Hide events the window receives; the second Show, while another window is active,
  // must not produce one.
  struct HideCount : QObject {
    int hides = 0;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Hide) ++hides;
      // Returning false lets the event still reach the window.
      return false;
    }
  } count;
  window->installEventFilter(&count);
  window->Show();
  QWidget other;
  other.show();
  other.activateWindow();
  QCoreApplication::processEvents();
  window->Show();
  QCoreApplication::processEvents();
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(count.hides, 0) << QGuiApplication::platformName().toStdString();
  window->removeEventFilter(&count);
}

TEST_F(AlertWindowTest, ListHasItsColumnsAndRowsInInsertionOrder) {
  QTreeWidget* tree = Tree();
  ASSERT_EQ(tree->columnCount(), 3);
  const struct {
    const char* header;
    int width;
  } columns[] = {{"Malware Name", 133}, {"Path Location", 307}, {"Status", 96}};
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(tree->headerItem()->text(c), QString::fromLatin1(columns[c].header));
    EXPECT_EQ(tree->columnWidth(c), columns[c].width);
  }
  EXPECT_FALSE(tree->isSortingEnabled());
  EXPECT_FALSE(tree->rootIsDecorated());
  EXPECT_EQ(tree->iconSize(), QSize(17, 17)) << "the image list's own size";
  // A report-style list: whole rows, one at a time, focus drawn across the
  // row, nothing to expand or edit, headers that stay put.
  EXPECT_FALSE(tree->itemsExpandable());
  EXPECT_TRUE(tree->uniformRowHeights());
  EXPECT_TRUE(tree->allColumnsShowFocus());
  EXPECT_EQ(tree->selectionBehavior(), QAbstractItemView::SelectRows);
  EXPECT_EQ(tree->selectionMode(), QAbstractItemView::SingleSelection);
  EXPECT_EQ(tree->editTriggers(), QAbstractItemView::NoEditTriggers);
  EXPECT_FALSE(tree->header()->stretchLastSection());
  EXPECT_FALSE(tree->header()->sectionsMovable());
  EXPECT_EQ(tree->header()->defaultAlignment(), Qt::AlignLeft | Qt::AlignVCenter);

  // Sorting is off, so the rows keep insertion order: Zeta stays before Alpha.
  for (const char* name : {"Zeta", "Alpha", "Mid"}) AddRow(name);
  // A name of more than 300 characters becomes the fourth row.
  AddRow(std::string("W32.Long|") + std::string(300, 'x'));
  ASSERT_EQ(tree->topLevelItemCount(), 4);
  const char* expected[] = {"Zeta", "Alpha", "Mid"};
  for (int i = 0; i < 3; ++i) {
    QTreeWidgetItem* item = tree->topLevelItem(i);
    EXPECT_EQ(item->text(0), QString::fromLatin1(expected[i]));
    EXPECT_EQ(item->text(2), "Virus File");
    EXPECT_EQ(item->checkState(0), Qt::Unchecked);
    EXPECT_TRUE(item->flags() & Qt::ItemIsUserCheckable);
    EXPECT_FALSE(item->icon(0).isNull());
    // SmallIcon takes the one-based row; each row carries image index 1.
    EXPECT_EQ(window->lv().SmallIcon(i + 1), 1);
  }
  // A long path does not widen its column.
  EXPECT_EQ(tree->columnWidth(1), 307);
  // Row 5 is past the four rows and throws platform::Failure; image index 2 is refused the same
  // way.
  EXPECT_THROW(window->lv().Text(5), platform::Failure);
  EXPECT_THROW(window->lv().Add("x", 2), platform::Failure);
}

// The texts a widget draws, in the order it draws them, taken by a paint
// engine of the test's own as the widget renders into it.
class DrawnText final : public QPaintDevice {
 public:
  explicit DrawnText(QSize size) : size_(size) {}
  // QPainter draws through this engine; engine_ is mutable because paintEngine is const.
  QPaintEngine* paintEngine() const override { return &engine_; }
  QString Joined() const { return engine_.texts.join(QString()); }

 protected:
  // Reports the widget's size at 96 dpi. Millimetres are pixels * 25.4 / 96, kept in integers as *
  // 254 / 960: for example, 960 pixels is 254 mm.
  int metric(PaintDeviceMetric m) const override {
    switch (m) {
      case PdmWidth:
        return size_.width();
      case PdmHeight:
        return size_.height();
      case PdmWidthMM:
        return size_.width() * 254 / 960;
      case PdmHeightMM:
        return size_.height() * 254 / 960;
      case PdmDepth:
        return 32;
      case PdmNumColors:
        return 0x7fffffff;
      case PdmDevicePixelRatio:
        return 1;
      case PdmDevicePixelRatioScaled:
        // The scaled ratio is the scale factor itself, which gives a ratio of 1.
        return static_cast<int>(QPaintDevice::devicePixelRatioFScale());
      default:
        return 96;  // the dots per inch
    }
  }

 private:
  class Engine final : public QPaintEngine {
   public:
    Engine() : QPaintEngine(QPaintEngine::AllFeatures) {}
    bool begin(QPaintDevice*) override { return true; }
    bool end() override { return true; }
    void updateState(const QPaintEngineState&) override {}
    void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
    void drawPath(const QPainterPath&) override {}
    void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
    // Only text items are recorded; every other draw call is ignored.
    void drawTextItem(const QPointF&, const QTextItem& item) override { texts << item.text(); }
    // User, since the engine matches none of the built-in types.
    Type type() const override { return QPaintEngine::User; }
    QStringList texts;
  };
  QSize size_;
  mutable Engine engine_;
};

// A path too long for its column is drawn cut in the middle: its start, "…"
// and its end, the extension, right before the next column's text.
TEST_F(AlertWindowTest, ALongPathIsDrawnCutInTheMiddle) {
  // The 150 spaces make the path too long for its 307-pixel column. The cell shows the space right
  // before .com as the six characters of its backslash-u escape, which the check below expects.
  std::string name = "invoice.pdf";
  for (int i = 0; i < 150; ++i) name += ' ';
  const fs::path file = dir.Write("found/" + name + ".com", "payload");
  modDB::AddDetection(*window, "EICAR-Test-File", file, "Virus File");
  const QString cell = Tree()->topLevelItem(0)->text(1);
  ASSERT_TRUE(cell.endsWith(QStringLiteral("\\u0020.com"))) << cell.toStdString();
  window->Show();
  QCoreApplication::processEvents();
  DrawnText drawn(Tree()->size());
  Tree()->render(&drawn);
  const QString text = drawn.Joined();
  SCOPED_TRACE(text.toStdString());
  EXPECT_FALSE(text.contains(cell)) << "the whole path fits its column: no test";
  EXPECT_TRUE(text.contains(QChar(0x2026)));
  // The drawn texts are joined with no separator, so the path's end runs straight into the Status
  // text of the next column.
  EXPECT_TRUE(text.contains(QStringLiteral(".comVirus File"))) << "the path's end is not drawn";
  // The first eight characters of the temporary folder show that the path's start is drawn.
  EXPECT_TRUE(text.contains(QString::fromStdString(dir.path().string().substr(0, 8))));
  EXPECT_EQ(Tree()->columnWidth(1), 307);
}

// A name with a right-to-left override, a newline and a zero-width space is
// shown with their escapes, as the detection gives it and as any text given
// to the list; "Clean Check" still deletes the detected file itself.
TEST_F(AlertWindowTest, RowsShowWhatANameReallyIs) {
  const std::string name =
      "invoice\xE2\x80\xAE"
      "fdp.exe\n\xE2\x80\x8Bnext";
  const fs::path file = dir.Write("found/" + name, "payload");
  modDB::AddDetection(*window, "Trojan.Name\xE2\x80\xAEgpj", file, "Virus File");
  window->lv().Add(std::string("raw\xE2\x80\xAE") + "txt.exe", window->ImageList1().ListImageIndex(1));
  window->lv().SetSubItem(2, 1, "/raw/two\nlines\xE2\x80\x8B");
  ASSERT_EQ(Tree()->topLevelItemCount(), 2);

  const QString path = Tree()->topLevelItem(0)->text(1);
  EXPECT_TRUE(path.endsWith(QStringLiteral("/found/invoice\\u202Efdp.exe\\u000A\\u200Bnext")))
      << path.toStdString();
  EXPECT_EQ(Tree()->topLevelItem(0)->text(0), QStringLiteral("Trojan.Name\\u202Egpj"));
  EXPECT_EQ(Tree()->topLevelItem(1)->text(0), QStringLiteral("raw\\u202Etxt.exe"));
  EXPECT_EQ(Tree()->topLevelItem(1)->text(1), QStringLiteral("/raw/two\\u000Alines\\u200B"));
  // No cell in any column holds the raw characters.
  for (int row = 0; row < 2; ++row)
    for (int column = 0; column < 3; ++column)
      for (const QChar c : Tree()->topLevelItem(row)->text(column))
        EXPECT_FALSE(c == QChar(0x202E) || c == QChar(0x200B) || c == QChar('\n')) << row << "," << column;

  window->Show();
  // Ticking and cleaning removes the file under its real name: the escaping is for display only.
  Tick(1);
  Child<platform::qt::KvButton>("Command1")->click();
  EXPECT_FALSE(fs::exists(file)) << "the detected file was not deleted";
}

TEST_F(AlertWindowTest, ButtonsAndTicksReachTheHandlers) {
  const fs::path a = AddRow("a"), b = AddRow("b"), c = AddRow("c");
  window->Label3().SetCaption("3");
  window->Show();
  auto* check = Child<QCheckBox>("Check1");
  auto* clean = Child<platform::qt::KvButton>("Command1");
  auto* ignore = Child<platform::qt::KvButton>("kvbutton1");

  clean->click();  // nothing ticked: nothing deleted, still shown
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(fs::exists(a) && fs::exists(b) && fs::exists(c));

  // Tick is one-based, so row 2 is b.
  Tick(2);
  EXPECT_TRUE(window->lv().Checked(2));
  clean->click();
  EXPECT_FALSE(window->isVisible());
  EXPECT_FALSE(fs::exists(b));
  EXPECT_TRUE(fs::exists(a) && fs::exists(c));
  // The clean leaves all three rows, the deleted one included.
  EXPECT_EQ(Tree()->topLevelItemCount(), 3);

  window->Show();
  check->click();  // sets the box and ticks every row
  check->click();  // clears the box and still ticks every row
  EXPECT_FALSE(check->isChecked());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Tree()->topLevelItem(i)->checkState(0), Qt::Checked);

  // Ignore hides the window, empties the list and clears Check All.
  ignore->click();
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(Tree()->topLevelItemCount(), 0);
  EXPECT_EQ(Child<QLabel>("Label3")->text(), "3");  // stale until the next detection
  EXPECT_FALSE(check->isChecked());

  ignore->click();  // on an empty list
  EXPECT_EQ(Tree()->topLevelItemCount(), 0);
  check->click();
  EXPECT_EQ(Tree()->topLevelItemCount(), 0);
}

// The red line under the list, from the hold client's state of each row's
// file: nothing while every file is held or its answer is not due yet, "not
// held yet" while the only trouble is a service that does not answer.
TEST_F(AlertWindowTest, HoldNoteSaysWhatKeepsTheRowsFilesReadable) {
  using HoldState = platform::KernelHoldState;
  using Status = platform::KernelHoldStatus;
  // Each row's status is looked up through the inode in its identity, which the loop below sets to
  // the row's index.
  const Status held{HoldState::Held, "", ""}, unanswered{HoldState::Unanswered, "silent", ""};
  const std::string longType = "fuse." + std::string(100, 'x');
  struct Case {
    // An Asked status beside Held gives no note, and Unanswered alone gives the softer note. Once
    // any row is refused or the service is not running, the note counts every row not held and
    // names one reason. For example, Unanswered beside a service refusal counts 2 files and names
    // the silent service.
    const char* what;
    std::vector<Status> rows;
    std::string note;
  } cases[] = {
      {"held, and asked a moment ago", {held, {HoldState::Asked, "", ""}}, ""},
      {"one unanswered", {held, unanswered}, "Not held yet: the hold service does not answer"},
      {"two unanswered", {unanswered, unanswered}, "Not held yet: the hold service does not answer"},
      {"unanswered beside a refusal",
       {unanswered, {HoldState::ServiceRefused, "not owned", ""}},
       "Not held: other programs can still read 2 files (the hold service does not answer)"},
      {"no service",
       {{HoldState::Waiting, "no socket", ""}},
       "Not held: other programs can still read 1 file (the hold service is not running)"},
      {"the kernel refused",
       {{HoldState::KernelRefused, "no group", ""}},
       "Not held: other programs can still read 1 file (the kernel refused the hold)"},
      {"refused for its file system",
       {held, {HoldState::ServiceRefused, "on a file system that cannot be held (fuseblk)", "fuseblk"}},
       "Not held: other programs can still read 1 file (files on fuseblk cannot be held)"},
      {"refused for another reason",
       {{HoldState::ServiceRefused, "not owned", ""}},
       "Not held: other programs can still read 1 file (the hold service refused it)"},
      // A FUSE type holds what its mounter chose: shown as text, escaped, and cut.
      {"a type that reads as markup",
       {{HoldState::ServiceRefused, "", "fuse.<b>big</b>\xE2\x80\xAE"}},
       "Not held: other programs can still read 1 file (files on fuse.<b>big</b>\\u202E cannot be held)"},
      {"a long type",
       {{HoldState::ServiceRefused, "", longType}},
       "Not held: other programs can still read 1 file (files on fuse.xxxxx\xE2\x80\xA6" +
           std::string(21, 'x') + " cannot be held)"},
  };
  std::vector<Status> statuses;
  window->SetHoldCheck([&statuses](const platform::DetectedFile& f) {
    return platform::qt::HoldNoteReason(statuses[f.identity.inode]);  // the row's status, by its inode
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared before each case, so the note comes from this case's rows only.
    window->lv().Clear();
    statuses = c.rows;
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      AddRow("Test.Virus");
      platform::DetectedFile f;
      // Device 1 and inode i: the hold check above maps this back to c.rows[i].
      f.identity = {1, static_cast<std::uint64_t>(i), true};
      // Count() is the row just added; this replaces the real identity that AddRow gave it.
      window->lv().SetFile(window->lv().Count(), f);
    }
    window->RefreshHoldNote();
    EXPECT_EQ(window->HoldNoteText().toStdString(), c.note);
  }
  // Plain text keeps a type such as fuse.<b>big</b> from being read as markup.
  EXPECT_EQ(Child<QLabel>("holdNote")->textFormat(), Qt::PlainText);
  // The longest note takes a second line in its box rather than being cut.
  EXPECT_TRUE(Child<QLabel>("holdNote")->wordWrap());
}

TEST_F(AlertWindowTest, DetectionsShowTheWindowWithEveryRow) {
  const std::string hash = "0079914R102910492019018";  // any one-byte file
  // The signature file maps the hash to Test.Virus. Each CheckFile gets the hash through Text1
  // first.
  dir.Write("Signature/main.db", "[sig]\r\n" + hash + ":Test.Virus|remark\r\n");
  modDB::LoadSignatures(dir.path() / "Signature/main.db");
  for (const char* name : {"one", "two"}) {
    const fs::path file = dir.Write(std::string("scan/") + name, "x");
    window->Text1().SetText(hash);
    EXPECT_TRUE(modDB::CheckFile(*window, file));
  }
  EXPECT_TRUE(window->isVisible());
  // Label3 counts the detections: 2 after two files.
  EXPECT_EQ(Child<QLabel>("Label3")->text(), "2");
  EXPECT_EQ(Tree()->topLevelItem(0)->text(0), "Test.Virus");
  // A held file is deleted all the same.
  Tick(2);
  Child<platform::qt::KvButton>("Command1")->click();
  EXPECT_FALSE(fs::exists(dir.path() / "scan/two"));
  EXPECT_TRUE(fs::exists(dir.path() / "scan/one"));
  window->Show();
  // Ignore empties the list, so the next detection restarts the count at 1.
  Child<platform::qt::KvButton>("kvbutton1")->click();
  const fs::path three = dir.Write("scan/three", "x");
  window->Text1().SetText(hash);
  EXPECT_TRUE(modDB::CheckFile(*window, three));
  EXPECT_EQ(Child<QLabel>("Label3")->text(), "1");
  EXPECT_EQ(Tree()->topLevelItemCount(), 1);
}

TEST_F(AlertWindowTest, CloseRequestUnloadsAndLeavesNoWidgetToWriteTo) {
  AddRow("a");
  window->Show();
  int unloaded = 0;
  window->SetOnUnloaded([&] { ++unloaded; });
  // close() runs the same unload as RequestClose: the callback runs once, the window is gone, and
  // no timer stays active.
  EXPECT_TRUE(window->close());
  EXPECT_EQ(unloaded, 1);
  EXPECT_TRUE(window->Gone());
  EXPECT_FALSE(window->isVisible());
  EXPECT_FALSE(window->Visible());
  for (QTimer* t : window->findChildren<QTimer*>()) EXPECT_FALSE(t->isActive());

  // A scan that resumes after the close writes into controls with no widget.
  window->lblFile().SetCaption("/later/file");
  window->Text1().SetText("FINGERPRINT");
  EXPECT_EQ(window->Text1().Text(), "FINGERPRINT");
  EXPECT_TRUE(Child<QLineEdit>("Text1")->text().isEmpty());
  EXPECT_TRUE(Child<QLabel>("lblFile")->text().isEmpty());
  window->lv().Add("late", 1);
  EXPECT_EQ(Tree()->topLevelItemCount(), 1);  // the old row went with the window
  // Show after the unload brings nothing up.
  window->Show();
  EXPECT_FALSE(window->isVisible());

  EXPECT_TRUE(window->RequestClose());  // a second request changes nothing
  EXPECT_EQ(unloaded, 1);
}

// A close inside a scan's yield: the scan goes on writing into controls that
// no longer reach a widget, and the process ends at its next yield.
TEST_F(AlertWindowTest, CloseInsideAYieldEndsTheProcessAtTheNextYield) {
  char name[] = "velmorix";
  char* argv[] = {name, nullptr};
  // The exit function throws Ended, so the test can catch the end of the process and read its
  // status.
  platform::qt::QtRuntime qtRuntime(1, argv, [](int status) { throw Ended{status}; });
  // Unloading asks the runtime to end at its next yield, not at once.
  window->SetOnUnloaded([&] { qtRuntime.EndAtNextYield(0); });
  AddRow("a");
  window->Show();
  // The close runs from a zero-length timer inside the first DoEvents, as a user's close during a
  // scan would.
  QTimer::singleShot(0, window.get(), [this] { window->close(); });
  qtRuntime.DoEvents();  // the scan's yield before one file
  EXPECT_TRUE(window->Gone());
  window->lblFile().SetCaption("/next/file");
  EXPECT_TRUE(Child<QLabel>("lblFile")->text().isEmpty());
  EXPECT_FALSE(window->isVisible());
  try {
    qtRuntime.DoEvents();  // the yield before the file after it
    ADD_FAILURE() << "the process did not end";
  } catch (const Ended& e) {
    EXPECT_EQ(e.status, 0);
  }
  // Clears the quit request that the end left behind, before the next test.
  testsupport::ClearQuitRequest();
}

TEST_F(AlertWindowTest, CloseRequestWhileHiddenUnloadsToo) {
  int unloaded = 0;
  window->SetOnUnloaded([&] { ++unloaded; });
  // Unloading does not depend on the window ever having been shown.
  EXPECT_TRUE(window->RequestClose());
  EXPECT_EQ(unloaded, 1);
  EXPECT_TRUE(window->Gone());
}

// Keys sent to the window as the platform gives them: to its focus widget.
void PressAndRelease(QtAlertWindow& window, int key) {
  // Space carries a space as its text; Return and Enter carry a carriage return.
  const QString text = key == Qt::Key_Space ? QStringLiteral(" ") : QStringLiteral("\r");
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
  QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
  // Sent to the QWindow rather than to a widget, so Qt delivers them to the focus widget as it
  // does real input.
  QCoreApplication::sendEvent(window.windowHandle(), &press);
  QCoreApplication::sendEvent(window.windowHandle(), &release);
  QCoreApplication::processEvents();
}

class AlertKeysTest : public AlertWindowTest {
 protected:
  using Clock = platform::KeyGuard::Clock;
  void SetUp() override {
    AlertWindowTest::SetUp();
    // The window reads the time from now, which the tests move by hand.
    window->SetKeyClock([this] { return now; });
  }
  // Two rows, the first ticked, the list's current row the second.
  void ShowTwoRows() {
    window->lv().Clear();
    files = {AddRow("a"), AddRow("b")};
    Tick(1);
    Tree()->setCurrentItem(Tree()->topLevelItem(1));
    window->Show();
    QCoreApplication::processEvents();  // activation, where the platform gives one
  }
  // Sums up what a key could change: visibility, each row's tick as 1 or 0, Check All, how many of
  // files still exist, and the slot text. After ShowTwoRows it reads: shown ticks=10 all=0 files=2
  // slot=''.
  std::string State() {
    std::string s = window->isVisible() ? "shown" : "hidden";
    s += " ticks=";
    for (int i = 0; i < Tree()->topLevelItemCount(); ++i)
      s += Tree()->topLevelItem(i)->checkState(0) == Qt::Checked ? '1' : '0';
    s += " all=" + std::string(Child<QCheckBox>("Check1")->isChecked() ? "1" : "0");
    int present = 0;
    for (const fs::path& f : files) present += fs::exists(f) ? 1 : 0;
    s += " files=" + std::to_string(present) + " slot='" + window->Text1().Text() + "'";
    return s;
  }
  Clock::time_point now = Clock::now();
  std::vector<fs::path> files;
};

// A key meant for another window lands in the alert as it comes up: in the
// first moment no control takes it; afterwards each key does what it did.
TEST_F(AlertKeysTest, KeysInTheFirstMomentChangeNothingAndLaterWorkAsBefore) {
  const std::string untouched = "shown ticks=10 all=0 files=2 slot=''";
  // later is the state after the quiet moment. Return and Enter change nothing on these controls
  // even then.
  const struct {
    const char* control;
    int key;
    std::string later;
  } cases[] = {
      {"kvbutton1", Qt::Key_Space, "hidden ticks= all=0 files=2 slot=''"},   // "Ignore"
      {"Command1", Qt::Key_Space, "hidden ticks=10 all=0 files=1 slot=''"},  // "Clean Check"
      {"Check1", Qt::Key_Space, "shown ticks=11 all=1 files=2 slot=''"},     // "Check All"
      {"lv", Qt::Key_Space, "shown ticks=11 all=0 files=2 slot=''"},         // ticks the current row
      {"Text1", Qt::Key_Space, "shown ticks=10 all=0 files=2 slot=' '"},
      {"kvbutton1", Qt::Key_Return, untouched},
      {"Command1", Qt::Key_Enter, untouched},
      {"Check1", Qt::Key_Return, untouched},
      {"lv", Qt::Key_Return, untouched},
      {"lv", Qt::Key_Enter, untouched},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.control) + " key " + std::to_string(c.key));
    ShowTwoRows();
    Child(c.control)->setFocus();
    ASSERT_EQ(State(), untouched);
    PressAndRelease(*window, c.key);
    EXPECT_EQ(State(), untouched) << "in the first moment";
    // One millisecond short of kQuiet is still quiet; the next millisecond reaches it, and the key
    // acts.
    now += platform::KeyGuard::kQuiet - std::chrono::milliseconds(1);
    PressAndRelease(*window, c.key);
    EXPECT_EQ(State(), untouched) << "just before the moment ends";
    now += std::chrono::milliseconds(1);
    PressAndRelease(*window, c.key);
    EXPECT_EQ(State(), c.later) << "after the moment";
    // Resets the slot and Check All, which ShowTwoRows does not touch.
    window->Text1().SetText("");
    Child<QCheckBox>("Check1")->setChecked(false);
  }
}

// Activated again later (the user's keys or the window manager bring it
// back), the window's keys start quiet again.
TEST_F(AlertKeysTest, ActivatedAgainTheKeysStartQuiet) {
  ShowTwoRows();
  // Well past the moment, so the keys are live before the activation changes.
  now += 2 * platform::KeyGuard::kQuiet;
  ASSERT_FALSE(window->KeysQuiet());
  QApplication::setActiveWindow(nullptr);
  QCoreApplication::processEvents();
  EXPECT_FALSE(window->KeysQuiet()) << "losing the activation is no reason";
  QApplication::setActiveWindow(window.get());
  QCoreApplication::processEvents();
  if (!window->isActiveWindow()) GTEST_SKIP() << "this platform activates no window";
  // Activating the window again restarts the quiet moment, so Space on Ignore changes nothing.
  EXPECT_TRUE(window->KeysQuiet());
  Child("kvbutton1")->setFocus();
  PressAndRelease(*window, Qt::Key_Space);
  EXPECT_EQ(State(), "shown ticks=10 all=0 files=2 slot=''");
}

// Text an input method made of the keys is dropped with them.
TEST_F(AlertKeysTest, TextFromAnInputMethodInTheFirstMomentIsDropped) {
  ShowTwoRows();
  QWidget* box = Child("Text1");
  box->setFocus();
  // A commit from an input method, the way composed text arrives, with no key event.
  auto commit = [&] {
    QInputMethodEvent typed;
    typed.setCommitString(QStringLiteral("x"));
    QCoreApplication::sendEvent(box, &typed);
  };
  commit();
  EXPECT_EQ(State(), "shown ticks=10 all=0 files=2 slot=''");
  now += platform::KeyGuard::kQuiet;
  commit();
  EXPECT_EQ(State(), "shown ticks=10 all=0 files=2 slot='x'");
}

// Clicks are the user's own: they work at once.
TEST_F(AlertKeysTest, ClicksWorkAtOnce) {
  ShowTwoRows();
  ASSERT_TRUE(window->KeysQuiet());
  Child<QCheckBox>("Check1")->click();
  EXPECT_EQ(State(), "shown ticks=11 all=1 files=2 slot=''");
  Child<platform::qt::KvButton>("Command1")->click();
  // Both rows are ticked, so Clean Check deletes both files.
  EXPECT_EQ(State(), "hidden ticks=11 all=1 files=0 slot=''");
}

// A key held down across the end of the moment presses nothing: its
// repeats and its release go with the press that was dropped.
TEST_F(AlertKeysTest, AKeyHeldFromTheFirstMomentPressesNothing) {
  ShowTwoRows();
  Child("kvbutton1")->setFocus();
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
  // The press comes in the quiet moment. The repeats and the release come after it, and all of
  // them are dropped with the press.
  QCoreApplication::sendEvent(window->windowHandle(), &press);
  now += 2 * platform::KeyGuard::kQuiet;
  for (int i = 0; i < 3; ++i) {
    // The last argument marks the press as an auto-repeat.
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "), true);
    QCoreApplication::sendEvent(window->windowHandle(), &repeat);
  }
  QKeyEvent release(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
  QCoreApplication::sendEvent(window->windowHandle(), &release);
  QCoreApplication::processEvents();
  EXPECT_EQ(State(), "shown ticks=10 all=0 files=2 slot=''");
  PressAndRelease(*window, Qt::Key_Space);  // a fresh press is the user's
  // Ignore hides the window and empties the list.
  EXPECT_EQ(State(), "hidden ticks= all=0 files=2 slot=''");
}

// After a detection, and after an earlier "Ignore" clicked with the mouse
// (which leaves the focus on it), the alert comes up with its focus on
// neither "Ignore" nor "Clean Check", and its keys start quiet again.
TEST_F(AlertKeysTest, ShownAgainAfterIgnoreFocusesNeitherButtonAndStartsQuiet) {
  const std::string hash = "0079914R102910492019018";  // any one-byte file
  dir.Write("Signature/main.db", "[sig]\r\n" + hash + ":Test.Virus|remark\r\n");
  modDB::LoadSignatures(dir.path() / "Signature/main.db");
  auto detect = [&](const char* name) {
    const fs::path file = dir.Write(std::string("scan/") + name, "x");
    window->Text1().SetText(hash);
    EXPECT_TRUE(modDB::CheckFile(*window, file));
    window->Text1().SetText("");
    files.push_back(file);
    QCoreApplication::processEvents();
  };
  QWidget* ignore = Child("kvbutton1");
  QWidget* clean = Child("Command1");
  for (QWidget* clicked : {ignore, clean}) {
    SCOPED_TRACE(clicked->objectName().toStdString());
    files.clear();
    detect("one");
    EXPECT_NE(window->focusWidget(), ignore);
    EXPECT_NE(window->focusWidget(), clean);
    now += 2 * platform::KeyGuard::kQuiet;
    EXPECT_FALSE(window->KeysQuiet());
    // The user clicks the button: it takes the focus, as a mouse press gives it.
    if (clicked == clean) Tick(1);
    // A mouse focus reason is what a real click gives; the next detection must still move the
    // focus off both buttons.
    clicked->setFocus(Qt::MouseFocusReason);
    static_cast<QAbstractButton*>(clicked)->click();
    EXPECT_FALSE(window->isVisible());
    detect("two");
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->KeysQuiet());
    EXPECT_NE(window->focusWidget(), ignore);
    EXPECT_NE(window->focusWidget(), clean);
    const std::string before = State();
    // Keys are sent first with whatever focus the window chose, then with the clicked button
    // focused again. While quiet, none of them may change the state.
    for (const int key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter}) PressAndRelease(*window, key);
    clicked->setFocus();
    for (const int key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter}) PressAndRelease(*window, key);
    EXPECT_EQ(State(), before);
    // Ignore empties the list for the next round, and the clock moves on so that round starts
    // after the moment.
    Child<platform::qt::KvButton>("kvbutton1")->click();
    now += 2 * platform::KeyGuard::kQuiet;
  }
}

// The moment on the real clock: a second, give or take, not forever.
TEST_F(AlertWindowTest, KeysComeBackAfterAMomentOnTheRealClock) {
  AddRow("a");
  window->Show();
  QWidget* ignore = Child("kvbutton1");
  ignore->setFocus();
  const auto shown = std::chrono::steady_clock::now();
  PressAndRelease(*window, Qt::Key_Space);
  ASSERT_TRUE(window->isVisible()) << "a key in the first moment pressed Ignore";
  // Waits up to 20 seconds, pumping events in 20-millisecond slices, until the quiet ends; it must
  // have taken at least 900 ms.
  while (window->KeysQuiet() && std::chrono::steady_clock::now() - shown < std::chrono::seconds(20))
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_GE(std::chrono::steady_clock::now() - shown, std::chrono::milliseconds(900));
  ignore->setFocus();
  PressAndRelease(*window, Qt::Key_Space);
  EXPECT_FALSE(window->isVisible()) << "Space on Ignore does nothing after the moment";
  EXPECT_EQ(Tree()->topLevelItemCount(), 0);
}

TEST_F(AlertWindowTest, TimersTickThroughTheHandlersNeverFasterThanTenMilliseconds) {
  // Timer1 is enabled with an interval of 1, and Timer with 100. The Qt timers under them run no
  // faster than every 10 ms, so the 1 becomes at least 10.
  EXPECT_TRUE(window->Timer1().Enabled());
  EXPECT_EQ(window->Timer1().Interval(), 1);
  EXPECT_FALSE(window->Timer().Enabled());
  EXPECT_EQ(window->Timer().Interval(), 100);
  auto timers = window->findChildren<QTimer*>();
  ASSERT_EQ(timers.size(), 2);
  for (QTimer* t : timers) EXPECT_GE(t->interval(), 10);
  window->Timer().SetEnabled(true);
  int active = 0;
  for (QTimer* t : timers) active += t->isActive() ? 1 : 0;
  EXPECT_EQ(active, 2);
}

}  // namespace
