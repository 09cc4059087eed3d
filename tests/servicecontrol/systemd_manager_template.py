'''A stand-in for systemd's manager object (org.freedesktop.systemd1) on a
private bus, with the methods and properties the service control component
uses, and a fixed set of units. Start and stop pass through their pending
states for a moment, so the component's waits poll as they do on a real
system; a stop of "Queued" first waits as a queued job, as one behind its
dependents does. Like systemd, it knows RequiredBy and BoundBy only of loaded
units, and loads a unit when it is asked for by name or path. Reload reads
the unit folder (/etc/systemd/system) again, so units written there appear
and removed ones disappear; the manager's property TestReloads counts it.
'''

import os

import dbus
from gi.repository import GLib

from dbusmock import mockobject

BUS_NAME = 'org.freedesktop.systemd1'
MAIN_OBJ = '/org/freedesktop/systemd1'
MAIN_IFACE = 'org.freedesktop.systemd1.Manager'
UNIT_IFACE = 'org.freedesktop.systemd1.Unit'
JOB_IFACE = 'org.freedesktop.systemd1.Job'
SYSTEM_BUS = True

PENDING_MS = 300
QUEUED_MS = 1200
UNIT_FOLDER = '/etc/systemd/system'
NO_JOB = dbus.Struct((dbus.UInt32(0), dbus.ObjectPath('/')), signature='uo')

# name: properties. loaded False: known only by its file until asked for.
UNITS = {
    'TarnwickService.service': dict(description='Tarnwick Service',
                                    required_by=['Dep1.service', 'multi-user.target'], bound_by=['Dep2.service']),
    'Dep1.service': dict(description='Dependent One', requires=['TarnwickService.service']),
    'Dep2.service': dict(description='Dependent Two', binds_to=['TarnwickService.service']),
    'Sleeper.service': dict(description='Not loaded', requires=['TarnwickService.service'], loaded=False),
    'Stranger.service': dict(description='Requires another', requires=['Dep1.service'], loaded=False),
    'Rigid.service': dict(description='Cannot freeze', can_freeze=False),
    'Denied.service': dict(description='Refused by polkit', refused=True),
    'Queued.service': dict(description='Stop waits behind others', queued=True),
}
UNIT_FILES = ['/etc/systemd/system/OnlyFile.service', '/lib/systemd/system/basic.target',
              '/lib/systemd/system/Sleeper.service', '/lib/systemd/system/Stranger.service',
              '/lib/systemd/system/getty@.service']


def unit_path(name):
    return '/org/freedesktop/systemd1/unit/' + ''.join(c if c.isalnum() else '_' for c in name)


def load(mock, _parameters):
    mock.AddProperty(MAIN_IFACE, 'TestReloads', dbus.UInt32(0))
    mock.jobs = 0
    for name, unit_def in UNITS.items():
        if unit_def.get('loaded', True):
            add_unit(mock, name, 'loaded')


def add_unit(mock, name, load_state):
    unit_def = UNITS.get(name, {})
    mock.AddObject(unit_path(name), UNIT_IFACE, {
        'Id': name,
        'Description': unit_def.get('description', ''),
        'LoadState': load_state,
        'ActiveState': 'inactive',
        'FreezerState': 'running',
        'Job': NO_JOB,
        'RequiredBy': dbus.Array(unit_def.get('required_by', []), signature='s'),
        'BoundBy': dbus.Array(unit_def.get('bound_by', []), signature='s'),
        'Requires': dbus.Array(unit_def.get('requires', []), signature='s'),
        'BindsTo': dbus.Array(unit_def.get('binds_to', []), signature='s'),
    }, [])


def unit(name):
    return mockobject.objects[unit_path(name)]


def ensure_unit(mock, name):
    if unit_path(name) not in mockobject.objects:
        add_unit(mock, name, 'loaded' if name in UNITS or installed(name) else 'not-found')


def installed(name):
    return os.path.isfile(os.path.join(UNIT_FOLDER, name))


def set_job(name, job):
    # Straight into the property table: the mock library cannot signal a
    # change of a structure.
    unit(name).props[UNIT_IFACE]['Job'] = job


def later(name, ms, properties, then=None):
    def settle():
        unit(name).UpdateProperties(UNIT_IFACE, properties)
        if then:
            then()
        return False
    GLib.timeout_add(ms, settle)


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='o')
def LoadUnit(self, name):
    # Like systemd, an unknown name still gives an object, whose LoadState says so.
    ensure_unit(self, str(name))
    return unit_path(name)


