-- One run at a time. A client computer's workers may run only while its run
-- lease lasts: `run_lease` ms from the moment the client sent a heartbeat
-- that the store took. Its supervisor stops them when the lease passes (ask,
-- `stop_grace_time`, SIGTERM, `stop_grace_time`, SIGKILL), so the server may
-- give a silent computer's tasks to another once that can no longer overlap:
--
--   lost_computer_time >= run_lease + 2 * stop_grace_time + kill margin
--                         + heartbeat_interval
--
-- The kill margin (1000 ms) covers the last kill and the supervisor's timer.
-- Each heartbeat stores the lease and grace that its client enforces, and a
-- computer counts as lost only once the rule holds for those values too: a
-- client cut off from the store may not have read newer settings.

CREATE FUNCTION zrpp.kill_margin() RETURNS bigint
LANGUAGE sql IMMUTABLE SET search_path = zrpp, pg_catalog, pg_temp AS $$ SELECT 1000::bigint $$;

-- The least lost-computer time for a lease, a grace and a heartbeat interval.
CREATE FUNCTION zrpp.least_lost_time(lease bigint, grace bigint, interval_ms bigint) RETURNS bigint
LANGUAGE sql IMMUTABLE SET search_path = zrpp, pg_catalog, pg_temp AS $$
    SELECT lease + 2 * grace + zrpp.kill_margin() + interval_ms
$$;

-- The rule's words, for every refusal and for the upgrade's record.
CREATE FUNCTION zrpp.lease_rule() RETURNS text
LANGUAGE sql IMMUTABLE SET search_path = zrpp, pg_catalog, pg_temp AS $$
    SELECT 'lost_computer_time >= run_lease + 2 * stop_grace_time + ' || zrpp.kill_margin()
           || ' ms (kill margin) + heartbeat_interval'
$$;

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
    ELSE false END);

-- A store whose times break the rule gets the least lost-computer time that
-- keeps it (the old default, 15000, becomes 25000); `zrparproc db upgrade`
-- shows every setting a migration changed.
DO $migration$
DECLARE
    lost bigint := zrpp.setting('lost_computer_time');
    least_lost bigint := zrpp.least_lost_time(10000, zrpp.setting('stop_grace_time'),
                                              zrpp.setting('heartbeat_interval'));
BEGIN
    INSERT INTO zrpp.system_settings (key, value) VALUES ('run_lease', 10000);
    IF lost < least_lost THEN
        UPDATE zrpp.system_settings
           SET value = CASE WHEN lost = 15000 AND least_lost <= 25000 THEN 25000 ELSE least_lost END
         WHERE key = 'lost_computer_time';
    END IF;
END
$migration$;

-- Every change of the times keeps the rule, whoever makes it.
CREATE FUNCTION zrpp.check_lease_rule() RETURNS trigger
LANGUAGE plpgsql SET search_path = zrpp, pg_catalog, pg_temp AS $$
DECLARE
    least_lost bigint := zrpp.least_lost_time(zrpp.setting('run_lease'), zrpp.setting('stop_grace_time'),
                                              zrpp.setting('heartbeat_interval'));
    lost bigint := zrpp.setting('lost_computer_time');
BEGIN
    IF lost < least_lost THEN
        RAISE EXCEPTION 'lost_computer_time would be % ms, and % needs at least % ms with run_lease %, '
                        'stop_grace_time % and heartbeat_interval %',
            lost, zrpp.lease_rule(), least_lost, zrpp.setting('run_lease'), zrpp.setting('stop_grace_time'),
            zrpp.setting('heartbeat_interval')
            USING ERRCODE = 'check_violation';
    END IF;
    RETURN NULL;
END
$$;
CREATE TRIGGER lease_rule AFTER INSERT OR UPDATE OR DELETE ON zrpp.system_settings
    FOR EACH STATEMENT EXECUTE FUNCTION zrpp.check_lease_rule();

-- What each client enforces, from its last heartbeat (NULL: it runs no
-- workers, or has not sent one yet).
ALTER TABLE zrpp.computers ADD COLUMN run_lease bigint, ADD COLUMN stop_grace bigint;

