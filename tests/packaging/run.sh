#!/bin/sh
# The project built, staged and split into packages exactly as a firmware
# build system does it: `run.sh KIND SOURCE WORK CMAKE [STAGING]`, KIND one of
# openwrt (library and tools), openwrt-library (the library alone),
# openwrt-rpcd (every package, for the host against STAGING, the prefix
# holding libubus: nothing here has it for the target), buildroot and
# buildroot-static. Neither build system runs here: CMake is configured as
# OpenWrt's cmake.mk and Buildroot's cmake-package configure a cross build for
# MIPS (their flags, their find-root rules, no emulator), the files are
# installed with DESTDIR, and each package's file list is read from the
# packaging file itself. Every file a package names must be installed, and
# every installed file must be in a package or below; no test, benchmark or
# fuzz target may have been built.
set -u
kind=$1 source=$2 work=$3 cmake=$4 staging=${5:-}
jobs=${TARVISH_JOBS:-$(nproc)}
build=$work/$kind/build root=$work/$kind/root
rm -rf "${work:?}/${kind:?}" && mkdir -p "$build" "$work/$kind/staging" || exit 1
failures=0
fail() {
    echo "FAIL: $kind: $*"
    failures=$((failures + 1))
}

# What no package takes, on purpose: the documents, manual pages and bash
# completion (firmware images carry neither man nor bash), and the Python
# package, which drives a simulator that stays on the PC.
unpackaged='usr/share/doc/tarvish/* usr/lib/python3/dist-packages/tarvish/* usr/share/man/man[13]/* usr/share/bash-completion/completions/*'
target=mips-linux-gnu
sysroot=/usr/$target

case $kind in
openwrt | openwrt-library | openwrt-rpcd)
    file=$source/packaging/openwrt/Makefile
    prefix='$(PKG_INSTALL_DIR)/'
    case $kind in
    openwrt) selected='libtarvish tarvish-tools' ;;
    openwrt-library) selected=libtarvish ;;
    *) selected='libtarvish tarvish-tools rpcd-mod-tarvish' ;;
    esac
    defines='Build/InstallDev'
    for package in $selected; do
        defines="$defines Package/$package/install"
    done
    below=
    # The package's CMAKE_OPTIONS, each `$(if $(CONFIG_PACKAGE_x)...,A,B)` as
    # this selection of packages makes it: a selected package's variable is y,
    # any other's empty.
    options=$(sed -n '/^CMAKE_OPTIONS +=/,/^$/p' "$file")
    for package in $selected; do
        options=$(printf '%s\n' "$options" | sed "s/\$(CONFIG_PACKAGE_$package)/y/g")
    done
    options=$(printf '%s\n' "$options" | sed 's/\$(CONFIG_PACKAGE_[^)]*)//g' |
        sed 's/\$(if [^,)][^,)]*,\([^,)]*\),[^)]*)/\1/g; s/\$(if ,[^,)]*,\([^)]*\))/\1/g' |
        grep -o -- '-D[A-Za-z_]*=[^ \\]*')
    stage=$work/$kind/staging
    cc=$target-gcc cxx=$target-g++ tools=$target-gcc- processor=mips
    # TARGET_CFLAGS of a MIPS 24Kc target, less what only OpenWrt's own
    # compiler and C library take (-fhonour-copts, soft float, MIPS16).
    cflags='-Os -pipe -mno-branch-likely -mips32r2 -mtune=24kc -fno-caller-saves -fno-plt -Wformat -Werror=format-security -fstack-protector -D_FORTIFY_SOURCE=1'
    if [ $kind = openwrt-rpcd ]; then
        if [ ! -f "$source/rpcd/CMakeLists.txt" ]; then
            echo "skipped: no rpcd plugin in $source (rpcd/)"
            exit 77
        fi
        . "$(dirname "$0")/../plane/ready.sh"
        [ -f "$staging/include/libubus.h" ] || { echo "no libubus.h in the staging prefix '$staging'"; exit 1; }
        stage=$staging cc=cc cxx=c++ tools=gcc- processor=$(uname -m) sysroot=/
        cflags='-Os -pipe -Wformat -Werror=format-security -fstack-protector -D_FORTIFY_SOURCE=1'
    fi
    ldflags="-L$stage/usr/lib -L$stage/lib -Wl,-z,now -Wl,-z,relro"
    cppflags="-I$stage/usr/include -I$stage/include"
    # cmake.mk's command line; the package's CMAKE_OPTIONS follow.
    set -- -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_VERSION=1 "-DCMAKE_SYSTEM_PROCESSOR=$processor" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE=-DNDEBUG -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG \
        "-DCMAKE_C_FLAGS=$cflags $cppflags" "-DCMAKE_CXX_FLAGS=$cflags $cppflags" \
        "-DCMAKE_C_COMPILER=$cc" "-DCMAKE_CXX_COMPILER=$cxx" "-DCMAKE_ASM_COMPILER=$cc" \
        "-DCMAKE_EXE_LINKER_FLAGS:STRING=$ldflags" \
        "-DCMAKE_MODULE_LINKER_FLAGS:STRING=$ldflags -Wl,-Bsymbolic-functions" \
        "-DCMAKE_SHARED_LINKER_FLAGS:STRING=$ldflags -Wl,-Bsymbolic-functions" \
        "-DCMAKE_AR=$(command -v "${tools}ar")" "-DCMAKE_NM=$(command -v "${tools}nm")" \
        "-DCMAKE_RANLIB=$(command -v "${tools}ranlib")" \
        "-DCMAKE_FIND_ROOT_PATH=$stage;$sysroot" -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=BOTH \
        -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY \
        -DCMAKE_STRIP=: -DCMAKE_INSTALL_PREFIX=/usr "-DDL_LIBRARY=$stage" "-DCMAKE_PREFIX_PATH=$stage" \
        -DCMAKE_SKIP_RPATH=TRUE -DCMAKE_EXPORT_PACKAGE_REGISTRY=FALSE -DCMAKE_EXPORT_NO_PACKAGE_REGISTRY=TRUE \
        -DCMAKE_FIND_USE_PACKAGE_REGISTRY=FALSE -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=TRUE \
        -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=FALSE -DCMAKE_FIND_PACKAGE_NO_SYSTEM_PACKAGE_REGISTRY=TRUE \
        -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_VERBOSE_MAKEFILE=OFF -DBUILD_TESTING=OFF
    ;;
