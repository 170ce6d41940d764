#!/bin/sh
# `cmake --install` into a temporary prefix: the layout, the pkg-config file,
# the udev rules, and the example built from the installed tree with
# pkg-config and run on the installed simulator; pcsc_scan through the
# installed libpcsclite.so.1 link.
. "$(dirname "$0")/dropin_common.sh"
: "${MVX_BUILD_DIR:?}" "${MVX_SOURCE_DIR:?}"
need_program cc build-essential
need_program pkg-config pkg-config

P="$MVX_TMP/prefix"
run_program install cmake --install "$MVX_BUILD_DIR" --prefix "$P"
expect_rc "cmake --install" 0
libdir=$(sed -n 's/^libdir=//p' "$P"/lib*/pkgconfig/morvex.pc 2>/dev/null | sed "s|\${prefix}|$P|")
[ -n "$libdir" ] || libdir="$P/lib"

# Layout.
for f in "$libdir/libmorvex.so.1" "$libdir/morvex/pcsclite/libpcsclite.so.1" \
         "$libdir/morvex/hidsim/libhidapi-hidraw.so.0" "$P/include/morvex/winscard.h" \
         "$P/bin/morvex-conf" "$P/bin/morvex-log" "$P/bin/morvex-sim" \
         "$P/lib/udev/rules.d/70-morvex.rules"; do
  if [ -e "$f" ]; then pass "installed ${f#$P/}"; else fail "missing ${f#$P/}"; fi
done
real=$(readlink -f "$libdir/libmorvex.so.1")
case "$real" in "$libdir"/libmorvex.so.1.*) pass "libmorvex.so.1 -> ${real##*/}" ;;
  *) fail "libmorvex.so.1 resolves to $real" ;; esac
link=$(readlink "$libdir/morvex/pcsclite/libpcsclite.so.1")
if [ "$link" = "../../libmorvex.so.1" ] && [ "$(readlink -f "$libdir/morvex/pcsclite/libpcsclite.so.1")" = "$real" ]; then
  pass "libpcsclite.so.1 is the relative link ../../libmorvex.so.1 in its own folder"
else fail "libpcsclite.so.1 -> '$link'"; fi
if ls "$libdir"/libpcsclite* >/dev/null 2>&1; then fail "a libpcsclite file lies in the library folder itself"
else pass "no libpcsclite beside the system's libraries"; fi
if readelf -d "$real" | grep -Eq 'R(UN)?PATH.*'"$MVX_BUILD_DIR"; then fail "the installed library has a run path into the build tree"
else pass "no run path into the build tree"; fi
if "$P/bin/morvex-conf" --help | grep -q udev-rules; then pass "the installed morvex-conf runs"; else fail "the installed morvex-conf does not run"; fi
# The configuration file the installed library reads, as the installed tool
# names it: the soname with .conf beside the real file.
confpath=$("$P/bin/morvex-conf" path 2>&1)
if [ "$confpath" = "$(dirname "$real")/libmorvex.so.1.conf" ]; then pass "morvex-conf path names $confpath"
else fail "morvex-conf path says '$confpath'"; fi

# pkg-config.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
run_program pc pkg-config --cflags --libs morvex
expect_rc "pkg-config --cflags --libs morvex" 0
expect_in pc "flags of the installed tree" "^-I$P/include +-L$libdir +-lmorvex *\$"

# udev rules: one rule per vid:pid of the built-in lists, and nothing else.
rules="$P/lib/udev/rules.d/70-morvex.rules"
sed 's/^/  | /' "$rules"
expected="1209:4d01 1209:4d02 1209:4d03 1209:4d04 1209:4d05 1209:4d06 1209:4d07 1209:4d08 1209:4e01"
got=$(sed -n 's/^KERNEL=="hidraw\*", SUBSYSTEMS=="hid", KERNELS=="\*:\([0-9A-F]\{4\}\):\([0-9A-F]\{4\}\)\.\*", TAG+="uaccess", ENV{MORVEX_DEVICE}="1"$/\1:\2/p' "$rules" | tr 'A-F\n' 'a-f ' | sed 's/ $//')
if [ "$got" = "$expected" ]; then pass "rules for exactly the built-in devices: $got"; else fail "rules for '$got', expected '$expected'"; fi
if [ "$(grep -Ec '^[^#]*KERNELS==' "$rules")" -eq 9 ]; then pass "nine device rules"; else fail "not nine device rules"; fi
# What the library itself takes as its built-in lists (a file it refuses).
: > "$MVX_TMP/empty.conf"
shown=$("$P/bin/morvex-conf" show "$MVX_TMP/empty.conf" | awk '$1 ~ /^[0-9A-F][0-9A-F][0-9A-F][0-9A-F]:[0-9A-F][0-9A-F][0-9A-F][0-9A-F]$/ {print tolower($1)}' | tr '\n' ' ' | sed 's/ $//')
if [ "$shown" = "$got" ]; then pass "the rules match the lists the library reads"; else fail "library lists '$shown', rules '$got'"; fi
if [ "$(printf '%s\n' 70-morvex.rules 73-seat-late.rules | LC_ALL=C sort | head -n 1)" = 70-morvex.rules ]; then
  pass "70-morvex.rules sorts before 73-seat-late.rules"; else fail "rule file order"; fi

# The example, built from the installed tree only.
run_program cc cc -std=c11 -Wall -Wextra -Werror "$MVX_SOURCE_DIR/examples/card_hello.c" \
  $(pkg-config --cflags --libs morvex) -o "$MVX_TMP/card_hello"
