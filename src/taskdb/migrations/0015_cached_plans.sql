-- The helpers that every pass calls, written in PL/pgSQL: a SQL-language
-- function that carries its own search_path cannot be inlined, and is parsed,
-- analysed and planned again on each call, while a PL/pgSQL function keeps
-- its plans for the session. Same arguments, results and volatility.
--
-- And the passes' own statements keep one plan: by default each of their
-- parameterised statements was planned again on every call. A pass handles
-- at most a computer's places, so a plan made once must reach the rows by
-- their keys: the batched ends, estimated from a hundred JSON elements and a
-- table that was small when the session began, would scan all the attempts.

CREATE OR REPLACE FUNCTION zrpp.has_kind(wanted text) RETURNS boolean
LANGUAGE plpgsql STABLE SET search_path = zrpp, pg_catalog, pg_temp AS $$
BEGIN
    RETURN EXISTS (SELECT 1 FROM zrpp.login_kinds l
                    WHERE l.kind IN (wanted, 'admin') AND pg_has_role(session_user, l.role_name, 'MEMBER'));
END
$$;

CREATE OR REPLACE FUNCTION zrpp.setting(wanted text) RETURNS bigint
LANGUAGE plpgsql STABLE SET search_path = zrpp, pg_catalog, pg_temp AS $$
BEGIN
    RETURN (SELECT s.value FROM zrpp.system_settings s WHERE s.key = wanted);
END
$$;

CREATE OR REPLACE FUNCTION zrpp.orderable(c zrpp.computers) RETURNS boolean
LANGUAGE plpgsql STABLE SET search_path = zrpp, pg_catalog, pg_temp AS $$
BEGIN
    RETURN c.drain_reason IS NULL AND c.heartbeat IS NOT NULL
           AND c.heartbeat >= statement_timestamp()
                              - greatest(coalesce(c.run_lease, zrpp.setting('run_lease'))
                                         - zrpp.setting('heartbeat_interval'), 0) * interval '1 millisecond';
END
$$;

CREATE OR REPLACE FUNCTION zrpp.lock_places(computer_id integer) RETURNS void
LANGUAGE plpgsql SET search_path = zrpp, pg_catalog, pg_temp AS $$
BEGIN
    PERFORM pg_advisory_xact_lock(7262, computer_id);
END
$$;

CREATE OR REPLACE FUNCTION zrpp.fence(task bigint, run_attempt integer, computer_name text, report text) RETURNS boolean
LANGUAGE plpgsql SET search_path = zrpp, pg_catalog, pg_temp AS $$
BEGIN
    INSERT INTO zrpp.fenced_reports (task_id, attempt, computer, report) VALUES (task, run_attempt, computer_name, report);
    RETURN false;
END
$$;

CREATE OR REPLACE FUNCTION zrpp.retry_delay(used integer) RETURNS double precision
LANGUAGE plpgsql VOLATILE SET search_path = zrpp, pg_catalog, pg_temp AS $$
BEGIN
    RETURN least(zrpp.setting('retry_delay_max')::double precision,
                 zrpp.setting('retry_delay') * power(2::double precision, least(used, 1000)) * (1 + random()));
END
$$;

CREATE OR REPLACE FUNCTION zrpp.all_finished(ends jsonb) RETURNS boolean
LANGUAGE plpgsql IMMUTABLE SET search_path = zrpp, pg_catalog, pg_temp AS $$
BEGIN
    RETURN jsonb_typeof(ends) = 'array' AND jsonb_array_length(ends) > 0
           AND NOT EXISTS (SELECT 1 FROM jsonb_array_elements(ends) x(j)
                            WHERE jsonb_typeof(x.j) <> 'object' OR x.j ->> 'state' IS DISTINCT FROM 'finished')
           AND (SELECT count(DISTINCT x.j ->> 'id') FROM jsonb_array_elements(ends) x(j)) = jsonb_array_length(ends);
END
$$;

ALTER FUNCTION zrpp.client_pass(text, jsonb, bigint[], integer) SET plan_cache_mode = force_generic_plan;
ALTER FUNCTION zrpp.end_run(bigint, integer, text, text, double precision, integer, text, text, integer, boolean)
    SET plan_cache_mode = force_generic_plan;
-- Every statement of the batched ends reaches its rows by their keys.
ALTER FUNCTION zrpp.end_finished_runs(text, jsonb) SET plan_cache_mode = force_generic_plan SET enable_seqscan = off;

UPDATE zrpp.store_version SET version = 15;
