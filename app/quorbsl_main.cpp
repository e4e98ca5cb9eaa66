// The program: the application object and the main window, run until the window closes.
#include <QApplication>
#include <QMessageBox>
#include <exception>
#include <string>
#include <vector>

#include "app/QuorBSL_frmMain.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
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
    QMessageBox::critical(nullptr, "QuorBSL", QString::fromLocal8Bit(e.what()));
  } catch (...) {
    QMessageBox::critical(nullptr, "QuorBSL", "An unexpected error ended the program.");
  }
  return 1;
}
