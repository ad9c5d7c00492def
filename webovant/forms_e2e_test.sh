#!/bin/bash
# The web agent's forms end to end, in private IPC and network namespaces
# (tests/netns-run): snmpd with the X-socket master, the foundation and storage
# peers, the foundation stand-in zagfdtnsimd (file systems, poll frequency,
# alarm table), zagtestd standing in for the SCSI agent with a writable
# controller model, and zagwebd with the shipped site and test accounts. Every
# SET a form makes travels snmpd, the master and a peer to the owning agent.
#   forms_e2e_test.sh <xsocket_master.so> <build dir> <zagobjgen> <zagtestd> <zagfdtnsimd>
set -u
MODULE=$1 BIN=$2 OBJGEN=$3 TESTAGENT=$4 FDTN=$5
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../tests/e2e/e2e_lib.sh"
WEBD=$BIN/webovant/zagwebd
LOGIN="python3 $HERE/../tests/lib/vezdlogin.py"
DUMP=$BIN/framework/zagobjdump

e2e_setup
# The stand-in's read-write items, as the run command registers them.
"$OBJGEN" -w vqxScsiCntlrSlot:INTEGER -w vqxScsiCntlrModel:STRING -w vqxScsiCntlrFWVers:OCTET \
  -w vqxScsiCntlrSerialNum:STRING \
  -w vqxHoOsCommonPollFreq:INTEGER -w vqxMeAlarmInterval:INTEGER \
  -w vqxMeAlarmVariable:OID -w vqxMeAlarmSampleType:INTEGER -w vqxMeAlarmStartupAlarm:INTEGER \
  -w vqxMeAlarmRisingThreshold:INTEGER -w vqxMeAlarmFallingThreshold:INTEGER \
  -w vqxMeAlarmPermanence:INTEGER -w vqxMeAlarmOwner:OCTET -w vqxMeAlarmStatus:INTEGER \
  -w vqxMeAlarmSeverity:INTEGER -w vqxMeAlarmExtendedDescription:OCTET || fail "zagobjgen"
SREG=$WORK/var/spool/torvex/storage/registry
FREG=$WORK/var/spool/torvex/foundation/registry
ln -s test "$SREG/scsi"
cat > "$WORK/fixture" <<'FIX'
mib    vqxScsiMibRevMajor   s      ro   on  7
ha.1.0 vqxScsiCntlrIndex    s      ro   on  1
ha.1.0 vqxScsiCntlrBusIndex s      ro   on  0
ha.1.0 vqxScsiCntlrModel    str:32 rw   on  Model One
ha.1.0 vqxScsiCntlrFWVers   raw:6  rw   on  2c0a41ff0102
ha.1.0 vqxScsiCntlrSerialNum str:16 rw  on  O'Neil, 7
FIX
printf '1 8000 2000 /\n2 1000 500 /var\n' > "$WORK/opt/torvex/foundation/filesys.fixture"
E=.1.3.6.1.4.1.232
ALARM=$E.10.2.2.2.1
MODEL=$E.5.2.2.1.1.3.1.0
POLL=$E.11.2.1.4.1.0

start_snmpd
start_peer foundation
start_peer storage
start_agent
"$FDTN" -f -p 1 >>"$WORK/fdtn.log" 2>&1 &
PIDS[fdtn]=$!
wait_for 20 bash -c "snmpget -v2c -c public -t 1 -r 0 -Ov 127.0.0.1:$PORT $MODEL | grep -q 'Model One'" ||
  fail "the controller model answers"
wait_for 20 bash -c "snmpget -v2c -c public -t 1 -r 0 -Ov 127.0.0.1:$PORT $E.10.2.2.1.0 | grep -q 'INTEGER: 1'" ||
  fail "the alarm table's next index answers"

# --- the site: server pages, the shipped site, accounts, test pages -----------------
DIR=$WORK/opt/torvex/webovant
sh "$HERE/../httpserver/homepage/install.sh" "$DIR" || fail "server pages installed"
sh "$HERE/install-site.sh" "$DIR" "$BIN/webovant/webmibgen" || fail "site installed"
printf '[DefaultUserGroups]\nAccount=administrator:adminpw;administrator\nAccount=operator:operpw;operator\nAccount=user:userpw;user\n' \
  > "$DIR/vqxvezd.ini"
