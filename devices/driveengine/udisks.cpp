/*
 * Turns a device path into its UDisks2 block object, asks UDisks2 over the system bus to unmount
 * that object's file system, and puts that step in front of a tray eject. ejectReleased calls
 * releaseSystemMount only when mounted() reports a mount, stops with its reason if UDisks2
 * refuses, then runs eject(). Each call to releaseSystemMount opens its own bus connection and
 * closes it before looking at the reply.
 */
#include "driveengine/udisks.h"

#include "driveengine_api.h"

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <gio/gio.h>

namespace velmora::fox {

std::string udisksBlockObject(const std::string& device) {
    std::error_code ec;
    // Resolving symlinks first means a link such as /dev/cdrom yields the kernel's node name; if
    // resolving fails, the file name of the path as given is used.
    const std::filesystem::path real = std::filesystem::canonical(device, ec);
    std::string name = (ec ? std::filesystem::path(device) : real).filename().string();
    // Object paths hold letters, digits and "_" only; UDisks2 writes other bytes as _XX.
    std::string path = "/org/freedesktop/UDisks2/block_devices/";
    for (unsigned char c : name) {
        if (std::isalnum(c)) {
            path += char(c);
        } else {
            char hex[4];
            // Each byte that is not a letter or digit becomes "_" plus two lower-case hex digits,
            // so a name like "dm-0" becomes "dm_2d0".
            std::snprintf(hex, sizeof hex, "_%02x", c);
            path += hex;
        }
    }
    return path;
}

Release releaseSystemMount(const std::string& device) {
    GError* error = nullptr;
    // A connection of our own, closed after the call: the shared one GIO keeps
    // would end the whole program should the system bus ever go away.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    GDBusConnection* bus = address ? g_dbus_connection_new_for_address_sync(
                                         address,
                                         GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                         nullptr, nullptr, &error)
                                   : nullptr;
    // The address string is freed whether or not the connection was made.
    g_free(address);
    if (!bus) {
        g_clear_error(&error);
        return {}; // no system bus: nobody automounts
    }
    // Unmount takes one options dictionary; it is sent empty, and g_variant_new consumes the
    // builder's contents.
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.UDisks2", udisksBlockObject(device).c_str(),
        "org.freedesktop.UDisks2.Filesystem", "Unmount", g_variant_new("(a{sv})", &options), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &error);
    // The connection is closed and released before the reply or error is looked at, so no path
    // below leaks it.
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    if (reply) {
        g_variant_unref(reply);
        // A reply means the unmount succeeded; the default Release is released with no reason.
        return {};
    }
    Release result;
    // If the error did not come from the remote side, this is null, the name stays empty and the
    // error is treated as a refusal below.
    gchar* remote = g_dbus_error_get_remote_error(error);
    const std::string name = remote ? remote : "";
    g_free(remote);
    // No UDisks2, no such block device or file system, nothing mounted: nothing holds the disc.
    if (name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
        name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
        name == "org.freedesktop.DBus.Error.UnknownObject" ||
        name == "org.freedesktop.DBus.Error.UnknownMethod" ||
        name == "org.freedesktop.DBus.Error.UnknownInterface" ||
        name == "org.freedesktop.UDisks2.Error.NotMounted") {
        g_clear_error(&error);
        return result;
    }
    // Removes the remote-error prefix from the message, so the reason shows only UDisks2's own
    // text.
    g_dbus_error_strip_remote_error(error);
    result.released = false;
    result.reason = "the system could not unmount the disc: " + std::string(error->message);
    g_clear_error(&error);
    return result;
}

int ejectReleased(const std::string& device, const std::function<bool()>& mounted,
                  const std::function<bool()>& eject, std::string* reason) {
    if (mounted()) {
        const Release released = releaseSystemMount(device);
        if (!released.released) {
            *reason = released.reason;
            return FOX_ERR_IO;
        }
    }
    if (!eject()) {
        *reason = mounted() ? "the tray did not open: the system still has the disc mounted"
                            : "the tray did not open";
        return FOX_ERR_IO;
    }
    return FOX_OK;
}

} // namespace velmora::fox
