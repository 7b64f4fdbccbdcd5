// Preloaded (LD_PRELOAD) into a program that bench_startup starts, to time its start-up from the
// outside: the calls below are interposed, and each call's start and end go out as one line to
// the descriptor named by BELUTA_BENCH_TRACE_FD, stamped with CLOCK_MONOTONIC (the benchmark's
// steady clock), the process and the thread. Without that variable the calls only pass through.
// Line: "NANOSECONDS PID TID EVENT B|E|I [DETAIL]". dlopen calls go through here, so a bare
// library name is looked up as from this library (no RUNPATH), not from its real caller: the
// libraries start-up opens by bare name are system ones, found the same either way.

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

namespace
{

int traceFd = -1;

void mark(const char* event, char kind, const char* detail = nullptr)
{
    if (traceFd < 0) {
        return;
    }
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    char line[512];
    const long long ns = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
    const int length = std::snprintf(line, sizeof line, "%lld %d %d %s %c%s%s\n", ns,
        static_cast<int>(getpid()), static_cast<int>(gettid()), event, kind,
        detail != nullptr ? " " : "", detail != nullptr ? detail : "");
    if (length > 0) {
        // One write per line: lines from several threads never interleave.
        [[maybe_unused]] const auto written = ::write(
            traceFd, line, static_cast<std::size_t>(std::min<int>(length, sizeof line - 1)));
    }
}

bool onMainThread()
{
    return gettid() == getpid();
}

using DlopenFunction = void* (*)(const char*, int);

DlopenFunction realDlopen()
{
    static const auto real = reinterpret_cast<DlopenFunction>(dlsym(RTLD_NEXT, "dlopen"));
    return real;
}

// The next definition of a symbol after this library's, looked up once. A library that the
// outputs module brought in is in the module's own scope, not the global one that RTLD_NEXT
// searches: it is found by its name, already loaded.
template <typename F> F next(F& cached, const char* name, const char* library = nullptr)
{
    if (cached == nullptr) {
        cached = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
    }
    if (cached == nullptr && library != nullptr) {
        if (void* handle = realDlopen()(library, RTLD_LAZY | RTLD_NOLOAD)) {
            cached = reinterpret_cast<F>(dlsym(handle, name));
        }
    }
    return cached;
}

constexpr const char* FluidSynth = "libfluidsynth.so.3";
constexpr const char* PipeWire = "libpipewire-0.3.so.0";
constexpr const char* Pulse = "libpulse.so.0";
constexpr const char* Jack = "libjack.so.0";

// Marks the first call only, from any thread.
bool first(std::atomic<bool>& seen)
{
    return !seen.exchange(true);
}

__attribute__((constructor)) void start()
{
    // NOLINTNEXTLINE(concurrency-mt-unsafe): runs before main(), on the only thread.
    if (const char* fd = std::getenv("BELUTA_BENCH_TRACE_FD")) {
        traceFd = std::atoi(fd);
    }
    mark("loaded", 'I');
}

const char* baseName(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

} // namespace

extern "C" {

void* dlopen(const char* file, int mode)
{
    const char* name = file != nullptr ? baseName(file) : "(program)";
    const bool module = file != nullptr && std::strstr(name, "beluta_outputs") != nullptr;
    mark(module ? "module" : "dlopen", 'B', name);
    void* handle = realDlopen()(file, mode);
    mark(module ? "module" : "dlopen", 'E', name);
    return handle;
}

int pthread_create(
    pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*), void* argument)
{
    using F = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static F real = nullptr;
    mark("thread", 'B');
    const int result = next(real, "pthread_create")(thread, attributes, routine, argument);
    mark("thread", 'E');
    return result;
}

// std::async's future joins its thread when the result is first asked for.
int pthread_join(pthread_t thread, void** result)
{
    using F = int (*)(pthread_t, void**);
    static F real = nullptr;
    const bool marked = onMainThread();
    if (marked) {
        mark("wait", 'B', "join");
    }
    const int status = next(real, "pthread_join")(thread, result);
    if (marked) {
        mark("wait", 'E', "join");
    }
    return status;
}

int FcInit()
{
    using F = int (*)();
    static F real = nullptr;
    mark("fontconfig", 'B');
    const int result = next(real, "FcInit")();
    mark("fontconfig", 'E');
    return result;
}

// QApplication::QApplication(int&, char**, int)
void _ZN12QApplicationC1ERiPPci(void* self, int& argc, char** argv, int flags)
{
    using F = void (*)(void*, int&, char**, int);
    static F real = nullptr;
    mark("qapplication", 'B');
    next(real, "_ZN12QApplicationC1ERiPPci")(self, argc, argv, flags);
    mark("qapplication", 'E');
}

// QWidget::show()
void _ZN7QWidget4showEv(void* self)
{
    using F = void (*)(void*);
    static F real = nullptr;
    static std::atomic<bool> seen { false };
    const bool marked = onMainThread() && first(seen);
    if (marked) {
        mark("show", 'B');
    }
    next(real, "_ZN7QWidget4showEv")(self);
    if (marked) {
        mark("show", 'E');
    }
}

// std::future's wait: on the main thread, start-up waiting for the synthesizer's worker.
bool _ZNSt28__atomic_futex_unsigned_base19_M_futex_wait_untilEPjjbNSt6chrono8durationIlSt5ratioILl1ELl1EEEENS2_IlS3_ILl1ELl1000000000EEEE(
    unsigned* address, unsigned value, bool timed, long seconds, long nanoseconds)
{
    using F = bool (*)(unsigned*, unsigned, bool, long, long);
    static F real = nullptr;
    const bool marked = onMainThread();
    if (marked) {
        mark("wait", 'B');
    }
    const bool result = next(real,
        "_ZNSt28__atomic_futex_unsigned_base19_M_futex_wait_untilEPjjbNSt6chrono8durationIlSt5"
        "ratioILl1ELl1EEEENS2_IlS3_ILl1ELl1000000000EEEE")(
        address, value, timed, seconds, nanoseconds);
    if (marked) {
        mark("wait", 'E');
    }
    return result;
}

int fluid_is_soundfont(const char* path)
{
    using F = int (*)(const char*);
    static F real = nullptr;
    static std::atomic<bool> seen { false };
    if (first(seen)) {
        mark("synthesizer", 'B');
    }
    return next(real, "fluid_is_soundfont", FluidSynth)(path);
}

void* new_fluid_synth(void* settings)
{
    using F = void* (*)(void*);
    static F real = nullptr;
    mark("new_fluid_synth", 'B');
    void* synth = next(real, "new_fluid_synth", FluidSynth)(settings);
    mark("new_fluid_synth", 'E');
    return synth;
}

int fluid_synth_sfload(void* synth, const char* file, int reset)
{
    using F = int (*)(void*, const char*, int);
    static F real = nullptr;
    mark("sfload", 'B');
    const int id = next(real, "fluid_synth_sfload", FluidSynth)(synth, file, reset);
    mark("sfload", 'E');
    return id;
}

int fluid_synth_program_change(void* synth, int channel, int program)
{
    using F = int (*)(void*, int, int);
    static F real = nullptr;
    static std::atomic<bool> seen { false };
    const bool marked = first(seen);
    if (marked) {
        mark("program", 'B');
    }
    const int result
        = next(real, "fluid_synth_program_change", FluidSynth)(synth, channel, program);
    if (marked) {
        mark("program", 'E');
    }
    return result;
}

// The audio connections: where each driver's first call to its server's library begins.
void pw_init(int* argc, char*** argv)
{
    using F = void (*)(int*, char***);
    static F real = nullptr;
    mark("connect", 'B', "pipewire");
    next(real, "pw_init", PipeWire)(argc, argv);
}

void* pw_context_new(void* loop, void* properties, size_t size)
{
    using F = void* (*)(void*, void*, size_t);
    static F real = nullptr;
    mark("pw_context_new", 'B');
    void* context = next(real, "pw_context_new", PipeWire)(loop, properties, size);
    mark("pw_context_new", 'E');
    return context;
}

void* pw_context_connect(void* context, void* properties, size_t size)
{
    using F = void* (*)(void*, void*, size_t);
    static F real = nullptr;
    mark("pw_context_connect", 'B');
    void* core = next(real, "pw_context_connect", PipeWire)(context, properties, size);
    mark("pw_context_connect", 'E');
    return core;
}

int pw_stream_connect(void* stream, int direction, unsigned target, int flags,
    const void** parameters, unsigned count)
{
    using F = int (*)(void*, int, unsigned, int, const void**, unsigned);
    static F real = nullptr;
    mark("stream", 'B', "pipewire");
    return next(real, "pw_stream_connect", PipeWire)(
        stream, direction, target, flags, parameters, count);
}

void* pa_threaded_mainloop_new()
{
    using F = void* (*)();
    static F real = nullptr;
    mark("connect", 'B', "pulseaudio");
    return next(real, "pa_threaded_mainloop_new", Pulse)();
}

int pa_stream_connect_playback(void* stream, const char* device, const void* attributes, int flags,
    const void* volume, void* sync)
{
    using F = int (*)(void*, const char*, const void*, int, const void*, void*);
    static F real = nullptr;
    mark("stream", 'B', "pulseaudio");
    return next(real, "pa_stream_connect_playback", Pulse)(
        stream, device, attributes, flags, volume, sync);
}

void* jack_client_open(const char* name, int options, int* status, ...)
{
    using F = void* (*)(const char*, int, int*, ...);
    static F real = nullptr;
    // JackServerName is the one option that comes with an argument.
    constexpr int ServerNameOption = 0x04;
    const char* server = nullptr;
    if ((options & ServerNameOption) != 0) {
        va_list arguments;
        va_start(arguments, status);
        server = va_arg(arguments, const char*);
        va_end(arguments);
    }
    mark("connect", 'B', "jack");
    void* client = (options & ServerNameOption) != 0
        ? next(real, "jack_client_open", Jack)(name, options, status, server)
        : next(real, "jack_client_open", Jack)(name, options, status);
    mark("connect", 'E', "jack");
    return client;
}

} // extern "C"
