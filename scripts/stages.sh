# Sourced by .ci/run and scripts/hardening.sh: runs named stages, times them
# and ends the run with one line per stage, so a red run names its stage.
#
#   stage NAME COMMAND...   runs COMMAND, records passed/failed and seconds;
#                           returns COMMAND's status
#   stages_summary TITLE    prints the lines (and appends them to
#                           $BRIMSEL_STAGE_LOG when set, for an outer run
#                           to repeat); returns 1 when a stage failed
stage_lines=()
stage_failed=()

stage() {
  local name=$1
  shift
  local start=$SECONDS rc=0
  printf '\n== stage %s: %s\n' "$name" "$*"
  "$@" || rc=$?
  local result=passed
  if [ "$rc" != 0 ]; then
    result="failed (exit $rc)"
    stage_failed+=("$name")
  fi
  stage_lines+=("$(printf '%-22s %-16s %6d s' "$name" "$result" $((SECONDS - start)))")
  return "$rc"
}

stages_summary() {
  local title=$1 line
  printf '\n== %s: stages\n' "$title"
  for line in "${stage_lines[@]}"; do
    printf '%s %s\n' "$title" "$line"
    if [ -n "${BRIMSEL_STAGE_LOG:-}" ]; then printf '%s %s\n' "$title" "$line" >>"$BRIMSEL_STAGE_LOG"; fi
  done
  if [ ${#stage_failed[@]} -gt 0 ]; then
    printf '%s: FAILED in %s\n' "$title" "${stage_failed[*]}"
    return 1
  fi
  printf '%s: all %d stages passed\n' "$title" ${#stage_lines[@]}
}