expect_rc "the example builds with pkg-config" 0
if command -v cmake >/dev/null; then
  run_program cmake_ex sh -c "cmake -S '$MVX_SOURCE_DIR/examples' -B '$MVX_TMP/ex-build' -DCMAKE_PREFIX_PATH='$P' >/dev/null && cmake --build '$MVX_TMP/ex-build'"
  expect_rc "the examples' CMake project builds against the installed tree" 0
fi
MVX_BIN="$P/bin" start_sim
export LD_LIBRARY_PATH="$libdir/morvex/hidsim:$libdir"
if ldd "$MVX_TMP/card_hello" | grep -q "libmorvex.so.1 => $libdir/libmorvex.so.1"; then
  pass "the example loads the installed libmorvex.so.1"; else fail "the example does not load the installed library"; fi
run_program hello $MVX_LOADS "$MVX_TMP/card_hello" -r "$TOKEN_READER" -t 5
expect_rc "card_hello on the token" 0
expect_in hello "the reader list" "^reader: $TOKEN_READER\$"
# The reader state may be read before anybody powered the card (or while
# another program holds it): then it has no ATR yet. The connection's
# status has it in every case.
expect_in hello "the card was found present" "^card present, ATR( not known yet|: $TOKEN_ATR)\$"
expect_in hello "the connection's status has the card's ATR" "^status: ATR $TOKEN_ATR\$"
expect_in hello "SELECT answers 90 00" "^< 90 00\$"
expect_in hello "status names the reader" "^status: reader \"$TOKEN_READER\""
# While another program holds the card in a transaction, the example's first
# look finds the card present with its ATR not known (the status query leaves
# a held card alone); it waits for the holder and still talks to the card.
run_program hold_cc cc -std=c11 -Wall -Wextra -Werror "$MVX_SOURCE_DIR/tests/dropin/hold_transaction.c" \
  $(pkg-config --cflags --libs morvex) -o "$MVX_TMP/hold_transaction"
expect_rc "the transaction holder builds" 0
$MVX_LOADS "$MVX_TMP/hold_transaction" "$TOKEN_READER" "$MVX_TMP/release" > "$MVX_TMP/holder.out" 2>&1 &
holder=$!
for _ in $(seq 1 200); do
  if grep -q '^held$' "$MVX_TMP/holder.out" || ! kill -0 "$holder" 2>/dev/null; then break; fi
  sleep 0.05
done
if grep -q '^held$' "$MVX_TMP/holder.out"; then pass "another program holds the token's card"
else fail "the holder did not get the card: $(cat "$MVX_TMP/holder.out")"; fi
# The holder lets go once the example has had its first look.
echo "\$ card_hello -r $TOKEN_READER -t 5 (the card held elsewhere)"
timeout "$MVX_TIMEOUT" $MVX_LOADS "$MVX_TMP/card_hello" -r "$TOKEN_READER" -t 5 > "$MVX_TMP/held.out" 2>&1 &
hello=$!
for _ in $(seq 1 400); do
  if grep -q '^card present' "$MVX_TMP/held.out" || ! kill -0 "$hello" 2>/dev/null; then break; fi
  sleep 0.05
done
: > "$MVX_TMP/release"
wait "$hello"
MVX_RC=$?
sed 's/^/  | /' "$MVX_TMP/held.out"
wait "$holder"
holder_rc=$?
if [ "$holder_rc" -eq 0 ]; then pass "the holder ended its transaction"; else fail "the holder exited with $holder_rc"; fi
expect_rc "card_hello while another program holds the card" 0
expect_in held "the held card is present, its ATR not known yet" "^card present, ATR not known yet\$"
expect_in held "the connection's status has the card's ATR" "^status: ATR $TOKEN_ATR\$"
expect_in held "SELECT answers 90 00 after the holder let go" "^< 90 00\$"

# The example waits for a card: take it out, start the example, put the card
# back once it says it waits (a fixed pause before the insert would let a
# slow start on a loaded machine find the card back already).
sim_ctl remove token >/dev/null
echo "\$ card_hello -r $TOKEN_READER -t 10 (the card put back once it waits)"
timeout "$MVX_TIMEOUT" $MVX_LOADS "$MVX_TMP/card_hello" -r "$TOKEN_READER" -t 10 > "$MVX_TMP/wait.out" 2>&1 &
hello=$!
for _ in $(seq 1 400); do
  if grep -q '^waiting for a card' "$MVX_TMP/wait.out" || ! kill -0 "$hello" 2>/dev/null; then break; fi
  sleep 0.05
done
"$P/bin/morvex-sim" ctl insert token >/dev/null
wait "$hello"
MVX_RC=$?
sed 's/^/  | /' "$MVX_TMP/wait.out"
expect_rc "card_hello waiting for the card" 0
expect_in wait "it waited" "^waiting for a card in \"$TOKEN_READER\"\.\.\.\$"
expect_in wait "and then talked to the inserted card" "^< 90 00\$"
if [ -x "$MVX_TMP/ex-build/card_hello" ]; then
  run_program hello_cmake $MVX_LOADS "$MVX_TMP/ex-build/card_hello" -r "$NFC_READER" -t 5
  expect_rc "the CMake-built example on the contactless card" 0
fi

# An unchanged PC/SC program through the installed libpcsclite.so.1 link.
if command -v pcsc_scan >/dev/null; then
  LD_LIBRARY_PATH="$libdir/morvex/hidsim:$libdir/morvex/pcsclite" run_program scan $MVX_LOADS pcsc_scan -r
  expect_rc "pcsc_scan -r on the installed tree" 0
  expect_in scan "it lists the token" "^[0-9]+: $TOKEN_READER\$"
fi
finish
