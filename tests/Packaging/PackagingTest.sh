#!/usr/bin/env bash
# Checks of what `make install` and `make deb` deliver, run by ctest:
#   PackagingTest.sh MODE BUILD_DIR SCRATCH_DIR
# install  installs into SCRATCH_DIR/dest with DESTDIR and checks where every file lands; it
#          also makes a scratch library with one recording for the completion checks.
# man      renders the built man page at 80 columns and fails on any warning.
# bash, zsh, fish
#          load the installed completion the way each shell finds it and complete a command
#          word, an option value and the scratch recording's short id.
# uninstall removes the DESTDIR install through the manifest.
# deb      builds the package once and lists it with dpkg-deb -c.
set -uo pipefail

mode=$1
build=$(cd "$2" && pwd)
scratch=$3
dest=$scratch/dest
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
root=$dest$prefix
# Debian's zsh reads packaged functions from vendor-completions, local ones from site-functions.
zsh_functions=share/zsh/site-functions
[ "$prefix" = /usr ] && zsh_functions=share/zsh/vendor-completions
id=A1B2C3D4
failures=0

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# expect WHAT OUTPUT WORD...: every WORD must be a line of OUTPUT.
expect() {
    local what=$1 output=$2
    shift 2
    for word in "$@"; do
        grep -qxF -- "$word" <<<"$output" || fail "$what: '$word' not offered; got: $(tr '\n' ' ' <<<"$output")"
    done
}

# The three shells run with the build's executable first on PATH and the scratch library.
# The build's own install manifest is the user's (make uninstall reads it): set aside while the
# checks install, put back afterwards; the checks keep theirs in the scratch folder.
manifest=$build/install_manifest.txt
set_aside_manifest() {
    rm -f "$scratch/manifest.user"
    [ -f "$manifest" ] && mv "$manifest" "$scratch/manifest.user"
    return 0
}
restore_manifest() {
    rm -f "$manifest"
    [ -f "$scratch/manifest.user" ] && mv "$scratch/manifest.user" "$manifest"
    return 0
}

shell_environment() {
    export PATH="$scratch/bin:$PATH"
    export HOME=$scratch/home XDG_DATA_HOME=$scratch/data LANG=C.UTF-8 TZ=UTC
    unset XDG_DATA_DIRS BASH_COMPLETION_USER_DIR
    mkdir -p "$HOME"
}

case $mode in
install)
    rm -rf "$scratch"
    mkdir -p "$scratch"
    set_aside_manifest
    DESTDIR=$dest cmake --install "$build" >/dev/null || fail "cmake --install failed"
    cp "$manifest" "$scratch/manifest.checks" || fail "no install manifest written"
    restore_manifest
    [ -x "$root/bin/velko-cli" ] || fail "no executable in $prefix/bin"
    for file in share/man/man1/velko-cli.1.gz share/doc/velko-cli/README.md share/doc/velko-cli/copyright \
        share/bash-completion/completions/velko-cli share/fish/vendor_completions.d/velko-cli.fish \
        $zsh_functions/_velko-cli; do
        [ -f "$root/$file" ] || fail "$prefix/$file not installed"
    done
    gzip -t "$root/share/man/man1/velko-cli.1.gz" || fail "man page is not gzip"
    # Nothing lands outside the prefix.
    outside=$(cd "$dest" && find . -type f | grep -v "^.$prefix/")
    [ -z "$outside" ] || fail "installed outside $prefix: $outside"

    mkdir -p "$scratch/bin"
    ln -sf "$build/velko-cli" "$scratch/bin/velko-cli"
    bundle=$scratch/data/Velko/Recordings/$id-0000-4000-8000-000000000001.velko
    mkdir -p "$bundle"
    printf '%s' '{"id":"a1b2c3d4-0000-4000-8000-000000000001","title":"演示","createdAt":"2025-03-14T09:26:53Z","duration":3.25,"pixelWidth":640,"pixelHeight":480,"source":{"kind":"display","rect":{"x":0,"y":0,"width":640,"height":480},"scale":1}}' \
        >"$bundle/project.json"
    [ "$(XDG_DATA_HOME=$scratch/data "$build/velko-cli" list | cut -c1-8)" = $id ] || fail "scratch library not listed"
    ;;
