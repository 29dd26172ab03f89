# Sourced by the CI scripts: install_missing installs those of the named
# Debian packages that this machine lacks. Words before a "--" are options
# for apt-get install.
install_missing() {
  local options=() missing=() p
  if [[ " $* " == *" -- "* ]]; then
    while [ "$1" != "--" ]; do
      options+=("$1")
      shift
    done
    shift
  fi
  for p in "$@"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q "${options[@]}" "${missing[@]}"
}