# The test site's settings form: table cells (the controller model, and two
# values the form carries as the page has them: binary firmware bytes and a
# text with an apostrophe and a comma) and a scalar (the poll frequency) in
# one TABLESET of instance 1.0.
cat > "$DIR/eng/testset.tpf" <<'PAGE'
<html><head><script src="/webovant/browse.js"></script></head><body>
<form method="POST" action="/webovant/testset.tpf">
<input type="hidden" name="TABLESET" value="1.0">
<input id="model" name="vqxScsiCntlrModel" value="">
<input id="fw" name="vqxScsiCntlrFWVers" value="">
<input id="serial" name="vqxScsiCntlrSerialNum" value="">
<input id="poll" name="vqxHoOsCommonPollFreq" value="<!vqxHoOsCommonPollFreq>">
<input id="go" type="submit" value="Set">
</form>
<p id="shown"></p>
<p id="fwshown"></p>
<script>
<!vqxScsiCntlrModel>
<!vqxScsiCntlrFWVers>
<!vqxScsiCntlrSerialNum>
document.getElementById("model").value = formValue(vqxScsiCntlrModel[0]);
document.getElementById("fw").value = formValue(vqxScsiCntlrFWVers[0]);
document.getElementById("serial").value = formValue(vqxScsiCntlrSerialNum[0]);
document.getElementById("shown").innerHTML = vqxScsiCntlrModel[0] + "/<!vqxHoOsCommonPollFreq>";
showValueIn(document.getElementById("fwshown"), vqxScsiCntlrFWVers[0]);
</script>
</body></html>
PAGE
printf '<html><body><p id="c"><!sysContact></p></body></html>\n' > "$DIR/eng/contact.tpl"
printf '<html><body><pre id="tags"><!./webovant/SNMPTags=sysName&sysContact.raw></pre></body></html>\n' \
  > "$DIR/snmptags.frm"

# A long cache period: a value is kept for the whole test unless a form flushes it.
TORVEX_WEBD_FOREGROUND=1 "$WEBD" -c 3600 >"$WORK/webd.out" 2>>"$WORK/webd.log" &
PIDS[webd]=$!
wait_for 30 bash -c "curl -s -o /dev/null http://127.0.0.1:2301/webovant/site.css" || fail "zagwebd serves"
U=http://127.0.0.1:2301/webovant
OP=$WORK/operator.jar USER=$WORK/user.jar
$LOGIN login 2301 operator operpw "$OP" >/dev/null || fail "operator logs in"
$LOGIN login 2301 user userpw "$USER" >/dev/null || fail "user logs in"
post() { local jar=$1 page=$2; shift 2; curl -s -b "$jar" -c "$jar" --data "$@" "$U/$page"; }
posterr() { grep -c 'id="posterr"'; }

# --- SNMPSET, TABLESET, CACHE -----------------------------------------------------------
expect_eq "SNMPSET 0x410x42 is accepted" 0 "$(post "$OP" contact.tpl 'SNMPSET=1&sysContact=0x410x42' | posterr)"
expect_eq "... and sets AB" 'STRING: "AB"' "$(get .1.3.6.1.2.1.1.4.0)"
post "$OP" contact.tpl 'SNMPSET=1&sysContact=0x4G' >/dev/null
expect_eq "SNMPSET 0x4G sets the text unchanged" 'STRING: "0x4G"' "$(get .1.3.6.1.2.1.1.4.0)"
expect_eq "TABLESET with two instances and one value fails" 1 \
  "$(post "$OP" contact.tpl 'TABLESET=1.0,2.0&vqxScsiCntlrModel=Other' | posterr)"
expect_eq "... and sets nothing" 'STRING: "Model One"' "$(get $MODEL)"
# The cache: a value changed behind the agent's back shows once CACHE=off flushed it.
curl -s -b "$OP" -c "$OP" "$U/contact.tpl" >/dev/null
set_ .1.3.6.1.2.1.1.4.0 s direct >/dev/null
expect_match "a cached value is shown until the cache is flushed" '<p id="c">0x4G</p>' \
  "$(curl -s -b "$OP" -c "$OP" "$U/contact.tpl")"
expect_match "CACHE=oFF switches the cache off and flushes it" '<p id="c">direct</p>' \
  "$(post "$OP" contact.tpl 'CACHE=oFF')"
