# bash completion for velko-cli. Works with or without the bash-completion package.

# The short ids of the library's recordings: the first column of `velko-cli list`.
_velko_cli_ids()
{
    local id rest
    command velko-cli list 2>/dev/null | while read -r id rest; do
        printf '%s\n' "$id"
    done
}

_velko_cli_files()
{
    compopt -o filenames 2>/dev/null
    local IFS=$'\n'
    if [[ -n $1 ]]; then
        local extglob_was_off=0
        shopt -q extglob || { extglob_was_off=1; shopt -s extglob; }
        COMPREPLY=($(compgen -d -- "$cur") $(compgen -f -X "!*.@($1)" -- "$cur"))
        ((extglob_was_off)) && shopt -u extglob
    else
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}

_velko_cli()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    local export_options="--format --fps --width --scale --quality --max-size --loop --speed --trim
        --no-idle-trim --no-cursor --cursor-scale --patch"
    local movies="mov|mp4|m4v|mkv|webm|avi|mpg|mpeg|ts|mts|m2ts|flv|wmv|ogv|3gp|gif"
    movies="$movies|${movies^^}"
    COMPREPLY=()

    case $prev in
    --format) COMPREPLY=($(compgen -W "gif mp4 apng webp" -- "$cur")); return ;;
    --loop) COMPREPLY=($(compgen -W "forward reverse pingpong" -- "$cur")); return ;;
    --quality) COMPREPLY=($(compgen -W "0.5 0.8 1" -- "$cur")); return ;;
    --max-size) COMPREPLY=($(compgen -W "500kB 2MB 5MB 10MB" -- "$cur")); return ;;
    --window | --region) COMPREPLY=($(compgen -W "pick" -- "$cur")); return ;;
    -o | --o) _velko_cli_files; return ;;
    esac

    # The command is the first word that is neither an option nor an option's value; every
    # "--name" but the switches takes the next word as its value.
    local i word command= operands=0
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        case $word in
        --no-idle-trim | --no-cursor | --json | --help | --keys | --until-stopped) ;;
        -o | --*) ((i++)) ;;
        *) if [[ -z $command ]]; then command=$word; else ((operands++)); fi ;;
        esac
    done
    # The word under the cursor is an option's value: nothing sensible to offer for numbers.
    [[ $prev == --* && $prev != --no-idle-trim && $prev != --no-cursor && $prev != --json &&
        $prev != --help && $prev != --keys && $prev != --until-stopped ]] && ((COMP_CWORD > 1)) && return

    if [[ -z $command ]]; then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "--help --version" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "convert record list info edit export rm" -- "$cur"))
        fi
        return
    fi

    local options=
    case $command in
    convert | export) options="-o $export_options" ;;
    record) options="--region --window --duration --until-stopped --delay --keys -o $export_options" ;;
    edit) options=$export_options ;;
    list) options="--json" ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi

    case $command in
    convert) ((operands == 0)) && _velko_cli_files "$movies" ;;
    info | edit | export)
        ((operands == 0)) && COMPREPLY=($(compgen -W "$(_velko_cli_ids)" -- "$cur"))
        ;;
    rm) COMPREPLY=($(compgen -W "$(_velko_cli_ids)" -- "$cur")) ;;
    list) [[ $cur == -* ]] || COMPREPLY=($(compgen -W "--json" -- "$cur")) ;;
    esac
}

complete -F _velko_cli velko-cli
