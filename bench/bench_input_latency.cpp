// Input latency: from a key event entering Qt's event delivery at the main window to the MIDI
// backend receiving the packed message, over 100,000 presses and releases on the offscreen
// platform.

#include "bench_support.h"
#include "midi/midi_mapper.h"
#include "ui/fmain.h"

#include <QApplication>
#include <QKeyEvent>
#include <QWindow>
#include <cstdio>
#include <memory>
#include <vector>

using namespace beluta;
using namespace beluta::bench;

namespace
{

// Notes the time of each message as it arrives; the storage is reserved up front.
struct Arrivals {
    std::vector<double> times;
    std::vector<std::uint32_t> messages;
};

// A backend without a device: open succeeds at once and send only appends to two vectors, so the
// figures hold the program's own path and no driver's time. main keeps its own shared pointer to
// the Arrivals, because it hands the backend away through a unique pointer.
class TimingBackend : public MidiBackend
{
public:
    explicit TimingBackend(std::shared_ptr<Arrivals> arrivals)
        : arrivals_(std::move(arrivals))
    {
    }
    bool open(beluta::OpenFailure&) override { return true; }
    bool send(std::uint32_t message) override
    {
        // The clock is read before either vector grows, so the cost of storing the message stays
        // out of the latency.
        arrivals_->times.push_back(NowMicros());
        arrivals_->messages.push_back(message);
        return true;
    }
    void close() override { }

private:
    std::shared_ptr<Arrivals> arrivals_;
};

struct Key {
    quint32 scanCode;
    int qtKey;
    const char* text;
};

// The lowest octave's keys by XKB keycode, as X11 and Wayland deliver them.
constexpr Key Keys[] = { { 52, Qt::Key_Z, "z" }, { 39, Qt::Key_S, "s" }, { 53, Qt::Key_X, "x" },
    { 40, Qt::Key_D, "d" }, { 54, Qt::Key_C, "c" }, { 55, Qt::Key_V, "v" }, { 42, Qt::Key_G, "g" },
    { 56, Qt::Key_B, "b" }, { 43, Qt::Key_H, "h" }, { 57, Qt::Key_N, "n" }, { 44, Qt::Key_J, "j" },
    { 58, Qt::Key_M, "m" } };

} // namespace

int main(int argc, char** argv)
{
    // Qt picks its platform plugin while QApplication is constructed, so this must come first.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    std::printf("bench_input_latency\n%s\n", MachineLine().c_str());
    const int events = argc > 1 ? std::atoi(argv[1]) : 100000;

    auto arrivals = std::make_shared<Arrivals>();
    // The reserved room keeps a reallocation out of the timed path; the extra 16 leaves slack for
    // messages beyond one per event.
    arrivals->times.reserve(static_cast<std::size_t>(events) + 16);
    arrivals->messages.reserve(static_cast<std::size_t>(events) + 16);
    SetMidiMapper([arrivals] { return std::make_unique<TimingBackend>(arrivals); });

    FMain window([](const QString&, const QString&, const QString&) {});
    window.show();
    window.activateWindow();
    QApplication::processEvents();
    // Events go to the QWindow and not to a widget, so the measured path includes Qt's own
    // forwarding from the native window to the focused widget. The handle is null until a native
    // window exists, which show() brings about.
    QWindow* target = window.windowHandle();
    if (target == nullptr) {
        std::printf("the main window has no native window\n");
        return 1;
    }
    // Drops whatever arrived during start-up. clear keeps the capacity, so the reservation above
    // still holds.
    arrivals->times.clear();
    arrivals->messages.clear();

    std::vector<double> latency;
    std::vector<double> handled;
    std::vector<double> painted;
    latency.reserve(static_cast<std::size_t>(events));
    handled.reserve(static_cast<std::size_t>(events));
    painted.reserve(static_cast<std::size_t>(events));
    int missing = 0;
    for (int n = 0; n < events; ++n) {
        // Two successive events share a key, press then release: n = 0 and 1 give z, n = 2 and 3
        // give s, and n = 24 starts again at z.
        const Key& key = Keys[(n / 2) % std::size(Keys)];
        const bool press = n % 2 == 0;
        QKeyEvent event(press ? QEvent::KeyPress : QEvent::KeyRelease, key.qtKey, Qt::NoModifier,
            key.scanCode, 0, 0, QString::fromLatin1(key.text));
        const std::size_t before = arrivals->times.size();
        const double start = NowMicros();
        QCoreApplication::sendEvent(target, &event);
        const double returned = NowMicros();
        // sendEvent returns after the handlers have run, so a message sent within them is already
        // stored here. An event that brought none or several has no clear arrival time: it counts
        // as missing and stays out of latency, but its handling time is still kept.
        if (arrivals->times.size() != before + 1) {
            ++missing;
        } else {
            latency.push_back(arrivals->times[before] - start);
        }
        handled.push_back(returned - start);
        // Repaints the banner and the key as the event loop would between two key events.
        QCoreApplication::processEvents();
        painted.push_back(NowMicros() - returned);
    }
    window.close();

    const Summary l = Summarise(latency);
    const Summary h = Summarise(handled);
    const Summary p = Summarise(painted);
    std::printf(
        "offscreen platform, %d key events (press and release of 12 keys in turn)\n", events);
    std::printf("  key event to backend: median %.2f, p99 %.2f, max %.2f us (%zu messages, %d "
                "events without exactly one; target p99 under 20 us)\n",
        l.median, l.p99, l.max, l.count, missing);
    std::printf(
        "  whole key handler: median %.2f, p99 %.2f, max %.2f us\n", h.median, h.p99, h.max);
    std::printf(
        "  repaint after each event: median %.2f, p99 %.2f, max %.2f us\n", p.median, p.p99, p.max);
    SetMidiMapper({});
    // One event without exactly one message is enough to fail the run, so a script can use this as
    // a check as well as a timing.
    return missing == 0 ? 0 : 1;
}
