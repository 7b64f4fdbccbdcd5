#include "probe_guard.h"

#include <alsa/asoundlib.h>
#include <fluidsynth.h>
#include <jack/jack.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>

namespace beluta
{

namespace
{

// The libraries log through process-wide hooks, called from any thread; one forwarder per hook
// is installed once and either collects into the active guard's sink or prints as before.
std::mutex sinkMutex;
std::string* activeSink = nullptr;

void append(std::string& sink, const std::string& text)
{
    // Libraries that retry say the same thing twice.
    if (text.empty() || sink.find(text) != std::string::npos) {
        return;
    }
    if (!sink.empty()) {
        sink += "; ";
    }
    sink += text;
}

// What FluidSynth did with each level before our forwarder took over.
constexpr int LogLevels = FLUID_DBG + 1;
fluid_log_function_t fluidPrevious[LogLevels] = {};

void fluidLog(int level, const char* message, void* data)
{
    {
        std::lock_guard lock(sinkMutex);
        if (activeSink != nullptr) {
            if (message != nullptr
                && (level == FLUID_PANIC || level == FLUID_ERR || level == FLUID_WARN)) {
                append(*activeSink, message);
            }
            return;
        }
    }
    if (level >= 0 && level < LogLevels && fluidPrevious[level] != nullptr) {
        fluidPrevious[level](level, message, data);
    }
}

void alsaLog(const char* file, int line, const char* function, int err, const char* format, ...)
{
    {
        std::lock_guard lock(sinkMutex);
        if (activeSink != nullptr) {
            return;
        }
    }
    std::va_list args;
    va_start(args, format);
    std::fprintf(stderr, "ALSA lib %s:%i:(%s) ", file, line, function);
    std::vfprintf(stderr, format, args);
    if (err != 0) {
        std::fprintf(stderr, ": %s", snd_strerror(err));
    }
    std::fputc('\n', stderr);
    va_end(args);
}

void jackLog(const char* message)
{
    {
        std::lock_guard lock(sinkMutex);
        if (activeSink != nullptr) {
            return;
        }
    }
    std::fprintf(stderr, "%s\n", message);
}

void installForwarders()
{
    static std::once_flag once;
    std::call_once(once, [] {
        for (int level : { FLUID_PANIC, FLUID_ERR, FLUID_WARN, FLUID_INFO, FLUID_DBG }) {
            fluidPrevious[level] = fluid_set_log_function(level, fluidLog, nullptr);
        }
        snd_lib_error_set_handler(alsaLog);
        jack_set_error_function(jackLog);
        jack_set_info_function(jackLog);
    });
}

// One guard at a time owns the sink; a nested guard shares it.
struct GuardState {
    int depth = 0;
    std::string sink;
    std::ostringstream cerrText;
    std::streambuf* savedCerr = nullptr;
};

GuardState& state()
{
    static GuardState s;
    return s;
}

} // namespace

void KeepJackFromStartingServer()
{
    setenv("JACK_NO_START_SERVER", "1", 0);
}

ProbeGuard::ProbeGuard()
{
    KeepJackFromStartingServer();
    installForwarders();
    GuardState& s = state();
    if (s.depth++ == 0) {
        std::lock_guard lock(sinkMutex);
        s.sink.clear();
        activeSink = &s.sink;
        s.cerrText.str({});
        s.savedCerr = std::cerr.rdbuf(s.cerrText.rdbuf());
    }
}

ProbeGuard::~ProbeGuard()
{
    GuardState& s = state();
    if (--s.depth == 0) {
        std::cerr.rdbuf(s.savedCerr);
        std::lock_guard lock(sinkMutex);
        activeSink = nullptr;
    }
}

std::string ProbeGuard::take()
{
    GuardState& s = state();
    std::string text;
    {
        std::lock_guard lock(sinkMutex);
        text.swap(s.sink);
    }
    // RtMidi prints its warnings to std::cerr, each framed by blank lines.
    std::istringstream lines(s.cerrText.str());
    s.cerrText.str({});
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) {
            append(text, line);
        }
    }
    return text;
}

} // namespace beluta
