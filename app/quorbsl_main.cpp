// The program: the application object and the main window, run until the window closes.
#include <QApplication>
#include <QMessageBox>
#include <exception>
#include <string>
#include <vector>

#include "app/QuorBSL_frmMain.h"

namespace {

// Shows what ended the program in the standard way and quits with status 1.
void ReportFatal(const QString& what) {
  QMessageBox box(QMessageBox::Critical, "QuorBSL", what, QMessageBox::Ok);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

// An exception must not cross Qt's event loop: one that escapes a handler is caught where the
// event is delivered, reported, and ends the program.
class Application final : public QApplication {
 public:
  using QApplication::QApplication;
  bool notify(QObject* receiver, QEvent* event) override {
    try {
      return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
      ReportFatal(QString::fromLocal8Bit(e.what()));
    } catch (...) {
      ReportFatal("An unexpected error ended the program.");
    }
    QCoreApplication::exit(1);
    return false;
  }
};

}  // namespace

int main(int argc, char** argv) {
  Application application(argc, argv);
  QApplication::setApplicationName("QuorBSL");
  // Ties the window to the desktop entry, for its icon and its name in the desktop's lists.
  QGuiApplication::setDesktopFileName("quorbsl");
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  try {
    TfrmMain window(kProductConfiguration, args);
    window.show();
    return QApplication::exec();
  } catch (const std::exception& e) {
    ReportFatal(QString::fromLocal8Bit(e.what()));
  } catch (...) {
    ReportFatal("An unexpected error ended the program.");
  }
  return 1;
}
