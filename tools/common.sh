# Shared steps of the test and demo commands: install what is missing, build a
# configuration, make the Wine prefix. Sourced, not run.

QV_PACKAGES=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev googletest
             libbenchmark-dev binutils-mingw-w64-x86-64 binutils-mingw-w64-i686
             g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix wine wine64 wine32:i386 python3 locales)

qv_install_missing() {
  local missing=() pkg
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    missing+=(i386-architecture)
  fi
  for pkg in "${QV_PACKAGES[@]}"; do
    if [[ "$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null)" != "install ok installed" ]]; then
      missing+=("$pkg")
    fi
  done
  [[ ${#missing[@]} -eq 0 ]] && return 0
  echo "=== installing: ${missing[*]}"
  if [[ $(id -u) -ne 0 ]]; then
    echo "missing packages and not root: ${missing[*]}" >&2
    return 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  dpkg --add-architecture i386 || return 1
  apt-get update -q || return 1
  apt-get install -y -q --no-install-recommends "${QV_PACKAGES[@]}" || return 1
}

# qv_build CONFIG [TARGET...]: configures and builds CONFIG in build/CONFIG,
# everything or only the targets named, with QV_JOBS jobs (default: every core).
qv_build() {
  local cfg=$1
  shift
  local targets=()
  [[ $# -gt 0 ]] && targets=(--target "$@")
  mkdir -p "$ROOT/build"
  if ! cmake --preset "$cfg" >"$ROOT/build/$cfg.configure.log" 2>&1; then
    tail -30 "$ROOT/build/$cfg.configure.log"
    return 1
  fi
  # Warnings and errors are shown; progress lines are not.
  cmake --build "$ROOT/build/$cfg" -j "${QV_JOBS:-$(nproc)}" "${targets[@]}" 2>&1 | grep -v -E '^\[[0-9]+/[0-9]+\]'
  return "${PIPESTATUS[0]}"
}

# qv_wine_prefix [PREFIX]: makes the Wine prefix (default build/wineprefix,
# the one both Windows builds use) and exports WINEPREFIX and QV_WINEPREFIX
# for it. A prefix is made only once wine64 and wine32 are both installed: one
# made without wine32 cannot run 32-bit programs. The test command gives each
# bitness a prefix of its own, so that their tests can run side by side.
qv_wine_prefix() {
  export QV_WINEPREFIX="${1:-$ROOT/build/wineprefix}"
  export WINEPREFIX="$QV_WINEPREFIX" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
  unset DISPLAY
  mkdir -p "$ROOT/build"
  if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
    echo "=== making the Wine prefix $WINEPREFIX"
    wineboot -i >/dev/null 2>&1 || { echo "wineboot failed" >&2; return 1; }
    wineserver -w
  fi
  # Keep one wineserver for the whole run instead of one per test program.
  wineserver -p >/dev/null 2>&1 || true
  # Start the prefix's own services now, with a deadline, so that the first
  # test program does not pay for it; a start that hangs is retried once.
  local try
  for try in 1 2; do
    timeout 180 wine cmd.exe /c exit >/dev/null 2>&1 && return 0
    echo "=== Wine did not start in time (try $try); restarting its server"
    wineserver -k >/dev/null 2>&1
    sleep 1
    wineserver -p >/dev/null 2>&1 || true
  done
  return 1
}

# qv_wine_stop [PREFIX]: ends the prefix's wineserver.
qv_wine_stop() {
  WINEPREFIX="${1:-$ROOT/build/wineprefix}" wineserver -k >/dev/null 2>&1 || true
}
