#include "command_line.h"
#include "midi/midi_mapper.h"
#include "midi/synth_preload.h"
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
    const beluta::ParsedCommandLine parsed = beluta::ParseCommandLine(arguments);
    std::fputs(parsed.standardOutput.toLocal8Bit().constData(), stdout);
    std::fputs(parsed.standardError.toLocal8Bit().constData(), stderr);
    if (!parsed.options) {
        return parsed.exitCode;
    }
    const auto& options = parsed.options;
    if (options->listOutputs) {
        std::fputs(beluta::DescribeOutputs().c_str(), stdout);
        return 0;
    }
    // The synthesizer opens on a worker while Qt builds the window; start-up collects it.
    beluta::SetMidiMapper(options->output.kind == beluta::OutputChoice::Kind::Synth
            ? beluta::PreloadSynth(options->synth)
            : beluta::MakeBackendFactory(options->output, options->synth));

    QApplication app(argc, argv);
    // Lets Wayland compositors match the window to the installed desktop entry and its icon.
    QGuiApplication::setDesktopFileName(QStringLiteral(BELUTA_APP_ID));
    auto* window = new beluta::FMain;
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->show();
    return QApplication::exec();
}
