/*
 * Runs a private headless Weston and judges windows by the pixels of its screenshots. The
 * constructor writes a config with a known background colour, starts the compositor and sets
 * running_ only once a screenshot shows nothing but that colour. From then on, whatever differs
 * from the background counts as window: WindowArea finds its bounds, and TitleBarButtons searches
 * the top right of those bounds. SettledScreenshot repeats the shot until the picture stops
 * changing, so callers should check running() first and measure afterwards.
 */
#include "weston_session.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <cstdlib>

namespace beluta::wayland
{

namespace
{
// One budget for both waits in the constructor: time spent waiting for the socket is no longer
// there for the first background frame.
constexpr int SocketTimeoutMs = 10000;
// The right end of a title bar where a decoration puts its buttons, and the rows they span.
constexpr int ButtonsWidth = 80;
constexpr int ButtonsTop = 5;
constexpr int ButtonsBottom = 25;
// Marks of a button stand out by more than this (sum over the three channels) from the bar.
constexpr int MarkContrast = 96;
// Columns without marks that still belong to the same button.
constexpr int GapInsideButton = 2;

// Adds the channel differences and ignores alpha. Greys 32 apart give 96, which is not yet above
// MarkContrast; 33 apart give 99 and count as a mark.
int Contrast(QRgb a, QRgb b)
{
    return std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b))
        + std::abs(qBlue(a) - qBlue(b));
}
} // namespace

WestonServer::WestonServer()
{
    const QString dir = runtimeDir_.path();
    QFile config(dir + QStringLiteral("/weston.ini"));
    if (!config.open(QIODevice::WriteOnly)) {
        return;
    }
    // The colour is written as eight zero-padded hex digits from the same constant that WindowArea
    // compares with, so the two cannot drift apart.
    config.write(QStringLiteral("[core]\nidle-time=0\n[shell]\nbackground-color=0x%1\n"
                                "panel-position=none\n")
                     .arg(Background, 8, 16, QLatin1Char('0'))
                     .toLatin1());
    config.close();

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir);
    // Keeps the compositor from seeing the desktop session the tests may have been started in.
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("DISPLAY"));
    process_.setProcessEnvironment(env);
    process_.setProcessChannelMode(QProcess::MergedChannels);
    // --debug allows weston-screenshooter; pixman renders, which headless does not by default.
    process_.start(QStringLiteral("weston"),
        { QStringLiteral("--backend=headless-backend.so"), QStringLiteral("--use-pixman"),
            QStringLiteral("--debug"), QStringLiteral("--socket=wayland-test"),
            QStringLiteral("--width=800"), QStringLiteral("--height=600"),
            QStringLiteral("--config=") + config.fileName() });
    if (!process_.waitForStarted(5000)) {
        return;
    }
    const QString socket = dir + QStringLiteral("/wayland-test");
    QDeadlineTimer deadline(SocketTimeoutMs);
    while (
        !QFile::exists(socket) && process_.state() == QProcess::Running && !deadline.hasExpired()) {
        // Serves as a pause of up to 20 ms that also lets QProcess notice an exit, so a Weston
        // that dies early ends the loop before the deadline.
        process_.waitForReadyRead(20);
    }
    if (!QFile::exists(socket) || process_.state() != QProcess::Running) {
        return;
    }
    // The shell's background client draws a moment after the socket opens.
    while (!deadline.hasExpired()) {
        const QImage shot = screenshot();
        if (!shot.isNull() && WindowArea(shot).isEmpty()) {
            running_ = true;
            return;
        }
    }
}

WestonServer::~WestonServer()
{
    if (process_.state() != QProcess::NotRunning) {
        process_.terminate();
        if (!process_.waitForFinished(5000)) {
            process_.kill();
            process_.waitForFinished(3000);
        }
    }
}

QStringList WestonServer::clientEnvironment() const
{
    return { QStringLiteral("XDG_RUNTIME_DIR=") + runtimeDir_.path(),
        QStringLiteral("WAYLAND_DISPLAY=wayland-test"), QStringLiteral("QT_QPA_PLATFORM=wayland") };
}

QImage WestonServer::screenshot()
{
    // A fresh directory for each shot, so the only PNG found there is the one just taken. It
    // outlives the process that writes into it.
    QTemporaryDir shots;
    QProcess shooter;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString& entry : clientEnvironment()) {
        const auto eq = entry.indexOf(QLatin1Char('='));
        env.insert(entry.left(eq), entry.mid(eq + 1));
    }
    shooter.setProcessEnvironment(env);
    shooter.setWorkingDirectory(shots.path());
    shooter.start(QStringLiteral("weston-screenshooter"), {});
    if (!shooter.waitForFinished(10000) || shooter.exitCode() != 0) {
        shooter.kill();
        shooter.waitForFinished(1000);
        return {};
    }
    const QStringList files = QDir(shots.path()).entryList({ QStringLiteral("*.png") });
    return files.isEmpty() ? QImage() : QImage(shots.filePath(files.first()));
}

QString WestonServer::log()
{
    // Reading drains the buffer: a second call returns only what Weston printed since the first.
    return QString::fromLocal8Bit(process_.readAll());
}

QRect WindowArea(const QImage& screenshot)
{
    QRect area;
    for (int y = 0; y < screenshot.height(); ++y) {
        for (int x = 0; x < screenshot.width(); ++x) {
            // Alpha is forced to opaque before comparing, so only the colour decides. This works
            // only while Background itself has alpha ff.
            if ((screenshot.pixel(x, y) | 0xff000000) != WestonServer::Background) {
                area |= QRect(x, y, 1, 1);
            }
        }
    }
    return area;
}

// Needs a non-empty area inside the screenshot, since pixels are read relative to its edges.
int TitleBarButtons(const QImage& screenshot, const QRect& area)
{
    // Above the icon, the caption and the buttons, the bar shows its own colour.
    const QRgb bar = screenshot.pixel(area.center().x(), area.top() + 2);
    int buttons = 0;
    // Starts above the limit so that the first marked column opens a button. Later, two blank
    // columns leave gap at 2 and the next mark joins the same button; three blanks make it a new
    // one.
    int gap = GapInsideButton + 1;
    for (int x = area.right() - ButtonsWidth; x <= area.right(); ++x) {
        bool marked = false;
        for (int y = area.top() + ButtonsTop; y <= area.top() + ButtonsBottom && !marked; ++y) {
            marked = Contrast(screenshot.pixel(x, y), bar) > MarkContrast;
        }
        if (marked && gap > GapInsideButton) {
            ++buttons;
        }
        gap = marked ? 0 : gap + 1;
    }
    return buttons;
}

QImage SettledScreenshot(WestonServer& weston, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    QImage previous;
    while (!deadline.hasExpired()) {
        QImage shot = weston.screenshot();
        // An empty desktop also looks the same twice, so a window must be visible before two equal
        // shots count as settled.
        if (!shot.isNull() && !WindowArea(shot).isEmpty() && shot == previous) {
            return shot;
        }
        previous = shot;
        // A client in this process draws and commits from its event loop.
        QCoreApplication::processEvents();
    }
    return {};
}

} // namespace beluta::wayland
