-- The floor's record store: one row per download record of any station.
-- Each row keeps the whole line as the station wrote it (`line`), and a
-- typed column for each of its keys, filled from the line as the row goes
-- in, so the collector and import.sh insert nothing but the line:
--
--   INSERT INTO records (line) VALUES ('{...}'::jsonb) ON CONFLICT (id) DO NOTHING
--
-- Keys a record does not have (an older station's: no id, no serial) are
-- null. A record without an id (or whose id is not a UUID) is keyed by a
-- UUID made from its text, so it too goes in once however often it is
-- delivered. Only a line that is not a JSON object is refused.
--
-- Run once, as the database's owner: psql -v ON_ERROR_STOP=1 -f schema.sql
-- Running it again changes nothing.

CREATE TABLE IF NOT EXISTS records (
  id uuid PRIMARY KEY,
  station text,
  operator text,
  port text,
  adapter_vendor_id text,
  adapter_product_id text,
  adapter_serial text,
  adapter_path text,
  image_path text,
  image_size bigint,
  image_sha256 text,
  image_records integer,
  box bigint,
  start_time timestamptz,
  end_time timestamptz,
  seconds numeric(14, 3),
  bytes_sent bigint,
  failed_connect integer,
  failed_header integer,
  failed_descriptor integer,
  failed_data integer,
  failed_disconnect integer,
  outcome text,
  message text,
  status integer,
  -- What a scanning station adds: the unit's serial number (null when none
  -- was read), the label scanned, and whether the unit had been flashed
  -- before.
  serial text,
  label text,
  reflash boolean,
  line jsonb NOT NULL,
  -- When the row was inserted, by the database's clock.
  stored timestamptz NOT NULL DEFAULT clock_timestamp()
);

CREATE OR REPLACE FUNCTION records_fill() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
  l jsonb := NEW.line;
BEGIN
  IF jsonb_typeof(l) IS DISTINCT FROM 'object' THEN
    RAISE EXCEPTION 'a record is a JSON object: %', left(l::text, 200);
  END IF;
  NEW.id := CASE WHEN l->>'id' ~* '^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$'
                 THEN (l->>'id')::uuid ELSE md5(l::text)::uuid END;
  NEW.station := l->>'station';
  NEW.operator := l->>'operator';
  NEW.port := l->>'port';
  NEW.adapter_vendor_id := l#>>'{adapter,vendor_id}';
  NEW.adapter_product_id := l#>>'{adapter,product_id}';
  NEW.adapter_serial := l#>>'{adapter,serial}';
  NEW.adapter_path := l#>>'{adapter,path}';
  NEW.image_path := l#>>'{image,path}';
  NEW.image_sha256 := l#>>'{image,sha256}';
  NEW.outcome := l->>'outcome';
  NEW.message := l->>'message';
  NEW.serial := l->>'serial';
  NEW.label := l->>'label';
  -- A line that is JSON but holds a value of another type than a station
  -- writes is still kept whole: the typed columns from there on are null.
  BEGIN
    NEW.image_size := (l#>>'{image,size}')::bigint;
    NEW.image_records := (l#>>'{image,records}')::integer;
    NEW.box := (l->>'box')::bigint;
    NEW.start_time := (l->>'start')::timestamptz;
    NEW.end_time := (l->>'end')::timestamptz;
    NEW.seconds := (l->>'seconds')::numeric;
    NEW.bytes_sent := (l->>'bytes_sent')::bigint;
    NEW.failed_connect := (l#>>'{failed_attempts,connect}')::integer;
    NEW.failed_header := (l#>>'{failed_attempts,header}')::integer;
    NEW.failed_descriptor := (l#>>'{failed_attempts,descriptor}')::integer;
    NEW.failed_data := (l#>>'{failed_attempts,data}')::integer;
    NEW.failed_disconnect := (l#>>'{failed_attempts,disconnect}')::integer;
    NEW.status := (l->>'status')::integer;
    NEW.reflash := (l->>'reflash')::boolean;
  EXCEPTION WHEN data_exception THEN
    RAISE WARNING 'records: % in %', SQLERRM, left(l::text, 200);
  END;
  RETURN NEW;
END
$$;

CREATE OR REPLACE TRIGGER records_fill BEFORE INSERT ON records
  FOR EACH ROW EXECUTE FUNCTION records_fill();

CREATE INDEX IF NOT EXISTS records_serial ON records (serial, end_time) WHERE serial IS NOT NULL;
CREATE INDEX IF NOT EXISTS records_image_sha256 ON records (image_sha256, end_time);
CREATE INDEX IF NOT EXISTS records_station ON records (station, end_time);
CREATE INDEX IF NOT EXISTS records_end_time ON records (end_time);

-- Downloads and how many of them verified, per station, UTC day and image.
CREATE OR REPLACE VIEW yield_by_station_day_image AS
SELECT station,
       (end_time AT TIME ZONE 'UTC')::date AS day,
       image_sha256,
       count(*) AS downloads,
       count(*) FILTER (WHERE outcome = 'ok') AS ok,
       round(count(*) FILTER (WHERE outcome = 'ok')::numeric / count(*), 4) AS yield
  FROM records
 GROUP BY station, (end_time AT TIME ZONE 'UTC')::date, image_sha256;

-- Every download of a unit known by its serial number, oldest first:
-- SELECT * FROM unit_history WHERE serial = 'SN-4471' ORDER BY end_time.
CREATE OR REPLACE VIEW unit_history AS
SELECT serial, end_time, start_time, station, operator, port, adapter_serial, image_path, image_sha256,
       outcome, message, reflash, label, id
  FROM records
 WHERE serial IS NOT NULL;
