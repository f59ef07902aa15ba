#!/bin/sh
# dist.sh SOURCE WORK: scripts/dist's tarball is the one both packages name,
# the same bytes from the same commit, holding HEAD's tree under
# tarvish-VERSION/; --write-hash puts its sha256 into both packages.
#
# The hash committed in packaging/ is not compared with HEAD's tarball: any
# commit outside packaging/ changes that tarball, and the hash is written at a
# release. Both packages must carry one well-formed hash, though.
set -u
source=$1 work=$2
if ! git -C "$source" rev-parse --verify -q HEAD >/dev/null 2>&1; then
    echo "skipped: $source is not a git checkout"
    exit 77
fi
rm -rf "$work" && mkdir -p "$work" || exit 1
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

version=$(git -C "$source" show HEAD:CMakeLists.txt | sed -n 's/^project(tarvish VERSION \([0-9.]*\).*/\1/p')
name=tarvish-$version
makefile=$source/packaging/openwrt/Makefile mk=$source/packaging/buildroot/tarvish.mk
# The file each package fetches, by its own variables.
openwrt=$(sed -n 's/^PKG_SOURCE:=//p' "$makefile" |
    sed "s/\$(PKG_NAME)/$(sed -n 's/^PKG_NAME:=//p' "$makefile")/; s/\$(PKG_VERSION)/$(sed -n 's/^PKG_VERSION:=//p' "$makefile")/")
buildroot=tarvish-$(sed -n 's/^TARVISH_VERSION = //p' "$mk").tar.gz  # cmake-package's default TARVISH_SOURCE
grep -q '^TARVISH_SOURCE' "$mk" && fail "tarvish.mk sets TARVISH_SOURCE: the test reads the default name"
[ "$openwrt" = "$name.tar.gz" ] || fail "OpenWrt names $openwrt, scripts/dist makes $name.tar.gz"
[ "$buildroot" = "$name.tar.gz" ] || fail "Buildroot names $buildroot, scripts/dist makes $name.tar.gz"

sh "$source/scripts/dist" --output="$work/a" >"$work/a.log" 2>&1 || { cat "$work/a.log"; exit 1; }
sh "$source/scripts/dist" --output="$work/b" >"$work/b.log" 2>&1 || { cat "$work/b.log"; exit 1; }
tarball=$work/a/$name.tar.gz
[ -f "$tarball" ] || { echo "FAIL: no $tarball"; cat "$work/a.log"; exit 1; }
cmp -s "$tarball" "$work/b/$name.tar.gz" || fail "two runs on one commit made different tarballs"
grep -qx "sha256 $(sha256sum "$tarball" | cut -d' ' -f1)" "$work/a.log" || fail "the sha256 printed is not the tarball's"

# A commit in packaging/ alone, as the one --write-hash's change makes, leaves
# the tarball as it was; one anywhere else does not. In a clone, with this
# tree's scripts/dist.
clone=$work/clone
git clone -q --no-checkout "$source" "$clone" && git -C "$clone" checkout -q "$(git -C "$source" rev-parse HEAD)" &&
    cp "$source/scripts/dist" "$clone/scripts/dist" || exit 1
for step in before packaging elsewhere; do
    case $step in
    packaging) echo '# probe' >>"$clone/packaging/openwrt/Makefile" && changed=packaging/openwrt/Makefile ;;
    elsewhere) echo 'probe' >>"$clone/README.md" && changed=README.md ;;
    esac
    [ $step = before ] || git -C "$clone" -c user.name=probe -c user.email=probe@example.invalid \
        commit -q -m "$step" -- "$changed" || exit 1
    sh "$clone/scripts/dist" --output="$work/step-$step" >"$work/step-$step.log" 2>&1 || { cat "$work/step-$step.log"; exit 1; }
done
cmp -s "$work/step-before/$name.tar.gz" "$work/step-packaging/$name.tar.gz" || fail "a commit in packaging/ changed the tarball"
cmp -s "$work/step-before/$name.tar.gz" "$work/step-elsewhere/$name.tar.gz" && fail "a commit outside packaging/ left the tarball as it was"

# HEAD's files, packaging/ aside, each under tarvish-VERSION/.
tar -tzf "$tarball" | grep -v '/$' | sort >"$work/listed"
git -C "$source" ls-tree -r --name-only HEAD | grep -v '^packaging/' | sed "s|^|$name/|" | sort >"$work/expected"
cmp -s "$work/listed" "$work/expected" || { fail "the tarball is not HEAD's tree:"; diff "$work/expected" "$work/listed" | head; }
tar -xzOf "$tarball" "$name/CMakeLists.txt" | grep -q "^project(tarvish VERSION $version " ||
    fail "the tarball's CMakeLists.txt is not of version $version"

# --write-hash into a copy of the packages: both take the tarball's hash; a
# second run replaces it and keeps a licence file's line.
cp -R "$source/packaging" "$work/packaging"
echo "sha256  $(printf x | sha256sum | cut -d' ' -f1)  LICENSE" >>"$work/packaging/buildroot/tarvish.hash"
for run in 1 2; do
    sh "$source/scripts/dist" --output="$work/a" --write-hash="$work/packaging" >"$work/write.log" 2>&1 ||
        { cat "$work/write.log"; exit 1; }
done
hash=$(sha256sum "$tarball" | cut -d' ' -f1)
[ "$(grep -c '^PKG_HASH:=' "$work/packaging/openwrt/Makefile")" = 1 ] &&
    grep -qx "PKG_HASH:=$hash" "$work/packaging/openwrt/Makefile" || fail "PKG_HASH is not the tarball's sha256"
[ "$(grep -c "  $name.tar.gz\$" "$work/packaging/buildroot/tarvish.hash")" = 1 ] &&
    grep -qx "sha256  $hash  $name.tar.gz" "$work/packaging/buildroot/tarvish.hash" ||
    fail "tarvish.hash does not hold the tarball's sha256 once"
grep -q '  LICENSE$' "$work/packaging/buildroot/tarvish.hash" || fail "--write-hash dropped a licence file's hash"
sed -i 's/^PKG_VERSION:=.*/PKG_VERSION:=0.0.1/' "$work/packaging/openwrt/Makefile"
sh "$source/scripts/dist" --output="$work/a" --write-hash="$work/packaging" >"$work/write.log" 2>&1 &&
    fail "--write-hash took packages of another version"

# As committed: one hash in both, well formed, and every licence file named exists with its hash.
committed=$(sed -n 's/^PKG_HASH:=//p' "$makefile")
echo "$committed" | grep -qx '[0-9a-f]\{64\}' || fail "PKG_HASH is not a sha256: $committed"
grep -qx "sha256  $committed  $name.tar.gz" "$source/packaging/buildroot/tarvish.hash" ||
    fail "tarvish.hash and PKG_HASH differ"
for file in $(sed -n 's/^PKG_LICENSE_FILES:=//p' "$makefile") $(sed -n 's/^TARVISH_LICENSE_FILES = //p' "$mk"); do
    [ -f "$source/$file" ] || fail "licence file $file is not in the tree"
done
for file in $(sed -n 's/^TARVISH_LICENSE_FILES = //p' "$mk"); do
    grep -qx "sha256  $(sha256sum "$source/$file" | cut -d' ' -f1)  $file" "$source/packaging/buildroot/tarvish.hash" ||
        fail "tarvish.hash has no current hash of $file"
done
[ "$failures" -eq 0 ] || exit 1
echo "passed: $name.tar.gz, sha256 $hash"