-- How long `c` may be silent before it counts as lost: the setting, or more
-- when the lease and grace it enforces need more.
CREATE FUNCTION zrpp.lost_after(c zrpp.computers) RETURNS interval
LANGUAGE sql STABLE SET search_path = zrpp, pg_catalog, pg_temp AS $$
    SELECT greatest(zrpp.setting('lost_computer_time'),
                    coalesce(zrpp.least_lost_time(c.run_lease, c.stop_grace, zrpp.setting('heartbeat_interval')), 0))
           * interval '1 millisecond'
$$;

-- Released as before, but a computer counts as lost after lost_after.
CREATE OR REPLACE FUNCTION zrpp.release_runs(late boolean, computer_name text, start_timeout bigint,
                                             OUT again integer, OUT failed integer)
LANGUAGE plpgsql SET search_path = zrpp, pg_catalog, pg_temp AS $$
DECLARE
    attempt_limit integer := zrpp.setting('attempt_limit');
    failed_ids bigint[];
BEGIN
    WITH taken AS (
        SELECT t.id, t.computer AS was_on, t.no_retry OR t.attempt >= attempt_limit AS final
          FROM zrpp.tasks t LEFT JOIN zrpp.computers c ON c.name = t.computer
         WHERE t.state IN ('starting', 'running')
           AND CASE WHEN late
               THEN t.state = 'starting' AND t.ordered_at < now() - start_timeout * interval '1 millisecond'
               ELSE (computer_name = '' OR t.computer = computer_name)
                    AND (c.id IS NULL OR c.heartbeat IS NULL
                         OR c.heartbeat < statement_timestamp() - zrpp.lost_after(c)) END
           FOR UPDATE OF t SKIP LOCKED
    ), released AS (
        UPDATE zrpp.tasks t
           SET state = CASE WHEN taken.final THEN 'failed' ELSE 'ready' END,
               reason = CASE WHEN taken.final
                             THEN format('%s: %s %s (%s)',
                                         CASE WHEN late THEN 'start time-out' ELSE 'computer lost' END, taken.was_on,
                                         CASE WHEN late
                                              THEN format('did not report it running within %s ms', start_timeout)
                                              ELSE 'stopped answering' END,
                                         CASE WHEN t.no_retry THEN 'posted with no retry'
                                              ELSE format('attempt %s of %s', t.attempt, attempt_limit) END)
                             ELSE t.reason END,
               computer = CASE WHEN taken.final THEN t.computer END,
               earlier_computers = CASE WHEN taken.final THEN t.earlier_computers
                                        ELSE t.earlier_computers || taken.was_on END,
               ended_at = CASE WHEN taken.final THEN now() END,
               ready_at = CASE WHEN taken.final THEN t.ready_at ELSE now() END,
               progress = CASE WHEN taken.final THEN t.progress ELSE 0 END,
               started_at = CASE WHEN taken.final THEN t.started_at END,
               ordered_at = NULL
          FROM taken
         WHERE t.id = taken.id
        RETURNING t.id, t.state
    )
    SELECT count(*) FILTER (WHERE r.state = 'ready'),
           coalesce(array_agg(r.id) FILTER (WHERE r.state = 'failed'), '{}')
      INTO again, failed_ids FROM released r;
    failed := cardinality(failed_ids);
    IF failed > 0 THEN
        PERFORM zrpp.fail_dependents(failed_ids, 'failed');
    END IF;
END
$$;

-- Registration takes a name over only once its daemon counts as lost by the
-- same measure, and stamps the heartbeat when the statement began.
CREATE OR REPLACE FUNCTION zrpp.computer_register(computer_name text, computer_type integer, core_count integer,
                                                  places integer, suite_version text, new_incarnation bigint)
RETURNS TABLE (computer_id integer, heartbeat_age bigint, existing_type integer)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = zrpp, pg_catalog, pg_temp AS $$
DECLARE
    cap integer;
    taken integer;
