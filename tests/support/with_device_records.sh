#!/bin/sh
# with_device_records.sh PROGRAM ARGS...
#
# Runs a test over the simulator in a mount namespace of its own, where /run
# and /dev/shm are private (the machine's own entries of /run are bound back
# in) and the devices' record folder /run/morvex/dev is there, as the
# package's tmpfiles.d entry makes it. The simulator (root here) then gives
# each of its devices its record, as the udev rule's set-up does for a
# hidraw node, so the library runs as on an installed machine: tests that
# count the commands a device receives see no settling probes. Where no
# namespace can be made (neither as root nor through a user namespace), the
# program runs as it is.
set -u
if [ -z "${MVX_WITH_DEVICE_RECORDS:-}" ] && command -v unshare >/dev/null 2>&1; then
  for flags in -m -rm; do
    unshare $flags true 2>/dev/null || continue
    export MVX_WITH_DEVICE_RECORDS=1
    exec unshare $flags --propagation private /bin/sh -c '
      set -e
      saved=$(mktemp -d)
      mount --bind /run "$saved"
      mount -t tmpfs -o mode=755 tmpfs /run
      for entry in "$saved"/* "$saved"/.[!.]*; do
        [ -e "$entry" ] || [ -L "$entry" ] || continue
        name=${entry##*/}
        if [ -L "$entry" ]; then
          cp -P "$entry" "/run/$name"
        elif [ -d "$entry" ]; then
          mkdir -p "/run/$name" && mount --rbind "$entry" "/run/$name"
        else
          : >"/run/$name" && mount --bind "$entry" "/run/$name"
        fi
      done
      umount -l "$saved" && rmdir "$saved"
      mount -t tmpfs -o mode=1777 tmpfs /dev/shm
      mkdir -m 755 /run/morvex /run/morvex/dev
      exec "$@"' sh "$@"
  done
fi
exec "$@"
