# Shared by the project's scripts: installing missing Debian packages and
# building the project.

# Debian packages the build and the whole test suite need.
build_packages=(cmake ninja-build g++ libgtest-dev libgmock-dev libcups2-dev)
test_packages=("${build_packages[@]}" sysvbanner cups cups-daemon cups-client cups-ipp-utils groff-base
               socat netcat-openbsd libmagic-dev libbenchmark-dev time
               clang libclang-rt-14-dev clang-format dpkg-dev file iproute2 nftables ghostscript lintian
               man-db cups-filters cups-filters-core-drivers cups-core-drivers cups-common)

# Installs those of the named packages that are missing.
need_packages() {
    local missing=() pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null | grep -q '^install ok installed$' ||
            missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    local sudo=
    if [ "$(id -u)" -ne 0 ]; then
        command -v sudo >/dev/null || { echo "need root (or sudo) to install: ${missing[*]}" >&2; return 1; }
        sudo=sudo
    fi
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# Configures and builds the project in DIR with the further cmake options given.
build_project() {
    local dir=$1
    shift
    cmake -S "$project_root" -B "$dir" -G Ninja "$@" >/dev/null
    cmake --build "$dir" -j "$(nproc)"
}

# The same, showing the build's output only when it fails.
build_project_quietly() {
    local log
    log=$(mktemp)
    if ! build_project "$@" >"$log" 2>&1; then
        cat "$log" >&2
        rm -f "$log"
        return 1
    fi
    rm -f "$log"
}

# Checks that every tracked C++ source of the project is formatted as the
# checked-in .clang-format says; lists the files that are not.
check_format() {
    local files=()
    mapfile -d '' files < <(git -C "$project_root" ls-files -z -- '*.cpp' '*.h')
    [ ${#files[@]} -gt 0 ] || { echo "no C++ sources found (not a git checkout?)" >&2; return 1; }
    (cd "$project_root" && clang-format --dry-run -Werror "${files[@]}")
}

# Runs a command in a network namespace of its own when one can be had (as
# root): only its loopback is there, so nothing a test does can reach past
# this machine, not even a name lookup, and the fixed port 10000 is free on
# every loopback address whatever else runs here. Otherwise runs it as it is.
isolated() {
    if unshare -n true 2>/dev/null; then
        unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
    else
        echo "(no network namespace to be had: the tests share this machine's network)" >&2
        "$@"
    fi
}

project_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
