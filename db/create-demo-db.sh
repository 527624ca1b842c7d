#!/usr/bin/env bash
# Creates the demo ERP database <root>/DADOS/VENTORAX.FDB with the embedded
# Firebird engine (no server process): WIN1252 default character set, page size
# 16384, dialect 3, owner SYSDBA; then the schema (schema.sql), the small data
# set (small-data.sql plus the pictures in images/) and, with --large, the bulk
# rows for benchmarks (large-data.sql plus 500 generated pictures).
#
# Usage: create-demo-db.sh <root> [--large] [--force]
#   --large  add 20,000 customers, 5,000 products, 500 pictures, 2,000 orders
#   --force  replace an existing database file (otherwise the script refuses)
# Environment: ISQL (default isql-fb), CONVERT (default /usr/bin/convert, --large only).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
isql="${ISQL:-isql-fb}"
convert_bin="${CONVERT:-/usr/bin/convert}"

usage() {
  echo "usage: $(basename "$0") <root> [--large] [--force]" >&2
  exit 2
}

root="" large=0 force=0
for arg in "$@"; do
  case "$arg" in
    --large) large=1 ;;
    --force) force=1 ;;
    -h|--help) usage ;;
    -*) echo "unknown option: $arg" >&2; usage ;;
    *) [ -z "$root" ] || usage; root="$arg" ;;
  esac
done
[ -n "$root" ] || usage

command -v "$isql" >/dev/null 2>&1 || { echo "error: $isql not found (install firebird3.0-utils)" >&2; exit 1; }
if ((large)) && [ ! -x "$convert_bin" ]; then
  echo "error: $convert_bin not found (install imagemagick); --large needs it" >&2
  exit 1
fi

mkdir -p "$root/DADOS"
root="$(cd "$root" && pwd)"
db="$root/DADOS/VENTORAX.FDB"

if [ -e "$db" ]; then
  if ((force)); then
    rm -f "$db"
  else
    echo "error: $db already exists; use --force to replace it" >&2
    exit 1
  fi
fi

# The embedded engine needs a writable lock directory; root uses the system one.
if [ "$(id -u)" -ne 0 ] && [ -z "${FIREBIRD_LOCK:-}" ]; then
  export FIREBIRD_LOCK="${TMPDIR:-/tmp}/firebird-lock-$(id -u)"
  mkdir -p "$FIREBIRD_LOCK"
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/demo-db.XXXXXX")"
created=0
cleanup() {
  rm -rf "$work"
  # A failed run leaves no half-built database behind.
  if ((created == 0)) && [ -e "$db" ]; then rm -f "$db"; fi
}
trap cleanup EXIT

sql_quote() { printf "'%s'" "${1//\'/\'\'}"; }

# Writes the UPDATE statements that store a file's bytes in TBPRODUTO.IMAGEM.
# A binary literal holds at most 65,535 bytes, so larger files are appended in pieces.
image_sql() {
  local id="$1" file="$2" hex off chunk=120000  # hex digits per piece (60,000 bytes)
  hex="$(od -An -v -tx1 "$file" | tr -d ' \n')"
  printf "UPDATE TBPRODUTO SET IMAGEM = x'%s' WHERE ID = %d;\n" "${hex:0:chunk}" "$id"
  for ((off = chunk; off < ${#hex}; off += chunk)); do
    printf "UPDATE TBPRODUTO SET IMAGEM = IMAGEM || x'%s' WHERE ID = %d;\n" "${hex:off:chunk}" "$id"
  done
}

# Pictures of the small set: images/<product id>.<png|jpg>.
small_images() {
  local f name
  for f in "$here"/images/*; do
    name="$(basename "$f")"
    image_sql "${name%%.*}" "$f"
  done
  echo "COMMIT;"
}

# 500 varied pictures for the large set, products 1001, 1011, ..., 5991: every
# fifth one a PNG, the others JPEG, 10-50 KB each. Made in batches to bound memory.
large_images() {
  local dir="$work/img" k batch args s
  mkdir -p "$dir"
  for ((batch = 0; batch < 500; batch += 50)); do
    args=()
    for ((k = batch; k < batch + 50; k++)); do
      ((k % 5 == 4)) && continue
      s=$((200 + (k * 53) % 150))
      args+=( "(" -seed $((k + 1)) -size "${s}x${s}" plasma: ")" )
    done
    "$convert_bin" "${args[@]}" -quality 88 -strip +adjoin "$dir/j-$batch-%02d.jpg"
    args=()
    for ((k = batch + 4; k < batch + 50; k += 5)); do
      s=$((100 + (k * 29) % 60))
      args+=( "(" -seed $((k + 1)) -size "${s}x${s}" plasma: ")" )
    done
    "$convert_bin" "${args[@]}" -depth 8 -strip -define png:exclude-chunks=date,time +adjoin "$dir/p-$batch-%02d.png"
  done
  local j p
  for ((batch = 0; batch < 500; batch += 50)); do
    j=0 p=0
    for ((k = batch; k < batch + 50; k++)); do
      if ((k % 5 == 4)); then
        image_sql $((1001 + 10 * k)) "$(printf '%s/p-%d-%02d.png' "$dir" "$batch" "$p")"; p=$((p + 1))
      else
        image_sql $((1001 + 10 * k)) "$(printf '%s/j-%d-%02d.jpg' "$dir" "$batch" "$j")"; j=$((j + 1))
      fi
    done
    echo "COMMIT;"
  done
  echo "INSERT INTO G_IMAGEM (IMG_ID, IMG_UPDATE, IMG_DTUPDATE)"
  echo "  SELECT ID, IIF(MOD(ID, 3) = 0, 'N', 'S'), ULTALTERACAO FROM TBPRODUTO WHERE ID > 1000 AND IMAGEM IS NOT NULL;"
  echo "COMMIT;"
}

script="$work/create.sql"
{
  # The files are UTF-8: the attachment says so and the engine converts the
  # literals into the WIN1252 columns.
  echo "SET NAMES UTF8;"
  echo "SET SQL DIALECT 3;"
  echo "SET BAIL ON;"
  echo "CREATE DATABASE $(sql_quote "$db") USER 'SYSDBA' PAGE_SIZE 16384 DEFAULT CHARACTER SET WIN1252;"
  echo "INPUT $(sql_quote "$here/schema.sql");"
  echo "INPUT $(sql_quote "$here/small-data.sql");"
  echo "INPUT $(sql_quote "$work/small-images.sql");"
  if ((large)); then
    echo "INPUT $(sql_quote "$here/large-data.sql");"
    echo "INPUT $(sql_quote "$work/large-images.sql");"
  fi
} >"$script"
small_images >"$work/small-images.sql"
((large)) && large_images >"$work/large-images.sql"

if ! ISC_USER=SYSDBA "$isql" -q -b -ch UTF8 -i "$script" >"$work/isql.log" 2>&1; then
  cat "$work/isql.log" >&2
  echo "error: could not create $db" >&2
  exit 1
fi
if [ -s "$work/isql.log" ]; then cat "$work/isql.log"; fi
created=1
echo "created $db ($( ((large)) && echo large || echo small ) data set)"