buildroot | buildroot-static)
    # Buildroot's cmake-package, with the package's TARVISH_CONF_OPTS: tools
    # on for a shared configuration, none offered for a static-only one.
    file=$source/packaging/buildroot/tarvish.mk
    prefix='$(STAGING_DIR)/'
    options=$(sed -n 's/^TARVISH_CONF_OPTS *+\{0,1\}= *//p' "$file" | grep -o -- '-DTARVISH_[A-Z_]*=[A-Za-z]*' |
        grep -v -- '-DTARVISH_PARTS=')
    shared=ON parts=device defines='TARVISH_INSTALL_LIBRARY TARVISH_INSTALL_TOOLS'
    if [ $kind = buildroot-static ]; then
        shared=OFF parts=library defines=
        grep -q 'depends on !BR2_STATIC_LIBS' "$source/packaging/buildroot/Config.in" ||
            fail "Config.in offers the tools to a static-only configuration"
    fi
    for package in cli11 json-for-modern-cpp CLI11 JSON_FOR_MODERN_CPP; do
        grep -q "$package" "$file" "$source/packaging/buildroot/Config.in" && fail "the package depends on $package"
    done
    # Buildroot's toolchainfile.cmake: its flags and find-root rules. The
    # sysroot stays the compiler's own, where Debian's cross compiler finds its libc.
    stage=$work/$kind/staging
    flags='-D_LARGEFILE_SOURCE -D_LARGEFILE64_SOURCE -D_FILE_OFFSET_BITS=64 -Os -g0 -D_FORTIFY_SOURCE=1'
    cat >"$work/$kind/toolchainfile.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(CMAKE_C_FLAGS "$flags \${CMAKE_C_FLAGS}" CACHE STRING "Buildroot CFLAGS")
set(CMAKE_CXX_FLAGS "$flags \${CMAKE_CXX_FLAGS}" CACHE STRING "Buildroot CXXFLAGS")
set(CMAKE_INSTALL_SO_NO_EXE 0)
set(CMAKE_FIND_ROOT_PATH "$stage;$sysroot")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "$stage")
set(CMAKE_C_COMPILER $target-gcc)
set(CMAKE_CXX_COMPILER $target-g++)
EOF
    set -- "-DCMAKE_TOOLCHAIN_FILE=$work/$kind/toolchainfile.cmake" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_COLOR_MAKEFILE=OFF -DBUILD_DOC=OFF -DBUILD_DOCS=OFF \
        -DBUILD_EXAMPLE=OFF -DBUILD_EXAMPLES=OFF -DBUILD_TEST=OFF -DBUILD_TESTS=OFF -DBUILD_TESTING=OFF \
        "-DBUILD_SHARED_LIBS=$shared" "-DTARVISH_PARTS=$parts"
    # The staging directory takes what the firmware's programs build against.
    below='usr/include/* usr/lib/pkgconfig/* usr/lib/cmake/tarvish/* usr/lib/libtarvish.a usr/lib/libtarvish.so'
    ;;
*)
    echo "no packaging $kind"
    exit 1
    ;;
esac

# shellcheck disable=SC2086
"$cmake" -S "$source" -B "$build" "$@" $options >"$build/../configure.log" 2>&1 ||
    { cat "$build/../configure.log"; exit 1; }
grep -q '^CMAKE_CROSSCOMPILING_EMULATOR:' "$build/CMakeCache.txt" && fail "configured with an emulator"
"$cmake" --build "$build" -j "$jobs" >"$build/../build.log" 2>&1 || { tail -50 "$build/../build.log"; exit 1; }
DESTDIR=$root "$cmake" --install "$build" >"$build/../install.log" 2>&1 || { cat "$build/../install.log"; exit 1; }
# Every program and library for the target's machine (MIPS is 8 in an ELF header).
if [ $kind != openwrt-rpcd ]; then
    other=$(find "$root" -type f \( -name '*.so*' -o -path '*/bin/*' \) | while read -r binary; do
        [ "$(head -c 4 "$binary" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
        [ "$(od -An -j 18 -N 2 -tu1 "$binary" | tr -s ' ')" = ' 0 8' ] || echo "$binary"
    done)
    [ -z "$other" ] || fail "not built for MIPS: $other"
fi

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
