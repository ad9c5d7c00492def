# The health agent's environment tables as a station must walk them, built
# from what the health driver's data table answers at the same moment
# (healthctl's kdt queries) by the agent's own rules, and compared whole with
# a walk: every column of every row, and no row more (sourced by
# health_agent_e2e_test.sh; needs BIN, H, PORT, WORK, SIM and its helpers).
#
# same_walk <what> <subtree> [none]: waits (the agent's next polls) until
# the walk of the subtree equals the expected one, else fails with the
# difference; an empty table is a failure unless "none" is given. The expected walk of <subtree> is expect_<subtree's last two
# arcs joined by _>, e.g. expect_2_9 for .6.2.9.

# dtb <type> <index> <size> [index2 index3 index4]: the answer's bytes in hex,
# nothing when the driver refuses the query. (The helpers here start as few
# processes as they can: an expected walk reads dozens of answers and is
# built again on every poll of a wait, and each process start costs a loaded
# machine tens of milliseconds of processor time.)
dtb() {
  local line
  while IFS= read -r line || [ -n "$line" ]; do
    [[ "$line" == "dt $1 "* ]] && printf '%s\n' "${line#"dt $1 "}"
  done < <("$BIN/tests/healthctl/healthctl" dt "$@" 2>/dev/null)
}
# Byte i and little-endian 32-bit word at i of the array named B. The
# expectations below write the same arithmetic in place, which starts no
# process: $((16#${B[i]:-0})) and, the four bytes high to low,
# $((16#${B[i+3]:-00}${B[i+2]:-00}${B[i+1]:-00}${B[i]:-00})).
b8() { local -n _b=$1; echo $((16#${_b[$2]:-0})); }
b32() {
  local -n _w=$1
  echo $((16#${_w[$2 + 3]:-0} << 24 | 16#${_w[$2 + 2]:-0} << 16 | 16#${_w[$2 + 1]:-0} << 8 | 16#${_w[$2]:-0}))
}
# btext <array> <from> <at most>: the bytes up to the first NUL as text.
btext() {
  local -n _t=$1
  local i s= ch
  for ((i = $2; i < $2 + $3; ++i)); do
    [ "${_t[$i]:-00}" = 00 ] && break
    printf -v ch "\\x${_t[$i]}"
    s+=$ch
  done
  printf '%s' "$s"
}
# A walk's line for an integer and for a string item (-Oa: text as text).
int_line() { echo "$1 = INTEGER: $2"; }
str_line() { if [ -n "$2" ]; then echo "$1 = STRING: \"$2\""; else echo "$1 = \"\""; fi; }

# The walk: strings as text, the raw automatic revision of the supplies'
# table as hex; sorted like the expected lines.
walk_env() {
  {
    snmpwalk -v2c -c public -t 5 -r 5 -On -Oe -Oa 127.0.0.1:$PORT "$H.$1" 2>&1 | grep -v "^$H\.2\.9\.3\.1\.12\."
    [ "$1" = 2.9 ] && snmpwalk -v2c -c public -t 5 -r 5 -On -Oe -Ox 127.0.0.1:$PORT "$H.2.9.3.1.12" 2>&1
  } | grep "^$H\.$1\." | LC_ALL=C sort
}
# Each comparison keeps what it compared, so that a failure shows the last
# difference seen while waiting (a fresh comparison may find none).
walk_matches() {
  "expect_${1//./_}" | LC_ALL=C sort >"$WORK/walk.expected"
  walk_env "$1" >"$WORK/walk.walked"
  cmp -s "$WORK/walk.expected" "$WORK/walk.walked"
}
same_walk() {
  local want rc=0
  want=$("expect_${2//./_}") || rc=$?
  if [ "${3:-}" != none ] && [ -z "$want" ]; then
    fail "$1: the driver's data table gives no rows for .6.$2 (the expectation's status $rc)"
  elif wait_for 30 walk_matches "$2"; then pass "$1: the walk of .6.$2 row for row"; else
    fail "$1: the walk of .6.$2 (< expected, > walked; the last difference seen while waiting)"
    diff "$WORK/walk.expected" "$WORK/walk.walked" | head -40
    echo "  (compared again now:)"
    diff <("expect_${2//./_}" | LC_ALL=C sort) <(walk_env "$2") | head -40
  fi
}

# Power supplies (.6.2.9): kdt 151 gives the bays and the redundancy, 158
# presence, 156 the supply's own data, 162 the driver's verdict, 159
# hot-plug. The summary: status 1 (the data table's), condition the worst of
# the bays' (an empty bay counts as ok).
expect_2_9() {
  local P=$H.2.9.3.1 head num data flags plug n b c worst=2
  local present condition status volt used max red model serial rev hot fw sev code
  read -ra head <<<"$(dtb 151 0 5)"
  [ "${#head[@]}" = 5 ] && [ "$((16#${head[1]:-0}))" != 0 ] || return 0
  for ((n = 0; n < $((16#${head[0]:-0})); ++n)); do
    b=$((n + 1))
    read -ra num <<<"$(dtb 158 $n 5)"
    read -ra data <<<"$(dtb 156 $n 136)"
    present=2 condition=1 status=1 volt=0 used=0 max=0 red=1 model= serial= rev="00 00 00 00" hot=1 fw=
    if [ "$((16#${num[0]:-0}))" != 0 ]; then
      present=3
      sev=$((16#${data[17]:-0})) code=$((16#${data[22]:-0}))
      condition=$((sev > 14 ? 4 : sev >= 9 ? 3 : 2))
      [ $condition -gt 2 ] && status=$((code + 2))
      volt=$(($((16#${data[4]:-00}${data[3]:-00}${data[2]:-00}${data[1]:-00})) / 1000)) max=$(($((16#${data[8]:-00}${data[7]:-00}${data[6]:-00}${data[5]:-00})) / 1000)) used=$(($((16#${data[12]:-00}${data[11]:-00}${data[10]:-00}${data[9]:-00})) / 1000))
      red=$(($((16#${head[3]:-0})) != 0 ? 3 : 2))
      model=$(btext data 99 32) serial=$(btext data 67 32)
      rev="${data[*]:131:4}"
      [ "$((16#${data[134]:-0}))$((16#${data[135]:-0}))" != 00 ] && fw="$((16#${data[134]:-0})).$((16#${data[135]:-0}))"
      read -ra flags <<<"$(dtb 162 $n 13)"
      if [ "$((16#${flags[0]:-0}))" != 0 ]; then
        local f=$((16#${flags[1]:-0}))
        present=$((f & 1 ? 3 : 2)) red=$((f & 4 ? 3 : 2))
        if [ $present = 3 ]; then
          c=$((!(f & 2) ? 2 : f & 4 ? 3 : 4))
          [ $c -gt $condition ] && condition=$c
          [ $((f & 2)) != 0 ] || [ $condition -gt 2 ] && status=$((code ? code + 2 : 2))
        else
          condition=1
        fi
      fi
      read -ra plug <<<"$(dtb 159 $n 3)"
      hot=$(($((16#${plug[1]:-0})) & 1 ? 3 : 2))
    fi
    [ $condition -gt $worst ] && worst=$condition
    int_line "$P.1.0.$b" 0
    int_line "$P.2.0.$b" $b
    int_line "$P.3.0.$b" $present
    int_line "$P.4.0.$b" $condition
    int_line "$P.5.0.$b" $status
    int_line "$P.6.0.$b" $volt
    int_line "$P.7.0.$b" $used
    int_line "$P.8.0.$b" $max
    int_line "$P.9.0.$b" $red
    str_line "$P.10.0.$b" "$model"
    str_line "$P.11.0.$b" "$serial"
    echo "$P.12.0.$b = Hex-STRING: ${rev^^} "
    int_line "$P.13.0.$b" $hot
    str_line "$P.14.0.$b" "$fw"
    str_line "$P.15.0.$b" ""
  done
  int_line "$H.2.9.1.0" $worst
  int_line "$H.2.9.2.0" 1
}

# Management display and identification light (.6.2.12): display type 3 only
# when 1071 shows a display and 1072 byte 0 is set; the text empty; the light
# 2 unless 1500 says it is controllable and 1503 (1, 4) reads its state.
expect_2_12() {
  local disp more ctl state type=1 uid=2
  read -ra disp <<<"$(dtb 1071 0 2)"
  if [ "$((16#${disp[0]:-0}))" != 0 ] && [ "$((16#${disp[1]:-0}))" != 0 ]; then
    read -ra more <<<"$(dtb 1072 0 9)"
    [ "$((16#${more[0]:-0}))" != 0 ] && type=3
  fi
  read -ra ctl <<<"$(dtb 1500 0 3)"
  if [ "$((16#${ctl[0]:-0}))" != 0 ] && [ "$((16#${ctl[1]:-0}))" != 0 ]; then
    read -ra state <<<"$(dtb 1503 0 5 0 1 4)"
    [ "${#state[@]}" -gt 1 ] && case $((16#${state[1]:-0})) in 1) uid=3 ;; 0) uid=4 ;; 2) uid=5 ;; esac
  fi
  int_line "$H.2.12.1.0" $type
  str_line "$H.2.12.2.0" ""
  int_line "$H.2.12.3.0" $uid
}

# Resilient memory (.6.2.14): the configuration words of 1700 and the state
# code and flag of 1701.
expect_2_14() {
  local cfg st active=1 avail=0 status=1 condition=1 code
  read -ra cfg <<<"$(dtb 1700 0 100)"
  if [ "${#cfg[@]}" = 100 ]; then
    if [ "$((16#${cfg[31]:-00}${cfg[30]:-00}${cfg[29]:-00}${cfg[28]:-00}))" != 0 ]; then active=3; elif [ "$((16#${cfg[91]:-00}${cfg[90]:-00}${cfg[89]:-00}${cfg[88]:-00}))" != 0 ]; then active=5
    elif [ "$((16#${cfg[35]:-00}${cfg[34]:-00}${cfg[33]:-00}${cfg[32]:-00}))" != 0 ]; then active=6; elif [ "$((16#${cfg[99]:-00}${cfg[98]:-00}${cfg[97]:-00}${cfg[96]:-00}))" != 0 ]; then active=7; else active=2; fi
    avail=$(($((16#${cfg[19]:-00}${cfg[18]:-00}${cfg[17]:-00}${cfg[16]:-00})) ? 1 : 0)) avail=$((avail | ($((16#${cfg[87]:-00}${cfg[86]:-00}${cfg[85]:-00}${cfg[84]:-00})) ? 4 : 0)))
    avail=$((avail | ($((16#${cfg[23]:-00}${cfg[22]:-00}${cfg[21]:-00}${cfg[20]:-00})) ? 8 : 0) | ($((16#${cfg[95]:-00}${cfg[94]:-00}${cfg[93]:-00}${cfg[92]:-00})) ? 16 : 0)))
  fi
  read -ra st <<<"$(dtb 1701 0 24)"
  if [ "${#st[@]}" = 24 ]; then
    code=$((16#${st[3]:-00}${st[2]:-00}${st[1]:-00}${st[0]:-00}))
    case $code in
      0 | 4) status=2 condition=$(($((16#${st[7]:-00}${st[6]:-00}${st[5]:-00}${st[4]:-00})) ? 2 : 1)) ;;
      1 | 5 | 7 | 9 | 11) status=3 condition=2 ;;
      2 | 3 | 6 | 8 | 10) status=4 condition=3 ;;
    esac
  fi
  int_line "$H.2.14.1.0" $active
  int_line "$H.2.14.2.0" $avail
  int_line "$H.2.14.3.0" $status
  int_line "$H.2.14.4.0" $condition
}

# DC-DC converters (.6.2.13): 451 gives their number, 453 slot and socket,
# 456 presence, redundancy, group and condition (byte 9's bits 1-5 equal to 1
# while failing: degraded). Nothing at all without converter data; in a
# steady state the summary is the worst of 2 and the converters' conditions.
expect_2_13() {
  local head pos st j present slot socket red group condition worst=2 f w
  read -ra head <<<"$(dtb 451 0 3)"
  [ "${#head[@]}" = 3 ] && [ "$((16#${head[1]:-0}))" != 0 ] || return 0
  for ((j = 1; j <= $((16#${head[2]:-0})); ++j)); do
    present=1 slot=0 socket=0 red=1 group=0 condition=1
    read -ra pos <<<"$(dtb 453 $((j - 1)) 6)"
    [ "$((16#${pos[0]:-0}))" != 0 ] && slot=$((16#${pos[4]:-0})) socket=$((16#${pos[5]:-0}))
    read -ra st <<<"$(dtb 456 $((j - 1)) 13)"
    if [ "$((16#${st[0]:-0}))" != 0 ]; then
      f=$((16#${st[1]:-0})) w=$((16#${st[11]:-00}${st[10]:-00}${st[9]:-00}${st[8]:-00}))
      present=$((f & 1 ? 3 : 2)) red=$((f & 4 ? 3 : 2)) group=$(((w >> 14) & 31))
      ((f & 1)) && condition=$((!(f & 2) ? 2 : ($((16#${st[9]:-0})) >> 1 & 31) == 1 ? 3 : 4))
    else
      present=2
    fi
    [ $condition -gt $worst ] && worst=$condition
    local c=1 v
    for v in 0 $j $present $slot $socket $red $group $condition; do int_line "$H.2.13.3.1.$c.0.$j" $v; c=$((c + 1)); done
  done
  int_line "$H.2.13.1.0" 3
  int_line "$H.2.13.2.0" $worst
}

# Bus utilisation (.6.2.8) with this driver: the lifetime from JXPHOB and no
# EISA figures (the ROM says EISA is supported: the agent then measures
# nothing), no PCI rows (no controller). The lifetime is the driver's minute
# counter, which runs on: expect_2_8 takes the value the agent shows, and
# same_sysutil checks that it lies between the counter a poll ago and now.
expect_2_8() {
  int_line "$H.2.8.1.0" "$(lifetime_shown)"
  local i
  for i in 2 3 4 5; do int_line "$H.2.8.$i.0" -1; done
}
lifetime_shown() { get "$H.2.8.1.0" | sed 's/^INTEGER: //'; }
hobbs() {
  local v out
  out=$("$SIM" ctl --root "$WORK" health ev JXPHOB)
  read -ra v <<<"${out#JXPHOB }"
  b32 v 0
}
same_sysutil() {
  local before after shown
  before=$(hobbs)
  same_walk "$1" 2.8
  shown=$(lifetime_shown) after=$(hobbs)
  # The agent reads the counter on every poll: what it shows is one of the
  # counter's values since shortly before, and it moves on.
  if [ "$shown" -le "$after" ] && [ "$shown" -ge 1 ]; then pass "$1: the lifetime $shown within the counter ($before..$after)"
  else fail "$1: the lifetime $shown, the counter $before..$after"; fi
  wait_for 30 eval '[ "$(lifetime_shown)" -gt "$shown" ]' && pass "$1: the lifetime follows the counter" ||
    fail "$1: the lifetime stays at $shown (counter $(hobbs))"
}

# profile_hotplug <profile>: one word per power-supply section of the
# simulated machine's profile, in order: 3 when bit 0 of its fields' first
# byte (hot-pluggable) is set, else 2.
profile_hotplug() {
  local line section= out=()
  while IFS= read -r line; do
    case $line in
      "["*) section=${line%%]*}] ;;
      "fields = "*) [ "$section" = "[shaft power_supply]" ] && read -ra f <<<"${line#fields = }" &&
        out+=($((16#${f[0]} & 1 ? 3 : 2))) ;;
    esac
  done <"$1"
  echo "${out[*]}"
}
# The supplies' rows against the profile: one row per supply it declares, and
# each bay holding a supply hot-pluggable as its fields say (an empty bay: 1).
supplies_as_profile() {
  local want=($(profile_hotplug "$2")) got=() b present
  for ((b = 1; b <= ${#want[@]}; ++b)); do
    present=$(get "$H.2.9.3.1.3.0.$b" | sed 's/^INTEGER: //')
    [ "$present" = 3 ] || want[b - 1]=1
    got+=("$(get "$H.2.9.3.1.13.0.$b" | sed 's/^INTEGER: //')")
  done
  expect_eq "$1: one row per supply of the profile" "${#want[@]}" \
    "$(walk "$H.2.9.3.1.2" | grep -c "^$H\.2\.9\.3\.1\.2\.")"
  expect_eq "$1: hot-plug as the profile's fields say" "${want[*]}" "${got[*]}"
}

# The thermal group, its fans and its sensors (.6.2.6). Sensors: 251 gives
# their number; the newer form 253 (alarm word), 254 (readings; byte 0 clear:
# no such sensor, no row), 256 (locale, the flags' threshold type); the older
# form 252. Fans: 351 their number; 353 and 356 the newer form, whose groups
# give partners (a ring through each group) and conditions; 352 the older.
# The group's scalars: the degraded action from JXHCSM, the temperature, the
# system fans (locale other than 4) and the processor fans (locale 4) as the
# worst of theirs, and the condition from those three. No kcsm fan masks with
# this driver, so no thermal fan rows.
expect_2_6() {
  local head rec more s n f c v alarm flags code tstat=1 sys=2 cpu=2
  local -a fl fpre ftyp fspd fred fpar fcon fhot mem grp need failed
  read -ra head <<<"$(dtb 251 0 3)"
  if [ "${#head[@]}" = 3 ] && [ "$((16#${head[1]:-0}))" != 0 ]; then
    for ((s = 1; s <= $((16#${head[0]:-0})); ++s)); do
      local loc=1 cel=-1 thr=-1 con=1 typ=1
      read -ra rec <<<"$(dtb 253 $((s - 1)) 5)"
      if [ "$((16#${rec[0]:-0}))" != 0 ]; then
        alarm=$(($((16#${rec[3]:-0})) | $((16#${rec[4]:-0})) << 8))
        read -ra more <<<"$(dtb 254 $((s - 1)) 6)"
        [ "$((16#${more[0]:-0}))" = 0 ] && continue
        [ "$((16#${more[1]:-0}))" != 0 ] && cel=$((16#${more[2]:-0}))
        [ "$((16#${more[3]:-0}))" != 0 ] && thr=$((16#${more[4]:-0}))
        read -ra more <<<"$(dtb 256 $((s - 1)) 13)"
        if [ "$((16#${more[0]:-0}))" != 0 ]; then
          code=$(($((16#${more[7]:-0})) & 31)) flags=$((16#${more[11]:-0}))
          loc=$((code == 31 ? 1 : code + 3))
          if ((flags & 32)); then con=$((alarm ? 4 : 2)) typ=15
          elif ((flags & 3)); then con=$((alarm ? 3 : 2)) typ=9
          elif ((flags & 4)); then con=2 typ=5; fi
        fi
      else
        read -ra more <<<"$(dtb 252 $((s - 1)) 48)"
        v=$((16#${more[10]:-0})); loc=$((v == 255 ? 1 : v + 3))
        v=$((16#${more[11]:-0})); cel=$((v == 255 ? -1 : v))
        v=$((16#${more[44]:-0})); thr=$((v == 255 ? -1 : v))
        v=$((16#${more[5]:-0})); con=$((v > 14 ? 4 : v >= 9 ? 3 : 2)) typ=0
      fi
      c=1
      for v in 1 $s $loc $cel $thr $con $typ; do int_line "$H.2.6.8.1.$c.1.$s" $v; c=$((c + 1)); done
      [ $con -gt 1 ] && { [ $tstat -lt $con ] && tstat=$con; }
    done
  fi
  read -ra head <<<"$(dtb 351 0 4)"
  local count=0 grouped=0
  if [ "${#head[@]}" = 4 ] && [ "$((16#${head[1]:-0}))" != 0 ]; then count=$((16#${head[0]:-0})); else sys=1 cpu=1; fi
  for ((n = 0; n < count; ++n)); do
    fl[n]=1 fpre[n]=1 ftyp[n]=1 fspd[n]=1 fred[n]=1 fpar[n]=0 fcon[n]=1 fhot[n]=1 mem[n]=0 grp[n]=0 need[n]=0 failed[n]=0
    read -ra rec <<<"$(dtb 353 $n 11)"
    if [ "$((16#${rec[0]:-0}))" != 0 ]; then
      grouped=1
      [ "$((16#${rec[3]:-0}))" != 0 ] && ftyp[n]=$(($((16#${rec[4]:-0})) == 1 ? 2 : 3))
      [ "$((16#${rec[5]:-0}))" != 0 ] && fspd[n]=$(($((16#${rec[6]:-0})) == 2 ? 3 : 2))
      fhot[n]=$(($((16#${rec[1]:-0})) & 4 ? 3 : 2))
      read -ra more <<<"$(dtb 356 $n 13)"
      if [ "$((16#${more[0]:-0}))" != 0 ]; then
        f=$((16#${more[1]:-0})) v=$((16#${more[11]:-00}${more[10]:-00}${more[9]:-00}${more[8]:-00}))
        fl[n]=$((($((16#${more[7]:-0})) & 31) + 3)) fpre[n]=$((f & 1 ? 3 : 2)) fred[n]=$((f & 4 ? 3 : 2))
        mem[n]=$(((v >> 8) & 1)) need[n]=$(((v >> 9) & 31)) grp[n]=$(((v >> 14) & 31)) failed[n]=$(((f >> 1) & 1))
      fi
    else
      read -ra more <<<"$(dtb 352 $n 47)"
      v=$((16#${more[10]:-0})); fl[n]=$((v == 255 ? 1 : v + 3))
      fhot[n]=1 fpar[n]=$((16#${more[46]:-0}))
      if [ "$((16#${more[0]:-0}))" != 0 ]; then
        fpre[n]=3 ftyp[n]=$(($((16#${more[43]:-0})) == 1 ? 2 : 3)) fspd[n]=$(($((16#${more[44]:-0})) == 2 ? 3 : 2))
        fred[n]=$(($((16#${more[45]:-0})) ? 3 : 2)) v=$((16#${more[5]:-0})) fcon[n]=$((v > 14 ? 4 : v >= 9 ? 3 : 2))
      else
        fpre[n]=2
      fi
    fi
  done
  if [ $grouped = 1 ]; then
    local g first prev lastf working
    for ((n = 0; n < count; ++n)); do
      [ "${mem[n]}" = 0 ] && [ "${fpre[n]}" = 3 ] && fcon[n]=$((failed[n] ? 4 : 2))
    done
    for ((g = 0; g <= 31; ++g)); do
      first=-1 prev=-1 lastf=-1 working=0
      for ((n = 0; n < count; ++n)); do
        [ "${mem[n]}" = 1 ] && [ "${grp[n]}" = $g ] || continue
        [ $first -lt 0 ] && first=$n
        [ $prev -ge 0 ] && fpar[prev]=$((n + 1))
        fpar[n]=$((first + 1)) prev=$n
        if [ "${fpre[n]}" = 3 ]; then
          if [ "${failed[n]}" = 1 ]; then fcon[n]=3 lastf=$n; else fcon[n]=2 working=$((working + 1)); fi
        fi
      done
      [ $lastf -ge 0 ] && [ $working = 0 ] && fcon[lastf]=4
    done
  fi
  for ((n = 0; n < count; ++n)); do
    f=$((n + 1)) c=1
    for v in 1 $f ${fl[n]} ${fpre[n]} ${ftyp[n]} ${fspd[n]} ${fred[n]} ${fpar[n]} ${fcon[n]} ${fhot[n]}; do
      int_line "$H.2.6.7.1.$c.1.$f" $v
      c=$((c + 1))
    done
    if [ "${fl[n]}" = 4 ]; then
      [ "${fcon[n]}" -ge 3 ] && [ "${fcon[n]}" -gt $cpu ] && cpu=${fcon[n]}
    else
      [ "${fcon[n]}" -ge 3 ] && [ "${fcon[n]}" -gt $sys ] && sys=${fcon[n]}
    fi
  done
  local csm action=1 condition=1 out
  out=$("$SIM" ctl --root "$WORK" health ev JXHCSM)
  read -ra csm <<<"${out#JXHCSM }"
  [ "${#csm[@]}" = 6 ] && action=$(($((16#${csm[0]:-0})) & 1 ? 3 : 2))
  if [ $tstat = 4 ] || [ $sys = 4 ] || [ $cpu = 4 ]; then condition=4
  elif [ $tstat = 3 ] || [ $sys = 3 ]; then condition=3
  elif [ $tstat = 2 ] && [ $sys = 2 ] && [ $cpu = 2 ]; then condition=2; fi
  c=1
  for v in $condition $action $tstat $sys $cpu; do int_line "$H.2.6.$c.0" $v; c=$((c + 1)); done
}
# profile_firmware <profile>: "bay=major.minor" for each supply section of the
# profile whose IIC address (its extra4 mechanism) names an intelligent supply
# of the profile's IIC bus with its firmware.
profile_firmware() {
  local line section= bay=0 out=() w
  declare -A fw=()
  while read -ra w; do
    [ "${w[0]:-}" = iic ] && [ "${w[3]:-}" = supply ] || continue
    for x in "${w[@]}"; do case $x in firmware=*) fw[$((16#${w[2]#0x}))]=${x#firmware=} ;; esac; done
  done <"$1"
  while IFS= read -r line; do
    case $line in
      "["*) section=${line%%]*}]; [ "$section" = "[shaft power_supply]" ] && bay=$((bay + 1)) ;;
      "mechanism = extra4 "*) [ "$section" = "[shaft power_supply]" ] && read -ra w <<<"${line#mechanism = extra4 }" &&
        [ -n "${fw[$((16#${w[2]}))]:-}" ] && out+=("$bay=${fw[$((16#${w[2]}))]}") ;;
    esac
  done <"$1"
  echo "${out[*]}"
}
