#!/bin/bash
# The web agent's MIB pages end to end, in private IPC and network namespaces
# (tests/netns-run): the simulated IDE server (sim/profiles/ide.profile), snmpd
# with the X-socket master, the storage peer, zagided and zagwebd with the
# generated compiled MIB file and the shipped site. Pages are fetched with curl
# (logged in with tests/lib/vezdlogin.py) and compared with snmpwalk; headless
# Chromium logs in and opens the agent's home page and the IDE page.
#   pages_e2e_test.sh <xsocket_master.so> <build dir> <zagobjgen> <zagided> <profile>
set -u
MODULE=$1 BIN=$2 OBJGEN=$3 AGENT=$4 PROFILE=$5
TESTAGENT=/bin/false
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../tests/e2e/e2e_lib.sh"
WEBD=$BIN/webovant/zagwebd
LOGIN="python3 $HERE/../tests/lib/vezdlogin.py"

e2e_setup
REG=$WORK/var/spool/torvex/storage/registry
E=.1.3.6.1.4.1.232
start_sim "$PROFILE"
start_snmpd
start_peer storage
wait_for 60 probe_peer storage || fail "the storage peer registers"
TORVEX_IDE_START_DELAY=0 "$AGENT" -f -p 1 >>"$WORK/agent.log" 2>&1 &
PIDS[agent]=$!
wait_for 60 test -e "$REG/ide/id.3.3" || fail "the IDE agent's discovery"
wait_for 60 bash -c "snmpget -v2c -c public -t 1 -r 0 127.0.0.1:$PORT $E.14.2.4.1.1.5.3.1 | grep -q STRING" ||
  fail "the IDE disks answer"

# --- the site: the server's own pages, the shipped site, test accounts and pages --
DIR=$WORK/opt/torvex/webovant
sh "$HERE/../httpserver/homepage/install.sh" "$DIR" || fail "server pages installed"
sh "$HERE/install-site.sh" "$DIR" "$BIN/webovant/webmibgen" || fail "site installed"
"$BIN/webovant/webmibgen" list "$DIR/VqxWebMib.bin" > "$WORK/listing" || fail "listing"
printf '[DefaultUserGroups]\nAccount=administrator:adminpw;administrator\nAccount=operator:operpw;operator\nAccount=user:userpw;user\n' \
  > "$DIR/vqxvezd.ini"
mkdir -p "$DIR/jpn" "$DIR/images"
sed 's/Torvex Web Agent/JPN-PAGE/' "$DIR/eng/index.tpl" > "$DIR/jpn/index.tpl"
cp "$DIR/eng/head.tpl" "$DIR/jpn/"
printf 'GIF89a\x01\x00\x00\xff' > "$DIR/images/logo.gif"
printf '<html><body>\n<p id="name"><!sysName></p>\n<p id="server"><!.StringSystemName></p>\n</body></html>\n' \
  > "$DIR/eng/formtest.tpf"
printf '<p><!sysName></p>\n' > "$DIR/eng/null.tpl"
# A component whose texts hold markup, "&" and an escaped byte before a digit
# (pages_browser.py reads them on the server's home page).
printf '[AgentConfiguration]\nName=Disks <1> & "2"\nManufacturer=R&D <b>\nDescription=caf\351 &#0601\n' \
  > "$DIR/zztest.ini"
printf '<p><!sysContact></p>\n' > "$DIR/eng/null2.tpl"

start_webd() {
  TORVEX_WEBD_FOREGROUND=1 "$WEBD" "$@" >"$WORK/webd.out" 2>>"$WORK/webd.log" &
  PIDS[webd]=$!
  wait_for 30 bash -c "curl -s -o /dev/null http://127.0.0.1:2301/webovant/site.css" || fail "zagwebd serves"
}
start_webd
code() { curl -s -o /dev/null -w '%{http_code} %{redirect_url}' "$@"; }
U=http://127.0.0.1:2301/webovant

# --- rights: anonymous requests go to the login page ------------------------------
expect_match "an anonymous GET of the IDE page is redirected to the login page" \
  "^302 http://127.0.0.1:2301/vqxlogin.htm\?RedirectUrl=/webovant/ide.tpl" "$(code $U/ide.tpl)"
