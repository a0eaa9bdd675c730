#!/usr/bin/env zsh
# Prints, one per line, the matches that zsh's completion system offers for the last of WORD...
# on a command line, the way a person pressing Tab would get them.
#   zsh -f complete.zsh FUNCTION_DIR WORD...
# FUNCTION_DIR holds the _trovia-cli completion function. The line is typed into an interactive
# zsh on a pseudo-terminal, since completion only runs inside the line editor; every match that
# the completion functions add is written to a file as it is added.
emulate -L zsh
zmodload zsh/zpty || exit 3
zmodload zsh/datetime

local dir=${1:A}
shift
local work=$(mktemp -d)
trap 'zpty -d shell 2>/dev/null; rm -rf $work' EXIT

cat > $work/setup.zsh <<SETUP
PS1= RPS1= PROMPT_EOL_MARK=
fpath=(${(q)dir} \$fpath)
autoload -Uz compinit && compinit -u -D
# No menus, no listing pages: every match must reach compadd at once.
zstyle ':completion:*' list-prompt ''
zstyle ':completion:*' menu no
# Each call that adds matches passes through here; calls that only ask for matches (-O, -A, -D)
# are left alone, since they add nothing.
compadd() {
  local arg quoted=0
  for arg in "\$@"; do
    [[ \$arg == -- ]] && break
    [[ \$arg == -[^-]#[OAD]* ]] && { builtin compadd "\$@"; return }
    [[ \$arg == -[^-]#Q* ]] && quoted=1
  done
  local -a __found
  builtin compadd -O __found "\$@"
  # Matches added with -Q come quoted for the command line: the file gets them as words.
  (( quoted )) && __found=("\${(@Q)__found}")
  (( \$#__found )) && print -rl -- "\${__found[@]}" >> ${(q)work}/matches
  builtin compadd "\$@"
}
_capture_done() { : > ${(q)work}/done }
comppostfuncs=(_capture_done)
bindkey '^I' complete-word
: > ${(q)work}/ready
SETUP

zpty shell zsh -f -i
zpty -w shell "source ${(q)work}/setup.zsh"

# Waits for a file, draining what the shell writes to its terminal meanwhile.
wait_for() {
  local deadline=$(( EPOCHREALTIME + 20 )) junk
  while [[ ! -e $1 ]]; do
    (( EPOCHREALTIME < deadline )) || { print -u2 "complete.zsh: no $1:t from zsh"; exit 4 }
    zpty -r -t shell junk 2>/dev/null || sleep 0.05
  done
}
wait_for $work/ready
zpty -w -n shell "${(j: :)@}"$'\t'
wait_for $work/done
[[ -e $work/matches ]] && sort -u $work/matches
exit 0
