#include "command_line.h"
#include "display_check.h"
#include "font_preload.h"
#include "midi/build_info.h"
#include "midi/menu_actions.h"
#include "midi/midi_mapper.h"
#include "midi/midi_out.h"
#include "midi/output_module.h"
#include "midi/standard_error.h"
#include "qt_log.h"
#include "qt_option_check.h"
#include "termination_signals.h"
#include "ui/fmain.h"

#include <QApplication>
#include <QPointer>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

namespace
{

// Static, so that an exit from inside the event loop still finds the window.
QPointer<beluta::FMain> mainWindow;
std::atomic<bool> eventLoopRunning { false };

// Qt's X11 platform ends the program with exit(1) when its connection to the X server breaks
// (the server died, a forwarded display went away), from inside the event loop: the window is
// closed as its close button would, so that held notes get their Note-Offs and the output sends
// what it holds before the exit goes on.
void CloseWindowOnExitFromEventLoop()
{
    if (eventLoopRunning.exchange(false) && mainWindow) {
        mainWindow->close();
    }
}

// A launcher may start the program with standard input, output or error closed. Each closed one
// is opened on /dev/null, so that no descriptor the program opens later (the termination-signal
// pipe, a socket) takes its number and receives what is meant for standard output or error.
void OpenClosedStandardDescriptors()
{
    for (const int descriptor : { STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO }) {
        if (::fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The lowest free number, which is this one: those below it are open.
        [[maybe_unused]] const int opened
            = ::open("/dev/null", descriptor == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    }
}

} // namespace

int main(int argc, char* argv[])
{
    OpenClosedStandardDescriptors();
    // Every line for standard error, Qt's too, goes through one writer that never holds up the
    // thread that says it; what it holds is written at exit. Its thread only writes.
    beluta::StartStandardError();
    beluta::RouteQtMessages();
    // A dump reader that has gone makes writes fail, which the output says; it ends nothing.
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication::setApplicationName(QStringLiteral("beluta"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(beluta::BelutaVersion));

    // Parsed before the GUI starts, so that a bad option or --help needs no display.
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        arguments << QString::fromLocal8Bit(argv[i]);
    }
    const beluta::ParsedCommandLine parsed = beluta::ParseCommandLine(arguments);
    std::fputs(parsed.standardOutput.toLocal8Bit().constData(), stdout);
    if (!parsed.standardError.isEmpty()) {
        beluta::SayLine(parsed.standardError.toLocal8Bit().toStdString());
    }
    if (!parsed.options) {
        return parsed.exitCode;
    }
    const auto& options = parsed.options;
    beluta::SetLaunch(options->output, arguments.size() == 1);
    // The outputs module is loaded, and sets the environment and the libraries' log hooks, while
    // no other thread can read them: the probes and the synthesizer's worker run on threads.
    if (options->listOutputs) {
        std::string error;
        const beluta::OutputModule* outputs = beluta::LoadOutputModule(error);
        if (outputs == nullptr) {
            beluta::Say(error);
            return 1;
        }
        std::fputs(outputs->describeOutputs().c_str(), stdout);
        return 0;
    }
    // The module first, while a termination signal still ends the program at once: nothing plays
    // yet, and its load may block (a module replaced by a FIFO, a hung file system).
    if (beluta::NeedsOutputModule(options->output) || options->input) {
        std::string error;
        beluta::LoadOutputModule(error);
    }
    // Before the synthesizer's worker or Qt starts a thread.
    beluta::InstallTerminationSignals();
    // Opened before the synthesizer, so that its port is the one called BELUTA:MIDI in.
    std::unique_ptr<beluta::MidiInput> input;
    if (options->input) {
        std::string error;
        input = beluta::LoadMidiInput(*options->input, error);
        if (input && !input->open(error)) {
            input.reset();
        }
        if (!input) {
            const bool sentence = !error.empty() && error.back() == '.';
            beluta::Say(error
                + (sentence ? " Playing on without MIDI input."
                            : "; playing on without MIDI input"));
        }
    }
    // The synthesizer opens on a worker while Qt builds the window; start-up collects it.
    beluta::SetMidiMapper(beluta::PreloadedOutputFactory(options->output, options->synth));
    const beluta::FontPreload fonts;

    std::optional<beluta::DisplayCheck> displayCheck(std::in_place, options->display);
    QApplication app(argc, argv);
    displayCheck.reset();
    // Qt's X11 platform crashes creating a window in a visual the display does not offer. The
    // exit is at once, as for a missing display: the synthesizer's worker may be opening it.
    if (options->visual && !beluta::DisplayOffersVisual(*options->visual)) {
        const QString why = QStringLiteral("Qt's option -visual names 0x%1, which the display "
                                           "does not offer; xdpyinfo lists its visuals")
                                .arg(*options->visual, 0, 16);
        std::fflush(stdout);
        beluta::SayLine(beluta::RefusalText(why).toLocal8Bit().toStdString());
        beluta::FlushStandardError();
        std::_Exit(2);
    }
    // Lets Wayland compositors match the window to the installed desktop entry and its icon.
    QGuiApplication::setDesktopFileName(QStringLiteral(BELUTA_APP_ID));

    // A termination signal closes the main window as its close button would (Note-Offs for the
    // held keys, then the output closes), then ends the program as the signal would have.
    beluta::TerminationSignalNotifier terminationSignals([](int signal) {
        if (mainWindow) {
            mainWindow->close();
        }
        beluta::ExitBySignal(signal);
    });
    mainWindow = new beluta::FMain;
    mainWindow->attachInput(std::move(input));
    mainWindow->setAttribute(Qt::WA_DeleteOnClose);
    mainWindow->show();
    std::atexit(CloseWindowOnExitFromEventLoop);
    eventLoopRunning = true;
    const int status = QApplication::exec();
    eventLoopRunning = false;
    return status;
}
