#!/usr/bin/env bash
# scripts/install-build-deps and scripts/install-test-deps on a pretend machine: the README's two
# set-up commands one after the other update the package lists once, a second round not at all,
# and each script run on its own still installs everything it names. $1: the scripts folder.
set -euo pipefail

scripts=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/vmx-install-test.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
failures=0

fail() {
  printf 'FAIL: %s\n' "$1" >&2
  failures=$((failures + 1))
}

# The stand-ins. State: installed (one package a line), fresh (the lists know every package),
# stale (the lists point at files the mirror no longer has), log (one line per apt-get call).
mkdir -p "$work/bin"
cat >"$work/bin/apt-get" <<'FAKE'
#!/usr/bin/env bash
state=$VMX_FAKE_APT
case $1 in
  update)
    echo update >>"$state/log"
    touch "$state/fresh"
    rm -f "$state/stale"
    ;;
  install)
    shift
    packages=()
    for arg in "$@"; do [[ $arg == -* ]] || packages+=("$arg"); done
    echo "install ${packages[*]}" >>"$state/log"
    if [[ ! -e $state/fresh ]]; then
      echo "E: Unable to locate package ${packages[0]}" >&2
      exit 100
    fi
    if [[ -e $state/stale ]]; then
      echo "E: Failed to fetch ${packages[0]}.deb  404  Not Found" >&2
      exit 100
    fi
    printf '%s\n' "${packages[@]}" >>"$state/installed"
    ;;
  *) echo "apt-get stand-in: unexpected $*" >&2; exit 1 ;;
esac
FAKE
cat >"$work/bin/apt-cache" <<'FAKE'
#!/usr/bin/env bash
[[ $1 == policy ]] || { echo "apt-cache stand-in: unexpected $*" >&2; exit 1; }
shift
for package in "$@"; do
  [[ -e $VMX_FAKE_APT/fresh ]] || continue
  printf '%s:\n  Installed: (none)\n  Candidate: 1.0-1\n' "$package"
done
FAKE
cat >"$work/bin/dpkg-query" <<'FAKE'
#!/usr/bin/env bash
package=${!#}
if grep -qxF -- "$package" "$VMX_FAKE_APT/installed" 2>/dev/null; then
  printf installed
else
  echo "dpkg-query: no packages found matching $package" >&2
  exit 1
fi
FAKE
cat >"$work/bin/sudo" <<'FAKE'
#!/usr/bin/env bash
exec "$@"
FAKE
chmod +x "$work/bin/"*

# A pretend machine: its state folder, and the scripts run against it.
machine() {
  export VMX_FAKE_APT=$work/$1
  mkdir -p "$VMX_FAKE_APT"
  : >"$VMX_FAKE_APT/log"
}
run() {
  PATH=$work/bin:$PATH "$scripts/$1" >"$VMX_FAKE_APT/out" 2>&1 || fail "$1 ended with $? on $(basename "$VMX_FAKE_APT"): $(tail -3 "$VMX_FAKE_APT/out")"
}
updates() {
  grep -cx update "$VMX_FAKE_APT/log" || true
}
installs() {
  grep -c '^install' "$VMX_FAKE_APT/log" || true
}
# Every package the script names in its arrays is installed.
expect_installed() {
  local package
  while read -r package; do
    grep -qxF -- "$package" "$VMX_FAKE_APT/installed" 2>/dev/null || fail "$1 left $package uninstalled"
  done < <(sed -n '/_packages=(/,/)/p' "$scripts/$1" | grep -v '[()]')
}

# A fresh machine: the lists know nothing until the first update.
machine fresh
run install-build-deps
run install-test-deps
[[ $(updates) -eq 1 ]] || fail "the two set-up commands updated the lists $(updates) times; once is enough"
expect_installed install-build-deps
expect_installed install-test-deps
: >"$VMX_FAKE_APT/log"
run install-build-deps
run install-test-deps
[[ $(updates) -eq 0 && $(installs) -eq 0 ]] ||
  fail "run again, the scripts updated $(updates) times and installed $(installs) times: $(tr '\n' ';' <"$VMX_FAKE_APT/log")"

# Lists that know the packages but are stale: the failed install is followed by one update.
machine stale
touch "$VMX_FAKE_APT/fresh" "$VMX_FAKE_APT/stale"
run install-test-deps
[[ $(updates) -eq 1 ]] || fail "on stale lists the scripts updated $(updates) times; expected once"
expect_installed install-build-deps
expect_installed install-test-deps

# Each script on its own, on a fresh machine.
for script in install-build-deps install-test-deps; do
  machine "alone-$script"
  run "$script"
  [[ $(updates) -eq 1 ]] || fail "$script alone updated the lists $(updates) times; expected once"
  expect_installed "$script"
done

if [[ $failures -gt 0 ]]; then
  exit 1
fi
echo "install scripts: all cases passed"
