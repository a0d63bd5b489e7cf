#include <QApplication>

#include "Mac/API/LocalAPI.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  tavlo::LocalAPI::shared().start();
  return app.exec();
}
