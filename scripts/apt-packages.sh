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
