# Resolves the directory $1 (an absolute path) as the system does, one name
# at a time, and checks each directory it passes through: root's own and
# writable by nobody else, so that no other user can change what a name in
# it leads to between this check and what the script does there. A symbolic
# link is followed unless $2 is "exact"; with $2 "make", a missing directory
# is made (root's, mode 0755) and added to $made, the deepest first. Sets $real to the path resolved. Returns 1, with the reason in
# $why, at a directory that fails the check (or a link not to be followed),
# and 2 at a missing one that is not to be made.
roots_own_path() {
    rest=$1 how=$2 real= links=0 why=
    roots_own_directory / || return 1
    while [ -n "$rest" ]; do
        part=${rest%%/*}
        case $rest in
        */*) rest=${rest#*/} ;;
        *) rest= ;;
        esac
        case $part in
        '' | .) continue ;;
        ..)
            real=${real%/*}
            continue
            ;;
        esac
        next=$real/$part
        if [ -L "$next" ]; then
            if [ "$how" = exact ]; then
                why="$next is a symbolic link"
                return 1
            fi
            links=$((links + 1))
            if [ $links -gt 40 ]; then
                why="$next leads through too many symbolic links"
                return 1
            fi
            target=$(readlink -- "$next")
            case $target in
            /*) real= ;;
            esac
            rest=$target/$rest
            continue
        fi
        if [ ! -e "$next" ]; then
            [ "$how" = make ] || return 2
            mkdir -m 0755 -- "$next" || {
                why="cannot make $next"
                return 1
            }
            made="$next
$made"
        fi
        roots_own_directory "$next" || return 1
        real=$next
    done
    real=${real:-/}
}

# Whether $1 is a directory (not a link) of root's that only root can write.
roots_own_directory() {
    if [ ! -d "$1" ] || [ -L "$1" ]; then
        why="$1 is not a directory"
        return 1
    fi
    set -- "$1" $(stat -c '%u %a %U' -- "$1")
    if [ "$2" != 0 ]; then
        why="$1 belongs to $4, not to root"
        return 1
    fi
    if [ $((0$3 & 022)) != 0 ]; then
        why="$1 can be written by others than root (mode $3)"
        return 1
    fi
}
