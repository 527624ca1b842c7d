#include "gui/WindowSupport.h"

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>

#include <QApplication>
#include <QEventLoop>
#include <QIcon>
#include <QLibraryInfo>
#include <QLinearGradient>
#include <QLocale>
#include <QMetaObject>
#include <QPainter>
#include <QPainterPath>
#include <QStyleFactory>
#include <QTranslator>

namespace vendas {

// ---------------------------------------------------------------------------
// Waiting without freezing the windows

namespace {
thread_local bool blockingWorker = false;
}  // namespace

bool isBlockingWorkerThread() { return blockingWorker; }

void waitWhileRepainting(const std::function<bool()>& done) {
  // processEvents rather than a nested QEventLoop::exec: a nested exec returns at
  // once after the application was asked to quit, and we must still wait then.
  while (!done())
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents | QEventLoop::WaitForMoreEvents);
}

void runBlockingVoid(std::function<void()> work) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) {  // no event loop to keep alive: just run it
    work();
    return;
  }
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::exception_ptr error;
  std::thread helper([&work, &error, finished, app] {
    blockingWorker = true;
    try {
      work();
    } catch (...) {
      error = std::current_exception();
    }
    finished->store(true);
    // Wakes the GUI thread out of its wait for events.
    QMetaObject::invokeMethod(app, [] {}, Qt::QueuedConnection);
  });
  waitWhileRepainting([&] { return finished->load(); });
  helper.join();
  if (error) std::rethrow_exception(error);
}

// ---------------------------------------------------------------------------
// Font and visual style

QFont windowFont(bool bold) {
  QFont font;
  font.setFamilies({"Tahoma", "DejaVu Sans Condensed", "DejaVu Sans"});
  font.setPixelSize(11);  // Tahoma 8 pt at 96 dots per inch
  font.setBold(bold);
  font.setStyleHint(QFont::SansSerif);
  return font;
}

