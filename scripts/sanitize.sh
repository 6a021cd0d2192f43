#!/usr/bin/env bash
# Builds the tests with sanitizers, each kind in its own build folder, and runs them.
#   scripts/sanitize.sh address   ASan + UBSan, the whole suite, in build-asan/
#   scripts/sanitize.sh thread    TSan, the threaded parts and their tests, in build-tsan/
# UBSan does not recover, so its first report fails the test that raised it (and, since only our
# own code is instrumented for it, it has no suppressions). The leak and race suppressions in .ci/
# name third-party libraries only; a report from our own code is a fault to fix.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
supp=$PWD/.ci

case "${1:-}" in
address)
    dir=build-asan
    flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
    targets=(all)
    tests=.
    ;;
thread)
    dir=build-tsan
    flags="-fsanitize=thread"
    # The shared queue and worker, the GIF encoder's patch pool, the render slots and the frame store (export; the
    # WebP export feeds its encoder from the render's hand-on stage), the recorder's
    # capture, writer and input-tracker threads, the PipeWire stream thread of the Wayland
    # backend (window streams too: a window that closes ends the recording from the PipeWire
    # thread), the record command end to end (killed and recovered too), and the interrupt watcher.
    targets=(velko_model_tests velko_gif_tests FrameStoreTest ExporterTest WebPExportTest velko_capture_tests velko_record_command_tests
             velko_interrupted_recording_tests velko_wayland_tests velko_wayland_window_tests InterruptTest)
    tests='^((BlockingQueueTest|WorkerTest|GIFEncoderTest|FrameStoreTest|ExporterTest|WebPExportTest|ScreenRecorderTest|InputTrackerTest|RecordingSessionTest|RecordCommandTest|InterruptedRecordingTest|InterruptTest)\.|velko_wayland_tests$|velko_wayland_window_tests$)'
    ;;
*)
    echo "usage: $0 address|thread" >&2
    exit 2
    ;;
esac

# Warnings are errors here as in CI, except two that GCC 12 raises inside libstdc++ once a sanitizer
# instruments it (std::function and std::string members "maybe uninitialized", string copies
# "overlapping", GCC bug 105651); the plain build, also with -Werror, still reports both.
flags="$flags -Wno-error=maybe-uninitialized -Wno-error=restrict"

# Options and suppressions are compiled into every executable rather than set in the environment:
# tests that start velko-cli give it an environment of their own, without any *SAN_OPTIONS.
mkdir -p "$dir"
{
    # The suppression files as C strings: comments and blank lines dropped, one entry a line.
    entries() { sed -e 's/#.*//' -e '/^[[:space:]]*$/d' -e 's/.*/"&\\n"/' "$1"; }
    echo 'const char* __asan_default_options(void) { return "detect_leaks=1:check_initialization_order=1:strict_init_order=1"; }'
    echo 'const char* __ubsan_default_options(void) { return "print_stacktrace=1:halt_on_error=1"; }'
    echo 'const char* __tsan_default_options(void) { return "second_deadlock_stack=1"; }'
    echo 'const char* __lsan_default_suppressions(void) { return ""'
    entries "$supp/lsan.supp"
    echo '; }'
    echo 'const char* __tsan_default_suppressions(void) { return ""'
    entries "$supp/tsan.supp"
    echo '; }'
} >"$dir/SanitizerDefaults.c.new"
# CMake does not know the object: when the suppressions change, the executables go, to be linked again.
if ! cmp -s "$dir/SanitizerDefaults.c.new" "$dir/SanitizerDefaults.c"; then
    mv "$dir/SanitizerDefaults.c.new" "$dir/SanitizerDefaults.c"
    cc -O1 -c "$dir/SanitizerDefaults.c" -o "$dir/SanitizerDefaults.o"
    find "$dir" -path "$dir/CMakeFiles" -prune -o -type f -perm -u+x ! -name '*.sh' -print | xargs -r rm -f
fi
rm -f "$dir/SanitizerDefaults.c.new"

cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELKO_BENCH=OFF -DVELKO_WERROR=ON \
    "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" \
    "-DCMAKE_EXE_LINKER_FLAGS=$PWD/$dir/SanitizerDefaults.o" >/dev/null
cmake --build "$dir" -j"$jobs" --target "${targets[@]}"
cd "$dir" && ctest --output-on-failure --no-tests=error -j"$jobs" -R "$tests"
