#!/usr/bin/env bash
# Exports from the settings page in the real window: the archive goes through
# the real save dialog, driven with xdotool, and must unzip to the seven
# entries with their headers; a second export is cancelled and stays quiet.
source "$(dirname "$0")/lib.sh"
host=$1
# No portal: the dialog is GTK's own, in this process, where xdotool can reach it.
export GTK_USE_PORTAL=0 GDK_BACKEND=x11
# A zone far from UTC, so entry times show they are local.
export TZ=Pacific/Auckland

if [ -z "${DISPLAY:-}" ] || [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  with_desktop bash "$0" "$@"
  exit $?
fi

out="$E2E_TMP/out.txt"
target="$E2E_TMP/saved/my export.zip"
mkdir -p "$(dirname "$target")"
# The dialog opens in the working directory: typing a bare name there avoids
# the location popup that a leading "/" opens, which can swallow keystrokes.
cd "$(dirname "$target")"
export NORLA_E2E_GO="$E2E_TMP/go"
timeout 240 "$host" >"$out" 2>"$E2E_TMP/err.txt" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$E2E_TMP" 2>/dev/null || true' EXIT

wait_for() {
  local what=$1; shift
  for _ in $(seq 1 1200); do "$@" && return 0; sleep 0.1; done
  cat "$out" "$E2E_TMP/err.txt" >&2
  fail "timed out waiting for $what"
}
dialog_window() { xdotool search --onlyvisible --name '^Save$' 2>/dev/null | grep -vx "${1:-none}" | head -n1; }
focus_dialog() {
  win=$(dialog_window "${1:-}")
  [ -n "$win" ] && xdotool windowfocus --sync "$win" 2>/dev/null
}
# Waits up to 20 s (a loaded machine is slow to answer a key) for a check.
settles() {
  for _ in $(seq 1 200); do "$@" && return 0; sleep 0.1; done
  return 1
}

# GTK may replace the dialog's window while it maps, so a step whose keys went
# nowhere is tried again while a dialog is still up.
saved() { [ -s "$target" ]; }
save_first() {
  saved && return 0
  focus_dialog || return 1
  first=$win
  xdotool key --clearmodifiers ctrl+a 2>/dev/null && xdotool type --delay 20 "$(basename "$target")" 2>/dev/null &&
    xdotool key Return 2>/dev/null || return 1
  settles saved
}
wait_for "the saved archive" save_first
# Only once the first dialog is gone may the page open the second.
wait_for "the first dialog to close" bash -c "! xdotool search --onlyvisible --name '^Save\$' >/dev/null 2>&1"
touch "$NORLA_E2E_GO"

reported() { grep -q '^E2E-RESULT ' "$out"; }
cancel_second() {
  reported && return 0
  focus_dialog "$first" || return 1
  xdotool key Escape 2>/dev/null || return 1
  settles reported
}
wait_for "the page's report" cancel_second
wait "$pid" || fail "the host exited with an error: $(cat "$E2E_TMP/err.txt")"

line=$(grep '^E2E-RESULT ' "$out" | head -n1 | cut -d' ' -f2-)
echo "page reported: $line"
grep -qF '"saved":"idle"' <<<"$line" || fail "the first export did not end quietly: $line"
grep -qF '"cancelled":"idle"' <<<"$line" || fail "the cancelled export showed something: $line"
grep -qF '"things":"Things 3 has no export file. The Norla Mac app can read your library directly. This copy can'"'"'t.","thingsButtons":0' <<<"$line" ||
  fail "the Things section should only explain itself here: $line"

# The cancelled export left nothing beside the saved archive.
[ "$(ls -A "$(dirname "$target")")" = "$(basename "$target")" ] ||
  fail "the cancelled export wrote something: $(ls -A "$(dirname "$target")")"

cd "$E2E_TMP"
python3 - "$target" <<'PY' || fail "the archive is not what an export holds"
import csv, datetime, io, json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    infos = z.infolist()
    names = [i.filename for i in infos]
    assert names == ["items.csv", "tags.csv", "item_tags.csv", "relations.csv", "chats.csv", "chat_messages.csv", "manifest.json"], names
    assert all(i.compress_type == zipfile.ZIP_DEFLATED for i in infos)
    assert z.comment == b"", z.comment
    assert z.testzip() is None
    # Stamped with the local time of the export (zip times have 2 s steps).
    now = datetime.datetime.now()
    for i in infos:
        age = (now - datetime.datetime(*i.date_time)).total_seconds()
        assert -5 <= age <= 300, (i.filename, i.date_time, now)
    manifest = json.loads(z.read("manifest.json"))
    assert list(manifest) == ["app", "app_version", "schema_version", "exported_at", "counts"], manifest
    assert manifest["app"] == "norla" and manifest["schema_version"] == 1, manifest
    headers = {
        "items.csv": "id,type,title,properties,deleted,deleted_at,created_by,created_at,updated_at,sort_order",
        "tags.csv": "id,name,color,created_at,updated_at",
        "item_tags.csv": "item_id,tag_id",
        "relations.csv": "id,from_id,to_id,rel_type,created_at,updated_at",
        "chats.csv": "id,title,created_at,updated_at",
        "chat_messages.csv": "id,chat_id,role,content,metadata,created_at",
    }
    for name, columns in headers.items():
        text = z.read(name).decode("utf-8")
        assert not text.startswith("\ufeff"), name
        assert text.split("\n", 1)[0] == ",".join('"%s"' % c for c in columns.split(",")), (name, text[:200])
        assert text.endswith("\n"), name
        records = list(csv.reader(io.StringIO(text, newline="")))
        table = name[: -len(".csv")]
        assert len(records) - 1 == manifest["counts"][table], (name, len(records) - 1, manifest["counts"])
        assert all(len(r) == len(columns.split(",")) for r in records), name
    assert manifest["counts"]["items"] > 0, manifest
PY
echo "ok: saved $(stat -c %s "$target") bytes with seven entries, then cancelled"
