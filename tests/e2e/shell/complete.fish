# Prints, one per line, the matches that fish offers for the last of WORD... (empty for a word
# not yet begun), without their descriptions.
#   fish --no-config complete.fish COMPLETION_FILE WORD...
source $argv[1]; or exit 3
complete -C (string join ' ' -- $argv[2..-1]) | string replace -r '\t.*' '' | sort -u
