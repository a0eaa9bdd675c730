# bash completion for trovia-cli                                  -*- shell-script -*-
# Installed as share/bash-completion/completions/trovia-cli; it also works when sourced by hand.

# What the word at position $1 of a command line is, given the words before it: one of command,
# udid, json-or-udid, listen, speed, file, or nothing.
_trovia_cli_kind() {
    local position=$1
    shift
    if ((position == 1)); then
        echo command
        return
    fi
    case "$1/$((position - 1))" in
    set/1 | clear/1 | reveal-developer-mode/1 | route/1 | wander/1 | play/1 | hold/1 | joystick/1) echo udid ;;
    play/2 | preview/1 | joystick/4) echo speed ;;
    play/3 | preview/2) echo file ;;
    doctor/1) echo json-or-udid ;;
    list/1) echo json ;;
    serve/1) echo listen ;;
    doctor/2) [[ $2 == --json ]] && echo udid ;;
    esac
}

# The UDIDs of the attached phones: the first column of `list`. Logs go to standard output when
# SPDLOG_LEVEL asks for them, so they are turned off; a daemon that does not answer must not
# hang the shell.
_trovia_cli_udids() {
    local cli=$1 limit=()
    command -v timeout >/dev/null 2>&1 && limit=(timeout 15)
    SPDLOG_LEVEL=off "${limit[@]}" "$cli" list 2>/dev/null | cut -s -f1
}

_trovia_cli() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    # The program as typed, so that a build tree's binary lists its own phones.
    local cli=${COMP_WORDS[0]}
    command -v -- "$cli" >/dev/null 2>&1 || cli=trovia-cli
    COMPREPLY=()
    local words=() udid
    local kind
    kind=$(_trovia_cli_kind "$COMP_CWORD" "${COMP_WORDS[@]:1:COMP_CWORD-1}")
    case "$kind" in
    command)
        if [[ $cur == -* ]]; then
            words=(--version)
        else
            words=(list set clear reveal-developer-mode route wander play preview preview-wander hold joystick serve doctor help)
        fi
        ;;
    json-or-udid | udid)
        # Options only once a dash is typed, as zsh and fish offer them.
        if [[ $kind == json-or-udid && $cur == -* ]]; then
            words=(--json)
        else
            while IFS= read -r udid; do words+=("$udid"); done < <(_trovia_cli_udids "$cli")
        fi
        ;;
    json) [[ $cur == -* ]] && words=(--json) ;;
    listen) words=(--listen) ;;
    speed) words=(walk run cycle drive) ;;
    file)
        compopt -o filenames 2>/dev/null
        local IFS=$'\n'
        COMPREPLY=($(compgen -f -- "$cur"))
        return
        ;;
    esac
    COMPREPLY=($(compgen -W "${words[*]}" -- "$cur"))
}

complete -F _trovia_cli trovia-cli
