/*
 * Tests the built-in synthesizer from its parts up to whole sound servers. Some tests open
 * SynthBackend without audio and pull the samples themselves, others drive the limiter, buffer,
 * retry and pause logic with made-up times and signals, and the rest start a private PulseAudio,
 * PipeWire or JACK server and record what it plays. Environment variables steer the backend to
 * that server, so they must be set before open() and stay set while the backend lives. Two
 * libpulse functions are replaced for the whole executable, and the atomics they use are shared by
 * every test in it.
 */
#include "audio/buffer_target.h"
#include "audio/pipewire_output.h"
#include "audio/server_retry.h"
#include "audio/stream_life.h"
#include "audio/synth_renderer.h"
#include "audio_analysis.h"
#include "e2e/x_session.h"
#include "logs/probe_guard.h"
#include "midi/midi_out.h"
#include "midi/program_names.h"
#include "midi/standard_error.h"
#include "ports/rtmidi_input.h"
#include "synth/synth_backend.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <dlfcn.h>
#include <fluidsynth.h>
#include <gtest/gtest.h>
#include <pulse/stream.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <random>
#include <thread>
#include <unistd.h>

using namespace beluta;
using namespace beluta::e2e;
using namespace std::chrono_literals;

// libpulse refuses a new stream at once only in rare conditions (memory exhausted, a server that
// speaks another protocol version); while refusedStreams is above 0 this executable's streams
// are refused that way, one per count. Calls go on to libpulse otherwise.
namespace
{
// Set by a test just before the streams it wants refused, and put back to 0 by it, since the count
// outlives the test.
std::atomic<int> refusedStreams { 0 };
}

// The dynamic linker finds this definition in the executable before the one in libpulse, so the
// backend's calls land here without its knowing. The name, the C linkage and the parameter list
// must match libpulse's exactly.
extern "C" int pa_stream_connect_playback(pa_stream* stream, const char* device,
    const pa_buffer_attr* attr, pa_stream_flags_t flags, const pa_cvolume* volume,
    pa_stream* syncStream)
{
    using Connect = int (*)(pa_stream*, const char*, const pa_buffer_attr*, pa_stream_flags_t,
        const pa_cvolume*, pa_stream*);
    // RTLD_NEXT asks for the next definition after this object's own; a plain lookup of the name
    // would find this function again and recurse without end. The static is looked up once, on the
    // first call.
    static const auto real
        = reinterpret_cast<Connect>(dlsym(RTLD_NEXT, "pa_stream_connect_playback"));
    // A failed exchange reloads left with the current value and the loop looks again, so two
    // streams connecting together can't use up the same count or take it below 0. With a count of
    // 2 the first two calls return -1 and the third goes on to libpulse.
    for (int left = refusedStreams.load(); left > 0;) {
        if (refusedStreams.compare_exchange_weak(left, left - 1)) {
            return -1;
        }
    }
    return real(stream, device, attr, flags, volume, syncStream);
}

// The buffers this executable's streams asked for once they played: the largest, and the last.
namespace
{
// In bytes, as libpulse counts a buffer. A last request smaller than the largest is the sign that
// a buffer which had grown was shrunk again.
std::atomic<std::uint32_t> largestTlength { 0 };
std::atomic<std::uint32_t> lastTlength { 0 };
} // namespace

// Replaces libpulse's function in the same way as above, but only listens: each request is noted
// and then passed on unchanged, with its callback and data. Only sizes asked for after the stream
// was connected come through here, not the one given at the connect.
extern "C" pa_operation* pa_stream_set_buffer_attr(
    pa_stream* stream, const pa_buffer_attr* attr, pa_stream_success_cb_t done, void* data)
{
    using Set = pa_operation* (*)(pa_stream*, const pa_buffer_attr*, pa_stream_success_cb_t, void*);
    static const auto real = reinterpret_cast<Set>(dlsym(RTLD_NEXT, "pa_stream_set_buffer_attr"));
    if (attr != nullptr) {
        lastTlength = attr->tlength;
        largestTlength = std::max(largestTlength.load(), attr->tlength);
    }
    return real(stream, attr, done, data);
}

