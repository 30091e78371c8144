#!/usr/bin/env bash
# Builds the release packages into dist/ from the committed tree (HEAD):
#
#   dovrik_VERSION_amd64.deb    the Linux program for Debian and its kin
#   DOVRIKnn.ZIP                the DOS program, its manual, FILE_ID.DIZ,
#                               NIGHTLY.BAT and its companion DOVLOG.EXE
#                               (nn: the version's two digits)
#   DOVRIK.ZIP                  the same programs, manual and NIGHTLY.BAT as
#                               a FreeDOS package (APPINFO\DOVRIK.LSM, BIN\,
#                               DOC\DOVRIK\), for FDINST INSTALL DOVRIK.ZIP;
#                               its NIGHTLY.BAT names %DOSDIR%\BIN for the
#                               programs and %DOSDIR%\DOC\DOVRIK for the logs
#   dovrik-VERSION-win64.zip    the Windows program, its manual, a scheduled task
#
#   tools/release.sh VERSION [deb] [dos] [windows]    (all three when none named;
#                                                      dos makes both DOS archives)
#   DIST_DIR=DIR tools/release.sh VERSION             (default: dist)
#
# VERSION must be the one CMakeLists.txt's project() names: that is where the
# release version lives, and the argument only guards against releasing under
# a number the tree does not carry.  The packages are built from `git archive
# HEAD` in a scratch directory, so uncommitted changes and old build folders
# never reach them; a warning says when the work tree differs from HEAD.
#
# Two runs from the same commit give byte-identical files: every timestamp is
# the commit's time (SOURCE_DATE_EPOCH), archive members are sorted and carry
# fixed modes and no owner, the binaries are stripped and built with the
# scratch paths mapped away.
#
# Prints the path of each package made, one a line, on standard output;
# everything else goes to standard error.  Needs git, cmake, g++, binutils,
# dpkg-dev and zip; the Windows archive also tools/build_windows.sh and
# mingw-w64.
set -euo pipefail
export LC_ALL=C TZ=UTC
umask 022

repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

die() { echo "release.sh: $*" >&2; exit 1; }
say() { echo "release.sh: $*" >&2; }

[ $# -ge 1 ] || die "usage: tools/release.sh VERSION [deb] [dos] [windows]"
version=$1
shift
parts=("$@")
[ ${#parts[@]} -gt 0 ] || parts=(deb dos windows)
for part in "${parts[@]}"; do
    case $part in deb|dos|windows) ;; *) die "unknown package '$part': deb, dos or windows" ;; esac
done
wanted() { local p; for p in "${parts[@]}"; do [ "$p" = "$1" ] && return 0; done; return 1; }

git rev-parse --verify -q HEAD >/dev/null || die "not a git checkout with a commit: the packages are built from HEAD"
project_version=$(git show HEAD:CMakeLists.txt | sed -n 's/^project(dovrik VERSION \([0-9.]*\).*/\1/p')
[ -n "$project_version" ] || die "no project(dovrik VERSION ...) in HEAD's CMakeLists.txt"
[ "$version" = "$project_version" ] ||
    die "VERSION $version is not the project's version, $project_version (CMakeLists.txt at HEAD); change project(VERSION) and commit first"

# The DOS archive's name has room for two digits: major and minor, one each.
[[ $version =~ ^([0-9])\.([0-9])(\.0)?$ ]] ||
    die "version $version does not fit the DOS archive's 8.3 name (DOVRIKnn.ZIP needs a version like 1.0)"
dos_zip=DOVRIK${BASH_REMATCH[1]}${BASH_REMATCH[2]}.ZIP
deb=dovrik_${version}_amd64.deb
win_zip=dovrik-$version-win64.zip

if wanted windows && ! git cat-file -e HEAD:tools/build_windows.sh 2>/dev/null; then
    die "the Windows archive needs tools/build_windows.sh, which HEAD does not have yet (build the others with: tools/release.sh $version deb dos)"
fi

if ! git diff --quiet HEAD -- 2>/dev/null; then
    say "warning: the work tree differs from HEAD; the packages hold HEAD, not the changes"
fi

export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct HEAD)}