expect_eq "CACHE=yes fails" 1 "$(post "$OP" contact.tpl 'CACHE=yes' | posterr)"
expect_eq "CACHE=ON is accepted" 0 "$(post "$OP" contact.tpl 'CACHE=ON' | posterr)"
post "$OP" contact.tpl 'CACHE=on&SNMPSET=1&sysContact=both' >/dev/null
expect_eq "a body with CACHE and SNMPSET does only CACHE" 'STRING: "direct"' "$(get .1.3.6.1.2.1.1.4.0)"
# An anonymous remote request is refused before it can switch the cache off.
curl -s -b "$OP" -c "$OP" "$U/contact.tpl" >/dev/null
set_ .1.3.6.1.2.1.1.4.0 s behind >/dev/null
expect_eq "an anonymous remote request is sent to the login" 302 \
  "$(curl -s -o /dev/null -w '%{http_code}' -H 'VISTREL_MACHINE: x' -H 'VISTREL_COMMUNITY: y' "$U/REMOTE/contact.tpl")"
expect_match "... and leaves the data cache on" '<p id="c">direct</p>' "$(curl -s -b "$OP" -c "$OP" "$U/contact.tpl")"
set_ .1.3.6.1.2.1.1.4.0 s direct >/dev/null
post "$OP" contact.tpl 'CACHE=off' >/dev/null
post "$OP" contact.tpl 'CACHE=on' >/dev/null
# Integer texts: a whole decimal number in range, else the post-error page and nothing sent.
# Hex groups are a text's way of sending bytes, never a number's: "0x31"
# is not 1.
poll=$(get $POLL)
for text in 1e3 12x 99999999999 0x10 -2147483649 0x31 0x310x32 6e1 70x 85abc; do
  expect_eq "SNMPSET poll frequency '$text' gets the post-error page" 1 \
    "$(post "$OP" settings.tpf "SNMPSET=1&vqxHoOsCommonPollFreq=$text" | posterr)"
done
expect_eq "... and nothing was set" "$poll" "$(get $POLL)"
# One malformed value: no field of the form is set, not even one before it.
contact=$(get .1.3.6.1.2.1.1.4.0)
expect_eq "SNMPSET of a text and a malformed number gets the post-error page" 1 \
  "$(post "$OP" contact.tpl 'SNMPSET=1&sysContact=partial&vqxHoOsCommonPollFreq=6e1' | posterr)"
expect_eq "... and sets neither" "$contact|$poll" "$(get .1.3.6.1.2.1.1.4.0)|$(get $POLL)"
# A row instance is dotted whole numbers as posted.
for instance in 1x.0 0x310x2E0x30 1.0x; do
  expect_eq "TABLESET instance '$instance' gets the post-error page" 1 \
    "$(post "$OP" contact.tpl "TABLESET=$instance&vqxScsiCntlrModel=Wrong" | posterr)"
done
expect_eq "... and sets no model" 'STRING: "Model One"' "$(get $MODEL)"
# A form of another origin is refused, whatever the session.
expect_eq "a post marked as from another port is refused" 403 \
  "$(curl -s -o /dev/null -w '%{http_code}' -b "$OP" -c "$OP" -H 'Origin: http://127.0.0.1:9' --data 'SNMPSET=1&vqxHoOsCommonPollFreq=33' "$U/settings.tpf")"
expect_eq "a post marked same-site (another port) is refused" 403 \
  "$(curl -s -o /dev/null -w '%{http_code}' -b "$OP" -c "$OP" -H 'Sec-Fetch-Site: same-site' --data 'SNMPSET=1&vqxHoOsCommonPollFreq=33' "$U/settings.tpf")"
expect_eq "... and nothing was set" "$poll" "$(get $POLL)"
expect_eq "a post of the agent's own origin is taken" 0 \
  "$(curl -s -b "$OP" -c "$OP" -H 'Origin: http://127.0.0.1:2301' -H 'Sec-Fetch-Site: same-origin' --data 'SNMPSET=1&vqxHoOsCommonPollFreq=33' "$U/settings.tpf" | posterr)"
expect_eq "... and sets" 'INTEGER: 33' "$(get $POLL)"

