#include "command_line.h"
#include "midi/midi_mapper.h"
#include "ui/fmain.h"

#include <QApplication>
#include <cstdio>

int main(int argc, char* argv[])
{
    QCoreApplication::setApplicationName(QStringLiteral("beluta"));
    QCoreApplication::setApplicationVersion(QStringLiteral("0.5"));

    // Parsed before the GUI starts, so that a bad option or --help needs no display.
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        arguments << QString::fromLocal8Bit(argv[i]);
    }
    int exitCode = 0;
    const auto options = beluta::ParseCommandLine(arguments, exitCode);
    if (!options) {
        return exitCode;
    }
    if (options->listOutputs) {
        std::fputs(beluta::DescribeOutputs().c_str(), stdout);
        return 0;
    }
    beluta::SetMidiMapper(beluta::MakeBackendFactory(options->output, options->synth));

    QApplication app(argc, argv);
    // Lets Wayland compositors match the window to the installed beluta.desktop and its icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("beluta"));
    auto* window = new beluta::FMain;
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->show();
    return QApplication::exec();
}
