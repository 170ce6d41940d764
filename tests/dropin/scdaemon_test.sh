#!/bin/sh
# GnuPG's scdaemon on morvex: `pcsc-driver` in scdaemon.conf names
# libmorvex.so.1 (the internal CCID driver is disabled so the PC/SC one is
# used), in a GNUPGHOME of the test's own; gpg-connect-agent starts a
# gpg-agent there, which starts scdaemon.
. "$(dirname "$0")/dropin_common.sh"
need_program gpg-connect-agent gnupg
need_program gpgconf gnupg
scd=$(gpgconf --list-components 2>/dev/null | awk -F: '$1 == "scdaemon" {print $3}')
[ -n "$scd" ] && [ -x "$scd" ] || need_program scdaemon scdaemon

export GNUPGHOME="$MVX_TMP/gnupg"
mkdir -m 700 "$GNUPGHOME"
cat > "$GNUPGHOME/scdaemon.conf" <<CONF
pcsc-driver $MVX_LIBRARY
disable-ccid
log-file $GNUPGHOME/scdaemon.log
CONF
# Only scdaemon loads the library: with a sanitizer build, gpg-agent starts
# it through a wrapper that preloads the sanitizer's runtime.
if [ "$MVX_LOADS" != env ]; then
  # GnuPG's programs hang in glibc's textdomain() before main when a
  # sanitizer runtime is preloaded (no morvex code involved); then there is
  # nothing to test here.
  if ! timeout 10 $MVX_LOADS "$scd" --version >/dev/null 2>&1; then
    echo "SKIP: $scd does not start with $MVX_SANITIZER_RUNTIME preloaded"
    exit 77
  fi
  printf '#!/bin/sh\nexec %s "%s" "$@"\n' "$MVX_LOADS" "$scd" > "$GNUPGHOME/scdaemon"
  chmod 755 "$GNUPGHOME/scdaemon"
  echo "scdaemon-program $GNUPGHOME/scdaemon" > "$GNUPGHOME/gpg-agent.conf"
fi
MVX_EXTRA_CLEANUP="GNUPGHOME=$GNUPGHOME gpgconf --kill all 2>/dev/null"
export LD_LIBRARY_PATH="$MVX_HIDSIM"   # only the simulator's hidapi
start_sim

# scdaemon opens the PC/SC layer on its first card command; reader_list is
# filled from then on (the same on pcsc-lite).
run_program scd gpg-connect-agent 'SCD SERIALNO' 'SCD GETINFO reader_list' /bye
expect_rc "gpg-connect-agent" 0
expect_in scd "scdaemon lists the token" "^D .*$TOKEN_READER%0A"
expect_in scd "scdaemon lists the contactless reader" "^D .*$NFC_READER%0A"
scd_pid=$(pgrep -f "scdaemon.*--homedir $GNUPGHOME" | head -n 1)
[ -n "$scd_pid" ] || scd_pid=$(pgrep -x scdaemon | while read -r p; do
  grep -qz "^GNUPGHOME=$GNUPGHOME\$" "/proc/$p/environ" 2>/dev/null && echo "$p"; done | head -n 1)
if [ -n "$scd_pid" ] && maps_have_morvex "$scd_pid"; then pass "scdaemon runs on libmorvex"
else fail "no scdaemon with libmorvex mapped found"; fi
# scdaemon asks every reader for its features; the readers list none, and
# that is no failure.
cp "$GNUPGHOME/scdaemon.log" "$MVX_TMP/scdlog.out" 2>/dev/null || : > "$MVX_TMP/scdlog.out"
expect_not_in scdlog "scdaemon's feature request succeeds" "pcsc_control failed|GET_FEATURE_REQUEST failed"
echo "scdaemon's log:"
sed 's/^/  | /' "$GNUPGHOME/scdaemon.log" 2>/dev/null
finish
