#!/usr/bin/env bash
# Each test's own folders under the build tree: home, tmp, runtime, config, data and cache.
#
# Usage: folders.sh make FOLDERS TEST...   makes them afresh for each test named; @FILE names
#                                          the tests listed in FILE, one a line, if it exists
#        folders.sh check FOLDERS          fails, naming what is left, unless every test's home
#                                          and tmp are empty again
set -euo pipefail
mode=$1 folders=$2
shift 2
case $mode in
    make)
        rm -rf "$folders"
        tests=()
        for name in "$@"; do
            if [[ $name == @* ]]; then
                [ ! -e "${name#@}" ] || mapfile -t -O ${#tests[@]} tests < "${name#@}"
            else
                tests+=("$name")
            fi
        done
        for test in "${tests[@]}"; do
            mkdir -p "$folders/$test/home" "$folders/$test/tmp"
            mkdir -m 700 "$folders/$test/runtime"
        done
        ;;
    check)
        left=$(find "$folders"/*/home "$folders"/*/tmp -mindepth 1 -maxdepth 1 | sort | head -n 20)
        if [ -n "$left" ]; then
            echo "FAIL: tests left these in their home or temporary folders:"
            echo "$left"
            exit 1
        fi
        echo "PASS: every test left its home and temporary folders empty"
        ;;
    *)
        echo "unknown mode: $mode" >&2
        exit 2
        ;;
esac
