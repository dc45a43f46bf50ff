# Sourced by run.sh and test.sh: installs through apt whatever the build and
# the tests need (netbase: the services database that port names are looked
# up in; libfmt-dev: fmt, used header-only by the handler log; tzdata: the zones of log timestamps; the static archives of libdw,
# libelf and their compression libraries, which the static function links)
# when missing. Safe to run again; it does nothing when all is present.

fn_missing_packages() {
  local wanted=(g++ cmake ninja-build pkg-config libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev libsimdjson-dev libfmt-dev libcpp-httplib-dev curl gnuplot-nox wrk libdw-dev libelf-dev zlib1g-dev liblzma-dev libbz2-dev tzdata netbase "$@")
  local missing=()
  for pkg in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  echo "${missing[@]}"
}

fn_install_deps() {
  local missing
  missing=$(fn_missing_packages "$@")
  [ -z "$missing" ] && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "installing: $missing" >&2
  export DEBIAN_FRONTEND=noninteractive
  # shellcheck disable=SC2086
  $sudo apt-get install -y --no-install-recommends $missing >&2 ||
    { $sudo apt-get update >&2 && $sudo apt-get install -y --no-install-recommends $missing >&2; }
}

# fn_configure <preset> [cmake options...]: configures the build of one of
# CMakePresets.json's presets (default, asan, tsan, fuzz, thread-safety).
fn_configure() {
  local preset=$1
  shift
  cmake --preset "$preset" "$@" >/dev/null
}
