// Input flood: the real program on a private Xvfb with `--input jack --output dump`, fed 2,000
// notes a second (each with its Note-Off) on three channels over the keys in view for 10 s by a
// JACK sender; prints the CPU the program's GUI thread and the whole program took meanwhile, in
// percent of one core, from /proc/PID/task/*/stat.

#include "bench_support.h"
#include "e2e/x_session.h"
#include "jack_test_clients.h"

#include <QDir>
#include <QFile>
#include <chrono>
#include <cstdio>
#include <thread>
#include <unistd.h>

using namespace beluta;
using namespace std::chrono_literals;

namespace
{

// User and system time of one thread, or of the whole process, in clock ticks.
long long cpuTicks(qint64 pid, const QString& task = {})
{
    const QString path = task.isEmpty()
        ? QStringLiteral("/proc/%1/stat").arg(pid)
        : QStringLiteral("/proc/%1/task/%2/stat").arg(pid).arg(task);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return 0;
    }
    const QByteArray line = file.readAll();
    // Fields after the command's closing parenthesis; utime and stime are the 12th and 13th.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 12 ? fields[11].toLongLong() + fields[12].toLongLong() : 0;
}

} // namespace

int main()
{
    e2e::JackServer jack;
    e2e::XvfbServer server;
    if (!jack.running()) {
        std::fprintf(stderr, "bench_input_flood: jackd did not start\n");
        return 1;
    }
    e2e::XClient x(server.display());
    e2e::AppProcess app(server.display(),
        { QStringLiteral("--input"), QStringLiteral("jack"), QStringLiteral("--output"),
            QStringLiteral("dump") },
        { jack.environmentEntry() }, QStringLiteral("/dev/null"));
    if (!x.findWindow(e2e::MainCaption, 10000ms)) {
        std::fprintf(stderr, "bench_input_flood: no window: %s\n", qPrintable(app.errorText()));
        return 1;
    }
    qputenv("JACK_DEFAULT_SERVER", jack.name().toLocal8Bit());
    testing::JackMidiSender sender("bench-sender");
    if (!sender.ok() || !sender.connectTo("BELUTA:MIDI in")) {
        std::fprintf(stderr, "bench_input_flood: the sender did not connect\n");
        return 1;
    }
    const qint64 pid = app.process().processId();
    const QString gui = QString::number(pid);
    constexpr int NotesPerSecond = 2000;
    constexpr auto Slice = 10ms;
    constexpr int Seconds = 10;
    const long long guiBefore = cpuTicks(pid, gui);
    const long long allBefore = cpuTicks(pid);
    const auto start = std::chrono::steady_clock::now();
    int note = 0;
    for (auto at = start; at < start + std::chrono::seconds(Seconds); at += Slice) {
        std::this_thread::sleep_until(at);
        for (int i = 0; i < NotesPerSecond / 100; ++i, ++note) {
            const int channel = 1 + note % 3;
            const int key = 60 + note % 36;
            sender.send(0x90 | channel, key, 100);
            sender.send(0x80 | channel, key, 0);
        }
    }
    const double elapsed
        = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK)) * elapsed / 100.0;
    std::printf("%s\n", bench::MachineLine().c_str());
    std::printf("input flood of %d notes/s for %d s: GUI thread %.1f %% of a core, whole program "
                "%.1f %%\n",
        NotesPerSecond, Seconds, static_cast<double>(cpuTicks(pid, gui) - guiBefore) / ticks,
        static_cast<double>(cpuTicks(pid) - allBefore) / ticks);
    return 0;
}
