#!/bin/sh
# Builds the guest's initramfs: a static busybox, the modules that reach the
# host's root over virtio 9p, and tests/kernel/guest-init as /init.
#
#   tests/kernel/mkinitramfs.sh KERNEL_VERSION OUTPUT.cpio.gz
#
# The image is rebuilt only when its inputs change: the kernel version, this
# script, guest-init, busybox and the module files (a key beside the output
# records them). HID modules are not in the image: the guest loads them with
# the host's own modprobe once the host root is mounted.
set -eu

KVER=${1:?kernel version}
OUT=${2:?output file}
HERE=$(cd "$(dirname "$0")" && pwd)
BUSYBOX=${MVX_BUSYBOX:-/bin/busybox}
MODDIR=/lib/modules/$KVER

# In load order; each module's dependencies are added before it.
MODULES="virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci
9pnet 9pnet_virtio netfs fscache 9p"

die() {
  echo "mkinitramfs: $*" >&2
  exit 1
}

[ -x "$BUSYBOX" ] || die "no busybox at $BUSYBOX (Debian package busybox-static)"
[ -d "$MODDIR" ] || die "no modules for kernel $KVER in $MODDIR"

# Module files in load order, without repeats ("builtin" ones are skipped).
files=""
for m in $MODULES; do
  deps=$(modprobe -S "$KVER" --show-depends "$m" 2>&1) || die "modprobe cannot resolve $m: $deps"
  for f in $(printf '%s\n' "$deps" | sed -n 's/^insmod \([^ ]*\).*/\1/p'); do
    case " $files " in
      *" $f "*) ;;
      *) files="$files $f" ;;
    esac
  done
done
[ -n "$files" ] || die "no module files found for kernel $KVER"

key=$({
  echo "$KVER"
  cat "$0" "$HERE/guest-init"
  ls -l "$BUSYBOX"
  for f in $files; do ls -l "$f"; done
} | sha256sum | cut -d' ' -f1)
if [ -f "$OUT" ] && [ "$(cat "$OUT.key" 2>/dev/null)" = "$key" ]; then
  exit 0
fi

tmp=$(mktemp -d "${OUT}.XXXXXX.d")
trap 'rm -rf "$tmp"' EXIT INT TERM
mkdir -p "$tmp/bin" "$tmp/modules" "$tmp/dev" "$tmp/proc" "$tmp/sys" "$tmp/newroot"
cp "$BUSYBOX" "$tmp/bin/busybox"
cp "$HERE/guest-init" "$tmp/init"
chmod 755 "$tmp/init" "$tmp/bin/busybox"

# busybox insmod takes plain .ko files only: unpack compressed ones here.
n=10
for f in $files; do
  base=$(basename "$f")
  case "$base" in
    *.ko.xz) xz -dc "$f" >"$tmp/modules/$n-${base%.xz}" ;;
    *.ko.zst) zstd -qdc "$f" >"$tmp/modules/$n-${base%.zst}" ;;
    *.ko.gz) gzip -dc "$f" >"$tmp/modules/$n-${base%.gz}" ;;
    *.ko) cp "$f" "$tmp/modules/$n-$base" ;;
    *) die "unexpected module file $f" ;;
  esac
  n=$((n + 1))
done

(cd "$tmp" && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0) | gzip -1 >"$OUT.new"
mv "$OUT.new" "$OUT"
echo "$key" >"$OUT.key"
echo "mkinitramfs: built $OUT for $KVER ($(echo $files | wc -w) modules)" >&2
