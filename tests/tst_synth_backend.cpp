#include "audio_analysis.h"
#include "e2e/x_session.h"
#include "midi/midi_out.h"
#include "midi/synth_backend.h"

#include <QProcess>
#include <QTemporaryDir>
#include <fluidsynth.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

using namespace beluta;
using namespace beluta::e2e;
using namespace std::chrono_literals;

namespace
{

constexpr double MiddleC = 261.63;

// Distance from middle C in cents. FluidR3's bright piano sounds about 25 cents sharp; a wrong
// sample rate (44.1 against 48 kHz) would be 146 cents off and a wrong note at least 100.
double centsFromMiddleC(double hz)
{
    return 1200.0 * std::log2(hz / MiddleC);
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv
{
public:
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
        std::fflush(stderr);
        saved_ = dup(2);
        dup2(fileno(file_), 2);
    }
    ~StderrCapture()
    {
        restore();
        std::fclose(file_);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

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
    void restore()
    {
        if (saved_ >= 0) {
            std::fflush(stderr);
            dup2(saved_, 2);
            ::close(saved_);
            saved_ = -1;
        }
    }
    std::FILE* file_;
    int saved_ = -1;
};

SynthOptions synthOptions(std::string soundfont, std::string audioDriver, bool withAudio = true)
{
    SynthOptions options;
    options.soundfont = std::move(soundfont);
    options.audioDriver = std::move(audioDriver);
    options.withAudio = withAudio;
    return options;
}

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
    EXPECT_LT(afterRms, heldRms / 300) << "held " << heldRms << ", after release " << afterRms;
}

INSTANTIATE_TEST_SUITE_P(DebianSoundFonts, OfflineSynth,
    ::testing::Values(SoundFontCase { "TimGM6mb", "/usr/share/sounds/sf2/TimGM6mb.sf2" },
        SoundFontCase { "FluidR3", "/usr/share/sounds/sf2/default-GM.sf2" }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SynthBackendSoundFont, NamedSoundFontThatFailsIsReportedAndNothingElseIsTried)
{
    QTemporaryDir dir;
    const std::string text = (dir.path() + QStringLiteral("/notes.sf2")).toStdString();
    std::ofstream(text) << "not a SoundFont\n";
    for (const std::string& path :
        { dir.path().toStdString() + "/missing.sf2", text, dir.path().toStdString() }) {
        SynthBackend synth(synthOptions(path, "", false));
        std::string diagnostic;
        EXPECT_FALSE(synth.open(diagnostic)) << path;
        EXPECT_NE(diagnostic.find(path), std::string::npos) << diagnostic;
        EXPECT_NE(diagnostic.find("--soundfont"), std::string::npos) << diagnostic;
        EXPECT_EQ(diagnostic.find("default-GM"), std::string::npos) << diagnostic;
        EXPECT_EQ(synth.synth(), nullptr);
        EXPECT_TRUE(synth.soundfontPath().empty());
    }
}

TEST(SynthBackendAudio, NamedDriverThatCannotOpenSaysWhatWasTriedAndPrintsNothingElse)
{
    // No server runs under this name, and libjack must not try to start one.
    ScopedEnv server("JACK_DEFAULT_SERVER", "beluta-test-no-such-server");
    ScopedEnv noStart("JACK_NO_START_SERVER", nullptr);
    SynthBackend synth(synthOptions("", "jack"));
    std::string diagnostic;
    bool opened = true;
    std::string printed;
    {
        StderrCapture capture;
        opened = synth.open(diagnostic);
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

TEST(SynthBackendAudio, UserSettingOfJackNoStartServerIsKept)
{
    ScopedEnv server("JACK_DEFAULT_SERVER", "beluta-test-no-such-server");
    ScopedEnv noStart("JACK_NO_START_SERVER", "yes");
    SynthBackend synth(synthOptions("", "jack"));
    std::string diagnostic;
    EXPECT_FALSE(synth.open(diagnostic));
    EXPECT_STREQ(std::getenv("JACK_NO_START_SERVER"), "yes");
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
    EXPECT_EQ(synth.sampleRate(), 48000.0);
    ASSERT_TRUE(jack.waitForPort(QStringLiteral("BELUTA:left")));

    ASSERT_TRUE(synth.send(PackShortMsg(0xC0, 1)));
    ASSERT_TRUE(synth.send(PackShortMsg(0x90, 60, 127)));
    QTemporaryDir dir;
    const QString wav = dir.path() + QStringLiteral("/left.wav");
    QProcess rec;
    rec.setProcessEnvironment(MakeEnvironment({ jack.environmentEntry() }));
    rec.start(QStringLiteral("jack_rec"),
        { QStringLiteral("-f"), wav, QStringLiteral("-d"), QStringLiteral("1"),
            QStringLiteral("BELUTA:left") });
    ASSERT_TRUE(rec.waitForFinished(10000)) << "jack_rec did not finish";
    const auto recorded = audio::ReadWavChannel(wav.toStdString());
    ASSERT_TRUE(recorded) << rec.readAll().toStdString();
    EXPECT_EQ(recorded->sampleRate, 48000.0);
    ASSERT_GT(recorded->samples.size(), 24000u);
    EXPECT_GT(audio::Rms(recorded->samples), 0.01);
    const auto pitch = audio::FundamentalHz(recorded->samples, recorded->sampleRate);
    ASSERT_TRUE(pitch);
    EXPECT_LT(std::abs(centsFromMiddleC(*pitch)), 50.0) << *pitch << " Hz";
    synth.close();
}

TEST(SynthBackendAudio, DefaultSynthPlaysThroughPulseAudioWhenItRuns)
{
    PulseServer pulse;
    ASSERT_TRUE(pulse.running());
    ScopedEnv server("PULSE_SERVER", pulse.socket().toLocal8Bit().constData());
    SynthBackend synth(synthOptions("", ""));
    std::string diagnostic;
    ASSERT_TRUE(synth.open(diagnostic)) << diagnostic;
    EXPECT_EQ(synth.audioDriverName(), "pulseaudio");

    ASSERT_TRUE(synth.send(PackShortMsg(0xC0, 1)));
    ASSERT_TRUE(synth.send(PackShortMsg(0x90, 60, 127)));
    QProcess rec;
    rec.setProcessEnvironment(MakeEnvironment({ pulse.environmentEntry() }));
    rec.start(QStringLiteral("parec"),
        { QStringLiteral("-d"), QStringLiteral("null.monitor"), QStringLiteral("--raw"),
            QStringLiteral("--format=float32le"), QStringLiteral("--rate=44100"),
            QStringLiteral("--channels=1"), QStringLiteral("--latency-msec=20") });
    ASSERT_TRUE(rec.waitForStarted(5000));
    QByteArray raw;
    Pause(50ms);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (raw.size() < 48000 * 4 && std::chrono::steady_clock::now() < deadline) {
        rec.waitForReadyRead(100);
        raw += rec.readAllStandardOutput();
    }
    rec.kill();
    rec.waitForFinished(2000);
    std::vector<float> samples(static_cast<std::size_t>(raw.size()) / 4);
    std::memcpy(samples.data(), raw.constData(), samples.size() * 4);
    ASSERT_GT(samples.size(), 24000u);
    EXPECT_GT(audio::Rms(samples), 0.005);
    const auto pitch = audio::FundamentalHz(samples, 44100);
    ASSERT_TRUE(pitch);
    EXPECT_LT(std::abs(centsFromMiddleC(*pitch)), 50.0) << *pitch << " Hz";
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
        const char header[] = { 'R', 'I', 'F', 'F', '\xe8', '\x03', 0, 0, 's', 'f', 'b', 'k' };
        file.write(header, sizeof header);
        file << std::string(64, '\0');
    }
    ASSERT_TRUE(fluid_is_soundfont(path.c_str()));
    SynthBackend synth(synthOptions(path, "jack"));
    std::string diagnostic;
    EXPECT_FALSE(synth.open(diagnostic));
    EXPECT_NE(diagnostic.find("could not load the SoundFont " + path), std::string::npos)
        << diagnostic;
    EXPECT_EQ(synth.synth(), nullptr);
    EXPECT_TRUE(synth.audioDriverName().empty());
    EXPECT_FALSE(synth.send(PackShortMsg(0x90, 60, 127)));
}

} // namespace
