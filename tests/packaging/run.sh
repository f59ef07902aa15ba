#!/bin/sh
# The project built, staged and split into packages exactly as a firmware
# build system does it: `run.sh openwrt|buildroot|buildroot-static SOURCE WORK CMAKE TOOLCHAIN`.
# Neither build system runs here: CMake is given the flags each one's CMake
# wrapper gives, the files are installed with DESTDIR, and each package's
# file list is read from the packaging file itself. Every file a package
# names must be installed, and every installed file must be in a package or
# below; no test, benchmark or fuzz target may have been built.
set -u
kind=$1 source=$2 work=$3 cmake=$4 toolchain=$5
jobs=${TARVISH_JOBS:-$(nproc)}
build=$work/$kind/build root=$work/$kind/root
rm -rf "$work/$kind" && mkdir -p "$build" || exit 1
failures=0
fail() {
    echo "FAIL: $kind: $*"
    failures=$((failures + 1))
}

# What no package takes, on purpose: the documents, manual pages and bash
# completion (firmware images carry neither man nor bash), and the Python
# package, which drives a simulator that stays on the PC.
unpackaged='usr/share/doc/tarvish/* usr/lib/python3/dist-packages/tarvish/* usr/share/man/man[13]/* usr/share/bash-completion/completions/*'

case $kind in
openwrt)
    # OpenWrt's cmake.mk, with the package's CMAKE_OPTIONS.
    file=$source/packaging/openwrt/Makefile
    prefix='$(PKG_INSTALL_DIR)/'
    options=$(sed -n '/^CMAKE_OPTIONS +=/,/^$/p' "$file" | grep -o -- '-D[A-Za-z_]*=[^ \\]*')
    flags="-DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE=-DNDEBUG -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG
        -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_SKIP_RPATH=TRUE -DBUILD_TESTING=OFF
        -DCMAKE_EXPORT_PACKAGE_REGISTRY=FALSE -DCMAKE_FIND_USE_PACKAGE_REGISTRY=FALSE
        -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=TRUE -DCMAKE_VERBOSE_MAKEFILE=OFF"
    # Each package's install define, and what it stages for others to build against.
    defines='Package/libtarvish/install Package/tarvish-tools/install Build/InstallDev'
    below=
    ;;
buildroot | buildroot-static)
    # Buildroot's cmake-package, with the package's TARVISH_CONF_OPTS: tools
    # on for a shared configuration, none offered for a static-only one.
    file=$source/packaging/buildroot/tarvish.mk
    prefix='$(STAGING_DIR)/'
    options=$(sed -n 's/^TARVISH_CONF_OPTS *+\{0,1\}= *//p' "$file" | grep -o -- '-DTARVISH_[A-Z_]*=[A-Z]*' |
        grep -v -- '-DTARVISH_TOOLS=')
    shared=ON tools=ON defines='TARVISH_INSTALL_LIBRARY TARVISH_INSTALL_TOOLS'
    if [ $kind = buildroot-static ]; then
        shared=OFF tools=OFF defines=
        grep -q 'depends on !BR2_STATIC_LIBS' "$source/packaging/buildroot/Config.in" ||
            fail "Config.in offers the tools to a static-only configuration"
    fi
    flags="-DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_COLOR_MAKEFILE=OFF
        -DBUILD_DOC=OFF -DBUILD_DOCS=OFF -DBUILD_EXAMPLE=OFF -DBUILD_EXAMPLES=OFF -DBUILD_TEST=OFF
        -DBUILD_TESTS=OFF -DBUILD_TESTING=OFF -DBUILD_SHARED_LIBS=$shared -DTARVISH_TOOLS=$tools"
    # The staging directory takes what the firmware's programs build against.
    below='usr/include/* usr/lib/pkgconfig/* usr/lib/cmake/tarvish/* usr/lib/libtarvish.a usr/lib/libtarvish.so'
    ;;
*)
    echo "no packaging $kind"
    exit 1
    ;;
esac

# shellcheck disable=SC2086
"$cmake" -S "$source" -B "$build" --toolchain "$toolchain" $flags $options >"$build/../configure.log" 2>&1 ||
    { cat "$build/../configure.log"; exit 1; }
"$cmake" --build "$build" -j "$jobs" >"$build/../build.log" 2>&1 || { tail -50 "$build/../build.log"; exit 1; }
DESTDIR=$root "$cmake" --install "$build" >"$build/../install.log" 2>&1 || { cat "$build/../install.log"; exit 1; }

# BUILD_TESTING=OFF: nothing of the tests, benchmarks or fuzz targets.
built=$(find "$build" -path "$build/CMakeFiles" -prune -o -type f \
    \( -name '*test*' -o -name '*fuzz*' -o -name '*bench*' -o -name 'libgtest*' -o -name 'libgmock*' \) \
    ! -name '*.cmake' ! -name '*.txt' -print)
[ -z "$built" ] || fail "built with BUILD_TESTING=OFF: $built"

# A define's lines, the package's version filled in.
body_of() {
    version=$(sed -n 's/^TARVISH_VERSION = //p' "$file")
    sed -n "\\|^define $1\$|,/^endef/p" "$file" | sed "s/\$(TARVISH_VERSION)/$version/g"
}
# The paths a define copies from the staged tree.
paths_of() {
    body_of "$1" |
        grep -o "$(printf '%s' "$prefix" | sed 's/[$]/\\$/g')usr/[^ ;]*" | sed "s|^.*)/||" | sort -u
}

# Each define's paths below the staged tree, as globs; one tested with `[ -f`
# is optional.
listed=
for define in $defines; do
    body=$(body_of "$define")
    [ -n "$body" ] || { fail "no define $define in $file"; continue; }
    paths=$(paths_of "$define")
    optional=$(printf '%s\n' "$body" | grep '\[ -f' | grep -o "usr/[^ ;]*")
    [ -n "$paths" ] || fail "$define names no file"
    for path in $paths; do
        listed="$listed $path"
        case " $optional " in *" $path "*) continue ;; esac
        # shellcheck disable=SC2086
        set -- $root/$path
        [ -e "$1" ] || [ -h "$1" ] || fail "$define names $path, which was not installed"
    done
    # A link a define makes is in its package, and must name an installed file.
    listed="$listed $(body_of "$define" | sed -n 's|.*ln -sf [^ ]* [$](TARGET_DIR)/\(usr/[^ ]*\).*|\1|p')"
    printf '%s\n' "$body" | sed -n 's/.*ln -sf \([^ ]*\) .*/\1/p' | while read -r target; do
        [ -e "$root/usr/lib/$target" ] || echo "FAIL: $kind: $define links to $target, not installed"
    done | grep . && failures=$((failures + 1))
done

# Every installed file (links too) in a package, or on purpose in none.
for installed in $(cd "$root" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort); do
    taken=
    for pattern in $listed $below $unpackaged; do
        # shellcheck disable=SC2254
        case $installed in $pattern) taken=1; break ;; esac
    done
    [ -n "$taken" ] || fail "installed, but in no package: $installed"
done

echo "$kind: packages:"
for define in $defines; do
    echo "  $define:"
    for path in $(paths_of "$define"); do
        # shellcheck disable=SC2086
        (cd "$root" && ls -d $path 2>/dev/null) | sed 's/^/    /'
    done
done
[ "$failures" -eq 0 ] || exit 1
echo "passed: $kind"
