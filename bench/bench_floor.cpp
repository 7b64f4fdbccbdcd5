// The floor of start-up and memory: a bare Qt window of the main window's size, nothing in it.

#include <QApplication>
#include <QWidget>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("floor"));
    window.setFixedSize(402, 297);
    window.show();
    return QApplication::exec();
}
