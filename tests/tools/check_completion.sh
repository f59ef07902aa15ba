#!/usr/bin/env bash
# The generated completion in a real bash: each partial line's COMPREPLY.
#   check_completion.sh SCRIPT
set -u
source "$1" || exit 1
dir=$(mktemp -d) && trap 'rm -rf "$dir"' EXIT
: > "$dir/profile.json"
failed=0
# The words as bash splits a line for completion ('=' is a word of its own).
expect() {
    local want=$1
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    _tarvishctl
    local got="${COMPREPLY[*]}"
    if [[ $got != "$want" ]]; then
        echo "FAIL: '$*' gave '$got', expected '$want'"
        failed=1
    else
        echo "ok: '$*' -> '$got'"
    fi
}
expect "pers pid" tarvishctl p                                   # a family's prefix
expect "show get set load" tarvishctl pers ""                    # the commands of a family
expect "mpcp" tarvishctl --json link m
expect "PonMac" tarvishctl pers get Po                           # a Pers field name
expect "maxFrameSize" tarvishctl pers set max
expect "" tarvishctl pers set maxFrameSize ""                    # its value: no names
expect "link-num los-check-time l2-pon-state" tarvishctl config get l   # a setting name
expect "protect-switch" tarvishctl config set pro
expect "link lif" tarvishctl stats l                             # a statistics kind
expect "--json" tarvishctl --j                                   # a global option
expect "--log-level" tarvishctl --log
expect "--log-level --links" tarvishctl -j status --l            # global options anywhere, and the command's own
expect "--entry-size" tarvishctl stats pon 2 --e
expect "link" tarvishctl --log-level 1 li                        # past an option's value
expect "link" tarvishctl --log-level = 1 li
expect "$dir/profile.json" tarvishctl --profile "$dir/pro"       # files for FILE
expect "$dir/profile.json" tarvishctl --profile = "$dir/pro"
expect "$dir/profile.json" tarvishctl hexdump "$dir/p"
expect "" tarvishctl --log-level ""                              # a number: nothing offered
exit $failed
