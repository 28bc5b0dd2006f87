#!/usr/bin/env bash
# Builds everything and runs the whole test suite, installing what is missing: once in a
# normal build, once with AddressSanitizer and UndefinedBehaviorSanitizer, and the erasure
# engine's suites once more with ThreadSanitizer. No display is needed: the window tests use Qt's offscreen platform, the real-window test starts its own Xvfb.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/setup.sh"
ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"

build_project "$root" "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
(cd "$root/build" && ctest --output-on-failure)

build_project "$root" "$root/build-sanitize" -DCMAKE_BUILD_TYPE=Debug -DTFE_SANITIZE=ON
# Leak checks stay off: Qt leaks a mouse event's data when an exception unwinds through its
# event delivery, which one window test does on purpose, and keeps global caches until exit.
(cd "$root/build-sanitize" &&
    ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure)

# The erasure engine's threads under ThreadSanitizer: only the core's suites, which use no Qt
# threads of their own, so they stay quick.
cmake -S "$root" -B "$root/build-tsan" -DCMAKE_BUILD_TYPE=Debug -DTFE_SANITIZE_THREAD=ON
cmake --build "$root/build-tsan" -j"$(nproc)" --target tst_eraseengine tst_erasecore
(cd "$root/build-tsan" &&
    TSAN_OPTIONS="halt_on_error=1 suppressions=$root/tests/tsan.supp" \
        ctest --output-on-failure -R '^tst_(eraseengine|erasecore)$')