JAR=$WORK/user.jar
$LOGIN login 2301 user userpw "$JAR" >/dev/null || fail "user logs in"
curl -s -b "$JAR" -c "$JAR" -o "$WORK/ide.htm" -w '%{http_code}' $U/ide.tpl > "$WORK/code"
expect_eq "the IDE page for a logged-in user" 200 "$(cat "$WORK/code")"

# --- the page's arrays against snmpwalk, value for value ---------------------------
for t in 3 4; do walk $E.14.2.$t.1.1; done > "$WORK/walk"
out=$(python3 "$HERE/pages_check.py" compare "$WORK/ide.htm" "$WORK/listing" "$WORK/walk" \
  vqxIdeControllerEntry vqxIdeAtaDiskEntry)
expect_eq "every controller and disk row of snmpwalk, value for value" "" "$out"
expect_match "... and the rows are there" "vqxIdeAtaDiskEntry\[2\] = new cvqxIdeAtaDiskEntry" "$(cat "$WORK/ide.htm")"
if grep -q "<!vqx" "$WORK/ide.htm"; then fail "no tag left in the page"; else pass "no tag left in the page"; fi

# --- home page, browse pages, help -------------------------------------------------
curl -s -b "$JAR" -c "$JAR" $U/index.tpl > "$WORK/index.htm"
expect_match "the home page shows the system group" "^sysGroup = new csysGroup\(\"Linux" "$(cat "$WORK/index.htm")"
expect_match "... and the component's navigation" 'href="/webovant/ide.tpl"' "$(cat "$WORK/index.htm")"
sysgroup=$(grep '^sysGroup = new csysGroup(' "$WORK/index.htm")
expect_match "... sysObjectID in dotted decimal" '"1\.3\.6\.1\.4\.1\.[0-9.]+"' "$sysgroup"
if printf '%s' "$sysgroup" | grep -q '"NULL"'; then fail "no NULL in the system group: $sysgroup"; else
  pass "no NULL in the system group"; fi
