# Sourced by scripts/run and scripts/demo: a build that says what it is doing, one line a step on
# standard error (standard output is the program's prompt alone), and shows the log if it fails.

# build_with_progress BUILD_DIR "CMAKE CONFIGURE OPTIONS" TARGET...
build_with_progress() {
  local dir=$1 configure=$2
  shift 2
  local log="$dir.log"
  mkdir -p "$(dirname "$dir")"
  echo "comicfetch: configuring the build in $dir" >&2
  # shellcheck disable=SC2086 # the options are words on purpose
  if ! cmake -S . -B "$dir" $configure >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "comicfetch: configuring failed; the whole log is in $log" >&2
    return 1
  fi
  echo "comicfetch: building $* (the first build takes a few minutes; later ones only what changed)" >&2
  local targets=()
  for target in "$@"; do targets+=(--target "$target"); done
  # Each "[ NN%]" line of the build is one step; the rest goes to the log. With pipefail the
  # pipeline fails when the build does (the filter itself never fails).
  if ! cmake --build "$dir" -j"$(nproc)" "${targets[@]}" 2>&1 | tee -a "$log" |
    { grep --line-buffered -E '^\[ *[0-9]+%\] (Building|Linking)' | sed -u 's/^/comicfetch: /' >&2 || true; }; then
    tail -n 40 "$log" >&2
    echo "comicfetch: the build failed; the whole log is in $log" >&2
    return 1
  fi
  echo "comicfetch: built" >&2
}
