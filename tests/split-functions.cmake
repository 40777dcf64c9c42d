# Included by CTest (the TEST_INCLUDE_FILES that dovrik_add_test SPLIT
# writes): registers one CTest test per test function of a Qt Test binary,
# <test>:<function>, each running the binary with that function named on its
# command line (initTestCase and cleanupTestCase run around it, as always).
# The functions are the binary's own answer to -functions, asked again only
# when the binary is newer than the list kept beside it, so a function added
# to the source is run without being registered anywhere.
#
# Set by the includer:
#   SPLIT_TEST         the name of the whole binary's test
#   SPLIT_EXECUTABLE   the binary
#   SPLIT_COMMAND      what runs it (tests/isolate and its options, an emulator)
#   SPLIT_LIST         the file that keeps the list of functions
#   SPLIT_LABELS, SPLIT_ENVIRONMENT, SPLIT_COST   the properties of every part

macro(split_properties test)
    if(SPLIT_LABELS)
        set_tests_properties("${test}" PROPERTIES LABELS "${SPLIT_LABELS}")
    endif()
    if(SPLIT_ENVIRONMENT)
        set_tests_properties("${test}" PROPERTIES ENVIRONMENT "${SPLIT_ENVIRONMENT}")
    endif()
    if(SPLIT_COST)
        set_tests_properties("${test}" PROPERTIES COST "${SPLIT_COST}")
    endif()
endmacro()

if(NOT EXISTS "${SPLIT_EXECUTABLE}")
    # Not built: the whole binary's test stands in, and fails saying so.
    add_test("${SPLIT_TEST}" ${SPLIT_COMMAND} "${SPLIT_EXECUTABLE}")
    split_properties("${SPLIT_TEST}")
    return()
endif()

if("${SPLIT_EXECUTABLE}" IS_NEWER_THAN "${SPLIT_LIST}")
    # Through the same command as the tests: the binary may need the
    # emulator, another Qt's libraries or a display to start at all.
    execute_process(COMMAND ${SPLIT_COMMAND} "${SPLIT_EXECUTABLE}" -functions
                    OUTPUT_VARIABLE listed ERROR_VARIABLE errors RESULT_VARIABLE rc
                    TIMEOUT 120)
    string(REGEX MATCHALL "(^|\n)[A-Za-z_][A-Za-z0-9_]*\\(\\)" found "${listed}")
    set(functions)
    foreach(f ${found})
        string(REGEX REPLACE "^\n?([A-Za-z0-9_]+)\\(\\)$" "\\1" f "${f}")
        list(APPEND functions ${f})
    endforeach()
    if(NOT rc STREQUAL "0" OR NOT functions)
        # No list: the whole binary runs as one test, so nothing is left
        # out, and the listing runs again as a test of its own, so that a
        # binary that cannot list its functions fails the run.
        message(WARNING "${SPLIT_TEST}: -functions gave no list (${rc}): ${errors}")
        file(REMOVE "${SPLIT_LIST}")
        add_test("${SPLIT_TEST}" ${SPLIT_COMMAND} "${SPLIT_EXECUTABLE}")
        split_properties("${SPLIT_TEST}")
        add_test("${SPLIT_TEST}:-functions" ${SPLIT_COMMAND} "${SPLIT_EXECUTABLE}" -functions)
        set_tests_properties("${SPLIT_TEST}:-functions" PROPERTIES
                             PASS_REGULAR_EXPRESSION "[A-Za-z_][A-Za-z0-9_]*\\(\\)")
        split_properties("${SPLIT_TEST}:-functions")
        return()
    endif()
    string(REPLACE ";" "\n" text "${functions}")
    file(WRITE "${SPLIT_LIST}" "${text}\n")
endif()

file(STRINGS "${SPLIT_LIST}" functions)
foreach(f ${functions})
    add_test("${SPLIT_TEST}:${f}" ${SPLIT_COMMAND} "${SPLIT_EXECUTABLE}" "${f}")
    split_properties("${SPLIT_TEST}:${f}")
endforeach()
