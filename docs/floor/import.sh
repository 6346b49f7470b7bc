#!/usr/bin/env bash
# Loads JSON Lines record files (a station's --log, plain or gzipped after
# rotation) into the floor's `records` table (schema.sql). Idempotent: a
# record already there, by its id, is left as it is, so running it twice
# changes nothing. Lines that are not JSON objects (a last line torn by a
# power cut) are counted and skipped.
#
#   PGHOST=collector PGDATABASE=floor PGUSER=stbfloor import.sh boxes.jsonl*
#
# Connects as psql does: the PG* environment, ~/.pgpass, the defaults.
set -euo pipefail
if [ $# -eq 0 ]; then
  echo "Usage: import.sh FILE..." >&2
  exit 2
fi
for file in "$@"; do
  if [ ! -r "$file" ]; then
    echo "import.sh: cannot read $file" >&2
    exit 1
  fi
done

# Each line as one text value: the station escapes every control character
# inside its JSON, so bytes 1 and 2 never occur in a record and serve as
# CSV's quote and delimiter, leaving backslashes and quotes as they are.
lines() {
  local file
  for file in "$@"; do
    case "$file" in
      *.gz) gzip -dc -- "$file" ;;
      *) cat -- "$file" ;;
    esac
    # A file that does not end with a line end still ends its last line.
    echo
  done
}

{
  printf '%s\n' "CREATE TEMP TABLE import_lines (n bigserial, line text);" \
    "COPY import_lines (line) FROM STDIN WITH (FORMAT csv, DELIMITER E'\\x02', QUOTE E'\\x01');"
  lines "$@" | grep -av '^[[:space:]]*$' || true
  printf '%s\n' '\.'
  cat <<'SQL'
DO $$
DECLARE
  l record;
  total bigint := 0;
  added bigint := 0;
  skipped bigint := 0;
  inserted integer;
BEGIN
  FOR l IN SELECT line FROM import_lines ORDER BY n LOOP
    total := total + 1;
    BEGIN
      INSERT INTO records (line) VALUES (l.line::jsonb) ON CONFLICT (id) DO NOTHING;
      GET DIAGNOSTICS inserted = ROW_COUNT;
      added := added + inserted;
    EXCEPTION WHEN invalid_text_representation OR raise_exception OR invalid_datetime_format
                   OR datetime_field_overflow OR numeric_value_out_of_range THEN
      skipped := skipped + 1;
      RAISE WARNING 'import.sh: not a record: %', left(l.line, 200);
    END;
  END LOOP;
  RAISE NOTICE 'import.sh: % lines, % new records, % already stored, % not records',
    total, added, total - added - skipped, skipped;
END
$$;
SQL
} | psql -X -q -v ON_ERROR_STOP=1
