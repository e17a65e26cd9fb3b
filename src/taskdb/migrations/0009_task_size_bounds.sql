-- Bounds on what a task may carry, so that one post cannot fill every page
-- that shows the task, nor store parameters that no client can read. The
-- library and zrparproc check the same before they send anything; the store
-- checks again, whoever posts (SQLSTATE 22001 for a size, 54000 for the
-- nesting), and stores nothing of a refused post.
--
--   name, details, exe   at most 4096 bytes each (UTF-8)
--   exe_params           at most 65536 bytes
--   params               at most the system setting max_params_size bytes
--                        (default 64 MiB), with sections nested at most 256
--                        deep (the x-ini reader's limit)

ALTER TABLE zrpp.system_settings DROP CONSTRAINT system_settings_value_check;
ALTER TABLE zrpp.system_settings ADD CONSTRAINT system_settings_value_check CHECK (CASE key
    WHEN 'attempt_limit' THEN value >= 1
    WHEN 'retention' THEN value = 0 OR value >= 100
    WHEN 'audit_retention' THEN value = 0 OR value >= 100
    WHEN 'default_run_time_limit' THEN value = 0 OR value >= 100
    WHEN 'heartbeat_interval' THEN value >= 100
    WHEN 'lost_computer_time' THEN value >= 100
    WHEN 'run_lease' THEN value >= 100
    WHEN 'server_lease' THEN value >= 100
    WHEN 'stop_grace_time' THEN value >= 100
    WHEN 'wait_query_interval' THEN value >= 100
    WHEN 'submitter_priority_cap' THEN value BETWEEN -2147483648 AND 2147483647
    WHEN 'black_hole_starts' THEN value BETWEEN 0 AND 1000
    -- A text value of PostgreSQL holds less than 1 GiB.
    WHEN 'max_params_size' THEN value BETWEEN 4096 AND 1073741823
    ELSE false END);
INSERT INTO zrpp.system_settings (key, value) VALUES ('max_params_size', 67108864);

-- The fixed bounds hold for every task posted from now on. A task stored
-- before keeps what it had and can still change state: a NOT VALID check
-- would otherwise refuse every later UPDATE of its row, so the tasks up to
-- the highest ID of now are let through (IDs are never given twice).
DO $migration$
DECLARE
    last_id bigint := (SELECT coalesce(max(t.id), 0) FROM zrpp.tasks t);
    bound record;
BEGIN
    FOR bound IN VALUES ('name', 4096), ('details', 4096), ('exe', 4096), ('exe_params', 65536) LOOP
        EXECUTE format('ALTER TABLE zrpp.tasks ADD CONSTRAINT %I CHECK (octet_length(%I) <= %s OR id <= %s) NOT VALID',
                       'tasks_' || bound.column1 || '_size', bound.column1, bound.column2, last_id);
    END LOOP;
END
$migration$;

-- The deepest nesting of sections in the x-ini text `doc`, as the reader
-- counts it (a section inside 256 others is the 257th level). Comments,
-- CDATA and processing instructions are left out first, so that nothing in
-- them counts as a tag. Attribute values are quoted and hold no "<", but may
-- hold ">" and "/".
CREATE FUNCTION zrpp.xini_section_depth(doc text) RETURNS integer
LANGUAGE sql IMMUTABLE SET search_path = zrpp, pg_catalog, pg_temp AS $$
    WITH plain AS (
        -- One pattern each: a pattern of several branches would match the
        -- longest text instead of the shortest.
        SELECT regexp_replace(regexp_replace(regexp_replace(doc, '<!--.*?-->', '', 'g'),
                                             '<!\[CDATA\[.*?\]\]>', '', 'g'),
                              '<\?.*?\?>', '', 'g') AS doc
    ), tags AS (
        SELECT m[1] = '/' AS closing,
               coalesce(sum(CASE WHEN m[1] = '/' THEN -1 WHEN m[2] = '/' THEN 0 ELSE 1 END)
                            OVER (ORDER BY n ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING), 0) AS open_before
          FROM plain,
               regexp_matches(plain.doc,
                              '<(/?)section(?:\s+[^\s=/>]+\s*=\s*(?:"[^"]*"|''[^'']*''))*\s*(/?)>', 'g')
                   WITH ORDINALITY AS r(m, n)
    )
    SELECT coalesce(max(t.open_before + 1) FILTER (WHERE NOT t.closing), 0)::integer FROM tags t
$$;

-- Refuses a task row beyond the bounds, naming the field, its size and the
-- bound.
CREATE FUNCTION zrpp.check_task_sizes() RETURNS trigger
LANGUAGE plpgsql SET search_path = zrpp, pg_catalog, pg_temp AS $$
DECLARE
    field record;
    params_cap bigint := zrpp.setting('max_params_size');
    depth integer;
BEGIN
    FOR field IN
        SELECT * FROM (VALUES ('name', octet_length(NEW.name), 4096::bigint, ''),
                              ('details', octet_length(NEW.details), 4096, ''),
                              ('Exe', octet_length(NEW.exe), 4096, ''),
                              ('ExeParams', octet_length(NEW.exe_params), 65536, ''),
                              ('parameters', octet_length(NEW.params), params_cap,
                               ' (system setting max_params_size)')) f(what, size, bound, note)
    LOOP
        IF field.size > field.bound THEN
            RAISE EXCEPTION 'the size of its % is % bytes; at most % bytes are allowed%', field.what, field.size,
                field.bound, field.note USING ERRCODE = 'string_data_right_truncation';
        END IF;
    END LOOP;
    -- Fewer section tags than the limit cannot nest deeper than it: most
    -- parameters are never scanned.
    IF (octet_length(NEW.params) - octet_length(replace(NEW.params, '<section', ''))) / 8 > 256 THEN
        depth := zrpp.xini_section_depth(NEW.params);
        IF depth > 256 THEN
            RAISE EXCEPTION 'its parameters nest sections % levels deep; at most 256 levels are allowed', depth
                USING ERRCODE = 'program_limit_exceeded';
        END IF;
    END IF;
    RETURN NEW;
END
$$;
CREATE TRIGGER task_sizes BEFORE INSERT OR UPDATE OF name, details, exe, exe_params, params ON zrpp.tasks
    FOR EACH ROW EXECUTE FUNCTION zrpp.check_task_sizes();

DO $grants$
DECLARE
    fn text;
BEGIN
    FOREACH fn IN ARRAY ARRAY['zrpp.xini_section_depth(text)', 'zrpp.check_task_sizes()'] LOOP
        EXECUTE format('REVOKE EXECUTE ON FUNCTION %s FROM PUBLIC', fn);
    END LOOP;
END
$grants$;

UPDATE zrpp.store_version SET version = 9;
