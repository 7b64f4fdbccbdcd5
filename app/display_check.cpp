/*
 * Holds back Qt's messages while the QApplication is built, and turns Qt's fatal "no platform
 * plugin" message into one line and exit status 1. The constructor installs a handler that stores
 * each message; the destructor restores the earlier handler and replays the stored ones through
 * it. A Qt message handler is a plain function, so the state is file-level and only one
 * DisplayCheck may exist at a time. The stored warnings also tell which platforms were tried.
 */
#include "display_check.h"

#include "midi/quoted_text.h"
#include "midi/standard_error.h"

#include <QByteArray>
#include <QRegularExpression>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unistd.h>

namespace beluta
{

namespace
{

// Owns copies of the texts, because QMessageLogContext holds bare pointers that need not outlive
// the handler's call.
struct HeldMessage {
    QtMsgType type;
    std::string file;
    int line;
    std::string function;
    std::string category;
    QString text;
};

// Guards held, since Qt calls the handler on whichever thread sends a message.
std::mutex heldMutex;
std::vector<HeldMessage> held;
QtMessageHandler previousHandler = nullptr;

// Rebuilds each message's original context, so that file, line, function and category are still
// there for the message pattern.
void replay(const std::vector<HeldMessage>& messages)
{
    for (const HeldMessage& message : messages) {
        const QMessageLogContext original(
            message.file.c_str(), message.line, message.function.c_str(), message.category.c_str());
        qt_message_output(message.type, original, message.text);
    }
}

QString xDisplay;

// The platforms Qt tried, in order, as its warnings name them ("Could not load the Qt platform
// plugin "xcb" ...", "Could not find the Qt platform plugin "foo" ...").
QStringList platformsTried()
{
    static const QRegularExpression named(QStringLiteral("Qt platform plugin \"([^\"]*)\""));
    QStringList platforms;
    std::lock_guard lock(heldMutex);
    for (const HeldMessage& message : held) {
        const QRegularExpressionMatch match = named.match(message.text);
        // A platform named in several warnings is listed once, at its first place.
        if (match.hasMatch() && !platforms.contains(match.captured(1))) {
            platforms << match.captured(1);
        }
    }
    return platforms;
}

void holdOrFail(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    // Qt's last word when no platform plugin could start: no display, or no such platform.
    if (type == QtFatalMsg && text.contains(QLatin1String("platform plugin"))) {
        // _exit() flushes no stdio buffers and runs no exit handlers, so pending output is written
        // out here by hand.
        std::fflush(stdout);
        // platformsTried() locks heldMutex, which is not recursive, so this branch has to come
        // before the lock below.
        const QString said = NoDisplayText(platformsTried(), xDisplay);
        SayLine(said.toLocal8Bit().toStdString());
        FlushStandardError();
        ::_exit(1);
    }
    std::lock_guard lock(heldMutex);
    // Qt may leave these pointers null, and a std::string must not be built from null.
    held.push_back({ type, context.file != nullptr ? context.file : "", context.line,
        context.function != nullptr ? context.function : "",
        context.category != nullptr ? context.category : "", text });
    if (type == QtFatalMsg) {
        // Any other fatal message ends the program as Qt means to, after what it said first.
        qInstallMessageHandler(previousHandler);
        replay(held);
    }
}

} // namespace

QString NoDisplayText(const QStringList& platforms, const QString& display)
{
    auto quoted = [](const QString& text) {
        return QString::fromLocal8Bit(Quoted(text.toLocal8Bit().toStdString()));
    };
    QStringList tried;
    for (const QString& platform : platforms) {
        QString why;
        if (platform == QLatin1String("xcb")) {
            // The name from the command line goes before the environment's, so the message names
            // the display that was asked for.
            const QString name = display.isEmpty() ? qEnvironmentVariable("DISPLAY") : display;
            why = name.isEmpty() ? QStringLiteral("DISPLAY is not set")
                                 : QStringLiteral("cannot open the X display %1").arg(quoted(name));
        } else if (platform.startsWith(QLatin1String("wayland"))) {
            const QString name
                = qEnvironmentVariable("WAYLAND_DISPLAY", QStringLiteral("wayland-0"));
            why = QStringLiteral("no Wayland compositor answers on %1").arg(quoted(name));
        } else {
            why = QStringLiteral("it could not start or is not installed");
        }
        tried << QStringLiteral("Qt platform %1: %2").arg(quoted(platform), why);
    }
    // Happens when no held warning named a platform.
    if (tried.isEmpty()) {
        tried << QStringLiteral("no Qt platform could start");
    }
    return QStringLiteral("beluta: no display: %1; BELUTA needs a graphical session: start it "
                          "from the desktop, name a running X server (DISPLAY=:0 beluta) or use a "
                          "virtual one (xvfb-run beluta)")
        .arg(tried.join(QStringLiteral("; ")));
}

DisplayCheck::DisplayCheck(const QString& display)
{
    // Set before the handler is installed, because the handler reads it.
    xDisplay = display;
    previousHandler = qInstallMessageHandler(holdOrFail);
}

DisplayCheck::~DisplayCheck()
{
    // Restored before the replay; otherwise the replayed messages would be held again. The swap
    // keeps the lock short, so the earlier handler runs without it.
    qInstallMessageHandler(previousHandler);
    std::vector<HeldMessage> messages;
    {
        std::lock_guard lock(heldMutex);
        messages.swap(held);
    }
    replay(messages);
}

} // namespace beluta
