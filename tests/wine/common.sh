# Shared by the Wine end-to-end tests: running programs in the test prefix and checking results.
# Set PREFIX before sourcing.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export WINEPREFIX=$PREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d" DISPLAY=
# A prefix made for Wine's WoW64 mode keeps its i386 libraries on WINEDLLPATH for every program.
wine32_mode=$(cat "$PREFIX/quivel-wine32-mode" 2>/dev/null)
[ "$wine32_mode" = wow64 ] && export WINEDLLPATH=/usr/lib/i386-linux-gnu/wine
wine64=/usr/lib/wine/wine64
failures=0

# Runs a Windows program: run PROGRAM [ARGUMENT...]; its output in $out, its exit code in $rc.
run() {
  out=$("$here/run-wine" "$PREFIX" "$@" 2>&1)
  rc=$?
  if [ $rc -eq 77 ]; then
    echo "$out"
    exit 77
  fi
}

# A Windows tool of the prefix (sc, reg); output in $out.
tool() {
  out=$(timeout 60 "$wine64" "$@" 2>/dev/null | tr -d '\r')
  rc=$?
}

# Polls the state of a service (sc query) until it shows STATE, for at most a minute; the last
# answer in $out.
await_state() {  # await_state SERVICE STATE
  local tries=0
  while :; do
    tool sc query "$1"
    grep -qF "$2" <<<"$out" && return 0
    tries=$((tries + 1))
    [ $tries -ge 60 ] && return 1
    sleep 1
  done
}

fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
pass() { echo "ok: $*"; }

expect_rc() {  # expect_rc WANT WHAT
  if [ "$rc" -eq "$1" ]; then pass "$2 exits $1"; else fail "$2 exits $rc, expected $1 (output: $out)"; fi
}
expect_in() {  # expect_in TEXT HAYSTACK WHAT
  if grep -qF -- "$1" <<<"$2"; then pass "$3"; else fail "$3: \"$1\" not found in: $2"; fi
}
expect_not_in() {
  if grep -qF -- "$1" <<<"$2"; then fail "$3: \"$1\" found in: $2"; else pass "$3"; fi
}

finish() {
  if [ $failures -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
  fi
  echo "all checks passed"
}
