// A stand-in for polkit on a private system bus: it answers every CheckAuthorization with
// "authorized", so that RealtimeKit started on that bus grants what its own rules allow. It
// prints "ready" once it owns its name and runs until killed.

#include <dbus/dbus.h>

#include <cstdio>
#include <cstring>

namespace
{

DBusHandlerResult answer(DBusConnection* bus, DBusMessage* message, void*)
{
    if (dbus_message_is_method_call(
            message, "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization")
        == 0) {
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    DBusMessage* reply = dbus_message_new_method_return(message);
    if (reply == nullptr) {
        return DBUS_HANDLER_RESULT_NEED_MEMORY;
    }
    // (bba{ss}): authorized, no challenge, no details.
    DBusMessageIter iter;
    DBusMessageIter result;
    DBusMessageIter details;
    dbus_bool_t authorized = TRUE;
    dbus_bool_t challenge = FALSE;
    dbus_message_iter_init_append(reply, &iter);
    dbus_message_iter_open_container(&iter, DBUS_TYPE_STRUCT, nullptr, &result);
    dbus_message_iter_append_basic(&result, DBUS_TYPE_BOOLEAN, &authorized);
    dbus_message_iter_append_basic(&result, DBUS_TYPE_BOOLEAN, &challenge);
    dbus_message_iter_open_container(&result, DBUS_TYPE_ARRAY, "{ss}", &details);
    dbus_message_iter_close_container(&result, &details);
    dbus_message_iter_close_container(&iter, &result);
    dbus_connection_send(bus, reply, nullptr);
    dbus_message_unref(reply);
    return DBUS_HANDLER_RESULT_HANDLED;
}

} // namespace

int main()
{
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* bus = dbus_bus_get(DBUS_BUS_SYSTEM, &error);
    if (bus == nullptr) {
        std::fprintf(stderr, "grant_all_authority: %s\n", error.message);
        return 1;
    }
    if (dbus_bus_request_name(
            bus, "org.freedesktop.PolicyKit1", DBUS_NAME_FLAG_DO_NOT_QUEUE, &error)
        != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        std::fprintf(stderr, "grant_all_authority: could not own the name\n");
        return 1;
    }
    dbus_connection_add_filter(bus, &answer, nullptr, nullptr);
    std::puts("ready");
    std::fflush(stdout);
    while (dbus_connection_read_write_dispatch(bus, -1) != 0) { }
    return 0;
}
