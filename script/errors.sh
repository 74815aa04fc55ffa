# Sourced first by the scripts CI runs, which are bash scripts for this:
# when one stops on an error it says which command failed, where and with
# which status, and shows the end of the log that command wrote to (the file
# that error_log names, for a step whose output goes to a file), so that no
# failure ends a run without a word. Failures inside functions and command
# substitutions are reported too (-E).
set -eEu
report_error() {
    local status=$1 line=$2 command=$3
    # Once per shell: the function the command failed in fails too.
    [ -z "${error_reported:-}" ] || return 0
    error_reported=1
    echo "${0##*/}: '$command' failed with exit status $status (${BASH_SOURCE[1]:-$0}, line $line)" >&2
    if [ -n "${error_log:-}" ] && [ -s "$error_log" ]; then
        echo "${0##*/}: the end of $error_log:" >&2
        tail -n 60 "$error_log" >&2
    fi
}
trap 'report_error $? $LINENO "$BASH_COMMAND"' ERR
