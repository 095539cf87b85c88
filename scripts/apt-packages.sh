# shellcheck shell=bash
# Sourced by the install scripts beside it: install_missing PACKAGE... installs from Debian's
# packages those of the named that are not installed yet. Needs root (or sudo).
#
# The package lists are updated only when they do not know a missing package (a fresh machine
# knows none) or when installing from them fails (they are stale), so that the set-up scripts
# run one after the other, or again, update them at most once between them.

# dpkg's own word for a package that is fully installed.
package_installed() {
  [[ $(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null) == installed ]]
}

# Whether the lists as they are offer a version of every package named.
lists_offer() {
  local package candidate
  for package in "$@"; do
    candidate=$(apt-cache policy "$package" 2>/dev/null | sed -n 's/^ *Candidate: *//p')
    [[ -n $candidate && $candidate != '(none)' ]] || return 1
  done
}

install_missing() {
  local missing=() package sudo=() updated=0
  for package in "$@"; do
    package_installed "$package" || missing+=("$package")
  done
  [[ ${#missing[@]} -gt 0 ]] || return 0
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  if ! lists_offer "${missing[@]}"; then
    "${sudo[@]}" apt-get update
    updated=1
  fi
  if ! "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"; then
    [[ $updated -eq 0 ]] || return 1
    "${sudo[@]}" apt-get update
    "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
  fi
}

# enable_source_packages PACKAGE: adds deb-src entries for the machine's own Debian suites
# when apt knows no source package PACKAGE yet, so that `apt-get source` works.
enable_source_packages() {
  local sudo=()
  apt-cache showsrc "$1" 2>/dev/null | grep -q "^Package: $1\$" && return 0
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
      "${sudo[@]}" tee /etc/apt/sources.list.d/vmx-deb-src.sources >/dev/null
  else
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list |
      "${sudo[@]}" tee /etc/apt/sources.list.d/vmx-deb-src.list >/dev/null
  fi
  "${sudo[@]}" apt-get update -qq
}
