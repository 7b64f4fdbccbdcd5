#pragma once

// Takes as a desktop user meets them on native PipeWire: the real program, VMPK and FluidSynth's
// own program each striking a chord for a while with every core busy, heard at the sink, as root
// and as the unprivileged user "player" without and with RealtimeKit.

#include <QString>
#include <QStringList>

namespace beluta::bench
{

/// How many takes of how long, and as whom: "root", "user" (no real-time rights), "rtkit" (the
/// user with RealtimeKit on a private system bus).
struct TakeOptions {
    int takes = 5;
    int seconds = 30;
    QStringList seats { "root", "user", "rtkit" };
};

/// Prints each take (gaps heard at the sink, the cycle its stream asked at the end, the load
/// average) and, per seat, clean takes out of N for BELUTA at its default, VMPK, `fluidsynth -a
/// pulseaudio` and a real-time sine from `pw-play` at 256/48000, the floor of the same server.
void DesktopTakeFigures(const TakeOptions& options);

/// "1.23 4.56 7.89": the load averages at this moment.
QString LoadAverage();

/// Writes a 440 Hz sine of that many seconds as a 16-bit mono WAV file at 48 kHz, readable by
/// every user; false when it cannot.
bool WriteSine(const QString& path, double seconds);

} // namespace beluta::bench