# --- disk-space thresholds ------------------------------------------------------------------
# Rows of the web agent, one line each: "row severity level reset interval variable".
rows() {
  local r
  for r in $(walk $ALARM.11 | awk '$NF == 1 {n = split($1, p, "."); print p[n]}'); do
    owner=$(get $ALARM.10.$r)
    case $owner in *"56 69 73 74 72 65 6C 20 57 65 62 20 41 67 65 6E 74 00"*|*"Vistrel Web Agent"*) ;; *) continue ;; esac
    echo "$r $(get $ALARM.12.$r | sed 's/.*: //') $(get $ALARM.7.$r | sed 's/.*: //') $(get $ALARM.8.$r | sed 's/.*: //') $(get $ALARM.2.$r | sed 's/.*: //') $(get $ALARM.3.$r | sed 's/.*: //')"
  done
}
V1=.1.3.6.1.4.1.232.11.2.4.1.1.5.1
V2=.1.3.6.1.4.1.232.11.2.4.1.1.5.2
expect_eq "DISKSPACE 80/90 on file system 1 is accepted" 0 \
  "$(post "$OP" diskspace.tpf 'DISKSPACE=1&INDEX=1&WARNING=80&CRITICAL=90' | posterr)"
rows > "$WORK/rows1"
expect_eq "... two rows: levels 80 and 90, resets 78 and 88, interval 300" \
  "4 80 78 300 $V1|6 90 88 300 $V1" "$(cut -d' ' -f2- "$WORK/rows1" | paste -sd'|')"
expect_match "... owned by the web agent" "Vistrel Web Agent|56 69 73 74" \
  "$(get $ALARM.10.$(head -1 "$WORK/rows1" | cut -d' ' -f1))"
post "$OP" diskspace.tpf 'DISKSPACE=1&INDEX=1&WARNING=70&CRITICAL=85' >/dev/null
rows > "$WORK/rows2"
expect_eq "70/85 changes the same rows" \
  "$(cut -d' ' -f1 "$WORK/rows1" | paste -sd' ') 4 70 68 6 85 83" \
  "$(cut -d' ' -f1 "$WORK/rows2" | paste -sd' ') $(cut -d' ' -f2-4 "$WORK/rows2" | paste -sd' ')"
post "$OP" diskspace.tpf 'DISKSPACE=1&INDEX=1&WARNING=5&CRITICAL=85' >/dev/null
expect_eq "WARNING 5 removes the warning row" "6 85" "$(rows | cut -d' ' -f2-3 | paste -sd' ')"
expect_eq "93/95 is refused" 1 "$(post "$OP" diskspace.tpf 'DISKSPACE=1&INDEX=1&WARNING=93&CRITICAL=95' | posterr)"
# Only whole decimal numbers in range: anything else gets the post-error
# page and changes no row.
rows > "$WORK/rows-before-bad"
for fields in 'INDEX=1&WARNING=6e1&CRITICAL=9e1' 'INDEX=1&WARNING=70x&CRITICAL=85abc' 'INDEX=1x&WARNING=70&CRITICAL=85' \
              'INDEX=1&WARNING=0x37&CRITICAL=85' 'INDEX=4294967297&WARNING=70&CRITICAL=85' \
              'INDEX=1&WARNING=70&CRITICAL=85&INTERVAL=1.5'; do
  expect_eq "DISKSPACE $fields gets the post-error page" 1 "$(post "$OP" diskspace.tpf "DISKSPACE=1&$fields" | posterr)"
done
rows > "$WORK/rows-after-bad"
expect_file_eq "... and changes no row" "$WORK/rows-before-bad" "$WORK/rows-after-bad"
post "$OP" diskspace.tpf 'DISKSPACE=1&INDEX=2&WARNING=80&CRITICAL=90' >/dev/null
expect_eq "file system 2 gets its rows" 2 "$(rows | grep -c " $V2\$")"
rows > "$WORK/rows77"
expect_eq "INDEX 77 (no such file system) is refused" 1 \
  "$(post "$OP" diskspace.tpf 'DISKSPACE=1&INDEX=77&WARNING=80&CRITICAL=90' | posterr)"
rows > "$WORK/rows77b"
expect_file_eq "... and makes no rows" "$WORK/rows77" "$WORK/rows77b"
# A row of another owner on file system 2, made through the life cycle.
n=$(get $E.10.2.2.1.0 | sed 's/.*: //')
set_ $ALARM.11.$n i 2 >/dev/null
set_ $ALARM.3.$n o $V2 >/dev/null
set_ $ALARM.4.$n i 4 >/dev/null
set_ $ALARM.12.$n i 4 >/dev/null
set_ $ALARM.10.$n s someone >/dev/null
set_ $ALARM.11.$n i 1 >/dev/null
expect_eq "another owner's row is valid" "INTEGER: 1" "$(get $ALARM.11.$n)"
expect_eq "INDEX 2 without levels is accepted" 0 "$(post "$OP" diskspace.tpf 'DISKSPACE=1&INDEX=2' | posterr)"
expect_eq "... and removes file system 2's rows" 0 "$(rows | grep -c " $V2\$")"
expect_eq "... but not the row of another owner" 'STRING: "someone"|INTEGER: 1' \
  "$(get $ALARM.10.$n)|$(get $ALARM.11.$n)"
