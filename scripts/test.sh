#!/usr/bin/env bash
# Builds everything and runs the whole test suite, installing what is missing: once in a
# normal build, once with AddressSanitizer and UndefinedBehaviorSanitizer, and the erasure
# engine's suites once more with ThreadSanitizer. Run as root, it then has a throwaway user with
# an empty home folder build and test a copy of the project, as a newcomer would, and fails if
# anything lands in that home folder (scripts/test-as-newcomer.sh). After each run of the suite
# it names the tests that were skipped, with the reason each gave. No display is needed: the
# window tests use Qt's offscreen platform, the real-window test starts its own Xvfb.
#
# TFE_TEST_PASSES chooses the passes, from "normal sanitize thread newcomer" (all by default).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/setup.sh"
ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
passes=" ${TFE_TEST_PASSES:-normal sanitize thread newcomer} "

# skip_reason LOG TEST: the reason a skipped test gave, from the output ctest logged for it: our
# scripts print "SKIP: why", QtTest prints "SKIP   : Class::function(row) why".
skip_reason() {
    awk -v name="$2" '
        /^[0-9]+\/[0-9]+ Test: / && substr($0, index($0, "Test: ") + 6) == name { inside = 1; next }
        inside && /^<end of output>$/ { exit }
        inside && /^SKIP +: / {
            sub(/^SKIP +: +/, "")
            sub(/^[A-Za-z_][A-Za-z0-9_]*::[A-Za-z_][A-Za-z0-9_]*(\([^)]*\))? +/, "")
            print
            found = 1
            exit
        }
        END { if (!found) print "no reason given; its output is in Testing/Temporary/LastTest.log" }
    ' "$1"
}

# run_suite BUILD_FOLDER [CTEST_ARGUMENT...]: runs ctest there; after its summary, each skipped
# test with its reason.
run_suite() {
    local build=$1
    shift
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
    return $status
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
    # The erasure engine's threads under ThreadSanitizer: only the core's suites, which use no
    # Qt threads of their own, so they stay quick.
    BUILD_TARGETS="tst_eraseengine tst_erasecore tst_erasurerun" \
        build_project "$root" "$root/build-tsan" -DCMAKE_BUILD_TYPE=Debug -DTFE_SANITIZE_THREAD=ON
    TSAN_OPTIONS="halt_on_error=1 suppressions=$root/tests/tsan.supp" \
        run_suite "$root/build-tsan" -R '^tst_(eraseengine|erasecore|erasurerun)$'
fi

if [[ $passes == *" newcomer "* ]]; then
    if [ "$(id -u)" -eq 0 ]; then
        bash "$root/scripts/test-as-newcomer.sh"
    else
        echo "Newcomer pass: not run, it needs root to make a throwaway user (this run is a user's)."
    fi
fi
