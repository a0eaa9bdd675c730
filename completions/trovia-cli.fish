# fish completion for trovia-cli. Installed as share/fish/vendor_completions.d/trovia-cli.fish.

# What the word being completed is, given the words before it: command, udid, json-or-udid,
# listen, speed, file, or nothing.
function __trovia_cli_kind
    set -l words (commandline -opc)
    set -l position (count $words)
    if test $position -eq 1
        echo command
        return
    end
    switch $words[2]/(math $position - 1)
        case set/1 clear/1 reveal-developer-mode/1 route/1 wander/1 play/1 hold/1 joystick/1
            echo udid
        case play/2 preview/1 joystick/4
            echo speed
        case play/3 preview/2
            echo file
        case doctor/1
            echo json-or-udid
        case list/1
            echo json
        case serve/1
            echo listen
        case doctor/2
            test "$words[3]" = --json; and echo udid
    end
end

function __trovia_cli_is
    contains -- (__trovia_cli_kind) $argv
end

# The attached phones: the first column of `list`, described by the phone's name. Logs go to
# standard output when SPDLOG_LEVEL asks for them, so they are turned off; a daemon that does
# not answer must not hang the shell.
function __trovia_cli_udids
    # The program as typed, so that a build tree's binary lists its own phones.
    set -l cli (commandline -opc)[1]
    command -q -- $cli; or set cli trovia-cli
    set -l limit
    command -q timeout; and set limit timeout 15
    SPDLOG_LEVEL=off $limit $cli list 2>/dev/null | string match -r '^[^\t]+\t[^\t]*'
end

complete -c trovia-cli -f

complete -c trovia-cli -n '__trovia_cli_is command' -a list -d 'List the attached phones'
complete -c trovia-cli -n '__trovia_cli_is command' -a set -d 'Set the simulated location'
complete -c trovia-cli -n '__trovia_cli_is command' -a clear -d 'End the simulated location'
complete -c trovia-cli -n '__trovia_cli_is command' -a reveal-developer-mode -d 'Show the Developer Mode switch in Settings'
complete -c trovia-cli -n '__trovia_cli_is command' -a route -d 'Walk a route of points given on the command line'
complete -c trovia-cli -n '__trovia_cli_is command' -a wander -d 'Wander at random around a point'
complete -c trovia-cli -n '__trovia_cli_is command' -a play -d 'Walk a route read from a file'
complete -c trovia-cli -n '__trovia_cli_is command' -a preview -d 'Print the route of a file as GeoJSON, without a phone'
complete -c trovia-cli -n '__trovia_cli_is command' -a preview-wander -d 'Print a wander route as GeoJSON, without a phone'
complete -c trovia-cli -n '__trovia_cli_is command' -a hold -d 'Set the location and keep asserting it until interrupted'
complete -c trovia-cli -n '__trovia_cli_is command' -a joystick -d 'Steer the location from the keyboard'
complete -c trovia-cli -n '__trovia_cli_is command' -a serve -d 'Serve every phone behind a local HTTP API'
complete -c trovia-cli -n '__trovia_cli_is command' -a doctor -d 'Check everything a location command needs'
complete -c trovia-cli -n '__trovia_cli_is command' -a help -d 'List every command and setting'
complete -c trovia-cli -n '__trovia_cli_is command' -l version -d 'Print the version of trovia'

complete -c trovia-cli -n '__trovia_cli_is udid json-or-udid' -a '(__trovia_cli_udids)'
complete -c trovia-cli -n '__trovia_cli_is json-or-udid' -l json -d 'Print the checks as one JSON object'
complete -c trovia-cli -n '__trovia_cli_is json' -l json -d 'Print the phones as one JSON object'

complete -c trovia-cli -n '__trovia_cli_is listen' -l listen -r -d 'The address to listen on, host:port (127.0.0.1:7175)'

complete -c trovia-cli -n '__trovia_cli_is speed' -a walk -d '1.4 m/s'
complete -c trovia-cli -n '__trovia_cli_is speed' -a run -d '3.0 m/s'
complete -c trovia-cli -n '__trovia_cli_is speed' -a cycle -d '5.5 m/s'
complete -c trovia-cli -n '__trovia_cli_is speed' -a drive -d '13.9 m/s'

complete -c trovia-cli -n '__trovia_cli_is file' -F