# A new user's way in: the home page's link and the agent's directory lead to the rendered index.
home=$(curl -s http://127.0.0.1:2301/)
expect_match "the home page links the agent's index" 'id="agent" href="/webovant/index.tpl"' "$home"
if printf '%s' "$home" | grep -q -- "$WORK"; then fail "the anonymous home page names no path of the system"; else
  pass "the anonymous home page names no path of the system"; fi
for u in /webovant/ /webovant/default.htm; do
  expect_eq "$u leads to the agent's index" "302 http://127.0.0.1:2301/webovant/index.tpl" \
    "$(code -b "$JAR" "http://127.0.0.1:2301$u")"
done
expect_eq "a missing template: 404" "404 " "$(code -b "$JAR" $U/nonexist.tpl)"
expect_eq "a missing file of the agent: 404" "404 " "$(code -b "$JAR" $U/nonexist.htm)"
for u in nonexist.tpl nonexist.htm webovant.ini; do
  expect_match "$u: the server's status page" "HTTP Status 404 Not Found" "$(curl -s -b "$JAR" $U/$u)"
done
curl -s -b "$JAR" -c "$JAR" $U/browse_storage.tpl > "$WORK/browse.htm"
expect_match "the storage browse page shows the IDE disk table" 'showTable\("vqxIdeAtaDiskEntry"\)' "$(cat "$WORK/browse.htm")"
expect_match "... with its rows" "vqxIdeAtaDiskEntry\[0\] = new" "$(cat "$WORK/browse.htm")"
curl -s -b "$JAR" -c "$JAR" $U/sysgen/contents.tpl > "$WORK/help.htm"
expect_match "the merged help contents" 'value="/webovant/help/eng/pages.htm"' "$(cat "$WORK/help.htm")"

# --- languages, plain files, form templates -----------------------------------------
curl -s -b "$JAR" -c "$JAR" -H 'Accept-Language: fr, ja' $U/index.tpl > "$WORK/fr.htm"
expect_match "Accept-Language fr, ja renders the French template" "<h1>Agent Web Torvex</h1>" "$(cat "$WORK/fr.htm")"
curl -s -b "$JAR" -c "$JAR" -H 'Accept-Language: de;q=0, ja' $U/index.tpl > "$WORK/ja.htm"
expect_match "de;q=0, ja renders the Japanese one" "JPN-PAGE" "$(cat "$WORK/ja.htm")"
curl -s -b "$JAR" -c "$JAR" -o "$WORK/logo.out" -w '%{http_code}' $U/images/logo.gif > "$WORK/code"
expect_eq "a .gif is served" 200 "$(cat "$WORK/code")"
if cmp -s "$WORK/logo.out" "$DIR/images/logo.gif"; then pass "... unchanged"; else fail "... unchanged"; fi
curl -s -b "$JAR" -c "$JAR" $U/formtest.tpf > "$WORK/form.htm"
name=$(get .1.3.6.1.2.1.1.5.0 | sed 's/^STRING: //; s/"//g')
expect_match "a .tpf page: its MIB tag rendered" "<p id=\"name\">$name</p>" "$(cat "$WORK/form.htm")"
expect_match "... and the server's form tag processed (code 2001)" "<p id=\"server\">[^<!]+</p>" "$(cat "$WORK/form.htm")"
if [ -f "$DIR/html_data/formtest.frm" ]; then pass "... rendered to formtest.frm"; else fail "... rendered to formtest.frm"; fi
cp "$DIR/vqxvezd.ini" "$DIR/vqxvezd.ini~"
for u in /webovant/html_data/ide.htm /webovant/VqxWebMib.bin /webovant/webovant.ini /webovant/sysgen/helpfile.log \
         /vqxvezd.ini~ /webovant/vqxvezd.ini~ /webovant/eng/index.tpl~; do
  expect_eq "$u is not served" "404 " "$(code -b "$JAR" "http://127.0.0.1:2301$u")"
done
expect_eq "a POST without an action is answered with the post-error page" 1 \
  "$(curl -s -b "$JAR" -c "$JAR" -d 'NOACTION=1' $U/ide.tpl | grep -c 'id="posterr"')"

# --- values of markup and escapes in the system group (pages_browser.py's MARKUP) ---
OPJAR=$WORK/operator.jar
$LOGIN login 2301 operator operpw "$OPJAR" >/dev/null || fail "operator logs in"
python3 "$HERE/pages_browser.py" markup > "$WORK/markup"
while read -r oid hex; do set_ "$oid" x "$hex" >/dev/null || fail "snmpset $oid"; done < "$WORK/markup"
while read -r oid hex; do get "$oid"; done < "$WORK/markup" > "$WORK/markup.set"
# The data cache still holds the values shown before: flushed.
expect_eq "the data cache is flushed" 0 "$(curl -s -b "$OPJAR" -c "$OPJAR" --data CACHE=off $U/index.tpl | grep -c posterr)"
curl -s -b "$OPJAR" -c "$OPJAR" --data CACHE=on $U/index.tpl >/dev/null

# --- headless Chromium ---------------------------------------------------------------
python3 "$HERE/pages_browser.py" "$WORK" user userpw "$WORK/walk" "$WORK/listing" > "$WORK/browser.out" 2>&1
while read -r line; do
  case $line in ok*) pass "${line#ok   - }" ;; FAIL*) fail "${line#FAIL - }" ;; esac
done < "$WORK/browser.out"
grep -q "^ok   - browser:" "$WORK/browser.out" || { fail "browser rows ran"; cat "$WORK/browser.out"; }
cp "$WORK"/webovant-*.png "$BIN/webovant/" 2>/dev/null   # the screenshots are kept in the build tree
# What formValue gave, posted by a form, sets the same bytes again.
while read -r oid hex; do set_ "$oid" s changed >/dev/null; done < "$WORK/markup"
fields=()
while IFS= read -r line; do fields+=(--data-urlencode "${line%% *}=${line#* }"); done < "$WORK/formvalues"
expect_eq "the values formValue gave are posted" 0 \
  "$(curl -s -b "$OPJAR" -c "$OPJAR" --data SNMPSET=1 "${fields[@]}" $U/index.tpl | grep -c posterr)"
