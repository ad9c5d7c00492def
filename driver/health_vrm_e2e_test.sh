#!/bin/bash
# The processor power modules end to end: torvexsim with the shipped machine
# (two modules in one group, redundant while both work; module 1's reaction
# asks for the immediate shutdown), vqxasm and its thread lender in private
# namespaces on a machine clock sped up 100 times. Module 2 fails (its entry,
# the group's redundancy lost, no shutdown) and heals (both entries marked
# repaired); it is pulled and put back with the log cleared meanwhile (no
# entry of its own, the redundancy lost, its regain added); module 1 fails:
# the immediate module shutdown (its text, its entry, the orderly-shutdown
# report), the last step, since the system goes down. The kdt rows the health agent reads (451, 453 and 456) are
# pinned after each step.
#   health_vrm_e2e_test.sh <build dir>
set -u
BIN=$1
. "$(dirname "$0")/health_e2e_lib.sh"
health_e2e_setup health-vrm-e2e
# The rows as the agent asks for them: the header, then for converters 1
# and 2 (index = converter - 1) the slot record and the status record.
rows() {
  echo "451 $(dt 451 0 3)"
  for i in 0 1; do echo "453/$i $(dt 453 $i 6)"; done
  for i in 0 1; do echo "456/$i $(dt 456 $i 13)"; done
}
# The entries of the ROM's log as class/code/severity/count, but for the
# redundancy entries (code 7), which redundancy() lists as severity/count
# (9: lost, 6: lost and regained, the entry marked repaired).
entries() {
  ctl health iml show |
    sed -n 's/^entry [0-9]* class \([0-9]*\) code \([0-9]*\) severity \([0-9]*\) count \([0-9]*\) .*/\1\/\2\/\3\/\4/p' |
    grep -v '^11/7/' | tr '\n' ' '
}
redundancy() {
  ctl health iml show | sed -n 's/^entry [0-9]* class 11 code 7 severity \([0-9]*\) count \([0-9]*\) .*/\1\/\2/p' |
    tr '\n' ' '
}
flags_of() { dt 456 "$1" 13 | cut -d' ' -f2; }
# expect_rows WHAT ROW0 ROW1: all rows, the two 456 rows given (the header
# and the slot rows never change).
expect_rows() {
  printf '451 02 01 02\n453/0 01 00 00 01 01 00\n453/1 01 00 00 01 02 00\n456/0 %s\n456/1 %s\n' "$2" "$3" \
    > "$WORK/rows.expected"
  rows > "$WORK/rows.txt"
  expect_file_eq "$1" "$WORK/rows.expected" "$WORK/rows.txt"
}
# The 456 rows at start: in use; present and redundant; configured,
# initialised and enabled; ID; type 1; location; descriptor 0045h (group 1,
# two needed); the current reaction word (the redundant one).
AT_START0="01 05 00 07 00 01 01 01 00 45 00 01 00"
AT_START1="01 05 00 07 00 02 01 02 00 45 00 08 00"

start_sim default
ctl health iml clear >/dev/null
start_driver_and_lender
expect_eq "no module event at start" "" "$(entries)$(ctl health iml show | grep class)"
expect_rows "kdt rows at start: both present and redundant, module 1 in slot 1, module 2 in slot 2" \
  "$AT_START0" "$AT_START1"

# --- module 2 fails: logged, the group no longer redundant, no shutdown ---------
ctl health gpi 18 1 >/dev/null
wait_for 120 eval '[ "$(flags_of 1)" = 03 ]' || fail "module 2 reads failed ($(rows))"
wait_for 120 in_log "is no longer redundant" || fail "the redundancy lost is logged"
expect_match "its failure text" "A Processor Power Module\(#2\) has failed \(slot 2,socket 0\)\." "$(klog)"
expect_eq "the failure (class 11 code 3)" "11/3/9/1 " "$(entries)"
expect_eq "the redundancy lost (code 7)" "9/1 " "$(redundancy)"
expect_match "in that order" "code 3 .*code 7 " "$(ctl health iml show | tr '\n' ' ')"
expect_rows "kdt rows: module 2 failed, neither redundant, the base words in force" \
  "01 01 00 07 00 01 01 01 00 45 00 01 00" "01 03 00 07 00 02 01 02 00 45 00 04 00"
expect_eq "module 2's words ask for no shutdown" "" "$(ctl health reports | grep shutdown)"

# --- module 2 heals: redundant again -------------------------------------------
# The repair marks the failure entry, the redundancy regained its own loss
# entry.
ctl health gpi 18 0 >/dev/null
wait_for 120 eval '[ "$(flags_of 1)" = 05 ]' || fail "module 2 reads well ($(rows))"
wait_for 120 in_log "is now redundant" || fail "the redundancy regained is logged"
expect_match "its repair text" "has returned to normal operation" "$(klog)"
expect_eq "the failure entry marked repaired (severity 6)" "11/3/6/1 " "$(entries)"
expect_eq "the redundancy entry marked repaired" "6/1 " "$(redundancy)"
expect_rows "kdt rows: as at start" \
  "$AT_START0" "$AT_START1"

# --- module 2 pulled and put back, the log cleared meanwhile ----------------------
ctl health gpi 22 1 >/dev/null
wait_for 120 eval '[ "$(flags_of 1)" = 02 ]' || fail "module 2 reads absent and failed ($(rows))"
expect_rows "kdt rows: module 2 absent and failed, neither redundant" \
  "01 01 00 07 00 01 01 01 00 45 00 01 00" "01 02 00 07 00 02 01 02 00 45 00 04 00"
wait_for 120 eval '[ "$(redundancy)" = "6/1 9/1 " ]' || fail "the redundancy lost again ($(redundancy))"
ctl health iml clear >/dev/null
ctl health gpi 22 0 >/dev/null
wait_for 120 eval '[ "$(flags_of 1)" = 05 ]' || fail "put back, module 2 reads present, working, redundant ($(rows))"
expect_eq "the group redundant again" "05 05" "$(flags_of 0) $(flags_of 1)"
wait_for 120 eval '[ "$(redundancy)" = "6/1 " ]' && pass "its loss entry gone with the log, the regain is added" ||
  fail "its loss entry gone with the log, the regain is added ($(redundancy))"
expect_eq "no entry of the removal or the insertion" "" "$(entries)"

# --- module 1 fails: reaction bit 0, the immediate module shutdown -----------------
ctl health gpi 17 1 >/dev/null
wait_for 120 in_log "Automatic Operating System Shutdown Initiated Due to VRM Failure" ||
  fail "the immediate shutdown's text"
expect_match "its failure text" "A Processor Power Module\(#1\) has failed \(slot 1,socket 0\)\." "$(klog)"
wait_for 120 eval 'ctl health reports | grep -q "shutdown cpu"' || fail "the orderly shutdown is reported"
expect_eq "no countdown before it" "" "$(klog | grep 'to take place in')"
wait_for 120 eval '[ "$(redundancy)" = "6/1 9/1 " ]' || fail "the redundancy lost ($(redundancy))"
expect_eq "module 1's failure, then the shutdown's entry (class 14 code 2)" "11/3/9/1 14/2/9/1 " "$(entries)"
expect_rows "kdt rows: module 1 failed, neither redundant" \
  "01 03 00 07 00 01 01 01 00 45 00 01 00" "01 01 00 07 00 02 01 02 00 45 00 04 00"
kill -0 "$DRIVER_PID" && pass "the driver goes on" || fail "the driver ended"

exit $(( FAILS > 0 ))
