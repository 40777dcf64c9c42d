# Included by CTest (the TEST_INCLUDE_FILES that dovrik_add_test SPLIT and
# SPLIT_ROWS write): registers one CTest test per test function of a Qt Test
# binary, <test>:<function>, or with SPLIT_ROWS one per row of each
# function's data table, <test>:<function>:<row>, each running the binary
# with that function (and row) named on its command line; initTestCase and
# cleanupTestCase run around it, as always. The parts are the binary's own
# answer to -functions (-datatags for rows), asked again only when the
# binary is newer than the list kept beside it, so a function or a row added
# to the source is run without being registered anywhere.
#
# Set by the includer:
#   SPLIT_TEST         the name of the whole binary's test
#   SPLIT_EXECUTABLE   the binary
#   SPLIT_COMMAND      what runs it (tests/isolate and its options, an emulator)
#   SPLIT_ROWS         true: one part per data row
#   SPLIT_LIST         the file that keeps the list of parts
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

if(SPLIT_ROWS)
    set(ask -datatags)
else()
    set(ask -functions)
endif()

if("${SPLIT_EXECUTABLE}" IS_NEWER_THAN "${SPLIT_LIST}")
    # Through the same command as the tests: the binary may need the
    # emulator, another Qt's libraries or a display to start at all.
    execute_process(COMMAND ${SPLIT_COMMAND} "${SPLIT_EXECUTABLE}" ${ask}
                    OUTPUT_VARIABLE listed ERROR_VARIABLE errors RESULT_VARIABLE rc
                    TIMEOUT 120)
    # A row whose name CMake's lists would cut (a semicolon, a bracket) runs
    # with the rest of its function.
    string(REPLACE ";" "<cut>" listed "${listed}")
    string(REPLACE "[" "<cut>" listed "${listed}")
    string(REPLACE "]" "<cut>" listed "${listed}")
    string(REGEX MATCHALL "[^\n]+" lines "${listed}")
    set(parts)
    set(whole)
    foreach(line ${lines})
        if(SPLIT_ROWS AND line MATCHES "^[A-Za-z_][A-Za-z0-9_:]* ([A-Za-z_][A-Za-z0-9_]*)( (.*))?$")
            set(function ${CMAKE_MATCH_1})
            set(row "${CMAKE_MATCH_3}")
            if(row STREQUAL "" OR row MATCHES "<cut>|\\\\")
                list(APPEND whole ${function})
            else()
                list(APPEND parts "${function}:${row}")
            endif()
        elseif(NOT SPLIT_ROWS AND line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)\\(\\)$")
            list(APPEND whole ${CMAKE_MATCH_1})
        endif()
    endforeach()
    foreach(function ${whole})
        list(FILTER parts EXCLUDE REGEX "^${function}:")
    endforeach()
    list(APPEND parts ${whole})
    if(parts)
        list(REMOVE_DUPLICATES parts)
    endif()
    if(NOT rc STREQUAL "0" OR NOT parts)
        # No list: the whole binary runs as one test, so nothing is left
        # out, and the listing runs again as a test of its own, so that a
        # binary that cannot list its functions fails the run.
        message(WARNING "${SPLIT_TEST}: ${ask} gave no list (${rc}): ${errors}")
        file(REMOVE "${SPLIT_LIST}")
        add_test("${SPLIT_TEST}" ${SPLIT_COMMAND} "${SPLIT_EXECUTABLE}")
        split_properties("${SPLIT_TEST}")
        add_test("${SPLIT_TEST}:${ask}" ${SPLIT_COMMAND} "${SPLIT_EXECUTABLE}" ${ask})
        set_tests_properties("${SPLIT_TEST}:${ask}" PROPERTIES
                             PASS_REGULAR_EXPRESSION "(^|\n)[A-Za-z_][A-Za-z0-9_]*(\\(\\)| )")
        split_properties("${SPLIT_TEST}:${ask}")
        return()
    endif()
    string(REPLACE ";" "\n" text "${parts}")
    file(WRITE "${SPLIT_LIST}" "${text}\n")
endif()

file(STRINGS "${SPLIT_LIST}" parts)
foreach(part ${parts})
    add_test("${SPLIT_TEST}:${part}" ${SPLIT_COMMAND} "${SPLIT_EXECUTABLE}" "${part}")
    split_properties("${SPLIT_TEST}:${part}")
endforeach()
