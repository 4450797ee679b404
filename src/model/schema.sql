-- KovaTornixRC database schema (PostgreSQL).
--
-- The reference tables that other components of the product maintain and
-- the server only reads, the summary tables and the four families of
-- consolidation tables (hour, day, week, month) that the server writes.
--
-- Running this script twice is harmless: every table and index is created
-- only when missing (IF NOT EXISTS), nothing is dropped or altered, and rows
-- already stored stay as they are. It runs in one transaction.
--
-- Conventions:
--   * row identifiers (`id` and every column referring to one) are text;
--   * machine serials and tag identifiers are text; tag identifiers hold a
--     decimal number and are ordered with `tagmtconnectid::integer`;
--   * date-times are `timestamp` without zone, local wall clock;
--   * a parent row owns its children: deleting it deletes them (summary ->
--     details, period -> tags -> values);
--   * each period table holds at most one row per machine and period start.

BEGIN;
SET LOCAL client_min_messages = warning;  -- quiet "already exists" notices on a re-run

-- ------------------------------------------------------------ reference tables

CREATE TABLE IF NOT EXISTS tsensor (
  tsensor_id  text PRIMARY KEY,      -- machine serial
  tsensor_mac text,                  -- network address; machines without one get no totals
  expirar     date,                  -- ignored after this day; null: never
  tzbias      integer                -- minutes to add to the machine's local time for UTC
);

CREATE TABLE IF NOT EXISTS ttagmtconnect (
  ttagmtconnect_id                 text PRIMARY KEY,  -- "97" counter, "98" hour meter, "99" activity
  ttagmtconnect_nome               text,
  ttagmtconnect_gerarnovoregistro  integer NOT NULL DEFAULT 0  -- 1: takes part in consolidation
);

-- Readings of the pulse counter and of the hour meter.
CREATE TABLE IF NOT EXISTS c1 (
  sensor text      NOT NULL,
  data   timestamp NOT NULL,
  valor  numeric
);
CREATE INDEX IF NOT EXISTS c1_sensor_data ON c1 (sensor, data);

CREATE TABLE IF NOT EXISTS horimetro (
  sensor text      NOT NULL,
  data   timestamp NOT NULL,
  valor  numeric
);
CREATE INDEX IF NOT EXISTS horimetro_sensor_data ON horimetro (sensor, data);

CREATE TABLE IF NOT EXISTS ttimezone (
  ttimezone_id     text PRIMARY KEY,
  ttimezone_offset double precision  -- hours from UTC, possibly fractional
);

CREATE TABLE IF NOT EXISTS tusuario (
  tusuario_id  text PRIMARY KEY,
  tusuario_key text,
  ttimezone_id text
);
CREATE INDEX IF NOT EXISTS tusuario_key_idx ON tusuario (tusuario_key);

CREATE TABLE IF NOT EXISTS tequipamento (
  tequipamento_id   text PRIMARY KEY,
  tsensor_id        text,
  tequipamento_nome text
);
CREATE INDEX IF NOT EXISTS tequipamento_tsensor_idx ON tequipamento (tsensor_id);

CREATE TABLE IF NOT EXISTS tapiintegra (
  tapiintegra_id     text PRIMARY KEY,
  tusuario_id        text,
  tapiintegra_codigo text  -- the integration's API key
);
CREATE INDEX IF NOT EXISTS tapiintegra_usuario_idx ON tapiintegra (tusuario_id);

CREATE TABLE IF NOT EXISTS tapiintegraitem (
  tapiintegra_id  text NOT NULL,
  tequipamento_id text NOT NULL,
  PRIMARY KEY (tapiintegra_id, tequipamento_id)
);
CREATE INDEX IF NOT EXISTS tapiintegraitem_equipamento_idx ON tapiintegraitem (tequipamento_id);

-- ------------------------------------------------------------ summaries

CREATE TABLE IF NOT EXISTS resumo (
  id       text PRIMARY KEY,
  data     timestamp NOT NULL,
  ano      integer,
  mes      integer,
  semana   integer,  -- ISO 8601 week
  dia      integer,
  sensorid text NOT NULL
);
CREATE INDEX IF NOT EXISTS resumo_sensor_data ON resumo (sensorid, data);

CREATE TABLE IF NOT EXISTS resumodetalhes (
  resumoid             text NOT NULL REFERENCES resumo (id) ON DELETE CASCADE,
  id                   text PRIMARY KEY,
  dadostag             text,
  tagmtconnectid       text,
  valor                text,
  alterouestado        integer,
  valoranterior        text,
  tempoantacumuladoseg integer,
  tempoantacumuladostr text,
  sensor_id            text,
  datahora             timestamp
);
CREATE INDEX IF NOT EXISTS resumodetalhes_resumo ON resumodetalhes (resumoid);
CREATE INDEX IF NOT EXISTS resumodetalhes_sensor_datahora ON resumodetalhes (sensor_id, datahora);

