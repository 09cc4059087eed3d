'''A stand-in for systemd's manager object (org.freedesktop.systemd1) on a
private bus, with the methods and properties the service control component
uses, and a fixed set of units. Start and stop pass through their pending
states for a moment, so the component's waits poll as they do on a real
system.
'''

import dbus
from gi.repository import GLib

from dbusmock import mockobject

BUS_NAME = 'org.freedesktop.systemd1'
MAIN_OBJ = '/org/freedesktop/systemd1'
MAIN_IFACE = 'org.freedesktop.systemd1.Manager'
UNIT_IFACE = 'org.freedesktop.systemd1.Unit'
SYSTEM_BUS = True

PENDING_MS = 300

# name: (description, required by, bound by, can freeze, start refused)
UNITS = {
    'TarnwickService.service': ('Tarnwick Service', ['Dep1.service', 'multi-user.target'], ['Dep2.service'],
                                True, False),
    'Dep1.service': ('Dependent One', [], [], True, False),
    'Dep2.service': ('Dependent Two', [], [], True, False),
    'Rigid.service': ('Cannot freeze', [], [], False, False),
    'Denied.service': ('Refused by polkit', [], [], True, True),
}
UNIT_FILES = ['/etc/systemd/system/OnlyFile.service', '/lib/systemd/system/basic.target']


def unit_path(name):
    return '/org/freedesktop/systemd1/unit/' + ''.join(c if c.isalnum() else '_' for c in name)


def load(mock, _parameters):
    mock.refused = set()
    mock.frozen_ok = {}
    for name, (description, required_by, bound_by, can_freeze, refused) in UNITS.items():
        add_unit(mock, name, description, 'loaded', required_by, bound_by)
        mock.frozen_ok[name] = can_freeze
        if refused:
            mock.refused.add(name)


def add_unit(mock, name, description, load_state, required_by=(), bound_by=()):
    mock.AddObject(unit_path(name), UNIT_IFACE, {
        'Id': name,
        'Description': description,
        'LoadState': load_state,
        'ActiveState': 'inactive',
        'FreezerState': 'running',
        'Job': dbus.Struct((dbus.UInt32(0), dbus.ObjectPath('/')), signature='uo'),
        'RequiredBy': dbus.Array(required_by, signature='s'),
        'BoundBy': dbus.Array(bound_by, signature='s'),
    }, [])


def unit(name):
    return mockobject.objects[unit_path(name)]


def later(name, state):
    def settle():
        unit(name).UpdateProperties(UNIT_IFACE, {'ActiveState': state})
        return False
    GLib.timeout_add(PENDING_MS, settle)


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='o')
def LoadUnit(self, name):
    # Like systemd, an unknown name still gives an object, whose LoadState says so.
    if unit_path(name) not in mockobject.objects:
        add_unit(self, str(name), '', 'not-found')
    return unit_path(name)


def check(self, name):
    if name in self.refused:
        raise dbus.exceptions.DBusException('Interactive authentication required.',
                                            name='org.freedesktop.DBus.Error.InteractiveAuthorizationRequired')
    if UNITS.get(name) is None:
        raise dbus.exceptions.DBusException(f'Unit {name} not found.',
                                            name='org.freedesktop.systemd1.NoSuchUnit')


@dbus.service.method(MAIN_IFACE, in_signature='ss', out_signature='o')
def StartUnit(self, name, _mode):
    check(self, str(name))
    if unit(name).Get(UNIT_IFACE, 'ActiveState') != 'active':
        unit(name).UpdateProperties(UNIT_IFACE, {'ActiveState': 'activating'})
        later(str(name), 'active')
    return '/org/freedesktop/systemd1/job/1'


@dbus.service.method(MAIN_IFACE, in_signature='ss', out_signature='o')
def StopUnit(self, name, _mode):
    check(self, str(name))
    if unit(name).Get(UNIT_IFACE, 'ActiveState') != 'inactive':
        unit(name).UpdateProperties(UNIT_IFACE, {'ActiveState': 'deactivating'})
        later(str(name), 'inactive')
    return '/org/freedesktop/systemd1/job/2'


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='')
def FreezeUnit(self, name):
    check(self, str(name))
    if not self.frozen_ok[str(name)]:
        raise dbus.exceptions.DBusException('Unit does not support freezing.',
                                            name='org.freedesktop.DBus.Error.NotSupported')
    unit(name).UpdateProperties(UNIT_IFACE, {'FreezerState': 'frozen'})


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='')
def ThawUnit(self, name):
    check(self, str(name))
    unit(name).UpdateProperties(UNIT_IFACE, {'FreezerState': 'running'})


@dbus.service.method(MAIN_IFACE, in_signature='', out_signature='a(ssssssouso)')
def ListUnits(self):
    return [(name, description, 'loaded', unit(name).Get(UNIT_IFACE, 'ActiveState'), 'running', '',
             dbus.ObjectPath(unit_path(name)), dbus.UInt32(0), '', dbus.ObjectPath('/'))
            for name, (description, *_rest) in UNITS.items()]


@dbus.service.method(MAIN_IFACE, in_signature='', out_signature='a(ss)')
def ListUnitFiles(self):
    return [(path, 'enabled') for path in UNIT_FILES]