rows > "$WORK/rows3"
code=$(python3 -c 'import sys; m=[0x5A,0xC3,0x3C,0x96]; v=[90,0,80,0]; print("".join(chr(65+(((v[i]&255)^m[i])+7*i)%26) for i in range(4)))')
out=$(post "$USER" diskspace.tpf "DISKSPACE=1&INDEX=1&WARNING=80&CRITICAL=90&WARNING_RESET=0&CRITICAL_RESET=0&STATUS=$code")
case $out in *'id="posterr"'*|'') pass "a read-only user's post with the right check code is refused" ;;
  *) fail "a read-only user's post with the right check code is refused: $(echo "$out" | head -3)" ;; esac
rows > "$WORK/rows4"
expect_file_eq "... and changes nothing" "$WORK/rows3" "$WORK/rows4"

# --- the exported tags ---------------------------------------------------------------------
home=$(curl -s -b "$USER" -c "$USER" http://127.0.0.1:2301/)
expect_match "the server's home page lists the installed components" \
  "InstalledComponents\[InstalledComponents.length\]=new cInstalledComponents\('[^']*','torvex.ini','Torvex management agents'" "$home"
name=$(get .1.3.6.1.2.1.1.5.0 | sed 's/^STRING: //; s/"//g')
tags=$(curl -s -b "$USER" -c "$USER" http://127.0.0.1:2301/snmptags.htm)
expect_match "SNMPTags: sysName, then sysContact's bytes, for a logged-in user" \
  "<pre id=\"tags\">${name}sysContact = new Array\(\);" "$tags"
expect_match "... the bytes of \"direct\"" "sysContact\[0\] = 100;" "$tags"
anon=$(curl -s http://127.0.0.1:2301/snmptags.htm)
if printf '%s' "$anon" | grep -q -- "$name\|sysContact\[0\]"; then
  fail "SNMPTags shows nothing of a group an anonymous request may not read: $anon"
else pass "SNMPTags shows nothing of a group an anonymous request may not read"; fi

# --- headless Chromium: the test site's settings form --------------------------------------
python3 "$HERE/forms_browser.py" "$WORK" > "$WORK/browser.out" 2>&1
while read -r line; do
  case $line in ok*) pass "${line#ok   - }" ;; FAIL*) fail "${line#FAIL - }" ;; esac
done < "$WORK/browser.out"
grep -q "^ok   - browser:" "$WORK/browser.out" || { fail "browser rows ran"; cat "$WORK/browser.out"; }
expect_eq "snmpget: the model the operator typed" 'STRING: "Browser Model"' "$(get $MODEL)"
expect_eq "snmpget: the poll frequency the operator typed" 'INTEGER: 17' "$(get $POLL)"
expect_eq "snmpget: the firmware bytes the form carried are the same" 'Hex-STRING: 2C 0A 41 FF 01 02' \
  "$(get $E.5.2.2.1.1.4.1.0 | xargs)"
expect_eq "snmpget: the serial number the form carried is the same" "STRING: \"O'Neil, 7\"" "$(get $E.5.2.2.1.1.13.1.0)"
expect_match "the test agent's registry file holds the model" "Browser Model" "$("$DUMP" "$SREG/test/ha.1.0" 2>&1)"
expect_match "the stand-in's registry file holds the poll frequency" "vqxHoOsCommonPollFreq.* 17" \
  "$("$DUMP" "$FREG/host/misc" 2>&1)"
cp "$WORK"/webovant-form*.png "$BIN/webovant/" 2>/dev/null   # the screenshots are kept in the build tree

stop_proc webd
if grep -qE "ERROR: (Address|Leak|Undefined)Sanitizer|runtime error" "$WORK/webd.log" "$WORK/fdtn.log"; then
  fail "sanitizer reports"; else pass "no sanitizer report"; fi
e2e_finish
