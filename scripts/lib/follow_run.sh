# Sourced by the scripts that drive a run of scripts/run (tarnctl, churn): finds that run's folder
# and build the way scripts/run places them.
#
#   root=<checkout> run=<--run-dir or empty> build=<--build-dir or empty>; follow_run
#
# run: the one given, else $TARN_RUN_DIR, else the run last started from this checkout while it
# is up (build/last-run, which scripts/run removes when it stops), else build/release/run.
# build: the one given, else the build the run uses (BUILD_DIR in its run.env), else
# build/release.
follow_run() {
  if [ -z "$run" ] && [ -n "${TARN_RUN_DIR:-}" ]; then run=$(realpath -m "$TARN_RUN_DIR"); fi
  if [ -z "$run" ] && [ -s "$root/build/last-run" ]; then
    local last
    last=$(cat "$root/build/last-run")
    [ ! -s "$last/run.env" ] || run=$last
  fi
  [ -n "$run" ] || run=$root/build/release/run
  if [ -z "$build" ]; then
    build=$(sed -n "s/^BUILD_DIR='\(.*\)'$/\1/p" "$run/run.env" 2>/dev/null || true)
    [ -n "$build" ] || build=$root/build/release
  fi
}
