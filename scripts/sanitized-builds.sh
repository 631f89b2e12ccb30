# Sourced by the test scripts: configures and builds the two sanitizer
# builds the suite runs in. $jobs compile jobs (default: every core).
# build/asan: every test, under AddressSanitizer + UndefinedBehaviorSanitizer.
# build/tsan: only the threaded test programs (and what they run): the
# single-threaded ones have nothing for ThreadSanitizer to see.
# A compiler cache is used when one is installed (ZOL_CCACHE=0 turns it off).

launcher=()
if [ "${ZOL_CCACHE:-1}" != 0 ] && command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

build_asan() {
  cmake -S . -B build/asan -G Ninja -DZOL_SANITIZE=address,undefined -DZOL_WERROR=ON -DZOL_BENCH=ON \
    "${launcher[@]}" >/dev/null
  cmake --build build/asan -j "${jobs:-$(nproc)}"
}

build_tsan() {
  cmake -S . -B build/tsan -G Ninja -DZOL_SANITIZE=thread -DZOL_WERROR=ON "${launcher[@]}" >/dev/null
  local targets
  targets=$(ls tests/*/*_mt_test.cpp | sed 's|^tests/\([a-z]*\)/.*|\1_mt_tests|' | sort -u)
  # shellcheck disable=SC2086
  cmake --build build/tsan -j "${jobs:-$(nproc)}" --target $targets
}

# The sanitizers' settings for the test runs.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