while read -r oid hex; do get "$oid"; done < "$WORK/markup" > "$WORK/markup.posted"
expect_file_eq "... and set the bytes the pages showed" "$WORK/markup.set" "$WORK/markup.posted"


# --- bypass (-z): a ready page is sent without rendering, after the access check ----
stop_proc webd
start_webd -z -c 0
echo "<!-- ready page -->" >> "$DIR/html_data/ide.htm"
expect_match "-z: an anonymous request still goes to the login page" "^302 .*vqxlogin.htm" "$(code $U/ide.tpl)"
$LOGIN login 2301 user userpw "$JAR" >/dev/null || fail "user logs in again"
expect_eq "-z: the ready page is sent as it is" 1 \
  "$(curl -s -b "$JAR" -c "$JAR" $U/ide.tpl | grep -c '<!-- ready page -->')"

# --- system roots whose own path holds a word the agent looks for in a request's ---
# --- path: every page, a remote request and the post-error page --------------------
# The site built above, copied under each root with the root's name in its
# home page's title and its data group readable without a login (the rights
# are not what is tested here); zagwebd started there (the same snmpd).
printf '<p id="set"><!sysName></p>\n' > "$DIR/eng/webovant_set.tpf"   # a template named like the agent's directory
PAGES="index.tpl ide.tpl browse_system.tpl browse_foundation.tpl browse_server.tpl browse_storage.tpl browse_nic.tpl
       settings.tpf diskspace.tpf webovant_set.tpf sysgen/contents.tpl sysgen/index.tpl site.css browse.js"
urls=()
for p in $PAGES; do urls+=(-o /dev/null "$U/$p"); done
for name in run.remote RUN.REMOTE run.frm webovant.run; do
  R=$WORK/roots/$name
  mkdir -p "$R/opt/torvex" "$R/etc/snmp"
  cp -a "$DIR" "$R/opt/torvex/"
  cp "$WORK/etc/snmp/snmpd.conf" "$R/etc/snmp/"
  cp "$WORK/opt/torvex/zag.conf" "$R/opt/torvex/"
  sed -i "s|<h1>Torvex Web Agent</h1>|<h1>Torvex Web Agent in $name</h1>|" "$R/opt/torvex/webovant/eng/index.tpl"
  sed -i 's/^read=2$/read=1/' "$R/opt/torvex/webovant/webovant.ini"
  kill -9 "${PIDS[webd]}"; wait "${PIDS[webd]}" 2>/dev/null   # nothing of the last root's is looked at again
  TORVEX_ROOT=$R start_webd
  expect_eq "root $name: every page is served" "$(echo $PAGES | sed 's/[^ ]*/200/g')" \
    "$(curl -s -w '%{http_code} ' "${urls[@]}" | sed 's/ $//')"
  expect_match "root $name: the home page of this root" "<h1>Torvex Web Agent in $name</h1>" "$(curl -s $U/index.tpl)"
  expect_match "root $name: a form page (.frm) completed by the server" '<p id="set">[^<]' \
    "$(curl -s $U/webovant_set.tpf)"
  expect_match "root $name: a remote request" "<h1>Torvex Web Agent in $name</h1>" \
    "$(curl -s -H 'VISTREL_MACHINE: 127.0.0.1' -H 'VISTREL_COMMUNITY: public' $U/REMOTE/index.tpl)"
  for p in ide.tpl webovant_set.tpf; do
    expect_eq "root $name: a failed POST to $p gets the post-error page" 1 \
      "$(curl -s -d NOACTION=1 $U/$p | grep -c 'id="posterr"')"
  done
done

