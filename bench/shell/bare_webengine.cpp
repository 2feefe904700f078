// The anchor of the shell's benchmarks: a bare Qt WebEngine program that shows
// N empty pages (argument, default 1) and prints "LOADED" once all have loaded.
#include <QApplication>
#include <QWebEngineView>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const int pages = argc > 1 ? std::atoi(argv[1]) : 1;
  static int loaded = 0;
  for (int i = 0; i < pages; ++i) {
    auto* view = new QWebEngineView;
    QObject::connect(view, &QWebEngineView::loadFinished, [pages](bool) {
      if (++loaded == pages) {
        std::printf("LOADED\n");
        std::fflush(stdout);
      }
    });
    view->resize(480, 680);
    view->setHtml("<!doctype html><html><body></body></html>");
    view->show();
  }
  return QApplication::exec();
}
