#!/usr/bin/env bash
# Builds the Debian package from a build tree and checks it: control fields and dependencies,
# maintainer scripts, every file with its owner and mode, the systemd unit, and that
# `cmake --install` into a throwaway root lays out the same files with the same modes.
#
# Usage: check_package.sh BUILD_DIR WORK_DIR
# Environment: CPACK, CMAKE, SOURCE_DIR, and the expected absolute paths EXPECT_BIN,
# EXPECT_CONFIG, EXPECT_UNIT, EXPECT_DOCDIR, EXPECT_DATADIR.
set -euo pipefail

build=$1
work=$2

for tool in dpkg-deb dpkg objdump ldd; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIP: $tool is not installed (scripts/install-deps.sh installs it)"
        exit 77
    fi
done

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
expect_eq() {  # what, actual, expected
    if [[ $2 != "$3" ]]; then
        fail "$1: got '$2', want '$3'"
    fi
}

rm -rf "$work"
mkdir -p "$work"

echo "--- building the package"
if ! "$CPACK" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log" >&2
    echo "FAIL: cpack could not build the package" >&2
    exit 1
fi
shopt -s nullglob
debs=("$work"/out/*.deb)
shopt -u nullglob
if ((${#debs[@]} != 1)); then
    echo "FAIL: expected one .deb in $work/out, found ${#debs[@]}" >&2
    exit 1
fi
deb=${debs[0]}
echo "$deb"

echo "--- control fields"
field() { dpkg-deb -f "$deb" "$1"; }
arch=$(dpkg --print-architecture)
version=$(field Version)
expect_eq Package "$(field Package)" vesk-agent
expect_eq Architecture "$(field Architecture)" "$arch"
expect_eq "file name" "$(basename "$deb")" "vesk-agent_${version}_${arch}.deb"
expect_eq Section "$(field Section)" net
expect_eq Recommends "$(field Recommends)" "mtr-tiny | mtr, iperf3, iputils-ping"
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+ ]] || fail "Version '$version' is not a release number"
[[ -n $(field Maintainer) ]] || fail "no Maintainer"
[[ -n $(field Description) ]] || fail "no Description"

# Every shared library that the binary loads must come from a package that Depends names.
depends=$(field Depends)
echo "Depends: $depends"
declare -A depended=()
while read -r name _; do
    [[ -n $name ]] && depended[$name]=1
done < <(tr ',|' '\n' <<<"$depends" | sed 's/^ *//')
[[ -n ${depended[adduser]:-} ]] || fail "Depends does not name adduser (postinst runs it)"
mkdir -p "$work/root"
dpkg-deb -x "$deb" "$work/root"
binary=$work/root$EXPECT_BIN
declare -A resolved=()
while read -r soname _ path _; do
    resolved[$soname]=$path
done < <(ldd "$binary" | grep ' => /')
while read -r soname; do
    path=${resolved[$soname]:-}
    if [[ -z $path ]]; then
        fail "ldd does not find $soname"
        continue
    fi
    # /lib is /usr/lib on Debian 12, and dpkg may know the file under either name.
    owner=$({ dpkg -S "$path" || dpkg -S "/usr$path" || dpkg -S "${path#/usr}"; } 2>/dev/null |
        head -n 1 | cut -d: -f1) || true
    if [[ -z $owner ]]; then
        fail "no installed package provides $soname ($path)"
    elif [[ -z ${depended[$owner]:-} ]]; then
        fail "the binary needs $soname from $owner, which Depends does not name"
    fi
done < <(objdump -p "$binary" | awk '$1 == "NEEDED" { print $2 }')

echo "--- maintainer scripts"
mkdir -p "$work/control"
dpkg-deb -e "$deb" "$work/control"
expect_eq conffiles "$(cat "$work/control/conffiles")" "$EXPECT_CONFIG"
while read -r mode owner _ _ _ name; do
    case $name in
        ./postinst | ./prerm | ./postrm) expect_eq "mode of $name" "$mode $owner" "-rwxr-xr-x root/root" ;;
        ./conffiles | ./control | ./md5sums) expect_eq "mode of $name" "$mode $owner" "-rw-r--r-- root/root" ;;
        ./) ;;
        *) fail "unexpected control file $name" ;;
    esac
