#!/usr/bin/env bash
# Prints, one per line, the matches that bash's completion function for trovia-cli offers for
# the last of WORD... (empty for a word not yet begun), as bash would call it on Tab.
#   bash --norc --noprofile complete.bash COMPLETION_FILE WORD...
source "$1" || exit 3
shift
compspec=$(complete -p trovia-cli) || exit 3
function=${compspec#*-F }
function=${function%% *}
COMP_WORDS=("$@")
COMP_CWORD=$(($# - 1))
COMP_LINE="$*"
COMP_POINT=${#COMP_LINE}
COMPREPLY=()
"$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}" | sort -u
exit 0