BEGIN
    IF computer_type IS NULL OR computer_type NOT IN (0, 1, 2) THEN
        RAISE EXCEPTION 'no computer type %', computer_type USING ERRCODE = 'invalid_parameter_value';
    END IF;
    PERFORM zrpp.require_bound(computer_name, CASE computer_type WHEN 1 THEN 'computer' WHEN 0 THEN 'server'
                                                                 ELSE 'monitor' END);
    SELECT b.max_tasks_cap INTO cap FROM zrpp.computer_logins b WHERE b.login = session_user;
    places := CASE WHEN computer_type = 2 THEN 0 WHEN cap IS NULL OR zrpp.has_kind('admin') THEN places
                   ELSE least(places, cap) END;
    IF computer_type <> 2 THEN
        PERFORM zrpp.release_runs(false, computer_name, 0);
    END IF;
    INSERT INTO zrpp.computers AS c (name, comp_type, cores, max_tasks, zr_version, heartbeat, incarnation)
    VALUES (computer_name, computer_type, core_count, places, suite_version, statement_timestamp(), new_incarnation)
    ON CONFLICT (name) DO UPDATE SET comp_type = excluded.comp_type, cores = excluded.cores,
        max_tasks = excluded.max_tasks, zr_version = excluded.zr_version, heartbeat = statement_timestamp(),
        incarnation = excluded.incarnation, run_lease = NULL, stop_grace = NULL
     -- A monitor takes over only a monitor's row: a client's keeps its name,
     -- so that the server still sees what that client left running.
     WHERE (c.heartbeat IS NULL OR c.heartbeat < statement_timestamp() - zrpp.lost_after(c))
       AND (excluded.comp_type <> 2 OR c.comp_type = 2)
    RETURNING c.id INTO taken;
    IF taken IS NOT NULL THEN
        RETURN QUERY SELECT taken, NULL::bigint, computer_type;
    ELSE
        RETURN QUERY SELECT NULL::integer, (extract(epoch FROM now() - c.heartbeat) * 1000)::bigint, c.comp_type
                       FROM zrpp.computers c WHERE c.name = computer_name;
    END IF;
END
$$;

-- The heartbeat of a daemon that runs no workers (a server, a monitor).
CREATE OR REPLACE FUNCTION zrpp.computer_heartbeat(computer_name text, own_incarnation bigint) RETURNS boolean
LANGUAGE plpgsql SECURITY DEFINER SET search_path = zrpp, pg_catalog, pg_temp AS $$
BEGIN
    RETURN zrpp.computer_heartbeat(computer_name, own_incarnation, NULL, NULL);
END
$$;

-- The heartbeat of a daemon, stamped when the statement began (never
-- earlier than the client sent it), with the run lease and stop grace that
-- its client role enforces (NULL without one); false when its row was taken
-- over.
CREATE FUNCTION zrpp.computer_heartbeat(computer_name text, own_incarnation bigint, enforced_lease bigint,
                                        enforced_grace bigint) RETURNS boolean
LANGUAGE plpgsql SECURITY DEFINER SET search_path = zrpp, pg_catalog, pg_temp AS $$
BEGIN
    PERFORM zrpp.require_bound(computer_name, CASE WHEN zrpp.has_kind('computer') THEN 'computer'
                                                   WHEN zrpp.has_kind('server') THEN 'server' ELSE 'monitor' END);
    IF enforced_lease < 100 OR enforced_grace < 0 THEN
        RAISE EXCEPTION 'a run lease of % ms and a stop grace of % ms cannot be enforced', enforced_lease,
            enforced_grace USING ERRCODE = 'invalid_parameter_value';
    END IF;
    UPDATE zrpp.computers c SET heartbeat = statement_timestamp(), run_lease = enforced_lease,
                                stop_grace = enforced_grace
     WHERE c.name = computer_name AND c.incarnation = own_incarnation;
    RETURN FOUND;
END
$$;