done < <(dpkg-deb --ctrl-tarfile "$deb" | tar -tvf -)
for script in postinst prerm postrm; do
    [[ -f $work/control/$script ]] || { fail "no $script"; continue; }
    sh -n "$work/control/$script" || fail "$script is not valid sh"
    ! grep -n '@[A-Z_]*@' "$work/control/$script" || fail "$script has unconfigured variables"
done

echo "--- package contents"
# Regular files with their modes; directories must be the usual 0755; everything root/root.
declare -A want=(
    [$EXPECT_BIN]=-rwxr-xr-x
    [$EXPECT_CONFIG]=-rw-r-----
    [$EXPECT_UNIT]=-rw-r--r--
    [$EXPECT_DOCDIR/README.md]=-rw-r--r--
    [$EXPECT_DOCDIR/agent.yaml.example]=-rw-r--r--
    [$EXPECT_DATADIR/lintian/overrides/vesk-agent]=-rw-r--r--
)
declare -A seen=()
while read -r mode owner _ _ _ name _; do
    path=${name#.}
    path=${path%/}
    [[ $owner == root/root ]] || fail "$path is owned by $owner"
    case $mode in
        d*) expect_eq "mode of directory $path/" "$mode" drwxr-xr-x ;;
        -*)
            seen[$path]=1
            if [[ -z ${want[$path]:-} ]]; then
                fail "unexpected file $path"
            else
                expect_eq "mode of $path" "$mode" "${want[$path]}"
            fi
            ;;
        *) fail "unexpected entry $mode $path" ;;
    esac
done < <(dpkg-deb -c "$deb")
for path in "${!want[@]}"; do
    [[ -n ${seen[$path]:-} ]] || fail "the package lacks $path"
done

echo "--- installed files"
cmp -s "$work/root$EXPECT_CONFIG" "$SOURCE_DIR/examples/agent.yaml" ||
    fail "$EXPECT_CONFIG is not examples/agent.yaml"
version_report=$("$work/root$EXPECT_BIN" -version) || fail "$EXPECT_BIN -version failed"
expect_eq "first line of -version" "${version_report%%$'\n'*}" "VESK Master Agent"
grep -qx "Version: $version" <<<"$version_report" || fail "-version does not report $version"

echo "--- systemd unit"
unit=$work/root$EXPECT_UNIT
unit_value() { sed -n "s/^$1=//p" "$unit"; }
expect_eq ExecStart "$(unit_value ExecStart)" "$EXPECT_BIN -c $EXPECT_CONFIG"
expect_eq User "$(unit_value User)" vesk
expect_eq Restart "$(unit_value Restart)" on-failure
expect_eq WantedBy "$(unit_value WantedBy)" multi-user.target
! grep -n '@[A-Za-z_]*@' "$unit" || fail "the unit has unconfigured variables"
host_units=/usr/lib/systemd/system
[[ -d $host_units ]] || host_units=/lib/systemd/system
if command -v systemd-analyze >/dev/null && [[ -d $host_units ]]; then
    # The package's tree with the host's units stands in for the system, so that the unit's
    # ExecStart and the targets it names all exist.
    verify_root=$work/verify-root
    cp -a "$work/root" "$verify_root"
    mkdir -p "$verify_root$host_units"
    cp -an "$host_units/." "$verify_root$host_units/"
    if ! systemd-analyze verify --root="$verify_root" "$EXPECT_UNIT" >"$work/verify.log" 2>&1 ||
        [[ -s $work/verify.log ]]; then
        cat "$work/verify.log" >&2
        fail "systemd-analyze verify reports problems"
    fi
    if ! systemd-analyze security --offline=true --threshold=20 --no-pager \
        --root="$work/root" "$EXPECT_UNIT" >"$work/security.log" 2>&1; then
        cat "$work/security.log" >&2
        fail "the unit's exposure is above 2.0"
    fi
    tail -n 1 "$work/security.log"
else
    echo "systemd-analyze or the system's units are missing: the unit is not verified"
fi

echo "--- cmake --install into a throwaway root"
DESTDIR="$work/destdir" "$CMAKE" --install "$build" >"$work/install.log" 2>&1 || {
    cat "$work/install.log" >&2
    fail "cmake --install failed"
}
list_files() { (cd "$1" && find . -type f -printf '%M /%P\n' | sort); }
list_files "$work/root" >"$work/package-files"
list_files "$work/destdir" >"$work/install-files"
diff -u "$work/package-files" "$work/install-files" ||
    fail "cmake --install does not lay out the package's files with the package's modes"

if ((failures > 0)); then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "all package checks passed"
