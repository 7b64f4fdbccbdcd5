#include "audio_thread.h"

#include <dbus/dbus.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <system_error>
#include <thread>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace beluta
{

namespace
{

// Below JACK's default of 70 and PulseAudio's 5..20 range, above ordinary work.
constexpr int WantedPriority = 15;
// RealtimeKit answers in milliseconds on a desktop's bus; one that takes longer is not waited
// for, and the whole request, the connection to the bus included, gets about as long.
constexpr int BusTimeoutMs = 1000;
constexpr auto RequestTimeout = std::chrono::milliseconds(1000);

// Serves as the bus name, as the interface of the two MakeThread methods and as the interface
// whose properties are read.
constexpr const char* RtkitName = "org.freedesktop.RealtimeKit1";
constexpr const char* RtkitPath = "/org/freedesktop/RealtimeKit1";

// One refusal message per process, however many outputs are opened.
std::atomic<bool> refusalSaid { false };

struct ConnectionCloser {
    void operator()(DBusConnection* connection) const
    {
        // libdbus wants a private connection closed before its last reference is dropped; a shared
        // one must not be closed at all.
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
    }
};
using ConnectionPtr = std::unique_ptr<DBusConnection, ConnectionCloser>;

struct MessageUnref {
    void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using MessagePtr = std::unique_ptr<DBusMessage, MessageUnref>;

// A DBusError that frees itself.
struct BusError {
    DBusError error {};
    BusError() { dbus_error_init(&error); }
    ~BusError() { dbus_error_free(&error); }
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    bool set() const { return dbus_error_is_set(&error) != 0; }
    std::string text() const { return error.message != nullptr ? error.message : error.name; }
};

// A property of RealtimeKit's as a 64-bit number (it has int32 and int64 ones).
std::optional<std::int64_t> rtkitProperty(
    DBusConnection* bus, const char* name, std::string& problem)
{
    MessagePtr call(dbus_message_new_method_call(
        RtkitName, RtkitPath, "org.freedesktop.DBus.Properties", "Get"));
    if (!call) {
        problem = "out of memory";
        return std::nullopt;
    }
    const char* interface = RtkitName;
    // Strings are passed as the address of a char pointer, and the list has to end with
    // DBUS_TYPE_INVALID.
    dbus_message_append_args(
        call.get(), DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
    BusError error;
    MessagePtr reply(
        dbus_connection_send_with_reply_and_block(bus, call.get(), BusTimeoutMs, &error.error));
    if (!reply) {
        problem = error.text();
        return std::nullopt;
    }
    DBusMessageIter iter;
    DBusMessageIter variant;
    if (dbus_message_iter_init(reply.get(), &iter) == 0
        || dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_VARIANT) {
        problem = std::string("RealtimeKit's ") + name + " is not a variant";
        return std::nullopt;
    }
    // Get wraps the value in a variant, so the number and its type are found one level further in.
    dbus_message_iter_recurse(&iter, &variant);
    switch (dbus_message_iter_get_arg_type(&variant)) {
    case DBUS_TYPE_INT32: {
        dbus_int32_t value = 0;
        dbus_message_iter_get_basic(&variant, &value);
        return value;
    }
    case DBUS_TYPE_INT64: {
        dbus_int64_t value = 0;
        dbus_message_iter_get_basic(&variant, &value);
        return value;
    }
    default:
        problem = std::string("RealtimeKit's ") + name + " is not a number";
        return std::nullopt;
    }
}

// RealtimeKit grants only to a process whose real-time threads cannot take the machine: its
// RLIMIT_RTTIME must be at most RTTimeUSecMax.
bool limitRealtimeRunTime(std::int64_t maxUsec, std::string& problem)
{
    rlimit limit {};
    if (getrlimit(RLIMIT_RTTIME, &limit) != 0) {
        problem = "RLIMIT_RTTIME: " + std::generic_category().message(errno);
        return false;
    }
    const auto wanted = static_cast<rlim_t>(maxUsec);
    // A hard limit already at or below the maximum satisfies RealtimeKit, and the soft one cannot
    // exceed it: with 200000 wanted, a hard limit of 150000 is left alone. An unlimited or higher
    // one is lowered together with the soft limit, for the whole process, and an unprivileged
    // process cannot raise it again.
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= wanted) {
        return true;
    }
    limit.rlim_cur = wanted;
    limit.rlim_max = wanted;
    if (setrlimit(RLIMIT_RTTIME, &limit) != 0) {
        problem = "RLIMIT_RTTIME: " + std::generic_category().message(errno);
        return false;
    }
    return true;
}

// The reply carries nothing to read: its arrival is the grant, and a refusal lands in error. The
// variant with the PID takes process, thread and priority, the older one thread and priority only.
bool makeRealtime(
    DBusConnection* bus, const char* method, pid_t thread, std::uint32_t priority, BusError& error)
{
    MessagePtr call(dbus_message_new_method_call(RtkitName, RtkitPath, RtkitName, method));
    if (!call) {
        return false;
    }
    // libdbus reads the arguments through pointers at their exact D-Bus widths, so they are
    // converted into variables of those types first.
    const dbus_uint64_t process = static_cast<dbus_uint64_t>(getpid());
    const dbus_uint64_t tid = static_cast<dbus_uint64_t>(thread);
    const dbus_uint32_t prio = priority;
    if (std::strcmp(method, "MakeThreadRealtimeWithPID") == 0) {
        dbus_message_append_args(call.get(), DBUS_TYPE_UINT64, &process, DBUS_TYPE_UINT64, &tid,
            DBUS_TYPE_UINT32, &prio, DBUS_TYPE_INVALID);
    } else {
        dbus_message_append_args(
            call.get(), DBUS_TYPE_UINT64, &tid, DBUS_TYPE_UINT32, &prio, DBUS_TYPE_INVALID);
    }
    MessagePtr reply(
        dbus_connection_send_with_reply_and_block(bus, call.get(), BusTimeoutMs, &error.error));
    return reply != nullptr;
}

// Asks RealtimeKit on the system bus to make the thread real-time; empty when granted,
// otherwise why not.
std::string askRealtimeKit(pid_t thread)
{
    // Not dbus_bus_get_private: it holds libdbus's process-wide bus lock while it waits for the
    // bus to answer, and every other connection to a bus (Qt's to the session bus, on the way to
    // the window) would wait with it.
    const char* named = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"); // NOLINT(concurrency-mt-unsafe)
    const std::string address
        = named != nullptr ? named : "unix:path=/var/run/dbus/system_bus_socket";
    BusError error;
    DBusConnection* raw = dbus_connection_open_private(address.c_str(), &error.error);
    if (raw == nullptr) {
        return "no system bus (" + error.text() + ")";
    }
    // libdbus would end the whole program when the bus goes away.
    dbus_connection_set_exit_on_disconnect(raw, FALSE);
    ConnectionPtr bus(raw);
    MessagePtr hello(dbus_message_new_method_call(
        DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "Hello"));
    if (!hello) {
        return "out of memory";
    }
    BusError unwelcome;
    MessagePtr welcome(dbus_connection_send_with_reply_and_block(
        bus.get(), hello.get(), BusTimeoutMs, &unwelcome.error));
    if (!welcome) {
        return "the system bus did not take the connection (" + unwelcome.text() + ")";
    }
    std::string problem;
    const auto maxPriority = rtkitProperty(bus.get(), "MaxRealtimePriority", problem);
    if (!maxPriority) {
        return problem;
    }
    const auto maxRunTime = rtkitProperty(bus.get(), "RTTimeUSecMax", problem);
    if (!maxRunTime) {
        return problem;
    }
    if (*maxPriority < 1) {
        return "it allows no real-time priority";
    }
    if (!limitRealtimeRunTime(*maxRunTime, problem)) {
        return problem;
    }
    const auto priority
        = static_cast<std::uint32_t>(std::min<std::int64_t>(WantedPriority, *maxPriority));
    BusError refused;
    if (makeRealtime(bus.get(), "MakeThreadRealtimeWithPID", thread, priority, refused)) {
        return {};
    }
    // RealtimeKit before 0.12 knows only the thread, taking the process from the caller.
    if (refused.set() && std::strcmp(refused.error.name, DBUS_ERROR_UNKNOWN_METHOD) == 0) {
        BusError again;
        if (makeRealtime(bus.get(), "MakeThreadRealtime", thread, priority, again)) {
            return {};
        }
        return again.text();
    }
    return refused.text();
}

std::string refusalText(const std::string& direct, const std::string& rtkit)
{
    return "the audio thread runs without real-time priority (SCHED_FIFO: " + direct
        + "; RealtimeKit: " + rtkit
        + "), so the sound may break up (dropouts) while the machine is busy. To allow it, "
          "install RealtimeKit (Debian's rtkit package), or give your user a real-time priority "
          "limit: a line such as \"@audio - rtprio 95\" in a file of /etc/security/limits.d/, "
          "your user in the group audio, then log in again";
}

} // namespace

// Owned jointly by the AudioThreadPriority and its worker, so whichever finishes last frees it.
struct AudioThreadPriority::State {
    std::function<void(const std::string&)> say;
    // 0 until an id arrives, then the audio thread's id, or -1 if the object was destroyed first.
    // Both writers exchange only from 0, so the value changes at most once.
    std::atomic<pid_t> thread { 0 };
    std::atomic<bool> abandoned { false };
};

AudioThreadPriority::AudioThreadPriority(std::function<void(const std::string&)> say)
    : state_(std::make_shared<State>())
{
    state_->say = std::move(say);
    // Detached: a system bus that does not answer must not hold up the output's close.
    std::thread([state = state_] {
        state->thread.wait(0);
        const pid_t thread = state->thread.load();
        if (thread < 0 || state->abandoned) {
            return;
        }
        sched_param param {};
        param.sched_priority = WantedPriority;
        if (sched_setscheduler(thread, SCHED_FIFO, &param) == 0) {
            return;
        }
        const std::string direct = std::generic_category().message(errno);
        // Connecting to a bus that accepts and never answers waits far longer than a call on
        // it: the request goes on by itself, and a late grant still holds.
        auto answer = std::make_shared<std::promise<std::string>>();
        auto asked = answer->get_future();
        std::thread([thread, answer] { answer->set_value(askRealtimeKit(thread)); }).detach();
        const std::string rtkit = asked.wait_for(RequestTimeout) == std::future_status::ready
            ? asked.get()
            : "the system bus did not answer within 1 s";
        if (!rtkit.empty() && !state->abandoned && state->say && !refusalSaid.exchange(true)) {
            state->say(refusalText(direct, rtkit));
        }
    }).detach();
}

AudioThreadPriority::~AudioThreadPriority()
{
    // Set before the exchange, so a worker that wakes up finds it. If an id has already arrived
    // the exchange fails, and this flag alone keeps the worker from speaking up later.
    state_->abandoned = true;
    pid_t none = 0;
    if (state_->thread.compare_exchange_strong(none, -1)) {
        state_->thread.notify_one();
    }
}

// Repeated calls end at the relaxed load. The exchange, rather than a plain store, keeps an id
// from replacing the destructor's -1.
void AudioThreadPriority::raiseCallingThread() noexcept
{
    if (state_->thread.load(std::memory_order_relaxed) != 0) {
        return;
    }
    pid_t none = 0;
    if (state_->thread.compare_exchange_strong(none, gettid())) {
        state_->thread.notify_one();
    }
}

} // namespace beluta