# --- snmpd not answering: one time-out per page, pages one at a time with a -----
# --- bounded wait, the home page and access checks never behind them ----------
stop_proc webd
TORVEX_WEBD_PAGE_WAIT_MS=2500 start_webd -c 0
$LOGIN login 2301 user userpw "$JAR" >/dev/null || fail "user logs in before snmpd stops"
kill -STOP "$SNMPD_PID"
curl -s -m 120 -o "$WORK/stopped.htm" -w '%{http_code} %{time_total}\n' -b "$JAR" $U/index.tpl > "$WORK/stopped1.code" &
PAGE1=$!
curl -s -m 120 -o "$WORK/stopped2.htm" -w '%{http_code} %{time_total}\n' -b "$JAR" $U/ide.tpl > "$WORK/stopped2.code" &
PAGE2=$!
# A request behind the rendering page would wait for it (one SNMP time-out,
# about 5 s): the home page, an anonymous request and a missing template,
# sent side by side, are each answered well before that. Each is timed by
# curl itself, from its connection to the answer's end: the script's own
# process starts, which a loaded machine stretches by seconds, are no part of
# the server's answer.
# answered "<code> <seconds>" <code>: answered with that code in at most 4 s.
answered() { [ "${1%% *}" = "$2" ] && awk -v s="${1#* }" 'BEGIN { exit !(s + 0 <= 4) }'; }
late=0 rounds=0
while { kill -0 $PAGE1 || kill -0 $PAGE2; } 2>/dev/null && [ $rounds -lt 300 ]; do
  curl -s -m 30 -o /dev/null -w '%{http_code} %{time_total}' http://127.0.0.1:2301/ > "$WORK/home.code" &
  HOME_REQ=$!
  curl -s -m 30 -o /dev/null -w '%{http_code} %{time_total}' -b "$JAR" $U/nonexist.tpl > "$WORK/missing.code" &
  MISSING_REQ=$!
  a=$(curl -s -m 30 -o /dev/null -w '%{http_code} %{time_total}' $U/ide.tpl)
  wait $HOME_REQ $MISSING_REQ
  h=$(cat "$WORK/home.code") m=$(cat "$WORK/missing.code")
  { answered "$h" 200 && answered "$a" 302 && answered "$m" 404; } ||
    { late=$((late + 1)); echo "  / $h s, anonymous $a s, missing template $m s"; }
  rounds=$((rounds + 1))
done
wait $PAGE1 $PAGE2
expect_eq "snmpd stopped: the home page, anonymous requests and a missing template answered at once meanwhile" 0 "$late"
expect_eq "... two pages at once: one rendered, the other 503 past its wait" "200 503" \
  "$(cut -d' ' -f1 "$WORK/stopped1.code" "$WORK/stopped2.code" | sort | paste -sd' ')"
busy=$WORK/stopped2.htm
[ "$(cut -d' ' -f1 "$WORK/stopped1.code")" = 503 ] && busy=$WORK/stopped.htm
expect_match "... the 503 with the server's status page" "HTTP Status 503 Service unavailable" "$(cat "$busy")"
# The longer of the two, as curl timed it.
ms=$(awk '{ if ($2 > m) m = $2 } END { printf "%d", m * 1000 }' "$WORK/stopped1.code" "$WORK/stopped2.code")
if [ "$ms" -lt 20000 ]; then pass "... one time-out for the page, not one per value (${ms} ms)"; else
  fail "the stopped pages took ${ms} ms"; fi
kill -CONT "$SNMPD_PID"

# --- snmpd gone: no data within the session's bounds -------------------------------
kill -9 "$SNMPD_PID"; wait "$SNMPD_PID" 2>/dev/null; SNMPD_PID=
secs=$(curl -s -m 60 -b "$JAR" -c "$JAR" -o "$WORK/gone.htm" -w '%{time_total}' $U/null.tpl)
ms=$(awk -v s="$secs" 'BEGIN { printf "%d", s * 1000 }')
expect_eq "snmpd stopped: the page shows no data" "<p>_*NO DATA*</p>" "$(cat "$WORK/gone.htm")"
# One variable: 4 tries of 1.2 s.
if [ "$ms" -ge 4000 ] && [ "$ms" -lt 20000 ]; then pass "... within the session's time-outs (${ms} ms)"; else
  fail "the page took ${ms} ms"; fi
expect_eq "... and the next request is answered too" "<p>_*NO DATA*</p>" "$(curl -s -m 60 -b "$JAR" -c "$JAR" $U/null2.tpl)"
stop_proc webd
if grep -qE "ERROR: (Address|Leak|Undefined)Sanitizer|runtime error" "$WORK/webd.log"; then
  fail "sanitizer reports"; else pass "no sanitizer report"; fi
e2e_finish
