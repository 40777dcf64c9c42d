# shellcheck shell=bash
# Sourced by ./test and the CI scripts: stage headings with their times, and
# the configure, build and quick-test steps they share.

# Heads each stage, after saying how long the one before took; stage_table
# prints them all with their times at the end.
stage_name="" stage_start=$SECONDS stage_rows=() stages_start=$SECONDS
stage() {
    stage_done
    stage_name=$1 stage_start=$SECONDS
    echo "== $1 =="
}
stage_done() {
    [ -n "$stage_name" ] || return 0
    echo "-- $stage_name took $((SECONDS - stage_start)) s"
    stage_rows+=("| $stage_name | $((SECONDS - stage_start)) s |")
    stage_name=""
}
stage_table() {
    stage_done
    echo
    echo "| Stage | Time |"
    echo "|---|---|"
    printf '%s\n' "${stage_rows[@]}"
    echo "| all | $((SECONDS - stages_start)) s |"
}

# fresh_tree DIR: a tree configured by another CMake than the one on the
# path is started afresh (CMake refuses a cache that another wrote).
fresh_tree() {
    if [ -f "$1/CMakeCache.txt" ] && ! grep -qx "CMAKE_COMMAND:INTERNAL=$(command -v cmake)" "$1/CMakeCache.txt"; then
        rm -rf "$1/CMakeCache.txt" "$1/CMakeFiles"
    fi
}

# configure_and_build DIR [CMAKE_ARGUMENT...]
configure_and_build() {
    local dir=$1; shift
    fresh_tree "$dir"
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null && cmake --build "$dir" -j "$(nproc)"
}

# How many tests ./test runs at once. A quick test spends most of its time
# waiting on the shell it started, its watchdog or a crash (all of them
# together use about a seventh of the time they take on one core), so six
# per core keep both cores of the development machine busy without making
# them the limit; its figures are in docs/testing.md#times.
quick_test_jobs() {
    echo $((6 * $(nproc)))
}

# run_tests DIR JOBS [CTEST_ARGUMENT...]: tests of a build folder, from
# inside it (CTest before 3.20 has no --test-dir), failing when it finds
# none.
run_tests() {
    local dir=$1 n=$2; shift 2
    (cd "$dir" && ctest --output-on-failure --no-tests=error -j "$n" --timeout 600 "$@")
}

# quick_tests DIR JOBS [CTEST_ARGUMENT...]: the quick tests, without the
# reliability suite and the RPM builds (label "rpm").
quick_tests() {
    local dir=$1 n=$2; shift 2
    run_tests "$dir" "$n" -LE 'reliability|rpm' "$@"
}
