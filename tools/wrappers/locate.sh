# This script's own directory, through any symbolic links to it, so that the
# installed tree may move.
self=$0
while [ -h "$self" ]; do
    link=$(readlink "$self") || break
    case $link in
    /*) self=$link ;;
    *) self=${self%/*}/$link ;;
    esac
done
case $self in
*/*) bindir=${self%/*} ;;
*) bindir=. ;;
esac
bindir=$(cd "$bindir" && pwd -P) || exit 2
libdir=$(cd @TARVISH_LIBDIR@ 2>/dev/null && pwd -P)
