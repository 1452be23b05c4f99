#!/bin/bash
# First boot of a Tollamere gateway box (a Raspberry Pi with a RAK2287 concentrator on SPI).
#
# The dashboard's SD-card writer puts this script, "tm.env" and the program folder "tollamere"
# on the card's boot partition and adds "systemd.run=<this script>" to cmdline.txt. systemd runs
# the script once as root at the next boot and reboots the box when it ends with success.
#
# It installs the program in /opt/tollamere, moves the settings into the data folder
# /var/lib/tollamere (settings.ini mode 0600; a box that already has a gateway or Modbus
# configuration keeps it), sets the host name, the login user "tollamere" with the password hash
# from tm.env, the Wi-Fi with its precomputed WPA key, the time zone, switches SSH and the
# program's service on, and takes its own first-run parameters out of cmdline.txt. tm.env and
# the card's copy of the program are deleted after use. When a step fails, the reason is left in
# "firstrun.log" beside this script (readable on any PC) and nothing is taken out, so the next
# boot tries again.
#
# TM_ROOT puts every path of the installed system below a folder (tests run the script on a fake
# root); on the box it is empty.
set -euo pipefail

ROOT="${TM_ROOT:-}"
BOOT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
SELF="$BOOT/$(basename "${BASH_SOURCE[0]}")"
ENV_FILE="$BOOT/tm.env"
CARD_PROG="$BOOT/tollamere"
APP_DIR="$ROOT/opt/tollamere"
DATA_DIR="$ROOT/var/lib/tollamere"
UNIT_DIR="$ROOT/etc/systemd/system"
USER_NAME=tollamere
LOG="$BOOT/firstrun.log"

say() { printf 'firstrun: %s\n' "$*" | tee -a "$LOG"; }
fail() {
  say "FAILED: $*"
  exit 1
}
trap 'fail "line $LINENO: exit status $?"' ERR

: >"$LOG"
[ -f "$ENV_FILE" ] || fail "tm.env is missing beside the script"
[ -f "$CARD_PROG/tollamere" ] || fail "the program folder on the card holds no program"

# tm.env holds only shell-quoted assignments written by the card writer.
TM_HOST='' TM_PASS='' TM_WIFI_SSID='' TM_WIFI_PASS='' TM_COUNTRY=US TM_TZ=America/New_York
# shellcheck source=/dev/null
. "$ENV_FILE"

case "$TM_HOST" in
  '' | -* | *[!a-z0-9-]*) fail "host name '$TM_HOST' is not letters, digits and dashes" ;;
esac
# shellcheck disable=SC2016 # the literal prefix of a SHA-512-crypt hash
case "$TM_PASS" in
  '$6$'*) ;;
  *) fail "TM_PASS is not a SHA-512-crypt hash" ;;
esac
if [ -n "$TM_WIFI_PASS" ] && ! [[ "$TM_WIFI_PASS" =~ ^[0-9a-fA-F]{64}$ ]]; then
  fail "TM_WIFI_PASS is not a 64-digit WPA key"
fi
[[ "$TM_COUNTRY" =~ ^[A-Z]{2}$ ]] || fail "country '$TM_COUNTRY' is not a two-letter code"
[[ "$TM_TZ" =~ ^[A-Za-z0-9_+/-]+$ ]] || fail "time zone '$TM_TZ' is not a zone name"

# ---- the program
say "installing the program in /opt/tollamere"
rm -rf "$APP_DIR"
mkdir -p "$APP_DIR"
cp -R "$CARD_PROG/." "$APP_DIR/"
rm -f "$APP_DIR/settings.ini" "$APP_DIR/gateway.json" "$APP_DIR/modbus.json"
find "$APP_DIR" -type d -exec chmod 755 {} +
find "$APP_DIR" -type f -exec chmod 644 {} +
chmod 755 "$APP_DIR/tollamere"

# ---- the login user (before the data folder, which it owns)
say "setting up the user $USER_NAME"
if [ -x "$ROOT/usr/lib/userconf-pi/userconf" ]; then
  # Raspberry Pi OS's own tool: makes (or renames) the first user and ends the console wizard.
  "$ROOT/usr/lib/userconf-pi/userconf" "$USER_NAME" "$TM_PASS"
elif grep -q "^$USER_NAME:" "$ROOT/etc/passwd" 2>/dev/null; then
  usermod -p "$TM_PASS" "$USER_NAME"
else
  useradd -m -s /bin/bash -p "$TM_PASS" "$USER_NAME"
fi
# The radio sits on SPI with its reset on a GPIO; sudo for maintenance. Only groups this system has.
for g in sudo spi gpio dialout; do
  if grep -q "^$g:" "$ROOT/etc/group" 2>/dev/null; then
    usermod -a -G "$g" "$USER_NAME"
  fi
done