@dbus.service.method(MAIN_IFACE, in_signature='', out_signature='')
def Reload(self):
    for name in [n for n in os.listdir(UNIT_FOLDER) if n.endswith('.service')] if os.path.isdir(UNIT_FOLDER) else []:
        ensure_unit(self, name)
        unit(name).UpdateProperties(UNIT_IFACE, {'LoadState': 'loaded'})
    for path, obj in list(mockobject.objects.items()):
        if path.startswith('/org/freedesktop/systemd1/unit/'):
            name = str(obj.Get(UNIT_IFACE, 'Id'))
            if name not in UNITS and not installed(name):
                obj.UpdateProperties(UNIT_IFACE, {'LoadState': 'not-found'})
    reloads = self.Get(MAIN_IFACE, 'TestReloads')
    self.UpdateProperties(MAIN_IFACE, {'TestReloads': dbus.UInt32(reloads + 1)})


def check(self, name):
    if UNITS.get(name, {}).get('refused'):
        raise dbus.exceptions.DBusException('Interactive authentication required.',
                                            name='org.freedesktop.DBus.Error.InteractiveAuthorizationRequired')
    if name not in UNITS and not installed(name):
        raise dbus.exceptions.DBusException(f'Unit {name} not found.',
                                            name='org.freedesktop.systemd1.NoSuchUnit')
    ensure_unit(self, name)


@dbus.service.method(MAIN_IFACE, in_signature='ss', out_signature='o')
def StartUnit(self, name, _mode):
    check(self, str(name))
    if unit(name).Get(UNIT_IFACE, 'ActiveState') != 'active':
        unit(name).UpdateProperties(UNIT_IFACE, {'ActiveState': 'activating'})
        later(str(name), PENDING_MS, {'ActiveState': 'active'})
    return '/org/freedesktop/systemd1/job/1'


@dbus.service.method(MAIN_IFACE, in_signature='ss', out_signature='o')
def StopUnit(self, name, _mode):
    name = str(name)
    check(self, name)
    if unit(name).Get(UNIT_IFACE, 'ActiveState') == 'inactive':
        return '/org/freedesktop/systemd1/job/2'

    def deactivate():
        unit(name).UpdateProperties(UNIT_IFACE, {'ActiveState': 'deactivating'})
        later(name, PENDING_MS, {'ActiveState': 'inactive'}, lambda: set_job(name, NO_JOB))

    if not UNITS.get(name, {}).get('queued'):
        deactivate()
        return '/org/freedesktop/systemd1/job/2'
    # The job waits (the unit still active) before it runs.
    self.jobs += 1
    job = f'/org/freedesktop/systemd1/job/{100 + self.jobs}'
    self.AddObject(job, JOB_IFACE, {'JobType': 'stop', 'State': 'waiting'}, [])
    set_job(name, dbus.Struct((dbus.UInt32(100 + self.jobs), dbus.ObjectPath(job)), signature='uo'))
    later(name, QUEUED_MS, {}, deactivate)
    return job


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='')
def FreezeUnit(self, name):
    check(self, str(name))
    if not UNITS.get(str(name), {}).get('can_freeze', True):
        raise dbus.exceptions.DBusException('Unit does not support freezing.',
                                            name='org.freedesktop.DBus.Error.NotSupported')
    unit(name).UpdateProperties(UNIT_IFACE, {'FreezerState': 'frozen'})


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='')
def ThawUnit(self, name):
    check(self, str(name))
    unit(name).UpdateProperties(UNIT_IFACE, {'FreezerState': 'running'})


@dbus.service.method(MAIN_IFACE, in_signature='', out_signature='a(ssssssouso)')
def ListUnits(self):
    return [(str(obj.Get(UNIT_IFACE, 'Id')), str(obj.Get(UNIT_IFACE, 'Description')), 'loaded',
             obj.Get(UNIT_IFACE, 'ActiveState'), 'running', '', dbus.ObjectPath(path), dbus.UInt32(0), '',
             dbus.ObjectPath('/'))
            for path, obj in mockobject.objects.items()
            if path.startswith('/org/freedesktop/systemd1/unit/') and obj.Get(UNIT_IFACE, 'LoadState') == 'loaded']


@dbus.service.method(MAIN_IFACE, in_signature='', out_signature='a(ss)')
def ListUnitFiles(self):
    files = list(UNIT_FILES)
    if os.path.isdir(UNIT_FOLDER):
        files += [os.path.join(UNIT_FOLDER, n) for n in sorted(os.listdir(UNIT_FOLDER)) if n.endswith('.service')]
    return [(path, 'enabled') for path in files]