QString turquoiseGrayStyleSheet() {
  // Grey surfaces and frames; turquoise for what is selected, hovered or focused.
  return QStringLiteral(R"css(
QMainWindow, QDialog { background: #ffffff; }
QMenuBar { background: #e3e6e7; border-bottom: 1px solid #b9c0c3; color: #262b2d; }
QMenuBar::item { padding: 3px 8px; background: transparent; }
QMenuBar::item:selected, QMenuBar::item:pressed { background: #2fb3b0; color: #ffffff; }
QMenu { background: #f3f4f4; border: 1px solid #98a2a6; color: #262b2d; padding: 2px 0; }
QMenu::item { padding: 4px 22px 4px 18px; }
QMenu::item:selected { background: #2fb3b0; color: #ffffff; }
QMenu::item:disabled { color: #a2a8ab; }
QPushButton {
  background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #f6f7f7, stop:1 #d3d8da);
  border: 1px solid #8e999d; border-radius: 2px; color: #1f2426; padding: 0 6px;
}
QPushButton:hover { border-color: #23a3a0;
  background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #ffffff, stop:1 #dcefee); }
QPushButton:pressed { background: #23a3a0; border-color: #1b8583; color: #ffffff; }
QPushButton:focus { border-color: #23a3a0; }
QPushButton:disabled { background: #e7e9ea; border-color: #c5cacc; color: #a0a6a9; }
QGroupBox { border: 1px solid #a9b2b5; border-radius: 2px; margin-top: 6px; background: transparent; }
QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left; left: 8px; padding: 0 3px;
  color: #1d8b89; background: #ffffff; }
QLineEdit { background: #ffffff; border: 1px solid #a9b2b5; padding: 1px 2px; color: #1f2426;
  selection-background-color: #2fb3b0; selection-color: #ffffff; }
QLineEdit:focus { border-color: #23a3a0; }
QStatusBar { background: #e3e6e7; border-top: 1px solid #b9c0c3; }
QStatusBar::item { border: none; }
QStatusBar QLabel { border: none; border-right: 1px solid #9aa3a6; border-left: 1px solid #ffffff; }
)css");
}

BusyCursor::BusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }

BusyCursor::~BusyCursor() { QApplication::restoreOverrideCursor(); }

void applyTurquoiseGray(QApplication& app) {
  if (QStyle* fusion = QStyleFactory::create("Fusion")) app.setStyle(fusion);
  app.setStyleSheet(turquoiseGrayStyleSheet());
}

bool setUpApplication(QApplication& app) {
  QCoreApplication::setApplicationName(QStringLiteral("Servidor Vendas"));
  QApplication::setWindowIcon(QIcon(gearWheelsPicture(32, 32)));
  applyTurquoiseGray(app);
  // The window imitates a Brazilian Portuguese desktop: Qt's own texts follow it,
  // not the machine's locale.
  QLocale::setDefault(QLocale(QLocale::Portuguese, QLocale::Brazil));
  auto* translator = new QTranslator(&app);
  if (!translator->load(QStringLiteral("qtbase_pt_BR"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    delete translator;
    return false;
  }
  QCoreApplication::installTranslator(translator);
  return true;
}

// ---------------------------------------------------------------------------
// The gear wheels

namespace {

// The outline of a gear centred on `c`: `teeth` trapezoid teeth between the root
// radius and the tip radius, with a round hole in the middle.
QPainterPath gearPath(QPointF c, double tip, double root, int teeth, double hole) {
  QPainterPath path;
  const double step = 2 * M_PI / teeth;
  for (int i = 0; i < teeth; ++i) {
    const double a = i * step;
    const QPointF points[] = {
        c + QPointF(root * std::cos(a - step * 0.30), root * std::sin(a - step * 0.30)),
        c + QPointF(tip * std::cos(a - step * 0.17), tip * std::sin(a - step * 0.17)),
        c + QPointF(tip * std::cos(a + step * 0.17), tip * std::sin(a + step * 0.17)),
        c + QPointF(root * std::cos(a + step * 0.30), root * std::sin(a + step * 0.30)),
        c + QPointF(root * std::cos(a + step * 0.70), root * std::sin(a + step * 0.70)),
    };
    for (int k = 0; k < 5; ++k) {
      if (i == 0 && k == 0) path.moveTo(points[k]);
      else path.lineTo(points[k]);
    }
  }
  path.closeSubpath();
  QPainterPath holePath;
  holePath.addEllipse(c, hole, hole);
  return path.subtracted(holePath);
}

void drawGear(QPainter& p, QPointF c, double tip, int teeth, double rotation, QColor light, QColor dark) {
  const double root = tip * 0.80;
  QPainterPath gear = gearPath(QPointF(0, 0), tip, root, teeth, tip * 0.22);
  p.save();
  p.translate(c);
  p.rotate(rotation);
  QLinearGradient fill(QPointF(-tip, -tip), QPointF(tip, tip));
  fill.setColorAt(0, light);
  fill.setColorAt(1, dark);
  p.setPen(QPen(dark.darker(140), tip * 0.035));
  p.setBrush(fill);
  p.drawPath(gear);
  // A recessed ring between the hub and the rim.
  p.setPen(QPen(dark.darker(115), tip * 0.03));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(QPointF(0, 0), tip * 0.55, tip * 0.55);
  p.drawEllipse(QPointF(0, 0), tip * 0.34, tip * 0.34);
  p.restore();
}

}  // namespace

QPixmap gearWheelsPicture(int width, int height) {
  QPixmap picture(width, height);
  picture.fill(Qt::transparent);
  QPainter p(&picture);
  p.setRenderHint(QPainter::Antialiasing);
  // Drawn in a 100 x 100 square, scaled proportionally and centred.
  const double side = std::min(width, height);
  p.translate((width - side) / 2.0, (height - side) / 2.0);
  p.scale(side / 100.0, side / 100.0);
  drawGear(p, QPointF(38, 58), 34, 12, 6, QColor(0xc9, 0xcd, 0xcf), QColor(0x6f, 0x76, 0x7a));
  drawGear(p, QPointF(76, 27), 22, 9, 12, QColor(0xd8, 0xdb, 0xdc), QColor(0x85, 0x8b, 0x8e));
  drawGear(p, QPointF(80, 74), 15, 8, 0, QColor(0xbd, 0xc1, 0xc3), QColor(0x62, 0x68, 0x6b));
  return picture;
}

}  // namespace vendas
