// A stand-in for UDisks2 on a private bus (PrivateBus::startStandIn): it
// answers Filesystem.Unmount on the block device objects of sr0 and sr1,
// writes down each call ("unmount OBJECT" in the file log of its folder), and
// refuses while the file "refuse" exists there, as UDisks2 does when a file
// on the disc is open.
#pragma once

namespace velmora::test {

inline const char* const udisksStandIn = R"(
class Block(dbus.service.Object):
    @dbus.service.method('org.freedesktop.UDisks2.Filesystem', in_signature='a{sv}', out_signature='')
    def Unmount(self, options):
        with open(os.path.join(folder, 'log'), 'a') as log:
            log.write('unmount ' + self._object_path + '\n')
        if os.path.exists(os.path.join(folder, 'refuse')):
            raise dbus.exceptions.DBusException('Error unmounting /dev/sr0: target is busy',
                                                name='org.freedesktop.UDisks2.Error.DeviceBusy')
blocks = [Block(bus, '/org/freedesktop/UDisks2/block_devices/' + n) for n in ('sr0', 'sr1')]
)";

} // namespace velmora::test
