#include "qt_log.h"

#include "midi/standard_error.h"

#include <QString>
#include <QtGlobal>

namespace beluta
{

namespace
{

void sayQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    const QString line = qFormatLogMessage(type, context, text);
    // A message the pattern makes empty says nothing, as with Qt's own handler.
    if (!line.isEmpty()) {
        SayLine(line.toLocal8Bit().toStdString());
    }
    // Qt ends the program after a fatal message.
    if (type == QtFatalMsg) {
        FlushStandardError();
    }
}

} // namespace

void RouteQtMessages()
{
    qInstallMessageHandler(sayQtMessage);
}

} // namespace beluta
