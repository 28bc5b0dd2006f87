# Writes a ctest entry for each row of the disk suite, as the suite itself lists its rows
# (tst_erasedisk -datatags), so that a row added to a _data function runs without a line
# anywhere else. Run after each build of the suite:
#
#   cmake -DPROGRAM=tst_erasedisk -DENTRIES=out.cmake -DNAMES=out.txt -DFOLDERS=tests/folders
#         [-DLONG=function;...] -P erasedisk_entries.cmake
#
# ENTRIES gets the add_test and set_tests_properties lines that ctest reads (the directory's
# TEST_INCLUDE_FILES); NAMES the entries' names, one a line, for the test folders' set-up.
# A row is entry erasedisk_<function>_<row>, every run of other characters than letters and
# digits made one "_"; it runs `tst_erasedisk function:row`, is skipped when QtTest prints SKIP,
# and has 300 s, or 900 s (QtTest's own limit with it) for the functions named in LONG.
# Fails, and with it the build, when the suite lists no row, or when two rows would get one
# entry, so that one of them would never run.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/test_environment.cmake)
file(REMOVE "${ENTRIES}" "${NAMES}")

# Only the rows are asked for: a sanitizer build's leak check at exit has nothing to say of them.
set(ENV{ASAN_OPTIONS} "detect_leaks=0")
execute_process(COMMAND "${PROGRAM}" -datatags RESULT_VARIABLE result
                OUTPUT_VARIABLE listed ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} -datatags failed (${result}): ${errors}")
endif()
if(listed MATCHES "[];[]")
    message(FATAL_ERROR "a row of ${PROGRAM} has \";\", \"[\" or \"]\" in its name, which "
                        "ctest's files cannot carry:\n${listed}")
endif()

string(REGEX MATCHALL "[^\n]+" lines "${listed}")
set(entries "# Written by erasedisk_entries.cmake from ${PROGRAM} -datatags; do not edit.\n")
set(names)
set(cases)
foreach(line IN LISTS lines)
    # "TestEraseDisk function" or "TestEraseDisk function row name"
    if(NOT line MATCHES "^[A-Za-z_][A-Za-z0-9_]* ([A-Za-z_][A-Za-z0-9_]*)( (.+))?$")
        message(FATAL_ERROR "not a row of ${PROGRAM}: ${line}")
    endif()
    set(function ${CMAKE_MATCH_1})
    set(case "${function}")
    if(NOT CMAKE_MATCH_3 STREQUAL "")
        set(case "${function}:${CMAKE_MATCH_3}")
    endif()
    string(REGEX REPLACE "[^A-Za-z0-9]+" "_" name "erasedisk_${case}")
    list(FIND names "${name}" taken)
    if(NOT taken EQUAL -1)
        list(GET cases ${taken} other)
        message(FATAL_ERROR "rows \"${other}\" and \"${case}\" of ${PROGRAM} would both be "
                            "ctest entry ${name}: rename one of them")
    endif()
    list(APPEND names "${name}")
    list(APPEND cases "${case}")

    tfe_environment_of(${name} "${FOLDERS}" environment modification)
    set(timeout 300)
    if(function IN_LIST LONG)
        set(timeout 900)
        list(APPEND environment "QTEST_FUNCTION_TIMEOUT=900000")
    endif()
    string(APPEND entries
        "add_test([==[${name}]==] [==[${PROGRAM}]==] [==[${case}]==])\n"
        "set_tests_properties([==[${name}]==] PROPERTIES ENVIRONMENT [==[${environment}]==] "
        "ENVIRONMENT_MODIFICATION [==[${modification}]==] FIXTURES_REQUIRED test_folders "
        "SKIP_REGULAR_EXPRESSION [==[SKIP +: ]==] TIMEOUT ${timeout})\n")
endforeach()
if(NOT names)
    message(FATAL_ERROR "${PROGRAM} -datatags listed no row")
endif()

string(REPLACE ";" "\n" lines "${names}")
file(WRITE "${NAMES}.new" "${lines}\n")
file(WRITE "${ENTRIES}.new" "${entries}")
file(RENAME "${NAMES}.new" "${NAMES}")
file(RENAME "${ENTRIES}.new" "${ENTRIES}")
list(LENGTH names count)
message(STATUS "${count} ctest entries for the rows of ${PROGRAM}")
