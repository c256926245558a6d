# Sourced by the scripts that run GUI tests: `in_test_session COMMAND...` runs the command on a
# virtual X server under a session bus of its own. The bus and what it starts for the tests (the
# accessibility bus WebKit asks for) keep their files in a folder of the run's own, not in the user's,
# whose accessibility socket would otherwise be shared by every run on the same display number; each
# GUI test process has its own folders besides.
in_test_session() {
  local run_home
  run_home=$(mktemp -d "${TMPDIR:-/tmp}/mirok-test-run-XXXXXX")
  local status=0
  (
    export NO_AT_BRIDGE=1
    export XDG_CACHE_HOME=$run_home/cache XDG_CONFIG_HOME=$run_home/config XDG_DATA_HOME=$run_home/data \
      XDG_STATE_HOME=$run_home/state
    xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- "$@"
  ) || status=$?
  rm -rf "$run_home"
  return "$status"
}
