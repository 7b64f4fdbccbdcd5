#include "display_check.h"

#include <QByteArray>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unistd.h>

namespace beluta
{

namespace
{

struct HeldMessage {
    QtMsgType type;
    std::string file;
    int line;
    std::string function;
    std::string category;
    QString text;
};

std::mutex heldMutex;
std::vector<HeldMessage> held;
QtMessageHandler previousHandler = nullptr;

void replay(const std::vector<HeldMessage>& messages)
{
    for (const HeldMessage& message : messages) {
        const QMessageLogContext original(
            message.file.c_str(), message.line, message.function.c_str(), message.category.c_str());
        qt_message_output(message.type, original, message.text);
    }
}

void holdOrFail(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    // Qt's last word when no platform plugin could start, which for xcb means no display.
    if (type == QtFatalMsg && text.contains(QLatin1String("platform plugin"))) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", NoDisplayText().toLocal8Bit().constData());
        std::fflush(stderr);
        ::_exit(1);
    }
    std::lock_guard lock(heldMutex);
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

QString NoDisplayText()
{
    const QByteArray display = qgetenv("DISPLAY");
    const QString which = display.isEmpty()
        ? QStringLiteral("no display: DISPLAY is not set")
        : QStringLiteral("cannot open the display \"%1\"").arg(QString::fromLocal8Bit(display));
    return QStringLiteral("beluta: %1; BELUTA needs a graphical session: start it from the "
                          "desktop, name a running X server (DISPLAY=:0 beluta) or use a virtual "
                          "one (xvfb-run beluta)")
        .arg(which);
}

DisplayCheck::DisplayCheck()
{
    previousHandler = qInstallMessageHandler(holdOrFail);
}

DisplayCheck::~DisplayCheck()
{
    qInstallMessageHandler(previousHandler);
    std::vector<HeldMessage> messages;
    {
        std::lock_guard lock(heldMutex);
        messages.swap(held);
    }
    replay(messages);
}

} // namespace beluta