# ---- the data folder
say "moving the settings into /var/lib/tollamere"
mkdir -p "$DATA_DIR"
chmod 700 "$DATA_DIR"
move_private() { # file on the card, target; created 0600 before a byte is written
  (umask 077 && cp "$1" "$2.new")
  chmod 600 "$2.new"
  mv -f "$2.new" "$2"
  rm -f "$1"
}
move_private "$CARD_PROG/settings.ini" "$DATA_DIR/settings.ini"
for f in gateway.json modbus.json; do
  # A box set up before keeps its sensors and Modbus slots.
  if [ -f "$CARD_PROG/$f" ] && [ ! -e "$DATA_DIR/$f" ]; then
    move_private "$CARD_PROG/$f" "$DATA_DIR/$f"
  fi
done
chown -R "$USER_NAME:" "$DATA_DIR" 2>/dev/null || chown -R "$USER_NAME" "$DATA_DIR"

# ---- host name
say "host name $TM_HOST"
printf '%s\n' "$TM_HOST" >"$ROOT/etc/hostname"
if [ -f "$ROOT/etc/hosts" ] && grep -q '^127\.0\.1\.1' "$ROOT/etc/hosts"; then
  sed -i "s/^127\.0\.1\.1.*/127.0.1.1\t$TM_HOST/" "$ROOT/etc/hosts"
else
  printf '127.0.1.1\t%s\n' "$TM_HOST" >>"$ROOT/etc/hosts"
fi

# ---- Wi-Fi
if [ -n "$TM_WIFI_SSID" ]; then
  say "Wi-Fi network set"
  if [ -d "$ROOT/etc/NetworkManager" ]; then
    # The network name as a byte list ("72;111;...;"), whatever characters it holds.
    ssid_bytes="$(printf '%s' "$TM_WIFI_SSID" | od -An -tu1 -v | tr -s ' \n' ';' | sed 's/^;//')"
    conn="$ROOT/etc/NetworkManager/system-connections/tollamere-wifi.nmconnection"
    mkdir -p "$(dirname "$conn")"
    {
      printf '[connection]\nid=tollamere-wifi\ntype=wifi\nautoconnect=true\n\n'
      printf '[wifi]\nmode=infrastructure\nssid=%s\n\n' "$ssid_bytes"
      if [ -n "$TM_WIFI_PASS" ]; then
        printf '[wifi-security]\nkey-mgmt=wpa-psk\npsk=%s\n\n' "$TM_WIFI_PASS"
      fi
      printf '[ipv4]\nmethod=auto\n\n[ipv6]\nmethod=auto\n'
    } | (umask 077 && cat >"$conn")
    chmod 600 "$conn"
  else
    ssid_hex="$(printf '%s' "$TM_WIFI_SSID" | od -An -tx1 -v | tr -d ' \n')"
    conf="$ROOT/etc/wpa_supplicant/wpa_supplicant.conf"
    mkdir -p "$(dirname "$conf")"
    {
      printf 'ctrl_interface=DIR=/var/run/wpa_supplicant GROUP=netdev\nupdate_config=1\n'
      printf 'country=%s\n\nnetwork={\n\tssid=%s\n' "$TM_COUNTRY" "$ssid_hex"
      if [ -n "$TM_WIFI_PASS" ]; then
        printf '\tpsk=%s\n' "$TM_WIFI_PASS"
      else
        printf '\tkey_mgmt=NONE\n'
      fi
      printf '}\n'
    } | (umask 077 && cat >"$conf")
    chmod 600 "$conf"
  fi
  # The radio stays blocked until a country is known.
  for f in "$ROOT"/var/lib/systemd/rfkill/*:wlan; do
    if [ -e "$f" ]; then echo 0 >"$f"; fi
  done
fi

# ---- time zone
say "time zone $TM_TZ"
ln -sfn "/usr/share/zoneinfo/$TM_TZ" "$ROOT/etc/localtime"
printf '%s\n' "$TM_TZ" >"$ROOT/etc/timezone"

# ---- services: SSH and the program
say "enabling SSH and the tollamere service"
mkdir -p "$UNIT_DIR/multi-user.target.wants"
if [ -f "$ROOT/lib/systemd/system/ssh.service" ]; then
  ln -sfn /lib/systemd/system/ssh.service "$UNIT_DIR/multi-user.target.wants/ssh.service"
fi
install -m 644 "$APP_DIR/gateway_box/tollamere.service" "$UNIT_DIR/tollamere.service"
ln -sfn /etc/systemd/system/tollamere.service "$UNIT_DIR/multi-user.target.wants/tollamere.service"

# ---- done: take the first-run parameters out (and set the Wi-Fi country), clean the card
cmd="$BOOT/cmdline.txt"
line="$(head -n 1 "$cmd")"
line="${line%% systemd.run*}"
case " $line " in
  *" cfg80211.ieee80211_regdom="*) ;;
  *) line="$line cfg80211.ieee80211_regdom=$TM_COUNTRY" ;;
esac
printf '%s\n' "$line" >"$cmd.new"
mv -f "$cmd.new" "$cmd"
rm -f "$ENV_FILE"
rm -rf "$CARD_PROG"
say "done"
rm -f "$SELF"
sync