-- `connected` now means: heard from recently enough to be given starts
-- (within run_lease - heartbeat_interval), so that a computer cut off from
-- the store burns no attempts through start time-outs.
CREATE OR REPLACE FUNCTION zrpp.computer_loads()
RETURNS TABLE (computer_id integer, name text, cores integer, max_tasks integer, zr_version text, zr_build integer,
               enabled boolean, connected boolean, running bigint, starting bigint[])
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = zrpp, pg_catalog, pg_temp AS $$
BEGIN
    IF NOT zrpp.has_kind('server') THEN
        RAISE EXCEPTION 'login % may not read the computers'' loads: it is not of the server kind', session_user
            USING ERRCODE = 'insufficient_privilege';
    END IF;
    RETURN QUERY
    SELECT c.id, c.name, c.cores, c.max_tasks, c.zr_version, c.zr_build, c.enabled, zrpp.orderable(c),
           coalesce(r.running, 0), coalesce(r.starting, '{}')
      FROM zrpp.computers c LEFT JOIN (
          SELECT t.computer, count(*) FILTER (WHERE t.state = 'running') AS running,
                 array_agg(t.id) FILTER (WHERE t.state = 'starting') AS starting
            FROM zrpp.tasks t WHERE t.state IN ('starting', 'running') GROUP BY t.computer
      ) r ON r.computer = c.name
     WHERE c.comp_type = 1;
END
$$;

-- Whether `c` may be given starts: its heartbeat is younger than
-- run_lease - heartbeat_interval (of the lease it enforces, or the setting).
CREATE FUNCTION zrpp.orderable(c zrpp.computers) RETURNS boolean
LANGUAGE sql STABLE SET search_path = zrpp, pg_catalog, pg_temp AS $$
    SELECT c.heartbeat IS NOT NULL
           AND c.heartbeat >= statement_timestamp()
                              - greatest(coalesce(c.run_lease, zrpp.setting('run_lease'))
                                         - zrpp.setting('heartbeat_interval'), 0) * interval '1 millisecond'
$$;

-- Starts go only onto computers that may be given them (orderable).
CREATE OR REPLACE FUNCTION zrpp.claim_starts(holder text, holder_incarnation bigint, places integer[])
RETURNS TABLE (task_id bigint, computer_name text)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = zrpp, pg_catalog, pg_temp AS $$
BEGIN
    PERFORM zrpp.require_bound(holder, 'server');
    RETURN QUERY
    WITH lease AS (
        SELECT 1 FROM zrpp.leader_lease l
         WHERE l.holder = claim_starts.holder AND l.incarnation = holder_incarnation
           AND l.expires_at > clock_timestamp() FOR SHARE
    ), place AS (
        SELECT p.n, c.name FROM unnest(places) WITH ORDINALITY AS p(computer, n)
          JOIN zrpp.computers c ON c.id = p.computer AND c.comp_type = 1 AND c.enabled AND zrpp.orderable(c)
    ), locked AS (
        SELECT t.id, t.priority FROM zrpp.tasks t WHERE t.state = 'ready' AND EXISTS (SELECT 1 FROM lease)
         ORDER BY t.priority DESC, t.id LIMIT cardinality(places) FOR UPDATE SKIP LOCKED
    ), next AS (
        SELECT l.id, row_number() OVER (ORDER BY l.priority DESC, l.id) AS n FROM locked l
    )
    UPDATE zrpp.tasks t SET state = 'starting', computer = place.name, attempt = t.attempt + 1, ordered_at = now(),
                            started_at = NULL, progress = 0
      FROM next JOIN place ON place.n = next.n
     WHERE t.id = next.id
    RETURNING t.id, t.computer;
END
$$;

-- The new heartbeat is the computer kind's (a client enforces a lease);
-- every function stays closed to PUBLIC.
DO $grants$
DECLARE
    computer name := (SELECT role_name FROM zrpp.login_kinds WHERE kind = 'computer');
    fn text;
BEGIN
    FOREACH fn IN ARRAY ARRAY['zrpp.kill_margin()', 'zrpp.least_lost_time(bigint, bigint, bigint)',
                              'zrpp.lease_rule()', 'zrpp.check_lease_rule()', 'zrpp.lost_after(zrpp.computers)',
                              'zrpp.orderable(zrpp.computers)',
                              'zrpp.computer_heartbeat(text, bigint, bigint, bigint)'] LOOP
        EXECUTE format('REVOKE EXECUTE ON FUNCTION %s FROM PUBLIC', fn);
    END LOOP;
    EXECUTE format('GRANT EXECUTE ON FUNCTION zrpp.computer_heartbeat(text, bigint, bigint, bigint) TO %I', computer);
END
$grants$;

UPDATE zrpp.store_version SET version = 6;
