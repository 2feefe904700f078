// A Qt 6 window with one plain text edit, for the typing and paste tests:
// qt_text_receiver <title> <file>. Each change of its text is written whole
// to the file; standard output gets "window <X window id>" once it is shown.
#include <QApplication>
#include <QFile>
#include <QPlainTextEdit>
#include <QTimer>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  QApplication app(argc, argv);
  const QString file = QString::fromLocal8Bit(argv[2]);
  // Written aside and renamed over the file, without flushing it to disk
  // (a flush per keystroke would make the receiver the slowest part).
  auto save = [file](const QString& text) {
    QFile out(file + QStringLiteral(".tmp"));
    if (out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
      out.write(text.toUtf8());
      out.close();
      std::rename(QFile::encodeName(out.fileName()).constData(), QFile::encodeName(file).constData());
    }
  };
  save({});
  QPlainTextEdit edit;
  edit.setWindowTitle(QString::fromUtf8(argv[1]));
  edit.resize(500, 300);
  QObject::connect(&edit, &QPlainTextEdit::textChanged, [&] { save(edit.toPlainText()); });
  edit.show();
  QTimer::singleShot(0, [&] {
    std::printf("window %llu\n", static_cast<unsigned long long>(edit.winId()));
    std::fflush(stdout);
  });
  return app.exec();
}
