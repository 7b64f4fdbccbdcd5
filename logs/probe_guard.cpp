#include "probe_guard.h"

#include "midi/standard_error.h"

#include <alsa/asoundlib.h>
#include <fluidsynth.h>
#include <glib.h>
#include <jack/jack.h>
#include <pipewire/pipewire.h>
#include <pthread.h>
#include <spa/support/log.h>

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
#include <string_view>

namespace beluta
{

namespace
{

// The libraries log through process-wide hooks, called from any thread. One forwarder per hook is
// installed once; a message from a thread inside a guard is collected for that guard, and any
// other thread's message prints as before.
struct GuardState {
    std::string sink;
    std::string cerrText;
};

thread_local GuardState guardState;
// Kept apart from guardState, which a thread first touching it registers for its exit under the
// loader's lock: libjack cancels its own threads asynchronously while they log, and one cancelled
// there aborts the process. A plain int needs no registration.
thread_local int guardDepth = 0;

bool collecting()
{
    return guardDepth > 0;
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

// Library lines that only repeat a cause the program names in a line of its own: a JACK server
// that went away (each part that uses it says so), and RtMidi's input queue, which fills only with
// what arrives after the input stopped listening at its close.
constexpr std::string_view FoldedLines[] = {
    "Cannot read socket",
    "Cannot write socket",
    "CheckRes error",
    "JackSocketClientChannel read fail",
    "Could not read result type",
    "message queue limit reached!!",
};

bool folded(std::string_view line)
{
    for (const std::string_view part : FoldedLines) {
        if (line.find(part) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

// Puts a library's line on standard error unless a line of ours names its cause.
void sayLibraryLine(std::string_view line)
{
    if (!line.empty() && !folded(line)) {
        SayLine(line);
    }
}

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

void fluidLog(int level, const char* message, void* /*data*/)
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
    if (message == nullptr) {
        return;
    }
    // As FluidSynth's own log function words them; its debug messages print only in its debug
    // builds.
    switch (level) {
    case FLUID_PANIC:
        sayLibraryLine(std::string("fluidsynth: panic: ") + message);
        break;
    case FLUID_ERR:
        sayLibraryLine(std::string("fluidsynth: error: ") + message);
        break;
    case FLUID_WARN:
        sayLibraryLine(std::string("fluidsynth: warning: ") + message);
        break;
    case FLUID_INFO:
        sayLibraryLine(std::string("fluidsynth: ") + message);
        break;
    default:
        break;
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
    char text[1024];
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::string said = "ALSA lib " + std::string(file) + ":" + std::to_string(line) + ":("
        + function + ") " + text;
    if (err != 0) {
        said += std::string(": ") + snd_strerror(err);
    }
    sayLibraryLine(said);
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
    const GLogLevelFlags kind = static_cast<GLogLevelFlags>(level & G_LOG_LEVEL_MASK);
    const char* name = kind == G_LOG_LEVEL_ERROR ? "ERROR"
        : kind == G_LOG_LEVEL_CRITICAL           ? "CRITICAL"
        : kind == G_LOG_LEVEL_WARNING            ? "WARNING"
        : kind == G_LOG_LEVEL_MESSAGE            ? "Message"
                                                 : nullptr;
    // Information and debugging print only when G_MESSAGES_DEBUG asks, as GLib decides.
    if (name == nullptr) {
        if (glibPrevious != nullptr) {
            glibPrevious(domain, level, message, data);
        }
        return;
    }
    sayLibraryLine(std::string("(beluta): ") + (domain != nullptr ? domain : "") + "-" + name
        + " **: " + (message != nullptr ? message : ""));
    // GLib ends the program after an error.
    if (kind == G_LOG_LEVEL_ERROR) {
        FlushStandardError();
    }
}

std::atomic<int> jackMessagesHeld { 0 };

void jackLog(const char* message)
{
    if (!collecting() && jackMessagesHeld.load() == 0 && message != nullptr) {
        sayLibraryLine(message);
    }
}

// PipeWire's log, for libpipewire and the modules it loads into the program; the level stays as
// PipeWire sets it (PIPEWIRE_DEBUG, warnings by default).
void pipewireLogtv(void* /*object*/, spa_log_level level, const spa_log_topic* /*topic*/,
    const char* file, int line, const char* function, const char* format, va_list args)
{
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    if (collecting()) {
        if (level <= SPA_LOG_LEVEL_WARN) {
            append(guardState.sink, text);
        }
        return;
    }
    constexpr const char* Letters = "-EWIDT";
    const char letter = level >= SPA_LOG_LEVEL_NONE && level <= SPA_LOG_LEVEL_TRACE
        ? Letters[static_cast<int>(level)]
        : '?';
    sayLibraryLine(std::string("[") + letter + "][" + (file != nullptr ? file : "") + ":"
        + std::to_string(line) + " " + (function != nullptr ? function : "") + "()] " + text);
}

void pipewireLogt(void* object, spa_log_level level, const spa_log_topic* topic, const char* file,
    int line, const char* function, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    pipewireLogtv(object, level, topic, file, line, function, format, args);
    va_end(args);
}

void pipewireLogv(void* object, spa_log_level level, const char* file, int line,
    const char* function, const char* format, va_list args)
{
    pipewireLogtv(object, level, nullptr, file, line, function, format, args);
}

void pipewireLog(void* object, spa_log_level level, const char* file, int line,
    const char* function, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    pipewireLogtv(object, level, nullptr, file, line, function, format, args);
    va_end(args);
}

void pipewireTopicInit(void* /*object*/, spa_log_topic* /*topic*/) { }

const spa_log_methods PipeWireLogMethods = {
    SPA_VERSION_LOG_METHODS,
    pipewireLog,
    pipewireLogv,
    pipewireLogt,
    pipewireLogtv,
    pipewireTopicInit,
};

spa_log pipewireLogger {
    SPA_INTERFACE_INIT(SPA_TYPE_INTERFACE_Log, SPA_VERSION_LOG, &PipeWireLogMethods, nullptr),
    SPA_LOG_LEVEL_WARN,
};

// What a thread outside any guard has written to std::cerr since its last newline.
thread_local std::string cerrLine;

// std::cerr's buffer for good: what a guarded thread writes is collected, the rest goes to
// standard error's writer line by line (RtMidi frames its warnings by blank lines, which go).
// Unbuffered, so that each write is routed by the thread making it.
class RoutingBuffer : public std::streambuf
{
protected:
    int_type overflow(int_type c) override
    {
        if (traits_type::eq_int_type(c, traits_type::eof())) {
            return traits_type::not_eof(c);
        }
        const char character = traits_type::to_char_type(c);
        xsputn(&character, 1);
        return c;
    }
    std::streamsize xsputn(const char* text, std::streamsize count) override
    {
        const std::string_view written(text, static_cast<std::size_t>(count));
        if (collecting()) {
            guardState.cerrText += written;
            return count;
        }
        cerrLine += written;
        for (std::size_t end = cerrLine.find('\n'); end != std::string::npos;
             end = cerrLine.find('\n')) {
            sayLibraryLine(std::string_view(cerrLine).substr(0, end));
            cerrLine.erase(0, end + 1);
        }
        return count;
    }
};

} // namespace

void InstallLogForwarders()
{
    static std::once_flag once;
    std::call_once(once, [] {
        for (int level : { FLUID_PANIC, FLUID_ERR, FLUID_WARN, FLUID_INFO, FLUID_DBG }) {
            fluid_set_log_function(level, fluidLog, nullptr);
        }
        snd_lib_error_set_handler(alsaLog);
        glibPrevious = g_log_set_default_handler(glibLog, nullptr);
        jack_set_error_function(jackLog);
        jack_set_info_function(jackLog);
        // After PipeWire's own set-up, which installs its default log.
        pw_init(nullptr, nullptr);
        pw_log_set(&pipewireLogger);
        // Never destroyed: std::cerr is flushed at exit, after the statics of this file are gone.
        static auto* routing = new RoutingBuffer;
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
    if (guardDepth++ == 0) {
        guardState.sink.clear();
        guardState.cerrText.clear();
    }
}

ProbeGuard::~ProbeGuard()
{
    --guardDepth;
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
