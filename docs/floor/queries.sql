-- The floor's questions, one statement each, over schema.sql's records.
-- Run with the values asked about as psql variables:
--
--   psql -v image=<SHA-256> -v serial=SN-4471 -f queries.sql

-- Which units got image :image this week (Monday 00:00 UTC on), and
-- where: a unit by its serial number where the station read one.
SELECT serial, station, port, box, end_time, id
  FROM records
 WHERE image_sha256 = :'image'
   AND outcome = 'ok'
   AND end_time >= date_trunc('week', now() AT TIME ZONE 'UTC') AT TIME ZONE 'UTC'
 ORDER BY end_time;

-- The yield per station and UTC day, over all images, newest day first.
SELECT station, day, sum(downloads) AS downloads, sum(ok) AS ok,
       round(sum(ok)::numeric / sum(downloads), 4) AS yield
  FROM yield_by_station_day_image
 GROUP BY station, day
 ORDER BY day DESC, station;

-- The whole history of unit :serial, through rework, oldest first.
SELECT end_time, station, operator, port, image_sha256, outcome, message, reflash, label
  FROM unit_history
 WHERE serial = :'serial'
 ORDER BY end_time, id;

-- Which adapters fail most: downloads that did not verify, per adapter (by
-- its serial number; where the system did not know the adapter, by the
-- station and port it was in), most failures first.
SELECT coalesce(adapter_serial, station || ' ' || port) AS adapter,
       adapter_vendor_id, adapter_product_id,
       count(*) FILTER (WHERE outcome <> 'ok') AS failed,
       count(*) AS downloads,
       round(count(*) FILTER (WHERE outcome <> 'ok')::numeric / count(*), 4) AS failure_rate
  FROM records
 GROUP BY 1, 2, 3
 ORDER BY failed DESC, failure_rate DESC, adapter
 LIMIT 20;