dist=${DIST_DIR:-dist}
mkdir -p "$dist"
dist=$(cd "$dist" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/dovrik-release.XXXXXX")
trap 'rm -rf "$work"' EXIT
src=$work/src
mkdir "$src"
git archive --format=tar HEAD | tar -x -C "$src"

# Fixed file times and modes before anything is packed.
settle() {
    find "$@" -type d -exec chmod 0755 {} +
    find "$@" -type f ! -perm /111 -exec chmod 0644 {} +
    find "$@" -type f -perm /111 -exec chmod 0755 {} +
    find "$@" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
}

# Text for DOS and Windows: CR LF line ends, printable ASCII only.
crlf() { sed -e 's/\r$//' -e 's/$/\r/' "$1"; }
check_dos_text() {   # FILE MAX_COLUMNS [MAX_LINES]
    local file=$1 columns=$2 lines=${3:-}
    if LC_ALL=C grep -n -P '[^\x20-\x7e\r]' "$file" >&2; then die "$file: a byte that is not printable ASCII"; fi
    if LC_ALL=C grep -n -P '^.{'"$((columns + 1))"',}\r$' "$file" >&2; then die "$file: a line over $columns columns"; fi
    if [ -n "$lines" ] && [ "$(wc -l <"$file")" -gt "$lines" ]; then die "$file: more than $lines lines"; fi
    if LC_ALL=C grep -c -v -P '\r$' "$file" >/dev/null; then die "$file: a line without CR LF"; fi
    return 0
}

zip_sorted() {   # ARCHIVE DIR [zip options]: the files of DIR, sorted, no directories
    local archive=$1 dir=$2
    shift 2
    rm -f "$archive"
    (cd "$dir" && find . -type f -printf '%P\n' | sort | zip -X -D -9 -q "$@" "$archive" -@)
}

made=()

# ---- the Linux program: a Debian package --------------------------------
if wanted deb; then
    command -v dpkg-deb >/dev/null && command -v dpkg-shlibdeps >/dev/null ||
        die "the Debian package needs dpkg-deb and dpkg-shlibdeps (apt-get install dpkg-dev)"
    say "building the Linux program"
    build=$work/build-linux
    # Debian's usual hardening flags, and no scratch path in the binary.
    maps="-ffile-prefix-map=$src=. -ffile-prefix-map=$build=."
    export DEB_BUILD_MAINT_OPTIONS=hardening=+all
    cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDOVRIK_TESTS=OFF \
          -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS) $maps" \
          -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >&2
    cmake --build "$build" --target dovrik -j 4 >&2

    stage=$work/deb
    doc=$stage/usr/share/doc/dovrik
    mkdir -p "$stage/DEBIAN" "$stage/usr/bin" "$stage/usr/share/man/man1" "$doc" \
             "$stage/usr/share/lintian/overrides"
    install -m 0755 "$build/dovrik" "$stage/usr/bin/dovrik"
    strip --strip-all --remove-section=.comment --remove-section=.note "$stage/usr/bin/dovrik"
    if grep -q -a -e "$work" "$stage/usr/bin/dovrik"; then die "the Linux program holds a build path"; fi
    # The nightly job for cron, beside the program it runs.
    install -m 0755 "$src/examples/nightly/dovrik-nightly" "$stage/usr/bin/dovrik-nightly"
    # The manual pages name the release, whatever the source's header says.
    for page in dovrik dovrik-nightly; do
        sed "1s/\"Dovrik [0-9.]*\"/\"Dovrik $version\"/" "$src/doc/$page.1" | gzip -9n >"$stage/usr/share/man/man1/$page.1.gz"
    done
    gzip -9n <"$src/README.md" >"$doc/README.md.gz"
    cp "$src/packaging/debian/README.Debian" "$doc/README.Debian"
    # The copyright file in Debian's machine-readable form, from LICENSE itself.
    holder=$(sed -n 's/^Copyright (c) //p' "$src/LICENSE" | head -n 1)
    [ -n "$holder" ] || die "LICENSE names no copyright holder"
    { sed "s/@COPYRIGHT@/$holder/" "$src/packaging/debian/copyright.in"
      echo "License: ISC"
      sed -n '/^Permission/,$p' "$src/LICENSE" | sed -e 's/^$/./' -e 's/^/ /'
    } >"$doc/copyright"
    date=$(date -R -d "@$SOURCE_DATE_EPOCH")
    sed -e "s/@VERSION@/$version/g" -e "s/@DATE@/$date/g" "$src/packaging/debian/changelog.in" |
        gzip -9n >"$doc/changelog.gz"
    cp "$src/packaging/debian/lintian-overrides" "$stage/usr/share/lintian/overrides/dovrik"

    # Depends from the libraries the program links, as dpkg-shlibdeps finds them.
    shlib=$work/shlibdeps
    mkdir -p "$shlib/debian"
    printf 'Source: dovrik\n\nPackage: dovrik\nArchitecture: amd64\n' >"$shlib/debian/control"
    depends=$(cd "$shlib" && dpkg-shlibdeps -O "$stage/usr/bin/dovrik" | sed -n 's/^shlibs:Depends=//p')
    [ -n "$depends" ] || die "dpkg-shlibdeps found no dependencies"

    # Installed-Size as dpkg-gencontrol counts it: KiB per file rounded up, 1 per directory.
    size=$(find "$stage" -path "$stage/DEBIAN" -prune -o -mindepth 1 -printf '%y %s\n' |
           awk '$1 == "f" { n += int(($2 + 1023) / 1024) } $1 != "f" { n += 1 } END { print n }')
    sed -e "s/@VERSION@/$version/g" -e "s/@DEPENDS@/$depends/g" -e "s/@SIZE@/$size/g" \
        "$src/packaging/debian/control.in" >"$stage/DEBIAN/control"
    (cd "$stage" && find usr -type f | sort | xargs md5sum) >"$stage/DEBIAN/md5sums"
    settle "$stage"
    dpkg-deb --root-owner-group -Zxz -z9 --build "$stage" "$dist/$deb" >&2
    made+=("$dist/$deb")