-- ------------------------------------------------------------ hour family

CREATE TABLE IF NOT EXISTS consolidadohora (
  id       text PRIMARY KEY,
  sensorid text NOT NULL,
  hora     integer,
  dia      integer,
  mes      integer,
  ano      integer,
  data     timestamp NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS consolidadohora_sensor_data ON consolidadohora (sensorid, data);

CREATE TABLE IF NOT EXISTS consolidadohoratag (
  id                text PRIMARY KEY,
  consolidadohoraid text NOT NULL REFERENCES consolidadohora (id) ON DELETE CASCADE,
  tag               text,
  tagmtconnectid    text
);
CREATE INDEX IF NOT EXISTS consolidadohoratag_parent ON consolidadohoratag (consolidadohoraid);

CREATE TABLE IF NOT EXISTS consolidadohoravalor (
  consolidadohoratagid text NOT NULL REFERENCES consolidadohoratag (id) ON DELETE CASCADE,
  valor                text,
  tempo                bigint
);
CREATE INDEX IF NOT EXISTS consolidadohoravalor_tag ON consolidadohoravalor (consolidadohoratagid);

-- ------------------------------------------------------------ day family

CREATE TABLE IF NOT EXISTS consolidadodia (
  id       text PRIMARY KEY,
  sensorid text NOT NULL,
  dia      integer,
  mes      integer,
  ano      integer,
  data     timestamp NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS consolidadodia_sensor_data ON consolidadodia (sensorid, data);

CREATE TABLE IF NOT EXISTS consolidadodiatag (
  id               text PRIMARY KEY,
  consolidadodiaid text NOT NULL REFERENCES consolidadodia (id) ON DELETE CASCADE,
  tag              text,
  tagmtconnectid   text
);
CREATE INDEX IF NOT EXISTS consolidadodiatag_parent ON consolidadodiatag (consolidadodiaid);

CREATE TABLE IF NOT EXISTS consolidadodiavalor (
  consolidadodiatagid text NOT NULL REFERENCES consolidadodiatag (id) ON DELETE CASCADE,
  valor               text,
  tempo               bigint  -- the day's writer stores 64-bit values
);
CREATE INDEX IF NOT EXISTS consolidadodiavalor_tag ON consolidadodiavalor (consolidadodiatagid);

-- ------------------------------------------------------------ week family

CREATE TABLE IF NOT EXISTS consolidadosemana (
  id       text PRIMARY KEY,
  sensorid text NOT NULL,
  semana   integer,  -- ISO 8601 week of the Monday
  ano      integer,  -- year of the Monday
  data     timestamp NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS consolidadosemana_sensor_data ON consolidadosemana (sensorid, data);

CREATE TABLE IF NOT EXISTS consolidadosemanatag (
  id                  text PRIMARY KEY,
  consolidadosemanaid text NOT NULL REFERENCES consolidadosemana (id) ON DELETE CASCADE,
  tag                 text,
  tagmtconnectid      text
);
CREATE INDEX IF NOT EXISTS consolidadosemanatag_parent ON consolidadosemanatag (consolidadosemanaid);

CREATE TABLE IF NOT EXISTS consolidadosemanavalor (
  consolidadosemanatagid text NOT NULL REFERENCES consolidadosemanatag (id) ON DELETE CASCADE,
  valor                  text,
  tempo                  bigint
);
CREATE INDEX IF NOT EXISTS consolidadosemanavalor_tag ON consolidadosemanavalor (consolidadosemanatagid);

-- ------------------------------------------------------------ month family

CREATE TABLE IF NOT EXISTS consolidadomes (
  id       text PRIMARY KEY,
  sensorid text NOT NULL,
  mes      integer,
  ano      integer,
  data     timestamp NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS consolidadomes_sensor_data ON consolidadomes (sensorid, data);

CREATE TABLE IF NOT EXISTS consolidadomestag (
  id               text PRIMARY KEY,
  consolidadomesid text NOT NULL REFERENCES consolidadomes (id) ON DELETE CASCADE,
  tag              text,
  tagmtconnectid   text
);
CREATE INDEX IF NOT EXISTS consolidadomestag_parent ON consolidadomestag (consolidadomesid);

CREATE TABLE IF NOT EXISTS consolidadomesvalor (
  consolidadomestagid text NOT NULL REFERENCES consolidadomestag (id) ON DELETE CASCADE,
  valor               text,
  tempo               bigint
);
CREATE INDEX IF NOT EXISTS consolidadomesvalor_tag ON consolidadomesvalor (consolidadomestagid);

COMMIT;