namespace
{

constexpr double MiddleC = 261.63;

// Distance from middle C in cents. FluidR3's bright piano sounds about 25 cents sharp; a wrong
// sample rate (44.1 against 48 kHz) would be 146 cents off and a wrong note at least 100.
double centsFromMiddleC(double hz)
{
    // Signed, sharp above 0 and flat below, so the callers compare its absolute value. An octave
    // is 1200 cents: 440 Hz gives log2(440 / 261.63) = 0.75 and so about 900, the nine semitones
    // from C up to A.
    return 1200.0 * std::log2(hz / MiddleC);
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv
{
public:
    // A null value removes the variable for the test. The value is copied by setenv, so a
    // temporary's constData() may be passed; the name is kept as a pointer and must outlive the
    // object, which the string literals used here do.
    ScopedEnv(const char* name, const char* value)
        : name_(name)
    {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv()
    {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    // Empty when the variable did not exist, which is not the same as existing with no text: the
    // destructor unsets it in the first case and restores it in the second.
    std::optional<std::string> old_;
};

// Collects what is written to file descriptor 2 while it lives, the libraries' own printing
// included.
class StderrCapture
{
public:
    StderrCapture()
        : file_(std::tmpfile())
    {
        // What was said before the capture must leave through the old descriptor first; flushed
        // after the switch, it would turn up in the captured text.
        std::fflush(stderr);
        beluta::FlushStandardError();
        saved_ = dup(2);
        // Replacing the descriptor itself, not a C++ stream, is what catches libraries that write
        // to 2 directly.
        dup2(fileno(file_), 2);
    }
    ~StderrCapture()
    {
        restore();
        std::fclose(file_);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Ends the capture, then reads the file from its start. Anything printed later goes to the
    // real standard error, so tests call this after the last thing they want to see. Called twice,
    // it gives the same text, as the second restore() finds nothing to undo.
    std::string text()
    {
        restore();
        std::string all;
        std::rewind(file_);
        for (int c; (c = std::fgetc(file_)) != EOF;) {
            all += static_cast<char>(c);
        }
        return all;
    }

private:
    // Flushes both buffered C output and the program's own writer while descriptor 2 still leads
    // to the file; in the other order the last lines would miss the capture. Setting saved_ to -1
    // lets text() and then the destructor call this one after the other without closing a
    // descriptor twice.
    void restore()
    {
        if (saved_ >= 0) {
            std::fflush(stderr);
            beluta::FlushStandardError();
            dup2(saved_, 2);
            ::close(saved_);
            saved_ = -1;
        }
    }
    std::FILE* file_;
    int saved_ = -1;
};

// With withAudio false no driver opens, and the test itself has to pull the samples; that way time
// passes only as fast as the test renders.
SynthOptions synthOptions(std::string soundfont, std::string audioDriver, bool withAudio = true)
{
    SynthOptions options;
    options.soundfont = std::move(soundfont);
    options.audioDriver = std::move(audioDriver);
    options.withAudio = withAudio;
    return options;
}

// Asks FluidSynth for the samples directly, past the output's limiter, and returns the left
// channel only. Each call moves the synthesizer's clock on by its length, which is why some
// callers ignore the result: they only want time to pass. Its callers open without audio, so no
// driver thread pulls from the same synthesizer meanwhile.
std::vector<float> render(fluid_synth_t* synth, double seconds, double rate)
{
    const int frames = static_cast<int>(seconds * rate);
    std::vector<float> left(static_cast<std::size_t>(frames)), right(left.size());
    EXPECT_EQ(
        fluid_synth_write_float(synth, frames, left.data(), 0, 1, right.data(), 0, 1), FLUID_OK);
    return left;
}

struct SoundFontCase {
    const char* name;
    const char* path;
};

class OfflineSynth : public ::testing::TestWithParam<SoundFontCase>
{
};

TEST_P(OfflineSynth, ProgramOneNoteSixtySoundsMiddleCAndFallsSilentAfterRelease)
{
    SynthBackend synth(synthOptions(GetParam().path, "", false));
    std::string diagnostic;
    ASSERT_TRUE(synth.open(diagnostic)) << diagnostic;
    EXPECT_TRUE(synth.audioDriverName().empty());
    const double rate = synth.sampleRate();

    ASSERT_TRUE(synth.send(PackShortMsg(0xC0, 1)));
    ASSERT_TRUE(synth.send(PackShortMsg(0x90, 60, 127)));
    // Thrown away, so that the level and the pitch are measured on the steady part of the note.
    render(synth.synth(), 0.1, rate); // the attack
    const auto held = render(synth.synth(), 0.5, rate);
    const double heldRms = audio::Rms(held);
    EXPECT_GT(heldRms, 0.01);
    const auto pitch = audio::FundamentalHz(held, rate);
    ASSERT_TRUE(pitch);
    EXPECT_LT(std::abs(centsFromMiddleC(*pitch)), 50.0) << *pitch << " Hz";

    ASSERT_TRUE(synth.send(PackShortMsg(0x80, 60)));
    render(synth.synth(), 2.0, rate); // release and reverb tail
    const double afterRms = audio::Rms(render(synth.synth(), 0.2, rate));
    // A 300th of the held level is about 50 dB down. Compared with the note itself, not with a
    // fixed level, because the two SoundFonts differ in loudness.
    EXPECT_LT(afterRms, heldRms / 300) << "held " << heldRms << ", after release " << afterRms;
}

// Opening gives no channel an instrument, so that no samples load that start-up's Program-Change
// replaces at once; a channel's first note before any Program-Change plays General MIDI's
// power-on program 0 (the drum kit on channel 10), and a Program-Change is never undone by it.
TEST_P(OfflineSynth, AChannelsFirstNoteWithoutProgramChangePlaysProgramZero)
{
    SynthBackend synth(synthOptions(GetParam().path, "", false));
    std::string diagnostic;
    ASSERT_TRUE(synth.open(diagnostic)) << diagnostic;
    fluid_synth_t* fluid = synth.synth();
    // Asked before the first message, since a note is what fills an empty channel.
    for (int channel = 0; channel < 16; ++channel) {
        EXPECT_EQ(fluid_synth_get_channel_preset(fluid, channel), nullptr) << channel;
    }

    ASSERT_TRUE(synth.send(PackShortMsg(0x91, 60, 100)));
    const auto sounding = render(fluid, 0.3, synth.sampleRate());
    EXPECT_GT(audio::Rms(sounding), 0.01) << "channel 2's first note is heard";
    ASSERT_NE(fluid_synth_get_channel_preset(fluid, 1), nullptr);
    EXPECT_EQ(fluid_preset_get_num(fluid_synth_get_channel_preset(fluid, 1)), 0);

    // Channel 10 in the usual count is index 9, hence status 0x99. FluidSynth keeps drum kits in
    // bank 128, so the bank and not the program number tells that the kit was chosen.
    ASSERT_TRUE(synth.send(PackShortMsg(0x99, 38, 100)));
    ASSERT_NE(fluid_synth_get_channel_preset(fluid, 9), nullptr);
    EXPECT_EQ(fluid_preset_get_banknum(fluid_synth_get_channel_preset(fluid, 9)), 128);

    ASSERT_TRUE(synth.send(PackShortMsg(0xC0, 1)));
    ASSERT_TRUE(synth.send(PackShortMsg(0x90, 60, 100)));
    // Program 1 must survive the note: if the first note set program 0 without looking for a
    // preset already chosen, this would read 0.
    EXPECT_EQ(fluid_preset_get_num(fluid_synth_get_channel_preset(fluid, 0)), 1);
    EXPECT_EQ(fluid_synth_get_channel_preset(fluid, 2), nullptr) << "untouched channels stay empty";
}

// Peak of the first 3 s after Note-Ons of program 0 at full velocity, through the output's limiter.
double peakDbfs(SynthBackend& synth, std::initializer_list<int> notes)
{
    // All Note-Ons go in before the first frame is rendered, so the notes start together and their
    // attacks add up.
    for (int note : notes) {
        EXPECT_TRUE(synth.send(PackShortMsg(0x90, note, 127)));
    }
    const int frames = static_cast<int>(3 * synth.sampleRate());
    std::vector<float> left(static_cast<std::size_t>(frames)), right(left.size());
    // Through the backend's own render(), which includes the limiter, unlike the helper of the
    // same name above. At 48 kHz the 3 s are 144000 frames.
    synth.render(left.data(), right.data(), frames);
    for (int note : notes) {
        synth.send(PackShortMsg(0x80, note));
    }
    // Full scale is 0: a peak of 1.0 gives 0 dBFS and 0.5 about -6. Total silence would give minus
    // infinity, which fails a lower bound instead of slipping through.
    return 20 * std::log10(std::max(audio::Peak(left), audio::Peak(right)));
}

TEST_P(OfflineSynth, FullVelocityNoteIsLoudAndATenKeyChordNeverClips)
{
    SynthBackend single(synthOptions(GetParam().path, "", false));
    std::string diagnostic;
    ASSERT_TRUE(single.open(diagnostic)) << diagnostic;
    const double note = peakDbfs(single, { 60 });
    EXPECT_GE(note, -10.0);
    EXPECT_LE(note, -3.0);

    // A second synthesizer, because the single note's release was sent but never rendered and
    // would still sound into the chord.
    SynthBackend chord(synthOptions(GetParam().path, "", false));
    ASSERT_TRUE(chord.open(diagnostic)) << diagnostic;
    // The ten lowest white keys at the start-up octave, struck together.
    EXPECT_LT(peakDbfs(chord, { 60, 62, 64, 65, 67, 69, 71, 72, 74, 76 }), 0.0);
}

INSTANTIATE_TEST_SUITE_P(DebianSoundFonts, OfflineSynth,
    ::testing::Values(SoundFontCase { "TimGM6mb", "/usr/share/sounds/sf2/TimGM6mb.sf2" },
        SoundFontCase { "FluidR3", "/usr/share/sounds/sf2/default-GM.sf2" }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Limiter, KeepsPeaksBelowTheCeilingAndDropsAFrameThatIsNotFiniteWithoutFallingSilent)
{
    // Only limitFrames() is used, which is handed its samples, so no synthesizer is needed.
    SynthRenderer limiter(nullptr, 48000);
    std::vector<float> left(4800), right(4800);
    for (std::size_t i = 0; i < left.size(); ++i) {
        left[i] = right[i] = 2.0f * static_cast<float>(std::sin(2 * M_PI * 440 * i / 48000.0));
    }
    // One bad value in each channel, ten frames apart. An infinite peak taken into the gain would
    // make it ceiling / infinity = 0, and a NaN would spread through every product after it; the
    // checks below tell whether either reached later frames.
    left[10] = -std::numeric_limits<float>::infinity();
    right[20] = std::numeric_limits<float>::quiet_NaN();
    limiter.limitFrames(left.data(), right.data(), static_cast<int>(left.size()), 1);
    EXPECT_EQ(left[10], 0.0f);
    EXPECT_EQ(right[20], 0.0f);
    for (float s : left) {
        ASSERT_TRUE(std::isfinite(s));
    }
    EXPECT_LE(audio::Peak(left), SynthRenderer::Ceiling + 1e-6);
    // The signal goes on at the ceiling, not at zero.
    EXPECT_GT(audio::Peak(std::span(left).last(480)), 0.8);
}

TEST(Limiter, ALoudSineComesOutAsTheSameSineScaledDownNotClipped)
{
    // Twice full scale at 440 Hz: a loud chord's level. Past the first peak the limiter's gain
    // may only drift with its slow release; clipping would pass the low samples untouched and
    // squash the peaks, a gain jumping between 1 and the ceiling's share of the peak.
    constexpr double Rate = 48000;
    SynthRenderer limiter(nullptr, Rate);
    std::vector<float> input(9600);
    for (std::size_t i = 0; i < input.size(); ++i) {
        input[i]
            = 2.0f * static_cast<float>(std::sin(2 * M_PI * 440 * static_cast<double>(i) / Rate));
    }
    std::vector<float> left = input, right = input;
    limiter.limitFrames(left.data(), right.data(), static_cast<int>(left.size()), 1);
    double lowest = 1, highest = 0;
    // A quarter period at 440 Hz is 48000 / (4 * 440), about 27 samples, so from 30 on the first
    // peak has passed and the gain has come down.
    for (std::size_t i = 30; i < input.size(); ++i) {
        // Near a zero crossing the quotient would be rounding noise, or a division by 0 at the
        // crossing itself.
        if (std::fabs(input[i]) > 0.1f) {
            const double gain = left[i] / input[i];
            lowest = std::min(lowest, gain);
            highest = std::max(highest, gain);
        }
    }
    EXPECT_LE(audio::Peak(left), SynthRenderer::Ceiling + 1e-6);
    EXPECT_NEAR(highest, SynthRenderer::Ceiling / 2.0, 0.02) << "the gain a peak of 2 needs";
    EXPECT_LT(highest / lowest, 1.02) << "gain from " << lowest << " to " << highest;
}

// Time is only a number handed in, in microseconds, so minutes of quiet pass at once. Each latency
// runs the whole way: growing until an underrun changes nothing, waiting, shrinking to the start
// and one more underrun on the way.
TEST(StreamBuffer, GrowsAtEachUnderrunUpToItsCeilingAndShrinksBackToTheLatencyAskedOnceQuiet)
{
    constexpr std::uint64_t Second = 1'000'000;
    for (const int latency : { 5, 40, 100 }) {
        SCOPED_TRACE(latency);
        BufferTarget target(latency);
        EXPECT_EQ(target.size(), latency);
        EXPECT_FALSE(target.shrink(100 * Second)) << "shrank below the latency asked";
        std::uint64_t now = 100 * Second;
        int previous = latency;
        // underrun() returns true only when it made the buffer larger, so the loop ends by itself
        // at the ceiling. The second between two underruns keeps them separate events.
        while (target.underrun(now)) {
            EXPECT_GT(target.size(), previous);
            previous = target.size();
            now += Second;
        }
        // The bounds allow any ceiling from 100 to 200 ms for the latencies tried here: 5 ms may
        // grow twentyfold or more, while 100 ms may already be at its ceiling.
        const int ceiling = target.size();
        EXPECT_GE(ceiling, std::max(latency, 100));
        EXPECT_LE(ceiling, std::max(latency, 200));
        EXPECT_EQ(ceiling > latency, target.grown());
        // Not while underruns are recent; then step by step, each a shrink check apart.
        EXPECT_FALSE(target.shrink(now + BufferTarget::QuietBeforeShrinkUs / 2));
        // now still stands at the underrun that no longer grew the buffer, since the loop adds a
        // second only after growth. The quiet spell is therefore measured from the last underrun
        // of all, not from the last growth.
        now += BufferTarget::QuietBeforeShrinkUs;
        int steps = 0;
        // The limit of 100 steps keeps a target that never reaches its start from looping for
        // ever; the size check below then reports it.
        while (target.grown() && steps < 100) {
            EXPECT_TRUE(target.shrink(now));
            EXPECT_LT(target.size(), previous);
            previous = target.size();
            now += BufferTarget::ShrinkIntervalUs;
            ++steps;
        }
        EXPECT_EQ(target.size(), latency) << "did not come back down";
        // More than one step is expected exactly when there are more than 10 ms to give back, so a
        // buffer that fell to its start in a single jump fails here.
        EXPECT_EQ(steps > 1, ceiling > latency + 10) << steps << " steps";
        // An underrun on the way down starts the quiet wait again.
        if (target.underrun(now) && target.size() > latency) {
            EXPECT_FALSE(target.shrink(now + BufferTarget::ShrinkIntervalUs));
            EXPECT_TRUE(target.shrink(now + BufferTarget::QuietBeforeShrinkUs));
        }
    }
}

// Runs on invented points in time counted from one start, so no server and no waiting are
// involved. The calls follow what a driver does: lost() when the stream goes or a try fails, due()
// when it looks whether to try, up() once the stream plays.
TEST(ServerRetry, TriesALostServerAnIntervalAfterEachFailureGivesUpASilentTryAndStopsOnceUp)
{
    using Clock = ServerRetry::Clock;
    constexpr auto Interval = ServerRetry::Interval;
    constexpr auto AnswerTime = ServerRetry::AnswerTime;
    const Clock::time_point start = Clock::now();
    ServerRetry retry;
    EXPECT_FALSE(retry.retrying());
    EXPECT_FALSE(retry.due(start + 10 * AnswerTime)) << "tried a server that was never lost";

    retry.lost(start);
    EXPECT_TRUE(retry.retrying());
    // The first loss fixes the time of the try. If every further report moved it, a server that
    // keeps reporting could put the try off without end.
    EXPECT_EQ(retry.untilDue(start), Interval);
    // Told again before the try (a second callback of the same loss): not put off.
    retry.lost(start + Interval / 2);
    EXPECT_FALSE(retry.due(start + Interval - 1ms));
    // A true answer is also the start of the try: due() changes the state, so the same question
    // asked again at the same moment says no. Callers must act on the first true.
    EXPECT_TRUE(retry.due(start + Interval));
    EXPECT_FALSE(retry.due(start + Interval)) << "one try at a time";

    // The try fails at once (no server yet): the next comes an interval after the failure.
    const Clock::time_point failed = start + Interval + 5ms;
    retry.lost(failed);
    EXPECT_EQ(retry.untilDue(failed), Interval);
    EXPECT_FALSE(retry.due(failed + Interval - 1ms));
    EXPECT_TRUE(retry.due(failed + Interval));

    // A server that takes the try but never brings the stream up is tried afresh.
    const Clock::time_point taken = failed + Interval;
    // After a try has begun, the wait is no longer Interval but AnswerTime, the time a server gets
    // to answer before the try counts as failed.
    EXPECT_EQ(retry.untilDue(taken), AnswerTime);
    EXPECT_FALSE(retry.due(taken + AnswerTime - 1ms));
    EXPECT_EQ(retry.untilDue(taken + AnswerTime - 1ms), 1ms);
    EXPECT_TRUE(retry.due(taken + AnswerTime));

    retry.up();
    EXPECT_FALSE(retry.retrying());
    EXPECT_FALSE(retry.due(taken + 10 * AnswerTime)) << "tried on after the stream was up";
    // A later loss is met the same way.
    const Clock::time_point again = taken + 20 * AnswerTime;
    retry.lost(again);
    EXPECT_TRUE(retry.due(again + Interval));
}

TEST(StreamLife, AStreamMayPauseOnceNothingSoundedAndNoNoteCameForTheIdleTimeCountedAfreshAfterEach)
{
    constexpr double Rate = 48000;
    // The idle time in frames, because mayPause() is given the number of quiet frames the renderer
    // has counted, not a clock.
    const auto idle = static_cast<long long>(StreamLife::IdleTime.count() * Rate);
    StreamLife life("the test server", {});
    life.starting();
    // The renderer's quiet before the (re)start is not counted.
    EXPECT_FALSE(life.mayPause(5 * idle, Rate));
    EXPECT_FALSE(life.mayPause(6 * idle - 1, Rate)) << "paused before the idle time";
    EXPECT_TRUE(life.mayPause(6 * idle, Rate));
    EXPECT_TRUE(life.wake()) << "a note did not resume the paused stream";
    life.resumed();
    // Nor the quiet before a resume.
    EXPECT_FALSE(life.mayPause(6 * idle + 1, Rate));
    EXPECT_FALSE(life.mayPause(7 * idle, Rate));
    EXPECT_TRUE(life.mayPause(7 * idle + 1, Rate));
    life.resumed();
    // A sound: the renderer counts from 0 again.
    EXPECT_FALSE(life.mayPause(7 * idle + 2, Rate));
    // The count fell from over 7 * idle to 10, which can only mean that something sounded in
    // between. Counting starts again from this 10, so idle + 9 is one frame short and idle + 10 is
    // enough.
    EXPECT_FALSE(life.mayPause(10, Rate));
    EXPECT_FALSE(life.mayPause(idle + 9, Rate));
    EXPECT_TRUE(life.mayPause(idle + 10, Rate));
    life.resumed();
    // A note that sounds nothing (a release) holds the stream for another idle time too.
    EXPECT_FALSE(life.mayPause(idle + 10, Rate));
    // wake() returns whether the stream has to be resumed. Here it plays, so the answer is no, but
    // the call still restarts the wait: the next look, at 2 * idle + 10, becomes the new mark and
    // the pause moves to 3 * idle + 10.
    EXPECT_FALSE(life.wake()) << "a stream that plays was taken as paused";
    EXPECT_FALSE(life.mayPause(2 * idle + 10, Rate));
    EXPECT_FALSE(life.mayPause(3 * idle + 9, Rate));
    EXPECT_TRUE(life.mayPause(3 * idle + 10, Rate));
}

TEST(StreamLife, ANoteThatComesAsTheStreamDecidesToPauseEitherStopsThePauseOrWakesIt)
{
    constexpr double Rate = 48000;
    const auto idle = static_cast<long long>(StreamLife::IdleTime.count() * Rate);
    StreamLife life("the test server", {});
    life.starting();
    // Each round the driver's pause decision and a note race, released together and each held
    // back a random few spins so that their order varies. A decision to pause that missed the
    // note while the note took the stream for playing would leave the note unheard.
    constexpr int Rounds = 100'000;
    // Counts arrivals of both threads over the whole test and is never reset, which is why meet()
    // compares it with 2 * n: after the n-th meeting each thread has added n.
    std::atomic<int> arrived { 0 };
    std::atomic<bool> woke { false };
    // Both threads pass the n-th meeting together.
    auto meet = [&](int n) {
        arrived.fetch_add(1);
        for (int spins = 0; arrived.load() < 2 * n; ++spins) {
            // Spinning releases both threads almost at the same moment, which the race needs;
            // yielding after many spins lets the other one run when they share a core.
            if (spins > 10'000) {
                std::this_thread::yield();
            }
        }
    };
    auto holdBack = [](std::minstd_rand& random) {
        // Between 0 and 63 spins. The two threads seed their generators differently, so the delays
        // differ from round to round while every run draws the same ones.
        for (unsigned spin = random() % 64; spin > 0; --spin) {
            std::atomic_signal_fence(std::memory_order_seq_cst); // not optimized away
        }
    };
    std::thread note([&] {
        std::minstd_rand random(7);
        for (int round = 1; round <= Rounds; ++round) {
            meet(2 * round - 1);
            holdBack(random);
            // Stored before the second meeting of the round and read by the other thread after it,
            // so the value read below belongs to the same round.
            woke = life.wake();
            meet(2 * round);
        }
    });
    std::minstd_rand random(11);
    int lost = 0;
    int paused = 0;
    for (int round = 1; round <= Rounds; ++round) {
        // Ten idle times between rounds keep each round's quiet count well above the last one's,
        // so a count that falls, the sign of a sound, never occurs here.
        const long long from = 10LL * round * idle;
        life.resumed();
        life.mayPause(from, Rate); // the quiet counted from here, the last note seen
        meet(2 * round - 1);
        holdBack(random);
        // Exactly one idle time after the mark, so the pause is due and only the note can stop it.
        const bool pause = life.mayPause(from + idle, Rate);
        meet(2 * round);
        paused += pause ? 1 : 0;
        // The one forbidden outcome: the stream decided to pause, yet the note was told that it
        // was playing. A pause with woke true is fine, as the note then resumes the stream, and so
        // is no pause at all.
        lost += pause && !woke ? 1 : 0;
    }
    note.join();
    EXPECT_EQ(lost, 0) << "of " << paused << " pauses in " << Rounds << " rounds";
}

// Drives the cycle length with one look per simulated second, each carrying the number of misses
// since the look before. For 256 frames the length goes 256, 512, 1024 and back again; a fixed one
// stays where it is through the same misses.
TEST(PipeWireCycle, DoublesOnMissedCyclesUpToFourTimesSaysOnceWhatItReachedAndHalvesBackOnceQuiet)
{
    constexpr std::uint64_t Second = 1'000'000;
    struct Case {
        int asked;
        bool fixed;
    };
    for (const Case& c : { Case { 256, false }, Case { 235, false }, Case { 480, true } }) {
        SCOPED_TRACE(std::to_string(c.asked) + (c.fixed ? " fixed" : ""));
        PipeWireCycle cycle(c.asked, c.fixed);
        const int ceiling = c.fixed ? c.asked : 4 * c.asked;
        std::uint64_t now = 100 * Second;
        // Every look moves the clock first, so the time inside the cycle and the now compared
        // below are the same.
        auto look = [&](int misses) {
            now += Second;
            return cycle.look(misses, now);
        };
        EXPECT_EQ(cycle.frames(), c.asked);
        EXPECT_FALSE(look(0));
        std::vector<int> reached { cycle.frames() };
        std::uint64_t lastMiss = 0;
        // Also notes when the miss happened, whether or not the cycle grew, because the quiet
        // spell further down counts from the last miss.
        auto miss = [&](int misses) {
            const bool grew = look(misses);
            lastMiss = now;
            return grew;
        };
        // Ends when a miss no longer grows the cycle. The limit of 10 only stops a cycle that
        // would double without end, and the comparison with doubling then shows it.
        while (miss(3) && reached.size() < 10) {
            reached.push_back(cycle.frames());
            EXPECT_EQ(cycle.reachedToSay(), 0) << "said while it still grew";
            // The misses of the look right after a change are the change's own.
            EXPECT_FALSE(look(5));
            EXPECT_EQ(cycle.reachedToSay(), 0) << "said while it still grew";
        }
        const std::vector<int> doubling = c.fixed
            ? std::vector<int> { c.asked }
            : std::vector<int> { c.asked, 2 * c.asked, ceiling };
        EXPECT_EQ(reached, doubling);
        // At the ceiling a miss changes nothing; what it reached is said once growth stops.
        int sayings = 0;
        int saidFrames = 0;
        // One miss at the ceiling, then only quiet looks, twice as many as the note needs. The
        // surplus shows that reachedToSay() hands its figure out once and returns 0 from then on.
        for (int i = 0; i < 2 * PipeWireCycle::LooksBeforeNote; ++i) {
            EXPECT_FALSE(i == 0 ? miss(2) : look(0));
            if (const int frames = cycle.reachedToSay(); frames != 0) {
                ++sayings;
                saidFrames = frames;
            }
        }
        EXPECT_EQ(sayings, c.fixed ? 0 : 1);
        EXPECT_EQ(saidFrames, c.fixed ? 0 : ceiling);
        // Quiet: no step down before BufferTarget's quiet spell, then a halving each interval.
        std::vector<int> down { cycle.frames() };
        const std::uint64_t quietUntil = lastMiss + BufferTarget::QuietBeforeShrinkUs;
        // Stops a second short of the end of the quiet spell, so every look in this loop is one at
        // which no shrinking is allowed.
        while (now + Second < quietUntil) {
            EXPECT_FALSE(look(0)) << "shrank while misses were recent";
        }
        std::uint64_t lastStep = 0;
        for (int i = 0; i < 60; ++i) {
            if (look(0)) {
                down.push_back(cycle.frames());
                // The first step has no step before it to be measured from, so the interval is
                // checked only between two steps.
                if (lastStep != 0) {
                    EXPECT_GE(now - lastStep, BufferTarget::ShrinkIntervalUs) << "stepped at once";
                }
                lastStep = now;
            }
        }
        const std::vector<int> halving = c.fixed
            ? std::vector<int> { c.asked }
            : std::vector<int> { ceiling, 2 * c.asked, c.asked };
        EXPECT_EQ(down, halving);
        // Grown again later, it says nothing more.
        if (!c.fixed) {
            // A single miss is enough to grow again after the quiet. The cycle has already told
            // its figure, so this second growth must stay unmentioned.
            EXPECT_TRUE(look(1));
            for (int i = 0; i < 2 * PipeWireCycle::LooksBeforeNote; ++i) {
                look(0);
                EXPECT_EQ(cycle.reachedToSay(), 0);
            }
        }
    }
}

TEST(PipeWireCycle, ACycleLateByMoreThanHalfACycleIsMissedButAWaitAsLongAsTheLongestCycleIsNot)
{
    constexpr std::int64_t Period = 5'333'333; // 256 frames at 48 kHz
    struct Case {
        std::int64_t gapNs;
        bool missed;
    };
    // Both edges are tried. One and a half periods, 7999999 ns, is still on time and 1000 ns more
    // is a miss; just under four periods is a miss and exactly four is not, since a gap that long
    // may be a wait and no late cycle.
    for (const Case& c : { Case { Period, false }, Case { Period * 3 / 2, false },
             Case { Period * 3 / 2 + 1000, true }, Case { 2 * Period, true },
             Case { 4 * Period - 1000, true }, Case { 4 * Period, false },
             Case { 150'000'000, false } }) {
        EXPECT_EQ(PipeWireCycle::missed(c.gapNs, Period), c.missed) << c.gapNs << " ns";
    }
}

TEST(LibraryLogs, AGuardCollectsOnlyItsOwnThreadsMessagesAndOtherThreadsStillPrint)
{
    std::string collected;
    std::string printed;
    {
        StderrCapture capture;
        {
            // The capture outside sees everything that reaches descriptor 2, the guard inside
            // takes what its own thread says. A line found in both or in neither would show a leak
            // between the two.
            ProbeGuard guard;
            std::cerr << "probe says this\n";
            fluid_log(FLUID_ERR, "probe error");
            std::thread other([] {
                std::cerr << "player thread says this\n";
                fluid_log(FLUID_WARN, "player warning");
            });
            // Joined before take(), so the other thread has spoken while the guard was certainly
            // in place.
            other.join();
            collected = guard.take();
        }
        std::cerr << "after the guard\n";
        printed = capture.text();
    }
    EXPECT_NE(collected.find("probe says this"), std::string::npos) << collected;
    EXPECT_NE(collected.find("probe error"), std::string::npos) << collected;
    EXPECT_EQ(collected.find("player"), std::string::npos) << collected;
    EXPECT_NE(printed.find("player thread says this"), std::string::npos) << printed;
    EXPECT_NE(printed.find("player warning"), std::string::npos) << printed;
    EXPECT_NE(printed.find("after the guard"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("probe"), std::string::npos) << printed;
}

TEST(LibraryLogs, AFluidSynthWarningRepeatedForEachNoteIsPrintedOnce)
{
    InstallLogForwarders(); // as main() does before any thread starts
    std::string printed;
    {
        StderrCapture capture;
        // Ten messages that differ only in the key, 60 to 69, and then another one. Two lines in
        // all means that the repeated warning is recognized without its numbers.
        std::thread player([] {
            for (int key = 60; key < 70; ++key) {
                fluid_log(
                    FLUID_WARN, "Failed to allocate a synthesis process. (chan=0,key=%d)", key);
            }
            fluid_log(FLUID_WARN, "Another warning");
        });
        player.join();
        printed = capture.text();
    }
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 2) << printed;
    EXPECT_NE(printed.find("Failed to allocate a synthesis process"), std::string::npos) << printed;
    EXPECT_NE(printed.find("Another warning"), std::string::npos) << printed;
}

TEST(SynthBackendSoundFont, NamedSoundFontThatFailsIsReportedAndNothingElseIsTried)
{
    QTemporaryDir dir;
    const std::string text = (dir.path() + QStringLiteral("/notes.sf2")).toStdString();
    std::ofstream(text) << "not a SoundFont\n";
    // Three ways to fail: no such file, a file of the wrong kind, and a directory. Each path must
    // appear in the message, so the user sees which name was meant.
    for (const std::string& path :
        { dir.path().toStdString() + "/missing.sf2", text, dir.path().toStdString() }) {
        SynthBackend synth(synthOptions(path, "", false));
        std::string diagnostic;
        EXPECT_FALSE(synth.open(diagnostic)) << path;
        EXPECT_NE(diagnostic.find(path), std::string::npos) << diagnostic;
        EXPECT_NE(diagnostic.find("--soundfont"), std::string::npos) << diagnostic;
        EXPECT_EQ(diagnostic.find("default-GM"), std::string::npos) << diagnostic;
        // After a failed open there is no half-built synthesizer left to play into, and no path
        // that would suggest one.
        EXPECT_EQ(synth.synth(), nullptr);
        EXPECT_TRUE(synth.soundfontPath().empty());
    }
}

/// What happens to the SoundFont's file while the program plays.
struct FileChange {
    const char* name;
    // A plain function pointer suffices as none of the changes keeps state. Changes that use
    // ASSERT return nothing, as that macro leaves the function with a bare return.
    void (*apply)(const std::string& path);
    bool newInstrumentSounds; ///< else silent, and said on one line
};

// GoogleTest looks this function up by its name and uses it to print the parameter in a failure;
// without it the bytes of the struct would be shown.
void PrintTo(const FileChange& change, std::ostream* out)
{
    *out << change.name;
}

// Overwrites bytes in the middle of the file, where the sample data lies, keeping its size.
void overwriteSamples(const std::string& path)
{
    // Opened for reading and writing together, which leaves the contents in place; opened for
    // writing alone, the file would be cut to nothing first.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(0, std::ios::end);
    const auto size = static_cast<std::streamoff>(file.tellg());
    // 64 KiB from the middle on. The size stays the same as long as the file is at least 128 KiB
    // long, so a check of the size alone would not notice the change.
    file.seekp(size / 2);
    const std::string noise(std::size_t { 64 } * 1024, '\x55');
    file.write(noise.data(), static_cast<std::streamsize>(noise.size()));
}

// The first two change only the name: the file the synthesizer opened lives on as long as it is
// held open, so new instruments can still be read from it. The other three alter that very file,
// and what an instrument needs may be gone or wrong, so silence and one line are expected.
const FileChange FileChanges[] = {
    { "Deleted", [](const std::string& path) { ASSERT_EQ(::unlink(path.c_str()), 0); }, true },
    // What a package upgrade does: another SoundFont renamed over the name.
    { "ReplacedByAnother",
        [](const std::string& path) {
            // Made under another name and then renamed over the first, so the path is never
            // missing in between.
            const std::string other = path + ".new";
            ASSERT_EQ(::symlink("/usr/share/sounds/sf2/FluidR3_GM.sf2", other.c_str()), 0);
            ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
        },
        true },
    { "Truncated",
        [](const std::string& path) {
            ASSERT_EQ(::truncate(path.c_str(), off_t { 1024 } * 1024), 0);
        },
        false },
    { "TruncatedToNothing",
        [](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 0), 0); }, false },
    { "SampleDataOverwritten", overwriteSamples, false },
};

class SoundFontChangedOnDisk : public ::testing::TestWithParam<FileChange>
{
};

// FluidSynth loads a preset's samples from the file when the preset is chosen; an instrument
// chosen after the file changed must neither crash the renderer nor read what is not there.
TEST_P(SoundFontChangedOnDisk, LeavesWhatPlaysAloneAndANewInstrumentSoundsOrIsSaidOnceToBeSilent)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string path = (dir.path() + QStringLiteral("/my.sf2")).toStdString();
    // A copy, never a link: the changes below must not reach the installed file.
    ASSERT_TRUE(std::filesystem::copy_file("/usr/share/sounds/sf2/TimGM6mb.sf2", path));
    SynthBackend synth(synthOptions(path, "", false));
    std::string diagnostic;
    ASSERT_TRUE(synth.open(diagnostic)) << diagnostic;
    const double rate = synth.sampleRate();

    std::string printed;
    double held = 0, before = 0;
    std::vector<double> after;
    {
        StderrCapture capture;
        ASSERT_TRUE(synth.send(PackShortMsg(0xC0, 1)));
        ASSERT_TRUE(synth.send(PackShortMsg(0x90, 60, 127)));
        // Measured before the change, so that a synthesizer silent from the start isn't blamed on
        // the file.
        before = audio::Rms(render(synth.synth(), 0.3, rate));
        GetParam().apply(path);
        // The note struck before the change plays on.
        held = audio::Rms(render(synth.synth(), 0.3, rate));
        synth.send(PackShortMsg(0x80, 60));
        // Lets the release fade out completely. A tail left over would raise the next measurement
        // above the 1e-4 that counts as silence.
        render(synth.synth(), 2.5, rate);
        // New instruments, one after another, and the first one again.
        for (int program : { 40, 73, 40, 1 }) {
            synth.send(PackShortMsg(0xC0, program));
            synth.send(PackShortMsg(0x90, 60, 127));
            after.push_back(audio::Rms(render(synth.synth(), 0.4, rate)));
            synth.send(PackShortMsg(0x80, 60));
            render(synth.synth(), 2.5, rate);
        }
        printed = capture.text();
    }
    EXPECT_GT(before, 0.01);
    EXPECT_GT(held, 0.01);
    for (std::size_t i = 0; i < after.size(); ++i) {
        if (GetParam().newInstrumentSounds) {
            EXPECT_GT(after[i], 0.01) << "instrument " << i;
        } else {
            EXPECT_LT(after[i], 1e-4) << "instrument " << i;
        }
    }
    if (GetParam().newInstrumentSounds) {
        EXPECT_EQ(printed, "");
    } else {
        EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
        EXPECT_NE(printed.find("the SoundFont " + path + " changed on disk"), std::string::npos)
            << printed;
    }
}

INSTANTIATE_TEST_SUITE_P(Changes, SoundFontChangedOnDisk, ::testing::ValuesIn(FileChanges),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SynthBackendAudio, NamedDriverThatCannotOpenSaysWhatWasTriedAndPrintsNothingElse)
{
    // No server runs under this name, and libjack must not try to start one.
    ScopedEnv server("JACK_DEFAULT_SERVER", "beluta-test-no-such-server");
    ScopedEnv noStart("JACK_NO_START_SERVER", nullptr);
    // With the variable taken away above, this call has to set it itself, which the last two
    // checks read back. The ScopedEnv objects restore the user's settings afterwards.
    KeepJackFromStartingServer();
    SynthBackend synth(synthOptions("", "jack"));
    std::string diagnostic;
    bool opened = true;
    std::string printed;
    {
        StderrCapture capture;
        opened = synth.open(diagnostic);
        // Read before the checks, so that a failing EXPECT prints to the real standard error and
        // not into the capture.
        printed = capture.text();
    }
    EXPECT_FALSE(opened);
    EXPECT_NE(diagnostic.find("jack"), std::string::npos) << diagnostic;
    EXPECT_NE(diagnostic.find("--audio-driver"), std::string::npos) << diagnostic;
    EXPECT_NE(diagnostic.find("--output"), std::string::npos) << diagnostic;
    EXPECT_EQ(printed, "");
    ASSERT_NE(std::getenv("JACK_NO_START_SERVER"), nullptr);
    EXPECT_STREQ(std::getenv("JACK_NO_START_SERVER"), "1");
}

TEST(SynthBackendAudio, PipeWireDriverWithoutADaemonsSocketSaysSoWithoutStartingLibpipewire)
{
    const QTemporaryDir empty;
    // An empty directory in both places where the socket is looked for, and no name of a remote,
    // so a daemon of the desktop session can't answer in place of the missing one.
    ScopedEnv runtime("PIPEWIRE_RUNTIME_DIR", empty.path().toLocal8Bit().constData());
    ScopedEnv xdg("XDG_RUNTIME_DIR", empty.path().toLocal8Bit().constData());
    ScopedEnv remote("PIPEWIRE_REMOTE", nullptr);
    SynthBackend synth(synthOptions("", "pipewire"));
    std::string diagnostic;
    EXPECT_FALSE(synth.open(diagnostic));
    EXPECT_NE(diagnostic.find("pipewire: no PipeWire daemon runs (no socket pipewire-0"),
        std::string::npos)
        << diagnostic;
}

TEST(SynthBackendAudio, UserSettingOfJackNoStartServerIsKept)
{
    ScopedEnv server("JACK_DEFAULT_SERVER", "beluta-test-no-such-server");
    ScopedEnv noStart("JACK_NO_START_SERVER", "yes");
    // The user's own value was set before this call and must come through it, and through the
    // failed open, unchanged.
    KeepJackFromStartingServer();
    SynthBackend synth(synthOptions("", "jack"));
    std::string diagnostic;
    EXPECT_FALSE(synth.open(diagnostic));
    EXPECT_STREQ(std::getenv("JACK_NO_START_SERVER"), "yes");
}

// Records one second of a JACK port with jack_rec.
std::optional<audio::WavChannel> recordJackPort(JackServer& jack, const QString& port)
{
    QTemporaryDir dir;
    const QString wav = dir.path() + QStringLiteral("/port.wav");
    QProcess rec;
    // The recorder is a process of its own and needs the private server's name in its environment,
    // or it would look for the default server.
    rec.setProcessEnvironment(MakeEnvironment({ jack.environmentEntry() }));
    rec.start(QStringLiteral("jack_rec"),
        { QStringLiteral("-f"), wav, QStringLiteral("-d"), QStringLiteral("1"), port });
    // No recording, rather than an empty one, when jack_rec hangs, for instance on a server that
    // stands still. The file lies in a temporary directory and so is read before this function
    // returns.
    if (!rec.waitForFinished(10000)) {
        return std::nullopt;
    }
    return audio::ReadWavChannel(wav.toStdString());
}

TEST(SynthBackendAudio, JackDriverRendersAtTheServerRateSoMiddleCStaysInTune)
{
    JackServer jack(48000);
    ASSERT_TRUE(jack.running()) << jack.log().toStdString();
    ScopedEnv server("JACK_DEFAULT_SERVER", jack.name().toLocal8Bit().constData());
    SynthBackend synth(synthOptions("", "jack"));
    std::string diagnostic;
    ASSERT_TRUE(synth.open(diagnostic)) << diagnostic;
    EXPECT_EQ(synth.audioDriverName(), "jack");
    // The rate is the server's and not one asked for: a synthesizer rendering at another rate
    // would be heard out of tune.
    EXPECT_EQ(synth.sampleRate(), 48000.0);
    ASSERT_TRUE(jack.waitForPort(QStringLiteral("BELUTA:left")));

    ASSERT_TRUE(synth.send(PackShortMsg(0xC0, 1)));
    ASSERT_TRUE(synth.send(PackShortMsg(0x90, 60, 127)));
    const auto recorded = recordJackPort(jack, QStringLiteral("BELUTA:left"));
    ASSERT_TRUE(recorded) << "no recording of BELUTA:left";
    EXPECT_EQ(recorded->sampleRate, 48000.0);
    // Half of the second asked for is enough for the pitch and leaves room for a recording that
    // started late.
    ASSERT_GT(recorded->samples.size(), 24000u);
    EXPECT_GT(audio::Rms(recorded->samples), 0.01);
    const auto pitch = audio::FundamentalHz(recorded->samples, recorded->sampleRate);
    ASSERT_TRUE(pitch);
    EXPECT_LT(std::abs(centsFromMiddleC(*pitch)), 50.0) << *pitch << " Hz";
    synth.close();
}

// Starts the piano's middle C, as the program's first key does, and records 3.5 s of it.
std::vector<float> recordHeldMiddleC(SynthBackend& synth, const QString& serverEntry)
{
    // Started before the note, so that its attack is in the recording and the first sound can be
    // looked for.
    MonitorRecording recording(serverEntry);
    EXPECT_TRUE(recording.started());
    recording.take(0.1, 2s); // the monitor's start
    EXPECT_TRUE(synth.send(PackShortMsg(0xC0, 1)));
    EXPECT_TRUE(synth.send(PackShortMsg(0x90, 60, 127)));
    // Asks for 3.5 s of sound and gives it up to 10 s of waiting, so a slow machine gets its time
    // and a dead server doesn't hang the test.
    auto samples = recording.take(3.5, 10s);
    synth.send(PackShortMsg(0x80, 60));
    return samples;
}

// A listener's checks on a held middle C: no dropout from its first sound to its last, in
// tune, as loud as the default gain makes it.
void expectCleanMiddleC(const std::vector<float>& samples, std::size_t rate = 44100)
{
    // An ASSERT leaves only this function and not the test that called it; what the caller does
    // next still runs.
    ASSERT_GT(samples.size(), 3u * rate);
    const auto onset = std::find_if(samples.begin(), samples.end(), [](float s) {
        return std::fabs(s) > 0.01f;
    }) - samples.begin();
    // The recording began before the note was struck, so some silence at its start is expected,
    // but a second of it means that the sound came late or not at all.
    ASSERT_LT(onset, static_cast<std::ptrdiff_t>(rate)) << "no sound within the first second";
    // From the first sound to the end of the recording. The key is still down when the recording
    // ends, so silence at the end counts as a gap as well.
    const std::span<const float> note(samples.data() + onset, samples.size() - onset);
    const auto gaps = audio::SilentGaps(note);
    std::size_t silent = 0;
    for (const auto& gap : gaps) {
        silent += gap.length;
    }
    EXPECT_TRUE(gaps.empty()) << gaps.size() << " gaps, " << silent * 1000 / rate
                              << " ms of silence in " << note.size() * 1000 / rate
                              << " ms, the first at "
                              << (gaps.empty() ? 0 : gaps.front().start * 1000 / rate) << " ms";
    const auto first = note.first(rate / 2);
    // The default gain: at FluidSynth's own (0.2) the attack peaks at -23 dBFS.
    EXPECT_GT(audio::Peak(first), 0.15);
    EXPECT_LE(audio::Peak(note), SynthRenderer::Ceiling + 1e-4);
    // One second starting 0.1 s into the note, past the hammer's noise; at 44100 Hz these are
    // samples 4410 to 48509.
    const auto pitch
        = audio::FundamentalHz(note.subspan(rate / 10, rate), static_cast<double>(rate));
    ASSERT_TRUE(pitch);
    EXPECT_LT(std::abs(centsFromMiddleC(*pitch)), 50.0) << *pitch << " Hz";
}

struct DesktopCase {
    const char* name;
    bool pipewire;
    bool busy;
};

class DesktopSoundServer : public ::testing::TestWithParam<DesktopCase>
{
};

void playHeldMiddleCOnPulseAudio(bool busy)
{
    PulseServer sound;
    ASSERT_TRUE(sound.running());
    ScopedEnv server("PULSE_SERVER", sound.socket().toLocal8Bit().constData());
    // No PipeWire daemon answers: the default order goes on to the PulseAudio server.
    ScopedEnv noPipeWire("PIPEWIRE_RUNTIME_DIR", "/nonexistent/beluta-test-pipewire");
    // Begun before the synthesizer opens, so opening happens under load too, and ended after the
    // synthesizer is destroyed, since locals go in reverse order.
    std::optional<BusyCores> load;
    if (busy) {
        load.emplace();
    }
    SynthBackend synth(synthOptions("", ""));
    std::string diagnostic;
    ASSERT_TRUE(synth.open(diagnostic)) << diagnostic;
    EXPECT_EQ(synth.audioDriverName(), "pulseaudio");
    // At the recording's default rate of 44100 Hz, which is also the one expectCleanMiddleC()
    // assumes when none is given.
    expectCleanMiddleC(recordHeldMiddleC(synth, sound.environmentEntry()));
    const auto latency = synth.outputLatencyMs();
    ASSERT_TRUE(latency);
    EXPECT_GT(*latency, 0.0);
}

constexpr int PipeWireRate = 48000;

// A 440 Hz sine of the given length as a 48 kHz mono WAV file.
void writeSine(const std::string& path, double seconds)
{
    // The header counts bytes, two for each frame. For 9 s there are 432000 frames, 864000 bytes
    // of data and a RIFF size of 864036: the data and the 36 header bytes that follow the size
    // field.
    const auto frames = static_cast<std::uint32_t>(seconds * PipeWireRate);
    std::ofstream out(path, std::ios::binary);
    // Writes the number as it lies in memory. WAV wants the lowest byte first, so this relies on a
    // little-endian machine.
    auto put32 = [&out](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto put16 = [&out](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out << "RIFF";
    put32(36 + frames * 2);
    out << "WAVEfmt ";
    put32(16);
    put16(1);
    put16(1);
    put32(PipeWireRate);
    put32(PipeWireRate * 2);
    put16(2);
    put16(16);
    out << "data";
    put32(frames * 2);
    for (std::uint32_t i = 0; i < frames; ++i) {
        put16(static_cast<std::uint16_t>(
            static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * i / PipeWireRate))));
    }
}

// The gaps between a recording's first and last sound, "N gaps (M ms)".
std::pair<std::size_t, std::string> gapsWithin(const std::vector<float>& samples)
{
    auto loud = [](float s) { return std::fabs(s) > 0.01f; };
    const auto first = std::find_if(samples.begin(), samples.end(), loud);
    // Searching backwards and taking base() gives the place just after the last loud sample, so
    // first to last spans the sound with the silence at both ends cut off.
    const auto last = std::find_if(samples.rbegin(), samples.rend(), loud).base();
    // Without a loud sample the count is 0, the same as for a perfect recording. Callers that need
    // sound must check its level as well.
    if (first >= last) {
        return { 0, "no sound" };
    }
    const std::span<const float> sound(&*first, static_cast<std::size_t>(last - first));
    const auto gaps = audio::SilentGaps(sound);
    std::size_t silent = 0;
    for (const auto& gap : gaps) {
        silent += gap.length;
    }
    std::string at;
    // Only the first five places are named, to keep the line readable when there are hundreds, as
    // in "2 gaps (30 ms) in 3400 ms at 1000, 2000 ms". Positions are in ms from the first sound,
    // and all figures assume 48 kHz.
    for (std::size_t i = 0; i < gaps.size() && i < 5; ++i) {
        at += (i == 0 ? " at " : ", ") + std::to_string(gaps[i].start * 1000 / PipeWireRate);
    }
    return { gaps.size(),
        std::to_string(gaps.size()) + " gaps (" + std::to_string(silent * 1000 / PipeWireRate)
            + " ms) in " + std::to_string(sound.size() * 1000 / PipeWireRate) + " ms"
            + (at.empty() ? "" : at + " ms") };
}

// A sine played natively into the server's "reference" sink and recorded beside the program's
// take: what the same server and load do to a stream that is not ours. The recording goes
// straight to a file, so that it never waits on a pipe nobody reads during the take.
class ReferenceStream
{
public:
    // Starts the recorder before the player, so the whole sine lies between silence that
    // gapsWithin() cuts away. The constructor returns with both running and the test plays its own
    // notes beside them.
    ReferenceStream(const PipeWireServer& server, double seconds)
        : raw_(dir_.path() + QStringLiteral("/reference.raw"))
    {
        const QString wav = dir_.path() + QStringLiteral("/sine.wav");
        writeSine(wav.toStdString(), seconds);
        recorder_.setProcessEnvironment(MakeEnvironment(
            { server.nativeEntry(), QStringLiteral("PIPEWIRE_CONFIG_NAME=client-rt.conf") }));
        recorder_.setStandardOutputFile(raw_);
        recorder_.start(QStringLiteral("pw-record"),
            { QStringLiteral("--target"), QStringLiteral("reference"), QStringLiteral("-P"),
                QStringLiteral("stream.capture.sink=true"), QStringLiteral("--format"),
                QStringLiteral("f32"), QStringLiteral("--rate"), QString::number(PipeWireRate),
                QStringLiteral("--channels"), QStringLiteral("1"), QStringLiteral("-") });
        recorder_.waitForStarted(5000);
        // Real-time as ours is: PipeWire's own real-time module, through client-rt.conf.
        player_.setProcessEnvironment(MakeEnvironment(
            { server.nativeEntry(), QStringLiteral("PIPEWIRE_CONFIG_NAME=client-rt.conf") }));
        player_.start(QStringLiteral("pw-play"),
            { QStringLiteral("--target"), QStringLiteral("reference"), QStringLiteral("--latency"),
                QStringLiteral("256/48000"), wav });
        player_.waitForStarted(5000);
    }
    ~ReferenceStream() { stop(); }
    ReferenceStream(const ReferenceStream&) = delete;
    ReferenceStream& operator=(const ReferenceStream&) = delete;

    /// Ends the reference and says what its recording held, as "N gaps (M ms) in T ms".
    std::string verdict()
    {
        // The processes must be over before the file is read, or the end of the recording would
        // still be on its way.
        stop();
        QFile file(raw_);
        if (!file.open(QIODevice::ReadOnly)) {
            return "no recording";
        }
        const QByteArray bytes = file.readAll();
        // A killed recorder may stop in the middle of a sample; the division drops the bytes of an
        // incomplete last float.
        std::vector<float> samples(static_cast<std::size_t>(bytes.size()) / sizeof(float));
        std::memcpy(samples.data(), bytes.constData(), samples.size() * sizeof(float));
        return gapsWithin(samples).second;
    }

private:
    void stop()
    {
        // The player goes first and the recorder after it. A process that isn't running any more
        // is no problem, so the destructor may call this again after verdict().
        for (QProcess* process : { &player_, &recorder_ }) {
            process->kill();
            process->waitForFinished(2000);
        }
    }

    // Declared first because the path of the raw file is built from it, and so destroyed last,
    // after the processes that write into it.
    QTemporaryDir dir_;
    QString raw_;
    QProcess recorder_;
    QProcess player_;
};

// One take through the native output: the piano's held middle C, then an organ chord held
// while the instrument changes (the synthesizer loads the new preset's samples meanwhile), both
// recorded natively at the sink, beside a reference stream through the same server.
void playHeldNotesOnPipeWire(bool busy)
{
    PipeWireServer sound;
    ASSERT_TRUE(sound.running());
    // The native socket and the PulseAudio one both lead to the private server, so even a fallback
    // to the other output couldn't reach the user's own sound.
    ScopedEnv native("PIPEWIRE_RUNTIME_DIR", sound.runtimeDir().toLocal8Bit().constData());
    ScopedEnv pulse("PULSE_SERVER", sound.socket().toLocal8Bit().constData());
    std::optional<BusyCores> load;
    if (busy) {
        load.emplace();
    }
    SynthBackend synth(synthOptions("", ""));
    std::string diagnostic;
    ASSERT_TRUE(synth.open(diagnostic)) << diagnostic;
    EXPECT_EQ(synth.audioDriverName(), "pipewire");
    EXPECT_EQ(synth.sampleRate(), PipeWireRate);
    // Nine seconds cover the takes below: 3.5 s held, 0.5 s of release and 3 s of chord.
    ReferenceStream reference(sound, 9.0);
    MonitorRecording recording(sound.nativeEntry(), QStringLiteral("null"), PipeWireRate);
    ASSERT_TRUE(recording.started());
    recording.take(0.1, 2s);

    ASSERT_TRUE(synth.send(PackShortMsg(0xC0, 1)));
    ASSERT_TRUE(synth.send(PackShortMsg(0x90, 60, 127)));
    // Kept apart from the chord because pitch and onset are judged on this note only.
    const auto held = recording.take(3.5, 10s);
    synth.send(PackShortMsg(0x80, 60));
    recording.take(0.5, 5s);

    ASSERT_TRUE(synth.send(PackShortMsg(0xC0, 19)));
    for (int note : { 60, 64, 67 }) {
        ASSERT_TRUE(synth.send(PackShortMsg(0x90, note, 110)));
    }
    auto chord = recording.take(1.0, 5s);
    // Sent while three keys are down. Reading the new samples from disk takes time, and if the
    // audio thread had to wait for it the recording would show a gap here.
    ASSERT_TRUE(synth.send(PackShortMsg(0xC0, 48)));
    const auto changed = recording.take(2.0, 5s);
    chord.insert(chord.end(), changed.begin(), changed.end());
    // Ends the reference before the release, so that its recording covers the same stretch of time
    // as the two takes.
    const std::string referenceVerdict = reference.verdict();
    for (int note : { 60, 64, 67 }) {
        synth.send(PackShortMsg(0x80, note));
    }

    // Both figures of the take, for the log of a run under outside load.
    std::cout << "program's held note: " << gapsWithin(held).second
              << "; program's chord: " << gapsWithin(chord).second
              << "; reference stream through the same server: " << referenceVerdict << "\n";
    // Attached to every failure below: gaps in both streams point to the server or the load, gaps
    // in ours alone to the program.
    SCOPED_TRACE("reference stream through the same server: " + referenceVerdict);
    expectCleanMiddleC(held, PipeWireRate);
    ASSERT_GT(chord.size(), 2u * PipeWireRate);
    const auto [chordGaps, chordVerdict] = gapsWithin(chord);
    EXPECT_EQ(chordGaps, 0u) << "the chord through an instrument change: " << chordVerdict;
    // gapsWithin() ignores silence after the last sound, so a chord that broke off and never came
    // back would pass the check above. The level of the last half second catches it.
    EXPECT_GT(audio::Rms(std::span(chord).last(PipeWireRate / 2)), 0.02) << "the chord fell silent";
    const auto latency = synth.outputLatencyMs();
    ASSERT_TRUE(latency);
    EXPECT_GT(*latency, 0.0);
}

TEST_P(DesktopSoundServer, DefaultSynthPlaysAHeldNoteWithoutAGapInTuneAndLoudEnough)
{
    if (GetParam().pipewire) {
        playHeldNotesOnPipeWire(GetParam().busy);
    } else {
        playHeldMiddleCOnPulseAudio(GetParam().busy);
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, DesktopSoundServer,
    ::testing::Values(DesktopCase { "PulseAudioIdle", false, false },
        DesktopCase { "PulseAudioEveryCoreBusy", false, true },
        DesktopCase { "PipeWireIdle", true, false },
        DesktopCase { "PipeWireEveryCoreBusy", true, true }),
    [](const auto& info) { return std::string(info.param.name); });

// Polls done until it holds or timeoutMs passes.
template <typename Done> bool waitUntil(Done done, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The condition is asked first and the clock second, so done() runs at least once, and one
    // more time after the last pause, before the wait is given up.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        Pause(100ms);
    }
    return true;
}

// pw-dump's description of the node named BELUTA, empty when there is none.
QString dumpOfBelutaNode(const PipeWireServer& sound)
{
    QProcess dump;
    dump.setProcessEnvironment(MakeEnvironment({ sound.nativeEntry() }));
    dump.start(QStringLiteral("pw-dump"));
    if (!dump.waitForFinished(5000)) {
        return {};
    }
    const QString all = QString::fromUtf8(dump.readAllStandardOutput());
    // Objects are printed one after the other, each starting with its "id".
    const QString marker = QStringLiteral("\"node.name\": \"BELUTA\"");
    const auto at = all.indexOf(marker);
    if (at < 0) {
        return {};
    }
    // Objects of the list are indented by two spaces and what they contain by more, so these two
    // patterns match only at the border of a whole object and the text cut out holds this node's
    // properties alone.
    const auto begin = all.lastIndexOf(QStringLiteral("\n  {"), at);
    const auto end = all.indexOf(QStringLiteral("\n  }"), at);
    return all.mid(begin, end - begin);
}

// Real-time scheduling of any thread of this process other than the test's own.
bool someThreadRunsRealTime()
{
    QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(tasks.filePath(task) + QStringLiteral("/stat"));
        // A thread may end between the listing and this read; its file is then gone, and the
        // search goes on with the others.
        if (!stat.open(QIODevice::ReadOnly)) {
            continue;
        }
        const QString text = QString::fromLatin1(stat.readAll());
        // The fields after the command name, which is in parentheses; policy is field 41.
        const QStringList fields
            = text.mid(text.lastIndexOf(QLatin1Char(')')) + 2).split(QLatin1Char(' '));
        // The command name may itself hold spaces and parentheses, hence the search for the last
        // one. The split begins with field 3, the state, so field 41 stands at 41 - 3 = 38.
        if (fields.size() > 38 && fields[38].toInt() == SCHED_FIFO) {
            return true;
        }
    }
    return false;
}

struct PipeWireLatencyCase {
    const char* name;
    std::optional<int> latencyMs;
    // Frames over rate, as PipeWire writes a latency: 10 ms at 48000 Hz are 480 frames.
    const char* nodeLatency;
};

class PipeWireStream : public ::testing::TestWithParam<PipeWireLatencyCase>
{
};

TEST_P(PipeWireStream, IsANativeRealTimeNodeNamedAfterTheProgramAtTheLatencyAsked)
{
    PipeWireServer sound;
    ASSERT_TRUE(sound.running());
    ScopedEnv native("PIPEWIRE_RUNTIME_DIR", sound.runtimeDir().toLocal8Bit().constData());
    SynthOptions options = synthOptions("", "pipewire");
    options.latencyMs = GetParam().latencyMs;
    SynthBackend synth(options);
    std::string diagnostic;
    ASSERT_TRUE(synth.open(diagnostic)) << diagnostic;
    EXPECT_EQ(synth.audioDriverName(), "pipewire");
    QString node;
    // The node appears before it plays, so the properties are read from a dump that shows it
    // running. The last dump is kept in node for the checks below and for their messages.
    ASSERT_TRUE(waitUntil(
        [&] {
            node = dumpOfBelutaNode(sound);
            return node.contains(QStringLiteral("\"state\": \"running\""));
        },
        10000))
        << node.toStdString();
    for (const QString& property : { QStringLiteral("\"application.name\": \"BELUTA\""),
             QStringLiteral("\"media.role\": \"Music\""),
             QStringLiteral("\"media.category\": \"Playback\""),
             QStringLiteral("\"application.icon-name\": \"beluta\""),
             QStringLiteral("\"node.latency\": \"") + QLatin1String(GetParam().nodeLatency)
                 + QLatin1Char('"') }) {
        EXPECT_TRUE(node.contains(property)) << property.toStdString() << "\n"
                                             << node.toStdString();
    }
    // A stream that came in through PipeWire's PulseAudio replacement would carry that name among
    // its properties, so its absence shows the native way was taken.
    EXPECT_FALSE(node.contains(QStringLiteral("pipewire-pulse"))) << node.toStdString();
    EXPECT_TRUE(someThreadRunsRealTime());
    const auto latency = synth.outputLatencyMs();
    ASSERT_TRUE(latency);
    EXPECT_GT(*latency, 0.0);
}

INSTANTIATE_TEST_SUITE_P(Latencies, PipeWireStream,
    ::testing::Values(PipeWireLatencyCase { "Default", std::nullopt, "256/48000" },
        PipeWireLatencyCase { "TenMilliseconds", 10, "480/48000" }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SynthBackendAudio,
    PipeWireStreamSilentLongerThanAPhrasePauseGoesInactiveAndTheNextNoteStillSounds)
{
    PipeWireServer sound;
    ASSERT_TRUE(sound.running());
    ScopedEnv native("PIPEWIRE_RUNTIME_DIR", sound.runtimeDir().toLocal8Bit().constData());
    SynthBackend synth(synthOptions("", "pipewire"));
    std::string diagnostic;
    // Taken before the open, so the time measured below is at least as long as the stream's whole
    // silent life.
    const auto silentFrom = std::chrono::steady_clock::now();
    ASSERT_TRUE(synth.open(diagnostic)) << diagnostic;
    // Chooses an instrument without striking a key: a message by itself makes no sound.
    ASSERT_TRUE(synth.send(PackShortMsg(0xC0, 19)));
    QString node;
    ASSERT_TRUE(waitUntil(
        [&] {
            node = dumpOfBelutaNode(sound);
            return !node.isEmpty() && !node.contains(QStringLiteral("\"state\": \"running\""));
        },
        (PipeWireOutput::IdleSeconds + 20) * 1000))
        << "the silent stream stayed active:\n"
        << node.toStdString();
    // A pause between two phrases does not make it inactive.
    EXPECT_GE(std::chrono::steady_clock::now() - silentFrom,
        std::chrono::seconds(PipeWireOutput::IdleSeconds));
    // The recorder is running before the note, so the first sound after the wake is on it and a
    // gap right behind it would be seen.
    MonitorRecording recording(sound.nativeEntry(), QStringLiteral("null"), PipeWireRate);
    ASSERT_TRUE(recording.started());
    recording.take(0.1, 2s);
    ASSERT_TRUE(synth.send(PackShortMsg(0x90, 60, 127)));
    const auto heard = recording.take(2.0, 5s);
    synth.send(PackShortMsg(0x80, 60));
    ASSERT_GT(heard.size(), static_cast<std::size_t>(PipeWireRate));
    EXPECT_GT(audio::Rms(std::span(heard).last(PipeWireRate / 2)), 0.02)
        << "the note after the pause did not sound";
    const auto [gaps, verdict] = gapsWithin(heard);
    EXPECT_EQ(gaps, 0u) << "the note that woke the stream: " << verdict;
}

TEST(SynthBackendAudio, StoppedPipeWireDaemonIsGivenUpAndSaidSo)
{
    PipeWireServer sound;
    ASSERT_TRUE(sound.running());
    ScopedEnv native("PIPEWIRE_RUNTIME_DIR", sound.runtimeDir().toLocal8Bit().constData());
    // A stopped daemon differs from a missing one: its socket is still there, so the open gets
    // past looking for it and then has to give up by itself.
    sound.signalDaemon(SIGSTOP);
    SynthBackend synth(synthOptions("", "pipewire"));
    std::string diagnostic;
    EXPECT_FALSE(synth.open(diagnostic));
    // Set going again before the checks, so that the server's own shutdown doesn't wait on a
    // stopped process.
    sound.signalDaemon(SIGCONT);
    EXPECT_NE(diagnostic.find("pipewire: the PipeWire daemon did not answer within 3 s"),
        std::string::npos)
        << diagnostic;
}

TEST(SynthBackendAudio, Sdl2DriverPlaysThroughSdlsAudioDeviceInTuneWithOurRenderer)
{
    // SDL's disk driver writes what its device plays to a file, paced as a sound card would be.
    QTemporaryDir dir;
    const std::string raw = (dir.path() + QStringLiteral("/sdl.raw")).toStdString();
    ScopedEnv sdl("SDL_AUDIODRIVER", "disk");
    ScopedEnv file("SDL_DISKAUDIOFILE", raw.c_str());
    {
        // The backend lives in a block of its own: closing it ends the writing, and only then is
        // the file read.
        SynthBackend synth(synthOptions("", "sdl2"));
        std::string diagnostic;
        ASSERT_TRUE(synth.open(diagnostic)) << diagnostic;
        EXPECT_EQ(synth.audioDriverName(), "sdl2");
        ASSERT_TRUE(synth.send(PackShortMsg(0xC0, 1)));
        ASSERT_TRUE(synth.send(PackShortMsg(0x90, 60, 127)));
        Pause(1500ms);
        synth.send(PackShortMsg(0x80, 60));
    }
    std::ifstream in(raw, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    // Eight bytes a frame, two interleaved floats with the left one first; the copy with memcpy
    // avoids reading floats through a char pointer.
    std::vector<float> left(bytes.size() / 8);
    for (std::size_t i = 0; i < left.size(); ++i) {
        std::memcpy(&left[i], bytes.data() + 8 * i, sizeof(float));
    }
    ASSERT_GT(left.size(), 48000u);
    EXPECT_GT(audio::Peak(left), 0.15);
    EXPECT_LE(audio::Peak(left), SynthRenderer::Ceiling + 1e-4);
    // Half a second from 0.1 s on. The file begins when the device opens, a little before the
    // note.
    const auto pitch = audio::FundamentalHz(std::span(left).subspan(4800, 24000), 48000);
    ASSERT_TRUE(pitch);
    EXPECT_LT(std::abs(centsFromMiddleC(*pitch)), 50.0) << *pitch << " Hz";
}

TEST(SynthBackendAudio, PulseAudioStreamIsNamedAfterTheProgram)
{
    PulseServer pulse;
    ASSERT_TRUE(pulse.running());
    ScopedEnv server("PULSE_SERVER", pulse.socket().toLocal8Bit().constData());
    SynthBackend synth(synthOptions("", "pulseaudio"));
    std::string diagnostic;
    ASSERT_TRUE(synth.open(diagnostic)) << diagnostic;
    QProcess pactl;
    pactl.setProcessEnvironment(MakeEnvironment({ pulse.environmentEntry() }));
    // Asked while the backend is open, since a stream is listed only as long as it exists.
    pactl.start(QStringLiteral("pactl"), { QStringLiteral("list"), QStringLiteral("sink-inputs") });
    ASSERT_TRUE(pactl.waitForFinished(5000));
    const QString listing = QString::fromUtf8(pactl.readAllStandardOutput());
    EXPECT_TRUE(listing.contains(QStringLiteral("application.name = \"BELUTA\"")))
        << listing.toStdString();
    EXPECT_TRUE(listing.contains(QStringLiteral("media.name = \"BELUTA\"")))
        << listing.toStdString();
    EXPECT_TRUE(listing.contains(QStringLiteral("application.icon_name = \"beluta\"")))
        << listing.toStdString();
    EXPECT_FALSE(listing.contains(QStringLiteral("FluidSynth"))) << listing.toStdString();
}

TEST(ProgramNames, TheDesktopEntryAndTheMetainfoNameTheProgramAndTheIconTheSoundServersAreGiven)
{
    QFile entry(QStringLiteral(DESKTOP_ENTRY));
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly)) << DESKTOP_ENTRY;
    const QStringList lines = QString::fromUtf8(entry.readAll()).split(QLatin1Char('\n'));
    // Compares whole lines, so a longer name that merely begins with the program's would not pass.
    // Both files are found through paths defined at build time.
    EXPECT_TRUE(lines.contains(QStringLiteral("Name=") + QLatin1String(ProgramName)));
    EXPECT_TRUE(lines.contains(QStringLiteral("Icon=") + QLatin1String(ProgramIconName)));
    QFile metainfo(QStringLiteral(METAINFO));
    ASSERT_TRUE(metainfo.open(QIODevice::ReadOnly)) << METAINFO;
    EXPECT_TRUE(QString::fromUtf8(metainfo.readAll())
                    .contains(QStringLiteral("<name>") + QLatin1String(ProgramName)
                        + QStringLiteral("</name>")));
}

// A sound server that a test kills while a note is held and starts again, with how the
// synthesizer reaches it and how the test hears what it plays.
struct Heard {
    // Left empty, with a rate of 0, when nothing was heard in time; the callers see this as
    // silence.
    std::vector<float> samples;
    double rate = 0;
};

// Half a second of what a recording hears from the first 0.2 s that sound in, within patience;
// silence when nothing sounds.
Heard HeardWithin(MonitorRecording& recording, std::chrono::seconds patience)
{
    if (!recording.started()) {
        return {};
    }
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
        // The 0.2 s that first pass the level are used up by the test for it, and the half second
        // after them is returned, so the pitch is taken from a note that already sounds.
        if (audio::Rms(recording.take(0.2, 2s)) >= 0.02) {
            return { recording.take(0.5, 2s), static_cast<double>(recording.rate()) };
        }
    }
    return {};
}

// What the restart tests need from a server, whichever it is. Implementations keep the server's
// address in the environment for as long as they live, so a reconnecting synthesizer finds the new
// server where the old one was.
class RestartingServer
{
public:
    virtual ~RestartingServer() = default;
    virtual bool running() const = 0;
    virtual void kill() = 0;
    virtual bool start() = 0;
    /// What the server plays once it is back, heard for up to a few seconds.
    virtual Heard heardAfterRestart() = 0;
};

class RestartingPulse : public RestartingServer
{
public:
    bool running() const override { return pulse_.running(); }
    void kill() override { pulse_.kill(); }
    bool start() override { return pulse_.start(); }
    Heard heardAfterRestart() override
    {
        // Made only after the restart, as a recorder connected earlier would have been lost with
        // the old server.
        MonitorRecording recording(pulse_.environmentEntry());
        return HeardWithin(recording, 8s);
    }

private:
    PulseServer pulse_;
    // Initialized from the server above it, so the order of the two members matters; on
    // destruction the variable is restored before the server goes.
    ScopedEnv server_ { "PULSE_SERVER", pulse_.socket().toLocal8Bit().constData() };
};

class RestartingPipeWire : public RestartingServer
{
public:
    // The rate the server comes back with; without one, start() gets an empty optional. The first
    // start is not affected by it.
    explicit RestartingPipeWire(std::optional<int> rateAfter = std::nullopt)
        : rateAfter_(rateAfter)
    {
    }
    bool running() const override { return sound_.running(); }
    void kill() override { sound_.kill(); }
    bool start() override { return sound_.start(rateAfter_); }
    Heard heardAfterRestart() override
    {
        // Records at the rate the server came back with, so the pitch is worked out from the same
        // number the server plays at.
        MonitorRecording recording(
            sound_.nativeEntry(), QStringLiteral("null"), rateAfter_.value_or(PipeWireRate));
        return HeardWithin(recording, 10s);
    }

private:
    std::optional<int> rateAfter_;
    PipeWireServer sound_;
    ScopedEnv native_ { "PIPEWIRE_RUNTIME_DIR", sound_.runtimeDir().toLocal8Bit().constData() };
};

class RestartingJack : public RestartingServer
{
public:
    explicit RestartingJack(std::optional<int> rateAfter = std::nullopt)
        : rateAfter_(rateAfter)
    {
    }
    bool running() const override { return jack_.running(); }
    void kill() override { jack_.kill(); }
    bool start() override { return jack_.start(rateAfter_); }
    Heard heardAfterRestart() override
    {
        // The port returns only when the synthesizer has reconnected, so waiting for it comes
        // first: jack_rec would fail on a port that isn't there.
        if (!jack_.waitForPort(QStringLiteral("BELUTA:left"), 8000ms)) {
            return {};
        }
        auto after = recordJackPort(jack_, QStringLiteral("BELUTA:left"));
        return after ? Heard { std::move(after->samples), after->sampleRate } : Heard {};
    }

private:
    std::optional<int> rateAfter_;
    // Started at 48000 Hz, so that coming back at 44100 is a real change.
    JackServer jack_ { 48000 };
    ScopedEnv server_ { "JACK_DEFAULT_SERVER", jack_.name().toLocal8Bit().constData() };
};

struct ServerRestart {
    const char* name;
    const char* driver;
    const char* lossSaid;
    /// Short notes played while the server is away, which must not pile up in the synthesizer.
    int notesWhileAway;
    std::function<std::unique_ptr<RestartingServer>()> make;
};

class ServerRestartTest : public ::testing::TestWithParam<ServerRestart>
{
};

// Kills the server under a held note and brings it back. The test sends no second Note-On for that
// note, so hearing it afterwards shows that the synthesizer was kept, or was given its notes
// again, across the loss.
TEST_P(ServerRestartTest, ServerThatRestartsIsSaidOnceAndTheHeldNoteSoundsAgain)
{
    const ServerRestart& c = GetParam();
    const auto server = c.make();
    ASSERT_TRUE(server->running());
    SynthBackend synth(synthOptions("", c.driver));
    std::string diagnostic;
    ASSERT_TRUE(synth.open(diagnostic)) << diagnostic;
    // A church organ holds its level for as long as the key is down.
    ASSERT_TRUE(synth.send(PackShortMsg(0xC0, 19)));
    ASSERT_TRUE(synth.send(PackShortMsg(0x90, 60, 127)));
    std::string printed;
    Heard after;
    {
        StderrCapture capture;
        server->kill();
        // A second for the loss to be noticed, so that the notes below really fall into the time
        // without a server.
        if (c.notesWhileAway > 0) {
            Pause(1s);
        }
        for (int i = 0; i < c.notesWhileAway; ++i) {
            synth.send(PackShortMsg(0x90, 72, 100));
            synth.send(PackShortMsg(0x80, 72));
        }
        ASSERT_TRUE(server->start());
        // Listened to inside the capture, because the reconnection happens during this wait and
        // must not add a line of its own to the one about the loss.
        after = server->heardAfterRestart();
        printed = capture.text();
    }
    ASSERT_GE(audio::Rms(after.samples), 0.02) << "the held note did not come back";
    // A synthesizer left at the old rate would play 147 cents off (48 against 44.1 kHz).
    const auto pitch = audio::FundamentalHz(after.samples, after.rate);
    ASSERT_TRUE(pitch) << "no pitch in what came back";
    EXPECT_LT(std::abs(centsFromMiddleC(*pitch)), 50.0) << *pitch << " Hz";
    // Exactly one line, although the server may be tried several times before it is back.
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
    EXPECT_NE(printed.find(c.lossSaid), std::string::npos) << printed;
    // New notes play too, from the moment the server is back.
    EXPECT_TRUE(synth.send(PackShortMsg(0x90, 64, 100))) << "new notes are still dropped";
    synth.send(PackShortMsg(0x80, 64));
    synth.send(PackShortMsg(0x80, 60));
}

// Each server returns once as it was; PipeWire and JACK also return at another rate, where the
// synthesizer has to follow.
const ServerRestart ServerRestarts[] = {
    { "PulseAudio", "pulseaudio", "lost the PulseAudio server", 300,
        [] { return std::make_unique<RestartingPulse>(); } },
    { "PipeWire", "pipewire", "lost the PipeWire daemon", 300,
        [] { return std::make_unique<RestartingPipeWire>(); } },
    { "PipeWireAtAnotherRate", "pipewire", "lost the PipeWire daemon", 300,
        [] { return std::make_unique<RestartingPipeWire>(44100); } },
    { "Jack", "jack", "lost the JACK server", 0,
        [] { return std::make_unique<RestartingJack>(); } },
    { "JackAtAnotherRate", "jack", "lost the JACK server", 0,
        [] { return std::make_unique<RestartingJack>(44100); } },
};

INSTANTIATE_TEST_SUITE_P(Servers, ServerRestartTest, ::testing::ValuesIn(ServerRestarts),
    [](const auto& info) { return std::string(info.param.name); });

// libjack frees every client of the process at the first open after a loss, which the
// synthesizer's reconnection is: the JACK MIDI input beside it must not be touched afterwards.
TEST(SynthBackendAudio,
    JackServerThatRestartsUnderTheSynthesizerAndAJackMidiInputBringsBackTheSynthesizerAndBothCloseCleanly)
{
    RestartingJack server;
    ASSERT_TRUE(server.running());
    std::string diagnostic;
    // Opened before the synthesizer, so both are clients of the same server in the same process
    // when it dies.
    RtMidiInput input(InputChoice { InputChoice::Kind::Jack, {} });
    ASSERT_TRUE(input.open(diagnostic)) << diagnostic;
    SynthBackend synth(synthOptions("", "jack"));
    ASSERT_TRUE(synth.open(diagnostic)) << diagnostic;
    ASSERT_TRUE(synth.send(PackShortMsg(0xC0, 19)));
    ASSERT_TRUE(synth.send(PackShortMsg(0x90, 60, 127)));
    std::string printed;
    double rmsAfter = 0;
    {
        StderrCapture capture;
        server.kill();
        ASSERT_TRUE(server.start());
        rmsAfter = audio::Rms(server.heardAfterRestart().samples);
        // Closed after the synthesizer has reconnected, the moment at which the input's old client
        // is no longer valid. Both closes lie inside the capture, so a complaint from either is
        // seen.
        input.close();
        synth.close();
        printed = capture.text();
    }
    EXPECT_GE(rmsAfter, 0.02) << "the held note did not come back; said:\n" << printed;
    EXPECT_NE(printed.find("lost the JACK server"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("did not close"), std::string::npos) << printed;
}

TEST(SynthBackendAudio, JackServerWithoutPlaybackPortsIsSaidOnceAndTheSynthesizerPlaysOn)
{
    // The last argument gives the server no playback ports, so there is nothing the synthesizer
    // could be connected to by itself.
    JackServer jack(48000, 256, 0);
    ASSERT_TRUE(jack.running()) << jack.log().toStdString();
    ScopedEnv server("JACK_DEFAULT_SERVER", jack.name().toLocal8Bit().constData());
    SynthBackend synth(synthOptions("", "jack"));
    std::string diagnostic;
    std::string printed;
    {
        StderrCapture capture;
        // Lack of ports is no failure: the open succeeds and the line printed tells the user what
        // to connect.
        ASSERT_TRUE(synth.open(diagnostic)) << diagnostic;
        printed = capture.text();
    }
    EXPECT_EQ(synth.audioDriverName(), "jack");
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
    EXPECT_NE(printed.find("no playback ports"), std::string::npos) << printed;
    EXPECT_NE(printed.find("BELUTA:left and BELUTA:right by hand"), std::string::npos) << printed;
    // Connected by hand, as the user may, it is heard.
    ASSERT_TRUE(jack.waitForPort(QStringLiteral("BELUTA:left")));
    ASSERT_TRUE(synth.send(PackShortMsg(0xC0, 1)));
    ASSERT_TRUE(synth.send(PackShortMsg(0x90, 60, 127)));
    const auto recorded = recordJackPort(jack, QStringLiteral("BELUTA:left"));
    ASSERT_TRUE(recorded);
    EXPECT_GT(audio::Rms(recorded->samples), 0.01);
}

TEST(SynthBackendAudio, PulseAudioStreamRefusedAtOnceAfterARestartIsTriedAgainUntilItPlays)
{
    PulseServer pulse;
    ASSERT_TRUE(pulse.running());
    ScopedEnv server("PULSE_SERVER", pulse.socket().toLocal8Bit().constData());
    SynthBackend synth(synthOptions("", "pulseaudio"));
    std::string diagnostic;
    ASSERT_TRUE(synth.open(diagnostic)) << diagnostic;
    ASSERT_TRUE(synth.send(PackShortMsg(0xC0, 19)));
    ASSERT_TRUE(synth.send(PackShortMsg(0x90, 60, 127)));
    pulse.kill();
    // Set after the kill, so that the running stream isn't touched, and before the restart, so
    // that the first two reconnections are the ones refused.
    refusedStreams = 2;
    ASSERT_TRUE(pulse.start());
    MonitorRecording recording(pulse.environmentEntry());
    ASSERT_TRUE(recording.started());
    double rmsAfter = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (rmsAfter < 0.02 && std::chrono::steady_clock::now() < deadline) {
        rmsAfter = audio::Rms(recording.take(0.2, 2s));
    }
    // Both refusals were used up, so the sound below came from a third attempt and not from a
    // stream that was never refused.
    EXPECT_EQ(refusedStreams, 0);
    // Cleared even when the check before it failed, as a count left over would refuse the streams
    // of later tests.
    refusedStreams = 0;
    EXPECT_GE(rmsAfter, 0.02) << "the held note did not come back";
    EXPECT_TRUE(synth.send(PackShortMsg(0x90, 64, 100))) << "new notes are still refused";
    synth.send(PackShortMsg(0x80, 64));
    synth.send(PackShortMsg(0x80, 60));
}

// Stops the stream at once (SIGSTOP) and lets it go on, as a debugger, a stopped desktop
// session or an overloaded machine does to a sound server; listens to what the server plays
// from just before the stop on.
class StoppedServer
{
public:
    virtual ~StoppedServer() = default;
    virtual bool running() = 0;
    virtual const char* driver() const = 0;
    // Stops the server's process without ending it: connections stay open and no loss is reported,
    // the output just isn't asked for sound any more.
    virtual void pause() = 0;
    virtual void resume() = 0;
    virtual bool startListening() = 0;
    /// What the server played from startListening() on, up to seconds after the resume.
    virtual std::vector<float> heard(double seconds) = 0;
};

class StoppedPulse : public StoppedServer
{
public:
    StoppedPulse()
        : env_("PULSE_SERVER", pulse_.socket().toLocal8Bit().constData())
    {
    }
    bool running() override { return pulse_.running(); }
    const char* driver() const override { return "pulseaudio"; }
    void pause() override { pulse_.pause(); }
    void resume() override { pulse_.resume(); }
    bool startListening() override
    {
        recording_.emplace(pulse_.environmentEntry());
        // A first piece of 0.3 s proves that samples are arriving; a recorder that is only
        // starting up could miss the moment of the stop.
        return recording_->started() && !recording_->take(0.3, 3s).empty();
    }
    std::vector<float> heard(double seconds) override { return recording_->take(seconds, 10s); }

private:
    PulseServer pulse_;
    ScopedEnv env_;
    std::optional<MonitorRecording> recording_;
};

class StoppedPipeWire : public StoppedServer
{
public:
    bool running() override { return sound_.running(); }
    const char* driver() const override { return "pipewire"; }
    // SIGSTOP can't be caught or ignored, so the daemon stands still at once wherever it is.
    void pause() override { sound_.signalDaemon(SIGSTOP); }
    void resume() override { sound_.signalDaemon(SIGCONT); }
    bool startListening() override
    {
        recording_.emplace(sound_.nativeEntry(), QStringLiteral("null"), PipeWireRate);
        return recording_->started() && !recording_->take(0.3, 3s).empty();
    }
    std::vector<float> heard(double seconds) override { return recording_->take(seconds, 10s); }

private:
    PipeWireServer sound_;
    ScopedEnv native_ { "PIPEWIRE_RUNTIME_DIR", sound_.runtimeDir().toLocal8Bit().constData() };
    std::optional<MonitorRecording> recording_;
};

class StoppedJack : public StoppedServer
{
public:
    StoppedJack()
        : env_("JACK_DEFAULT_SERVER", jack_.name().toLocal8Bit().constData())
    {
    }
    // Runs before the members are destroyed, so the recorder is gone before its directory and the
    // server are.
    ~StoppedJack() override { rec_.kill(), rec_.waitForFinished(2000); }
    bool running() override { return jack_.running(); }
    const char* driver() const override { return "jack"; }
    void pause() override { jack_.pause(); }
    void resume() override { jack_.resume(); }
    bool startListening() override
    {
        // jack_rec counts the server's time: the stop adds nothing to what it records.
        return jack_.startClient(rec_, QStringLiteral("jack_rec"),
            { QStringLiteral("-f"), dir_.path() + QStringLiteral("/heard.wav"),
                QStringLiteral("-d"), QString::number(ListenSeconds),
                QStringLiteral("BELUTA:left") },
            QStringLiteral("jackrec:input1"));
    }
    // The length is fixed when jack_rec starts, so the argument is ignored and this waits for the
    // process to finish. It can do so only after resume(), when the server's time moves on again.
    std::vector<float> heard(double) override
    {
        if (!rec_.waitForFinished(20000)) {
            return {};
        }
        const auto wav
            = audio::ReadWavChannel((dir_.path() + QStringLiteral("/heard.wav")).toStdString());
        return wav ? wav->samples : std::vector<float> {};
    }

private:
    static constexpr int ListenSeconds = 3;
    JackServer jack_;
    ScopedEnv env_;
    QTemporaryDir dir_;
    QProcess rec_;
};

struct StoppedCase {
    const char* name;
    std::function<std::unique_ptr<StoppedServer>()> make;
};

void PrintTo(const StoppedCase& c, std::ostream* out)
{
    *out << c.name;
}

class StoppedSoundServer : public ::testing::TestWithParam<StoppedCase>
{
};

TEST_P(StoppedSoundServer, NotesPlayedWhileItIsStoppedAreDroppedSaidOnceAndNothingBurstsAfter)
{
    const auto server = GetParam().make();
    ASSERT_TRUE(server->running());
    const std::initializer_list<int> keys { 60, 64, 67, 72 };
    // The loudest of the keys struck alone, through the same limiter.
    double single = 0;
    // Sets the measure for a burst. Every key gets a synthesizer of its own, so no tail of the
    // last one adds to the peak; the level in dB is turned back into an amplitude, -6 dB becoming
    // about 0.5.
    for (int key : keys) {
        SynthBackend offline(synthOptions("", "", false));
        std::string diagnostic;
        ASSERT_TRUE(offline.open(diagnostic)) << diagnostic;
        ASSERT_TRUE(offline.send(PackShortMsg(0xC0, 1)));
        single = std::max(single, std::pow(10.0, peakDbfs(offline, { key }) / 20));
    }

    SynthBackend synth(synthOptions("", server->driver()));
    std::string diagnostic;
    ASSERT_TRUE(synth.open(diagnostic)) << diagnostic;
    ASSERT_TRUE(synth.send(PackShortMsg(0xC0, 1)));
    ASSERT_TRUE(server->startListening());
    // A stream that is still starting is never taken for a stopped one.
    ASSERT_TRUE(waitUntil([&] { return synth.outputPlaying(); }, 10000));

    std::string printed;
    int lastTaken = -1;
    std::vector<float> heard;
    {
        StderrCapture capture;
        server->pause();
        // 200 short notes in 5 s, velocity 127: more voices than FluidSynth has.
        for (int n = 0; n < 200; ++n) {
            // Goes round the four keys. Each turn lasts 12 + 13 = 25 ms, which is why lastTaken *
            // 25 below gives the time of the last accepted note in ms.
            const int key = std::data(keys)[n % keys.size()];
            // send() returning false is how a dropped note shows; the last one accepted tells when
            // the stall was noticed.
            if (synth.send(PackShortMsg(0x90, key, 127))) {
                lastTaken = n;
            }
            std::this_thread::sleep_for(12ms);
            synth.send(PackShortMsg(0x80, key));
            std::this_thread::sleep_for(13ms);
        }
        server->resume();
        heard = server->heard(2.0);
        printed = capture.text();
    }
    // A stall is noticed within half a second (20 notes); allow for a loaded machine.
    EXPECT_LT(lastTaken, 80) << "notes were still taken after " << lastTaken * 25 << " ms";
    ASSERT_GT(heard.size(), 44100u);
    // Notes kept through the stop would all sound together on the resume. Half the peak of a
    // single note is the limit, so even one late note at full strength is too many.
    EXPECT_LT(audio::Peak(heard), 0.5 * single)
        << "after the stop: peak " << 20 * std::log10(audio::Peak(heard)) << " dBFS at sample "
        << std::max_element(heard.begin(), heard.end(),
               [](float a, float b) { return std::fabs(a) < std::fabs(b); })
            - heard.begin()
        << " of " << heard.size() << ", one note " << 20 * std::log10(single) << " dBFS";
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
    EXPECT_NE(printed.find("stopped asking for sound"), std::string::npos) << printed;
    // FluidSynth says this when it runs out of voices, so its absence shows that the dropped notes
    // never reached it.
    EXPECT_EQ(printed.find("Failed to allocate"), std::string::npos) << printed;

    // It plays again once the server does.
    bool taken = false;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // The first note accepted ends the loop, so a single key is down and the one Note-Off below is
    // enough.
    while (!(taken = synth.send(PackShortMsg(0x90, 60, 100)))
        && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(taken) << "notes are still dropped after the server went on";
    synth.send(PackShortMsg(0x80, 60));
}

TEST_P(StoppedSoundServer, NotesStruckFromTheMomentTheOutputOpensAreTakenAndSound)
{
    const auto server = GetParam().make();
    ASSERT_TRUE(server->running());
    SynthBackend synth(synthOptions("", server->driver()));
    std::string diagnostic;
    std::string printed;
    {
        StderrCapture capture;
        ASSERT_TRUE(synth.open(diagnostic)) << diagnostic;
        // A player who starts at once: an organ note held, and short notes over the first two
        // seconds, while the server may still be setting the new stream up.
        ASSERT_TRUE(synth.send(PackShortMsg(0xC0, 19)));
        ASSERT_TRUE(synth.send(PackShortMsg(0x90, 60, 100)));
        for (int n = 0; n < 20; ++n) {
            // Not one may be refused: no sound asked for yet means here that the server is still
            // setting up, and must not be taken for a stall.
            EXPECT_TRUE(synth.send(PackShortMsg(0x90, 72, 90))) << "note " << n << " dropped";
            std::this_thread::sleep_for(50ms);
            synth.send(PackShortMsg(0x80, 72));
            std::this_thread::sleep_for(50ms);
        }
        printed = capture.text();
    }
    EXPECT_EQ(printed.find("stopped asking for sound"), std::string::npos) << printed;
    // Listening begins after the two seconds, when the short notes are over and only the organ
    // note can be heard.
    ASSERT_TRUE(server->startListening());
    const auto heard = server->heard(1.0);
    EXPECT_GT(audio::Rms(heard), 0.02) << "the held note is not heard";
    synth.send(PackShortMsg(0x80, 60));
}

INSTANTIATE_TEST_SUITE_P(Servers, StoppedSoundServer,
    ::testing::Values(
        StoppedCase { "PulseAudio",
            [] { return std::unique_ptr<StoppedServer>(std::make_unique<StoppedPulse>()); } },
        StoppedCase { "PipeWire",
            [] { return std::unique_ptr<StoppedServer>(std::make_unique<StoppedPipeWire>()); } },
        StoppedCase { "Jack",
            [] { return std::unique_ptr<StoppedServer>(std::make_unique<StoppedJack>()); } }),
    [](const auto& info) { return std::string(info.param.name); });

// The sink inputs' "Corked:" lines, as pactl lists them.
QString corkedState(const QString& serverEntry)
{
    QProcess pactl;
    pactl.setProcessEnvironment(MakeEnvironment({ serverEntry }));
    pactl.start(QStringLiteral("pactl"), { QStringLiteral("list"), QStringLiteral("sink-inputs") });
    pactl.waitForFinished(3000);
    QStringList said;
    // Picks the line out of every stream and joins them, so comparing with a single "Corked: no"
    // also checks that there is exactly one stream. Without pactl's answer the result is empty and
    // matches neither state.
    for (const QString& line : QString::fromUtf8(pactl.readAllStandardOutput()).split('\n')) {
        if (line.trimmed().startsWith(QStringLiteral("Corked:"))) {
            said << line.trimmed();
        }
    }
    return said.join(QLatin1Char(' '));
}

TEST(SynthBackendAudio, PulseAudioStreamSilentLongerThanAPhrasePauseCorksAndTheNextNoteStillSounds)
{
    PulseServer pulse;
    ASSERT_TRUE(pulse.running());
    ScopedEnv server("PULSE_SERVER", pulse.socket().toLocal8Bit().constData());
    SynthBackend synth(synthOptions("", "pulseaudio"));
    std::string diagnostic;
    ASSERT_TRUE(synth.open(diagnostic)) << diagnostic;
    ASSERT_TRUE(synth.send(PackShortMsg(0xC0, 1)));
    ASSERT_TRUE(synth.send(PackShortMsg(0x90, 60, 100)));
    EXPECT_EQ(corkedState(pulse.environmentEntry()), QStringLiteral("Corked: no"));
    ASSERT_TRUE(synth.send(PackShortMsg(0x80, 60)));
    // Taken after the release was sent, so the idle time checked below is counted from no earlier
    // than the last message.
    const auto released = std::chrono::steady_clock::now();
    const auto deadline = released + StreamLife::IdleTime + 20s;
    QString state;
    // Assigns and compares in one go, so that state holds the last answer when the loop ends for
    // either reason.
    while ((state = corkedState(pulse.environmentEntry())) != QStringLiteral("Corked: yes")
        && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(state, QStringLiteral("Corked: yes")) << "the stream never paused";
    // A pause between two phrases does not cork it.
    EXPECT_GE(std::chrono::steady_clock::now() - released, StreamLife::IdleTime);

    MonitorRecording recording(pulse.environmentEntry());
    ASSERT_TRUE(recording.started());
    // Lets the recorder get going while the stream is still corked; the note then has to wake it.
    recording.take(0.2, 2s);
    ASSERT_TRUE(synth.send(PackShortMsg(0x90, 60, 100)));
    const auto heard = recording.take(2.0, 5s);
    EXPECT_GT(audio::Peak(heard), 0.1) << "the note after the pause was not heard in 2 s";
    EXPECT_EQ(corkedState(pulse.environmentEntry()), QStringLiteral("Corked: no"));
    synth.send(PackShortMsg(0x80, 60));
}

TEST(SynthBackendAudio,
    PulseAudioStreamThatBreaksUpUnderLoadGrowsItsBufferSaysSoOnceAndShrinksItOnceTheLoadEnds)
{
    PulseServer pulse;
    ASSERT_TRUE(pulse.running());
    ScopedEnv server("PULSE_SERVER", pulse.socket().toLocal8Bit().constData());
    // 5 ms breaks up hundreds of times a minute with every core busy.
    SynthOptions options = synthOptions("", "pulseaudio");
    options.latencyMs = 5;
    SynthBackend synth(options);
    std::string diagnostic;
    std::string printed;
    {
        StderrCapture capture;
        ASSERT_TRUE(synth.open(diagnostic)) << diagnostic;
        ASSERT_TRUE(synth.send(PackShortMsg(0xC0, 19)));
        ASSERT_TRUE(synth.send(PackShortMsg(0x90, 60, 100)));
        {
            BusyCores load;
            // A real-time render thread rarely misses under busy loops alone, so the server is
            // also held up now and then, as a loaded machine holds it up: each time it goes on,
            // it wants more than a 5 ms buffer holds.
            std::atomic<bool> loaded { true };
            std::thread hiccups([&] {
                while (loaded) {
                    pulse.pause();
                    std::this_thread::sleep_for(60ms);
                    pulse.resume();
                    std::this_thread::sleep_for(300ms);
                }
            });
            // Stops and joins the thread however the block is left. A std::thread destroyed while
            // joinable ends the whole program, and declared after the thread, this guard runs
            // before that destructor; the thread's last act is to let the server go on.
            const auto unload = qScopeGuard([&] {
                loaded = false;
                hiccups.join();
            });
            MonitorRecording recording(pulse.environmentEntry());
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            while (std::chrono::steady_clock::now() < deadline) {
                recording.take(0.5, 2s);
                // Both buffers are emptied first, so a message already said is really in the file
                // when it is read.
                std::fflush(stderr);
                beluta::FlushStandardError();
                // Opening the descriptor through /proc gives a second view of the capture file
                // with its own position, starting at 0. Reading from the capture itself would move
                // the place where the next line is written.
                std::ifstream self("/proc/self/fd/2");
                const std::string sofar((std::istreambuf_iterator<char>(self)), {});
                if (sofar.find("buffer grew") != std::string::npos) {
                    break;
                }
            }
        }
        printed = capture.text();
    }
    const std::string growth = "buffer grew, its latency to ";
    const auto said = printed.find(growth);
    ASSERT_NE(said, std::string::npos) << printed;
    // One message for all the growing, however many steps it took.
    EXPECT_EQ(printed.find("buffer grew", said + 1), std::string::npos) << printed;
    // Reads the number that follows the words; growth has to end above the 5 ms that were asked
    // for.
    EXPECT_GT(std::atoi(printed.c_str() + said + growth.size()), 5) << printed;
    // Without the load the note plays on and the stream asks for a smaller buffer again.
    ASSERT_GT(largestTlength, 0u);
    // The quiet spell before the first shrink and two intervals more, with another 15 s on top for
    // a slow machine. Taken from BufferTarget's own constants, so the wait follows them when they
    // change.
    const auto patience = std::chrono::microseconds(
        BufferTarget::QuietBeforeShrinkUs + 2 * BufferTarget::ShrinkIntervalUs);
    // Compares requests, not what the server granted: a smaller last request than the largest
    // means that the stream has begun to shrink.
    EXPECT_TRUE(waitUntil([&] { return lastTlength < largestTlength; },
        static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(patience + 15s).count())))
        << "the buffer stayed at " << largestTlength << " bytes";
    synth.send(PackShortMsg(0x80, 60));
}

TEST(SynthBackendAudio, JackServerBackAtAnotherRateKeepsTheSynthesizerInTune)
{
    JackServer jack(48000);
    ASSERT_TRUE(jack.running()) << jack.log().toStdString();
    ScopedEnv server("JACK_DEFAULT_SERVER", jack.name().toLocal8Bit().constData());
    SynthBackend synth(synthOptions("", "jack"));
    std::string diagnostic;
    ASSERT_TRUE(synth.open(diagnostic)) << diagnostic;
    ASSERT_TRUE(synth.send(PackShortMsg(0xC0, 1)));
    // No note is held here: the instrument is chosen at the old rate and the first note struck
    // after the change, so a voice begun at the new rate is tested, unlike the held one in the
    // restart tests.
    jack.kill();
    ASSERT_TRUE(jack.start(44100)) << jack.log().toStdString();
    ASSERT_TRUE(jack.waitForPort(QStringLiteral("BELUTA:left"), 8000ms));
    ASSERT_TRUE(synth.send(PackShortMsg(0x90, 60, 127)));
    const auto recorded = recordJackPort(jack, QStringLiteral("BELUTA:left"));
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->sampleRate, 44100.0);
    const auto pitch = audio::FundamentalHz(recorded->samples, recorded->sampleRate);
    ASSERT_TRUE(pitch);
    // At 48 kHz rendering played back at 44.1 kHz it would be 147 cents flat.
    EXPECT_LT(std::abs(centsFromMiddleC(*pitch)), 50.0) << *pitch << " Hz";
}

TEST(SynthBackendAudio, JackOutputClosedWhileItsServerIsStoppedNeverRendersWhenTheServerGoesOn)
{
    JackServer jack(48000);
    ASSERT_TRUE(jack.running()) << jack.log().toStdString();
    ScopedEnv server("JACK_DEFAULT_SERVER", jack.name().toLocal8Bit().constData());
    {
        SynthBackend synth(synthOptions("", "jack"));
        std::string diagnostic;
        ASSERT_TRUE(synth.open(diagnostic)) << diagnostic;
        ASSERT_TRUE(jack.waitForPort(QStringLiteral("BELUTA:left")));
        ASSERT_TRUE(synth.send(PackShortMsg(0xC0, 19)));
        ASSERT_TRUE(synth.send(PackShortMsg(0x90, 60, 127)));
        // Stopped while a note sounds, so the client has work waiting for the moment the server
        // goes on.
        jack.pause();
        // The close gives up on the stopped server; its client goes on closing by itself.
        synth.close();
    }
    // The synthesizer is gone: the client's callback, which the server runs again first, must
    // not render from it.
    jack.resume();
    // The abandoned client finishes closing only after the resume, so its port vanishing shows
    // that it got through its last callback and ended.
    EXPECT_TRUE(
        waitUntil([&] { return !jack.ports().contains(QStringLiteral("BELUTA:left")); }, 10000))
        << jack.ports().join(QLatin1Char(' ')).toStdString();
}

TEST(SynthBackendAudio, DefaultOrderFallsBackToJackAndSoundsThereInTune)
{
    JackServer jack(48000);
    ASSERT_TRUE(jack.running()) << jack.log().toStdString();
    ScopedEnv jackServer("JACK_DEFAULT_SERVER", jack.name().toLocal8Bit().constData());
    // An address that leads nowhere, so PulseAudio can't answer and the search has to go on to
    // JACK.
    ScopedEnv noPulse("PULSE_SERVER", "unix:/nonexistent/beluta-test/native");
    SynthBackend synth(synthOptions("", ""));
    std::string diagnostic;
    ASSERT_TRUE(synth.open(diagnostic)) << diagnostic;
    EXPECT_EQ(synth.audioDriverName(), "jack");
    EXPECT_EQ(synth.sampleRate(), 48000.0);
    // One SoundFont, not one for each output tried on the way here.
    EXPECT_EQ(fluid_synth_sfcount(synth.synth()), 1);
    ASSERT_TRUE(jack.waitForPort(QStringLiteral("BELUTA:left")));
    ASSERT_TRUE(synth.send(PackShortMsg(0xC0, 1)));
    ASSERT_TRUE(synth.send(PackShortMsg(0x90, 60, 127)));
    const auto recorded = recordJackPort(jack, QStringLiteral("BELUTA:left"));
    ASSERT_TRUE(recorded) << "no recording of BELUTA:left";
    EXPECT_GT(audio::Rms(recorded->samples), 0.01);
    const auto pitch = audio::FundamentalHz(recorded->samples, recorded->sampleRate);
    ASSERT_TRUE(pitch);
    EXPECT_LT(std::abs(centsFromMiddleC(*pitch)), 50.0) << *pitch << " Hz";
    // One client, with ports: no probe or watcher left in the patchbay.
    QStringList clients;
    for (const QString& port : jack.ports()) {
        // A port is named client:port, so "BELUTA:left" gives "BELUTA". Two ports of one client
        // give the name twice, and only the first of each is kept, which leaves the clients in the
        // order the server lists them.
        clients << port.section(QLatin1Char(':'), 0, 0);
    }
    clients.removeDuplicates();
    EXPECT_EQ(clients, (QStringList { QStringLiteral("system"), QStringLiteral("BELUTA") }))
        << clients.join(QLatin1Char(' ')).toStdString();
}

TEST(SynthBackendAudio, SoundFontThatFailsWhileTheDriverConnectsIsReportedAndNothingStaysOpen)
{
    JackServer jack(48000);
    ASSERT_TRUE(jack.running());
    ScopedEnv server("JACK_DEFAULT_SERVER", jack.name().toLocal8Bit().constData());
    // A SoundFont header over a body that does not parse: the search accepts it, the load fails.
    QTemporaryDir dir;
    const std::string path = (dir.path() + QStringLiteral("/broken.sf2")).toStdString();
    {
        std::ofstream file(path, std::ios::binary);
        // "RIFF", a length of 1000 with its lowest byte first, then the form type "sfbk". With the
        // 64 zero bytes after it the file is 76 bytes long, much shorter than it claims, and holds
        // none of the lists a SoundFont consists of.
        const char header[] = { 'R', 'I', 'F', 'F', '\xe8', '\x03', 0, 0, 's', 'f', 'b', 'k' };
        file.write(header, sizeof header);
        file << std::string(64, '\0');
    }
    // Makes sure of the premise: if FluidSynth already turned the header down, the failure would
    // come from the search and the later load would go untested.
    ASSERT_TRUE(fluid_is_soundfont(path.c_str()));
    SynthBackend synth(synthOptions(path, "jack"));
    std::string diagnostic;
    EXPECT_FALSE(synth.open(diagnostic));
    EXPECT_NE(diagnostic.find("could not load the SoundFont \"" + path + "\""), std::string::npos)
        << diagnostic;
    // The driver side was already at work when the load failed, so both halves are checked for
    // being gone, and a note sent afterwards has to be refused rather than reach a synthesizer
    // that no longer exists.
    EXPECT_EQ(synth.synth(), nullptr);
    EXPECT_TRUE(synth.audioDriverName().empty());
    EXPECT_FALSE(synth.send(PackShortMsg(0x90, 60, 127)));
}

} // namespace
