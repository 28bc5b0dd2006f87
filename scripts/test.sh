#!/usr/bin/env bash
# Builds everything and runs the whole test suite, installing what is missing: once in a
# normal build, once with AddressSanitizer and UndefinedBehaviorSanitizer, and the erasure
# engine's and the window's run suites once more with ThreadSanitizer. Run as root, it then has a throwaway user with
# an empty home folder build and test a copy of the project, as a newcomer would, and fails if
# anything lands in that home folder (scripts/test-as-newcomer.sh). After each run of the suite
# it names the tests that were skipped, with the reason each gave. No display is needed: the
# window tests use Qt's offscreen platform, the real-window test starts its own Xvfb.
#
# Only the compiler, CMake and Qt's development packages are required. Where the others cannot
# be installed (no root, no sudo that allows it), the tests that need them are skipped, and the
# command ends with the line that installs them as root.
#
# A failing pass does not stop the later ones: the command fails at its end, listing each pass
# that failed and its failed tests.
#
# TFE_TEST_PASSES chooses the passes, from "normal sanitize thread newcomer" (all by default).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/setup.sh"
ensure_packages "${BUILD_PACKAGES[@]}" --optional "${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
passes=" ${TFE_TEST_PASSES:-normal sanitize thread newcomer} "

# What failed, one line each ("sanitize: road, stop"), listed at the end.
failures=()
# pass_of BUILD_FOLDER: the pass a build folder belongs to.
pass_of() {
    case ${1##*/} in
        build) echo normal ;;
        build-sanitize) echo sanitize ;;
        build-tsan) echo thread ;;
        *) echo "${1##*/}" ;;
    esac
}

# build_project SOURCE BUILD [CMAKE_ARGUMENT...]: builds as build_tree does; a failed build is
# noted, and its pass's tests are not run, instead of ending the command.
built=""
build_project() {
    if build_tree "$@"; then
        built=1
    else
        built=""
        failures+=("$(pass_of "$2"): the build failed")
    fi
}

# skip_reason LOG TEST: the reason a skipped test gave, from the output ctest logged for it: our
# scripts print "SKIP: why", QtTest prints "SKIP   : Class::function(row) why".
skip_reason() {
    awk -v name="$2" '
        /^[0-9]+\/[0-9]+ Test: / && substr($0, index($0, "Test: ") + 6) == name { inside = 1; next }
        inside && /^<end of output>$/ { exit }
        inside && /^SKIP *: / {
            sub(/^SKIP *: +/, "")
            sub(/^[A-Za-z_][A-Za-z0-9_]*::[A-Za-z_][A-Za-z0-9_]*(\([^)]*\))? +/, "")
            print
            found = 1
            exit
        }
        END { if (!found) print "no reason given; its output is in Testing/Temporary/LastTest.log" }
    ' "$1"
}

# run_suite BUILD_FOLDER [CTEST_ARGUMENT...]: runs ctest there, unless its build failed; after
# its summary, each skipped test with its reason. Failed tests are noted for the end.
run_suite() {
    local build=$1
    shift
    local pass
    pass=$(pass_of "$build")
    if [ -z "$built" ]; then
        echo "The $pass pass runs no tests: its build failed."
        return 0
    fi
    local console="$build/Testing/console.log" status=0
    mkdir -p "$build/Testing"
    (cd "$build" && ctest --output-on-failure "$@") 2>&1 | tee "$console" || status=$?
    local skipped
    skipped=$(sed -nE 's/^[[:space:]]*[0-9]+ - (.*) \(Skipped\)$/\1/p' "$console")
    if [ -n "$skipped" ]; then
        echo "Skipped tests, and why:"
        local name
        while read -r name; do
            echo "    $name: $(skip_reason "$build/Testing/Temporary/LastTest.log" "$name")"
        done <<<"$skipped"
    fi
    [ $status -ne 0 ] || return 0
    # ctest's closing list: "The following tests FAILED:", then "  12 - road (Failed)" and the like.
    local failed
    failed=$(awk '/^The following tests FAILED:/ { inside = 1; next }
                  inside && match($0, /^[[:space:]]*[0-9]+ - /) {
                      name = substr($0, RLENGTH + 1); sub(/ \([^()]*\)$/, "", name); print name; next }
                  inside { inside = 0 }' "$console" | paste -sd, - | sed 's/,/, /g')
    failures+=("$pass: ${failed:-ctest ended with status $status}")
}

if [[ $passes == *" normal "* ]]; then
    build_project "$root" "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
    run_suite "$root/build"
fi

if [[ $passes == *" sanitize "* ]]; then
    build_project "$root" "$root/build-sanitize" -DCMAKE_BUILD_TYPE=Debug -DTFE_SANITIZE=ON
    # Leak checks stay off: Qt leaks a mouse event's data when an exception unwinds through its
    # event delivery, which one window test does on purpose, and keeps global caches until exit.
    ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 run_suite "$root/build-sanitize"
fi

if [[ $passes == *" thread "* ]]; then
    # The erasure engine's threads under ThreadSanitizer: the core's suites, its folder syncs, and
    # the window's run on the offscreen platform, where the engine's workers meet the window's
    # thread; the list, whose paths are put in order and looked at on threads of their own; and
    # tovrin-erase, whose main thread follows the engine's progress and binds on helper threads.
    BUILD_TARGETS="tst_eraseengine tst_erasecore tst_foldersync tst_erasurerun tst_filelist tovrin-erase outcome_sentences" \
        build_project "$root" "$root/build-tsan" -DCMAKE_BUILD_TYPE=Debug -DTFE_SANITIZE_THREAD=ON
    TSAN_OPTIONS="halt_on_error=1 suppressions=$root/tests/tsan.supp" \
        run_suite "$root/build-tsan" -R '^(tst_(eraseengine|erasecore|foldersync|erasurerun|filelist)|tovrin_erase)$'
fi

if [[ $passes == *" newcomer "* ]]; then
    if [ "$(id -u)" -eq 0 ]; then
        newcomer_log=$(mktemp)
        if ! bash "$root/scripts/test-as-newcomer.sh" 2>&1 | tee "$newcomer_log"; then
            # Its own closing list of failures, when its suite got that far.
            failed=$(awk '/^FAILED:$/ { inside = 1; next } inside && /^    / { sub(/^ +/, ""); print; next }
                          { inside = 0 }' "$newcomer_log" | paste -sd';' - | sed 's/;/; /g')
            reason=$(grep '^FAIL (newcomer): ' "$newcomer_log" | tail -n 1)
            failures+=("newcomer: ${reason#FAIL (newcomer): }${failed:+ ($failed)}")
        fi
        rm -f "$newcomer_log"
    else
        echo "Newcomer pass: not run, it needs root to make a throwaway user (this run is a user's)."
    fi
fi

status=0
if [ ${#failures[@]} -gt 0 ]; then
    echo "FAILED:"
    printf '    %s\n' "${failures[@]}"
    status=1
fi
install_hint "Tests were skipped for want of these packages: ${PACKAGES_LEFT[*]}."
exit $status
