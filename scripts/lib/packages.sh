# Installing the Debian packages a command needs, once, non-interactively, saying what it installs.
# Source this file, then:  install_missing <package...>

# What any build of the launcher, its tests and its tools needs.
BUILD_PACKAGES=(cmake ninja-build g++ pkg-config libcurl4-openssl-dev nlohmann-json3-dev libzip-dev libpcre2-dev
  libicu-dev libfmt-dev libstb-dev libimgui-dev libglfw3-dev fonts-dejavu-core libssl-dev libcli11-dev
  libcpp-httplib-dev libgtest-dev libgmock-dev libx11-dev zip unzip libisal-dev libzstd-dev)

install_missing() {
  local missing=()
  for p in "$@"; do
    [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" = "install ok installed" ] || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "==> installing Debian packages: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}
