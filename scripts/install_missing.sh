# shellcheck shell=bash
# Sourced by scripts/sample.sh and scripts/test.sh: installs with apt-get the
# Debian packages whose probe fails, and nothing else.
#
#   install_missing "probe package" ...
#
# A probe is a command name (found on PATH), an absolute file name (exists),
# or dpkg:NAME (the package NAME is installed). apt's output is held back
# and shown only when it fails. apt-get waits while another process holds
# the package manager's lock (DPkg::Lock::Timeout); apt-get update does not
# wait on the lock of the package lists itself, so that is retried here
# (every PELNIX_APT_RETRY_SECONDS, default 10, for ten minutes).

apt_run() {
  local log tries=0 sudo_cmd=""
  [[ $(id -u) -eq 0 ]] || sudo_cmd="sudo"
  log=$(mktemp)
  until DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get -o DPkg::Lock::Timeout=600 "$@" >"$log" 2>&1; do
    if grep -q 'Could not get lock' "$log" && ((++tries < 60)); then
      sleep "${PELNIX_APT_RETRY_SECONDS:-10}"
      continue
    fi
    cat "$log" >&2
    rm -f "$log"
    echo "FAIL: apt-get $* failed" >&2
    return 1
  done
  rm -f "$log"
}

install_missing() {
  local entry probe pkg missing=()
  for entry in "$@"; do
    probe=${entry% *} pkg=${entry#* }
    if [[ $probe == dpkg:* ]]; then
      dpkg-query -W -f='${Status}' "${probe#dpkg:}" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
    elif [[ $probe == /* ]]; then
      [[ -e $probe ]] || missing+=("$pkg")
    else
      command -v "$probe" >/dev/null 2>&1 || missing+=("$pkg")
    fi
  done
  ((${#missing[@]})) || return 0
  echo "Installing: ${missing[*]}"
  apt_run update -qq && apt_run install -y -qq "${missing[@]}"
}
