# The counting helpers of the shell checks (tests/packaging, tests/systemd):
# each check prints "ok - ..." or "FAIL - ..." and the script ends with the
# totals; 77 tells ctest the check was skipped.
passed=0
failed=0
ok() { passed=$((passed + 1)); echo "ok - $*"; }
bad() { failed=$((failed + 1)); echo "FAIL - $*"; }
# check DESCRIPTION COMMAND...: runs the command, counts the result.
check() {
  local what=$1
  shift
  if "$@"; then ok "$what"; else bad "$what"; fi
}
# quiet COMMAND...: runs the command with its output kept aside, shown only
# when it fails.
quiet() {
  local out
  if out=$("$@" 2>&1); then return 0; fi
  printf '%s\n' "$out" | sed 's/^/    /'
  return 1
}
skip() {
  echo "SKIP: $*"
  exit 77
}
