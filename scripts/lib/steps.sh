# Shared by the scripts that run long steps: one line per step, the step's own output only when
# it fails. The lines begin with "$step_name:" (default "setup").

# Runs one step with a line that says what it does and how long it took; its own output is shown
# only when it fails, and then in full.
quietly() {
  local what=$1 log started=$SECONDS status=0
  shift
  log=$(mktemp)
  printf '%s: %s ... ' "${step_name:-setup}" "$what"
  "$@" >"$log" 2>&1 || status=$?
  if [ "$status" -eq 0 ]; then
    printf 'done (%d s)\n' $((SECONDS - started))
  else
    printf 'failed (status %d after %d s)\n' "$status" $((SECONDS - started))
    cat "$log" >&2
  fi
  rm -f "$log"
  return "$status"
}

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}
