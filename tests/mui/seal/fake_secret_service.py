#!/usr/bin/env python3
"""A small Secret Service for tests, on the session bus it is given.

One unlocked collection under the alias "default", plain sessions only,
items kept in memory. Prints "ready" once it owns its name, then serves
until it is terminated.
"""
import signal

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

BUS_NAME = "org.freedesktop.secrets"
SERVICE_PATH = "/org/freedesktop/secrets"
COLLECTION_PATH = "/org/freedesktop/secrets/collection/login"
# libsecret reaches the default collection through its alias path as well.
ALIAS_PATH = "/org/freedesktop/secrets/aliases/default"
SESSION_PATH = "/org/freedesktop/secrets/session/plain"
SERVICE = "org.freedesktop.Secret.Service"
COLLECTION = "org.freedesktop.Secret.Collection"
ITEM = "org.freedesktop.Secret.Item"
PROPERTIES = "org.freedesktop.DBus.Properties"


class NotSupported(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.NotSupported"


class WithProperties(dbus.service.Object):
    interface = ""

    def props(self):
        return {}

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.props()[name]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.props() if interface in ("", self.interface) else {}

    @dbus.service.method(PROPERTIES, in_signature="ssv", out_signature="")
    def Set(self, interface, name, value):
        pass


class Item(WithProperties):
    interface = ITEM

    def __init__(self, bus, path, label, attributes, secret):
        super().__init__(bus, path)
        self.path = path
        self.label = label
        self.attributes = attributes
        self.secret = secret

    def props(self):
        return {
            "Locked": dbus.Boolean(False),
            "Attributes": dbus.Dictionary(self.attributes, signature="ss"),
            "Label": dbus.String(self.label),
            "Created": dbus.UInt64(0),
            "Modified": dbus.UInt64(0),
        }

    def secret_struct(self, session):
        return dbus.Struct(
            (dbus.ObjectPath(session), dbus.ByteArray(b""), dbus.ByteArray(self.secret), "text/plain"),
            signature="oayays")

    @dbus.service.method(ITEM, in_signature="o", out_signature="(oayays)")
    def GetSecret(self, session):
        return self.secret_struct(session)

    @dbus.service.method(ITEM, in_signature="", out_signature="o")
    def Delete(self):
        store.items.remove(self)
        self.remove_from_connection()
        return dbus.ObjectPath("/")


class Store:
    def __init__(self):
        self.items = []
        self.counter = 0

    def matching(self, attributes):
        return [i for i in self.items if all(i.attributes.get(k) == v for k, v in attributes.items())]


store = Store()


class Collection(WithProperties):
    interface = COLLECTION

    def __init__(self, bus, path):
        super().__init__(bus, path)
        self.bus = bus

    def props(self):
        return {
            "Items": dbus.Array([dbus.ObjectPath(i.path) for i in store.items], signature="o"),
            "Label": dbus.String("Login"),
            "Locked": dbus.Boolean(False),
            "Created": dbus.UInt64(0),
            "Modified": dbus.UInt64(0),
        }

    @dbus.service.method(COLLECTION, in_signature="a{sv}(oayays)b", out_signature="oo")
    def CreateItem(self, properties, secret, replace):
        attributes = {str(k): str(v) for k, v in properties.get(ITEM + ".Attributes", {}).items()}
        label = str(properties.get(ITEM + ".Label", ""))
        value = bytes(secret[2])
        existing = store.matching(attributes) if replace else []
        if existing:
            existing[0].secret = value
            return (dbus.ObjectPath(existing[0].path), dbus.ObjectPath("/"))
        store.counter += 1
        path = "%s/%d" % (COLLECTION_PATH, store.counter)
        store.items.append(Item(self.bus, path, label, attributes, value))
        return (dbus.ObjectPath(path), dbus.ObjectPath("/"))

    @dbus.service.method(COLLECTION, in_signature="a{ss}", out_signature="ao")
    def SearchItems(self, attributes):
        return dbus.Array([dbus.ObjectPath(i.path) for i in store.matching(attributes)], signature="o")


class Service(WithProperties):
    interface = SERVICE

    def __init__(self, bus):
        super().__init__(bus, SERVICE_PATH)

    def props(self):
        return {"Collections": dbus.Array([dbus.ObjectPath(COLLECTION_PATH)], signature="o")}

    @dbus.service.method(SERVICE, in_signature="sv", out_signature="vo")
    def OpenSession(self, algorithm, _input):
        if algorithm != "plain":
            raise NotSupported("only plain sessions")
        return (dbus.String("", variant_level=1), dbus.ObjectPath(SESSION_PATH))

    @dbus.service.method(SERVICE, in_signature="a{ss}", out_signature="aoao")
    def SearchItems(self, attributes):
        found = [dbus.ObjectPath(i.path) for i in store.matching(attributes)]
        return (dbus.Array(found, signature="o"), dbus.Array([], signature="o"))

    @dbus.service.method(SERVICE, in_signature="ao", out_signature="aoo")
    def Unlock(self, objects):
        return (dbus.Array(objects, signature="o"), dbus.ObjectPath("/"))

    @dbus.service.method(SERVICE, in_signature="aoo", out_signature="a{o(oayays)}")
    def GetSecrets(self, items, session):
        wanted = set(str(p) for p in items)
        return dbus.Dictionary(
            {dbus.ObjectPath(i.path): i.secret_struct(session) for i in store.items if i.path in wanted},
            signature="o(oayays)")

    @dbus.service.method(SERVICE, in_signature="s", out_signature="o")
    def ReadAlias(self, name):
        return dbus.ObjectPath(COLLECTION_PATH if name == "default" else "/")

    @dbus.service.method(SERVICE, in_signature="so", out_signature="")
    def SetAlias(self, name, collection):
        pass

    @dbus.service.method(SERVICE, in_signature="a{sv}s", out_signature="oo")
    def CreateCollection(self, properties, alias):
        return (dbus.ObjectPath(COLLECTION_PATH), dbus.ObjectPath("/"))


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    Service(bus)
    Collection(bus, COLLECTION_PATH)
    Collection(bus, ALIAS_PATH)
    name = dbus.service.BusName(BUS_NAME, bus)  # noqa: F841 (kept while serving)

    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, lambda: loop.quit() or False)
    print("ready", flush=True)
    loop.run()


if __name__ == "__main__":
    main()
