#include "probe_guard.h"

#include <alsa/asoundlib.h>
#include <fluidsynth.h>
#include <glib.h>
#include <jack/jack.h>
#include <pthread.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <streambuf>

namespace beluta
{

namespace
{

// The libraries log through process-wide hooks, called from any thread. One forwarder per hook is
// installed once; a message from a thread inside a guard is collected for that guard, and any
// other thread's message prints as before.
struct GuardState {
    int depth = 0;
    std::string sink;
    std::string cerrText;
};

thread_local GuardState guardState;

bool collecting()
{
    return guardState.depth > 0;
}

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

// True the first time a warning of this kind is seen: FluidSynth says the same thing for each
// note, with the note's details in parentheses at the end ("... (chan=0,key=60)").
bool firstOfItsKind(const char* message)
{
    static std::mutex mutex;
    static std::set<std::string> seen;
    std::string kind(message);
    if (const auto details = kind.rfind(" ("); details != std::string::npos) {
        kind.resize(details);
    }
    std::lock_guard lock(mutex);
    return seen.insert(std::move(kind)).second;
}

void fluidLog(int level, const char* message, void* data)
{
    const bool problem = level == FLUID_PANIC || level == FLUID_ERR || level == FLUID_WARN;
    if (collecting()) {
        if (message != nullptr && problem) {
            append(guardState.sink, message);
        }
        return;
    }
    if (level == FLUID_WARN && message != nullptr && !firstOfItsKind(message)) {
        return;
    }
    if (level >= 0 && level < LogLevels && fluidPrevious[level] != nullptr) {
        fluidPrevious[level](level, message, data);
    }
}

// SDL probes its ALSA devices on a thread of its own as well as on the caller's: what its threads
// make is part of the SDL output's probe, however it ends.
bool onSdlThread()
{
    char name[16] = {};
    return ::pthread_getname_np(::pthread_self(), name, sizeof name) == 0
        && std::strncmp(name, "SDL", 3) == 0;
}

void alsaLog(const char* file, int line, const char* function, int err, const char* format, ...)
{
    if (collecting() || onSdlThread()) {
        return;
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

// GLib's logs, which libinstpatch (FluidSynth's DLS loader) writes to, assertions included.
GLogFunc glibPrevious = nullptr;

void glibLog(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data)
{
    if (collecting()) {
        if (message != nullptr
            && (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) != 0) {
            append(guardState.sink, message);
        }
        return;
    }
    if (glibPrevious != nullptr) {
        glibPrevious(domain, level, message, data);
    }
}

std::atomic<int> jackMessagesHeld { 0 };

void jackLog(const char* message)
{
    if (!collecting() && jackMessagesHeld.load() == 0) {
        std::fprintf(stderr, "%s\n", message);
    }
}

// std::cerr's buffer for good: what a guarded thread writes is collected, the rest goes on to
// the buffer std::cerr had. Unbuffered, so that each write is routed by the thread making it.
class RoutingBuffer : public std::streambuf
{
public:
    explicit RoutingBuffer(std::streambuf* target)
        : target_(target)
    {
    }

protected:
    int_type overflow(int_type c) override
    {
        if (traits_type::eq_int_type(c, traits_type::eof())) {
            return traits_type::not_eof(c);
        }
        if (collecting()) {
            guardState.cerrText += traits_type::to_char_type(c);
            return c;
        }
        return target_->sputc(traits_type::to_char_type(c));
    }
    std::streamsize xsputn(const char* text, std::streamsize count) override
    {
        if (collecting()) {
            guardState.cerrText.append(text, static_cast<std::size_t>(count));
            return count;
        }
        return target_->sputn(text, count);
    }
    int sync() override { return collecting() ? 0 : target_->pubsync(); }

private:
    std::streambuf* target_;
};

} // namespace

void InstallLogForwarders()
{
    static std::once_flag once;
    std::call_once(once, [] {
        for (int level : { FLUID_PANIC, FLUID_ERR, FLUID_WARN, FLUID_INFO, FLUID_DBG }) {
            fluidPrevious[level] = fluid_set_log_function(level, fluidLog, nullptr);
        }
        snd_lib_error_set_handler(alsaLog);
        glibPrevious = g_log_set_default_handler(glibLog, nullptr);
        jack_set_error_function(jackLog);
        jack_set_info_function(jackLog);
        // Never destroyed: std::cerr is flushed at exit, after the statics of this file are gone.
        static auto* routing = new RoutingBuffer(std::cerr.rdbuf());
        std::cerr.rdbuf(routing);
    });
}

void HoldJackMessages(bool hold)
{
    jackMessagesHeld += hold ? 1 : -1;
}

void KeepJackFromStartingServer()
{
    // NOLINTNEXTLINE(concurrency-mt-unsafe): called by main() before any thread starts.
    setenv("JACK_NO_START_SERVER", "1", 0);
}

ProbeGuard::ProbeGuard()
{
    InstallLogForwarders();
    if (guardState.depth++ == 0) {
        guardState.sink.clear();
        guardState.cerrText.clear();
    }
}

ProbeGuard::~ProbeGuard()
{
    --guardState.depth;
}

std::string ProbeGuard::take()
{
    std::string text;
    text.swap(guardState.sink);
    // RtMidi prints its warnings to std::cerr, each framed by blank lines.
    std::istringstream lines(guardState.cerrText);
    guardState.cerrText.clear();
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) {
            append(text, line);
        }
    }
    return text;
}

} // namespace beluta
