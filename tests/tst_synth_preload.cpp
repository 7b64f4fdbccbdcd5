/*
 * Checks that the factory returned by PreloadSynth yields backends that accept messages between a
 * successful open and the close, and that a missing soundfont is reported by open. The options
 * switch audio off for both tests.
 */
#include "midi/midi_out.h"
#include "synth/synth_preload.h"

#include <gtest/gtest.h>

using namespace beluta;

namespace
{

SynthOptions offlineSynth(const char* soundfont)
{
    SynthOptions options;
    options.soundfont = soundfont;
    options.withAudio = false;
    return options;
}

TEST(SynthPreload, FirstBackendTakesTheWorkersSynthAndLaterOnesOpenAfresh)
{
    const auto factory = PreloadSynth(offlineSynth("/usr/share/sounds/sf2/TimGM6mb.sf2"));
    auto first = factory();
    auto second = factory();
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(first->send(PackShortMsg(0xC0, 1))) << "nothing plays before the open";

    std::string diagnostic;
    ASSERT_TRUE(first->open(diagnostic)) << diagnostic;
    ASSERT_TRUE(second->open(diagnostic)) << diagnostic;
    // The first backend is closed before the second one plays, so the second must keep working
    // without it.
    for (auto* backend : { first.get(), second.get() }) {
        EXPECT_TRUE(backend->send(PackShortMsg(0xC0, 1)));
        EXPECT_TRUE(backend->send(PackShortMsg(0x90, 60, 127)));
        backend->close();
        EXPECT_FALSE(backend->send(PackShortMsg(0x80, 60))) << "nothing plays after the close";
    }
}

TEST(SynthPreload, WorkersFailureReachesTheOpenWithItsDiagnostic)
{
    // Neither this call nor factory() reports the bad path; the backend carries the failure until
    // open fills in the diagnostic.
    const auto factory = PreloadSynth(offlineSynth("/nonexistent/none.sf2"));
    auto backend = factory();
    std::string diagnostic;
    EXPECT_FALSE(backend->open(diagnostic));
    EXPECT_NE(diagnostic.find("/nonexistent/none.sf2"), std::string::npos) << diagnostic;
    EXPECT_NE(diagnostic.find("--soundfont"), std::string::npos) << diagnostic;
    EXPECT_FALSE(backend->send(PackShortMsg(0xC0, 1)));
}

} // namespace