fi

# ---- the DOS program: DOVRIKnn.ZIP ------------------------------------
if wanted dos; then
    say "building the DOS program"
    dos_exe=$(DOS_BUILD_DIR=$work/build-dos "$src/tools/build_dos.sh" | tail -n 1)
    stage=$work/dos
    mkdir -p "$stage"
    cp "$dos_exe" "$stage/DOVRIK.EXE"
    cp "$(dirname "$dos_exe")/DOVLOG.EXE" "$stage/DOVLOG.EXE"
    # The manual shows NIGHTLY.BAT and the licence as the archive has them.
    awk -v bat="$src/examples/nightly/NIGHTLY.BAT" -v lic="$src/LICENSE" '
        function quote(file, from,   line, on) {
            while ((getline line < file) > 0) {
                if (line ~ from) on = 1
                if (on) print (line == "" ? "" : "  " line)
            }
            close(file)
        }
        $0 == "@NIGHTLY.BAT@" { quote(bat, ""); next }
        $0 == "@LICENSE@" { quote(lic, "^Copyright"); next }
        { print }' "$src/packaging/dos/DOVRIK.DOC" >"$work/DOVRIK.DOC"
    crlf "$work/DOVRIK.DOC" >"$stage/DOVRIK.DOC"
    crlf "$src/examples/nightly/NIGHTLY.BAT" >"$stage/NIGHTLY.BAT"
    sed "s/@VERSION@/$version/g" "$src/packaging/dos/FILE_ID.DIZ.in" >"$work/FILE_ID.DIZ"
    crlf "$work/FILE_ID.DIZ" >"$stage/FILE_ID.DIZ"
    check_dos_text "$stage/DOVRIK.DOC" 79
    check_dos_text "$stage/NIGHTLY.BAT" 79
    check_dos_text "$stage/FILE_ID.DIZ" 45 10
    head -n 1 "$stage/FILE_ID.DIZ" | grep -q "^DOVRIK $version " || die "FILE_ID.DIZ's first line must name DOVRIK $version"
    settle "$stage"
    # -k: names and attributes as DOS has them, the archive "made by" MS-DOS.
    zip_sorted "$dist/$dos_zip" "$stage" -k
    made+=("$dist/$dos_zip")

    # The FreeDOS package: its description in APPINFO, the program in BIN,
    # the documents in DOC\DOVRIK, as FDINST installs them under %DOSDIR%.
    package=$work/freedos
    mkdir -p "$package/APPINFO" "$package/BIN" "$package/DOC/DOVRIK"
    cp "$stage/DOVRIK.EXE" "$stage/DOVLOG.EXE" "$package/BIN/"
    cp "$stage/DOVRIK.DOC" "$package/DOC/DOVRIK/"
    # NIGHTLY.BAT where FDINST puts the programs, with its logs beside it.
    fdos_bat='s/^set DVEXE=C:\\DOVRIK\r$/set DVEXE=%DOSDIR%\\BIN\r/; s/^set DVLOG=C:\\DOVRIK\r$/set DVLOG=%DOSDIR%\\DOC\\DOVRIK\r/'
    sed "$fdos_bat" "$stage/NIGHTLY.BAT" >"$package/DOC/DOVRIK/NIGHTLY.BAT"
    [ "$(diff "$stage/NIGHTLY.BAT" "$package/DOC/DOVRIK/NIGHTLY.BAT" | grep -c '^>')" -eq 2 ] ||
        die "NIGHTLY.BAT has no lines 'set DVEXE=C:\DOVRIK' and 'set DVLOG=C:\DOVRIK' for the FreeDOS package to change"
    holder=$(sed -n 's/^Copyright (c) [0-9, -]* //p' "$src/LICENSE" | head -n 1)
    [ -n "$holder" ] || die "LICENSE names no copyright holder"
    sed -e "s/@VERSION@/$version/g" -e "s/@DATE@/$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%d)/g" \
        -e "s/@HOLDER@/$holder/g" "$src/packaging/dos/DOVRIK.LSM.in" >"$work/DOVRIK.LSM"
    crlf "$work/DOVRIK.LSM" >"$package/APPINFO/DOVRIK.LSM"
    if LC_ALL=C grep -n -P '[^\x20-\x7e\r]' "$package/APPINFO/DOVRIK.LSM" >&2; then
        die "DOVRIK.LSM: a byte that is not printable ASCII"
    fi
    settle "$package"
    zip_sorted "$dist/DOVRIK.ZIP" "$package" -k
    made+=("$dist/DOVRIK.ZIP")
fi

# ---- the Windows program: dovrik-VERSION-win64.zip ---------------------
if wanted windows; then
    say "building the Windows program"
    win_exe=$(WINDOWS_BUILD_DIR=$work/build-windows "$src/tools/build_windows.sh" | tail -n 1)
    [ -f "$win_exe" ] || die "tools/build_windows.sh did not end with the path of the program (got '$win_exe')"
    stage=$work/windows
    mkdir -p "$stage"
    cp "$win_exe" "$stage/dovrik.exe"
    if grep -q -a -e "$work" "$stage/dovrik.exe"; then die "the Windows program holds a build path"; fi
    crlf "$src/packaging/windows/README.txt" >"$stage/README.txt"
    crlf "$src/LICENSE" >"$stage/LICENSE.txt"
    crlf "$src/packaging/windows/nightly.cmd" >"$stage/nightly.cmd"
    crlf "$src/packaging/windows/schedule.cmd" >"$stage/schedule.cmd"
    check_dos_text "$stage/README.txt" 79
    settle "$stage"
    zip_sorted "$dist/$win_zip" "$stage"
    made+=("$dist/$win_zip")
fi

printf '%s\n' "${made[@]}"
