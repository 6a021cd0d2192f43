#!/usr/bin/env zsh
# Prints, one a line, what zsh's completion system offers for a command line: runs an
# interactive zsh in a pseudo-terminal with compinit in the scratch $ZDOTDIR, its fpath led by
# the folder given first, and records every match that reaches compadd.
# usage: zsh-complete.zsh FUNCTION_DIR 'velko-cli ex'
zmodload zsh/zpty || exit 2
local dir=$1 line=$2
zpty shell zsh -f -i
zpty -w shell "PS1= PROMPT= RPROMPT=; unsetopt zle_bell; fpath=(${(q)dir} \$fpath)"
zpty -w shell "autoload -Uz compinit && compinit -u -d ${(q)ZDOTDIR}/.zcompdump"
zpty -w shell 'compadd() { local -a __m; builtin compadd -A __m "$@"; (( $#__m )) && print -rl -- "<m>"${^__m}; builtin compadd "$@" }'
zpty -w shell "zstyle ':completion:*' list-prompt ''; zstyle ':completion:*' menu no"
# The markers are split in the typed text, so the terminal's echo of it never matches. The
# prompt is drawn once the line editor owns the terminal: typed before that, the tab and the
# line kill would go to the terminal's own line editing instead.
zpty -w shell "PS1='<''P>'"
local out
zpty -r -m shell out '*<P>*' || exit 3
zpty -w -n shell "$line"$'\t'
zpty -w shell $'\C-u'"print '<do''ne>'"
out=
zpty -r -m shell out '*<done>*' || exit 4
zpty -d shell
print -r -- "$out" | tr -d '\r' | grep -a -o '<m>[^<]*' | sed 's/^<m>//;s/\x1b\[[0-9;]*[A-Za-z]//g' | sort -u
