# polkit plumbing for the scenarios that go through the real pkexec. Sourced by scenarios.sh.

POLKIT_RULE=/etc/polkit-1/rules.d/10-nbr-test.rules

have_pkexec() { [ -u /usr/bin/pkexec ]; }

# Runs a shell command line as UID with a clean login-like environment; sh stays pkexec's
# parent inside the namespace. Sets rc and out.
asuser() {  # asuser UID COMMAND-LINE
  out=$(setpriv --reuid="$1" --regid="$1" --clear-groups --reset-env /bin/sh -c "$2" 2>&1)
  rc=$?
}

# polkit answers every pkexec request of UID with RESULT (YES or NO); no rule: nobody is
# authorised unless an agent answers.
polkit_rule() {  # polkit_rule UID YES|NO
  local name; name=$(getent passwd "$1" | cut -d: -f1)
  cat > "$POLKIT_RULE" <<R
polkit.addRule(function(action, subject) {
  if (action.id == "org.freedesktop.policykit.exec" && subject.user == "$name") return polkit.Result.$2;
});
R
  systemctl restart polkit; sleep 0.3
}
polkit_clear() { rm -f "$POLKIT_RULE"; systemctl restart polkit; sleep 0.3; }

# How many programs pkexec has started so far (it logs each one).
pkexec_runs() { journalctl -q -t pkexec --no-pager 2>/dev/null | grep -c "Executing command"; }

# The program pkexec ran last, as it logged it.
pkexec_last_program() {
  journalctl -q -t pkexec --no-pager 2>/dev/null | grep "Executing command" | tail -1 | sed -n 's/.*\[COMMAND=\([^] ]*\).*/\1/p'
}

# A key of the JSON object in $out.
json_field() {  # json_field KEY
  python3 -c 'import json,sys; v=json.loads(sys.argv[1]).get(sys.argv[2]); print(str(v).lower() if isinstance(v,bool) else ("" if v is None else v))' "$out" "$1" 2>/dev/null
}