man)
    page=$build/doc/velko-cli.1
    warnings=$(MANWIDTH=80 LANG=C.UTF-8 man --warnings -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man reports: $warnings"
    text=$(MANWIDTH=80 LANG=C.UTF-8 man -l "$page" 2>/dev/null)
    version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
    grep -q "^\.TH \"velko-cli\" \"1\" .*\"velko-cli $version\"" "$page" || fail "version $version not in .TH"
    [ "$(wc -L <<<"$text")" -le 80 ] || fail "a rendered line is wider than 80 columns"
    # Every command, option and switch of the program is described.
    for word in convert record list info edit export rm --region --window --duration --until-stopped --delay --keys -o --format --fps \
        --width --scale --quality --max-size --loop --speed --trim --no-idle-trim --no-cursor --cursor-scale \
        --patch --json --version webp TMPDIR XDG_DATA_HOME XDG_STATE_HOME DISPLAY WAYLAND_DISPLAY project.json input.json thumb.png \
        capture.mov; do
        grep -qE -- "(^|[^-[:alnum:]_])$word([^-[:alnum:]_]|$)" <<<"$text" || fail "man page does not mention $word"
    done
    ;;
bash)
    shell_environment
    export XDG_DATA_DIRS=$root/share
    out=$(bash --norc --noprofile -c '
        source /usr/share/bash-completion/bash_completion
        # The dynamic loader finds our file in $XDG_DATA_DIRS/bash-completion/completions.
        _completion_loader velko-cli
        complete -p velko-cli | grep -q " -F _velko_cli velko-cli" || exit 1
        complete_line() {
            read -ra COMP_WORDS <<<"$1"
            [[ $1 == *" " ]] && COMP_WORDS+=("")
            COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) COMP_LINE=$1 COMP_POINT=${#1}
            COMPREPLY=()
            _velko_cli velko-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
            printf "%s\n" "--- $1" "${COMPREPLY[@]}"
        }
        complete_line "velko-cli ex"
        complete_line "velko-cli export --format "
        complete_line "velko-cli list --"
        complete_line "velko-cli --v"
        complete_line "velko-cli rm "
    ') || fail "bash could not load the completion: $out"
    expect "bash command" "$(sed -n '/^--- velko-cli ex$/,/^---/p' <<<"$out")" export
    expect "bash --format" "$(sed -n '/^--- velko-cli export --format $/,/^---/p' <<<"$out")" gif mp4 apng webp
    expect "bash list" "$(sed -n '/^--- velko-cli list --$/,/^---/p' <<<"$out")" --json
    expect "bash --version" "$(sed -n '/^--- velko-cli --v$/,/^---/p' <<<"$out")" --version
    expect "bash rm" "$(sed -n '/^--- velko-cli rm $/,$p' <<<"$out")" $id
    ;;
zsh)
    shell_environment
    export ZDOTDIR=$scratch/zdotdir
    rm -rf "$ZDOTDIR"
    mkdir -p "$ZDOTDIR"
    here=$(dirname "$0")
    complete() { timeout 30 zsh -f "$here/zsh-complete.zsh" "$root/$zsh_functions" "$1"; }
    expect "zsh command" "$(complete 'velko-cli ex')" export
    expect "zsh --loop" "$(complete 'velko-cli edit A1 --loop ')" forward reverse pingpong
    expect "zsh info" "$(complete 'velko-cli info ')" $id
    expect "zsh --format" "$(complete 'velko-cli edit A1 --format ')" gif mp4 apng webp
    expect "zsh list" "$(complete 'velko-cli list --')" --json
    expect "zsh --version" "$(complete 'velko-cli --v')" --version
    ;;
fish)
    shell_environment
    # fish finds vendor completions under every folder of $XDG_DATA_DIRS.
    export XDG_DATA_DIRS=$root/share
    complete() { fish -c "complete -C '$1'" | cut -f1; }
    expect "fish command" "$(complete 'velko-cli ex')" export
    expect "fish --format" "$(complete 'velko-cli convert a.mov --format ')" gif mp4 apng webp
    expect "fish export" "$(complete 'velko-cli export ')" $id
    expect "fish list" "$(complete 'velko-cli list --')" --json
    expect "fish --version" "$(complete 'velko-cli --v')" --version
    ;;
uninstall)
    set_aside_manifest
    cp "$scratch/manifest.checks" "$manifest"
    DESTDIR=$dest cmake --build "$build" --target uninstall >/dev/null || fail "uninstall failed"
    restore_manifest
    left=$(cd "$dest" && find . -type f)
    [ -z "$left" ] || fail "left after uninstall: $left"
    ;;
deb)
    rm -rf "$scratch"
    mkdir -p "$scratch"
    (cd "$build" && cpack -G DEB -B "$scratch" >"$scratch/cpack.log" 2>&1) || { cat "$scratch/cpack.log"; fail "cpack failed"; }
    deb=$(ls "$scratch"/velko-cli_*_*.deb 2>/dev/null | head -1)
    [ -n "$deb" ] || { fail "no .deb built"; exit 1; }
    listing=$(dpkg-deb -c "$deb")
    for path in ./usr/bin/velko-cli ./usr/share/man/man1/velko-cli.1.gz \
        ./usr/share/bash-completion/completions/velko-cli ./usr/share/zsh/vendor-completions/_velko-cli \
        ./usr/share/fish/vendor_completions.d/velko-cli.fish ./usr/share/doc/velko-cli/copyright; do
        grep -q " $path\$" <<<"$listing" || fail "$path not in the package"
    done
    grep -q '^-rwxr-xr-x root/root .* ./usr/bin/velko-cli$' <<<"$listing" || fail "executable not root-owned 0755"
    control=$(dpkg-deb -f "$deb")
    grep -q '^Depends: .*libavcodec' <<<"$control" || fail "no shared-library dependencies: $control"
    grep -q '录制' <<<"$control" || fail "no Chinese description"
    # The package's own install must leave the manifest of `make install` alone.
    [ ! -f "$build/install_manifest.txt" ] || ! grep -q "^/usr/bin/velko-cli$" "$build/install_manifest.txt" ||
        [ "$prefix" = /usr ] || fail "cpack replaced install_manifest.txt"
    ;;
*)
    fail "unknown mode $mode"
    ;;
esac
exit $((failures > 0))
